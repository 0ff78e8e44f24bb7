// "mes send": a station's records waiting in the outbox delivered to the MES
// without burning: for a station that burns now and then, or a scheduled
// task after the MES was down.
#include <iostream>

#include "commands/commands.h"
#include "commands/mes_options.h"
#include "commands/store_commands.h"
#include "records/store_outcome.h"

namespace prodstation {

namespace {

class mes_send_command : public command {
public:
    explicit mes_send_command(CLI::App& app) {
        app_ = app.get_subcommand("mes")->add_subcommand(
            "send", "Deliver this station's records (--station) that wait in the outbox to the MES, then stop");
        mes_.add(*app_);
        mes_.add_wait(*app_, 60, "Seconds to go on delivering while the MES fails; what it did not take waits on");
    }

    int run(const global_options& g) override;

private:
    mes_options mes_;
};

// The station's line of the outbox (none when it never queued a record).
bool station_outbox(store::production_store& db, const std::string& station,
                    std::vector<store::outbox_station>& out, failure& f) {
    std::vector<store::outbox_station> all;
    store::store_error e;
    if (!db.outbox_status(all, e)) {
        f = store_failure(e, "reading the outbox to the MES");
        return false;
    }
    out.clear();
    for (const auto& s : all)
        if (s.station == station) out.push_back(s);
    return true;
}

int mes_send_command::run(const global_options& g) {
    failure f;
    mes_url at;
    mes_settings settings;
    if (!mes_.check(at, settings, f)) return fail_early(g, "mes send", f);
    if (settings.url.empty()) return fail_early(g, "mes send", {exit_code::usage, "mes send needs --mes URL"});
    const std::string station = station_name(g);
    // Read first: the delivery itself only tries a database that fails again and again.
    auto db = open_production_store(g.db, true, f);
    std::vector<store::outbox_station> outbox;
    if (!db || !station_outbox(*db, station, outbox, f)) return fail_early(g, "mes send", f);
    production_log log;
    if (!open_log(log, g, f)) return fail_early(g, "mes send", f);
    device_keeper keeper{log};
    if (!outbox.empty() && outbox[0].pending > 0) {
        const auto delivery = start_mes_delivery(g, station, at, settings);
        wait_for_mes(*delivery, mes_.wait_s, g.json, keeper);
        if (!station_outbox(*db, station, outbox, f)) return fail_early(g, "mes send", f);
    }
    if (outbox.empty()) {
        if (!g.json) std::cout << "station " << station << " has no records for the MES\n";
    } else {
        print_outbox(outbox, g.json ? table_format::json : table_format::text, std::cout);
    }
    if (keeper.log_failed) return static_cast<int>(exit_code::log);
    if (!outbox.empty() && outbox[0].pending > 0) {
        std::cerr << "prodstation: " << outbox[0].pending << " record(s) of station " << station
                  << " still wait for the MES\n";
        return static_cast<int>(exit_code::mes);
    }
    return 0;
}

}  // namespace

std::unique_ptr<command> add_mes_send_command(CLI::App& app) { return std::make_unique<mes_send_command>(app); }

}  // namespace prodstation
