// "run": the continuous station of a recipe, until stopped.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "commands/commands.h"
#include "commands/mes_options.h"
#include "commands/serve.h"
#include "commands/station_setup.h"
#include "keys/chip_keys.h"
#include "line/continuous.h"
#include "platform/processes.h"
#include "platform/terminal.h"
#include "records/call_queue.h"
#include "views/gang_view.h"
#include "views/line_output.h"
#include "web/dashboard.h"
#include "workers/device_run.h"

namespace prodstation {

namespace {

// The continuous station's side of each chip: the database decides and
// records, the log keeps every device, the operator sees the line.  The
// database is worked on a thread of its own (the store is one connection,
// used by that thread alone): the line's loop posts and takes the answers.
class line_station : public continuous_observer {
public:
    // Starts from the pool's free count, so numbers_left() has a value before the first device is
    // recorded. The references are kept, not copied: run() owns the keeper, the library and the
    // keys and declares them before the station, so they outlive it. keeper.db must be set, as it
    // is used here without a check.
    line_station(device_keeper& keeper, const production_api& api, chip_keys& keys, bool json)
        : keeper_(keeper), api_(api), keys_(keys), json_(json) {
        left_ = static_cast<int64_t>(keeper_.db->pool().free);
    }

    // Asks for this chip's number without holding up the line. The first call works on the
    // database's thread, the second runs when take_answers() collects it; they share reply and
    // lost through shared_ptr because on_ready() may have returned by then. The job is copied into
    // the call and again into mine, which signing and keying work on, so the port's placeholder
    // job stays as it was for the next chip.
    void on_ready(int port, const std::string& chip, const burn_job& job, answer_sink answer) override {
        auto reply = std::make_shared<nlohmann::json>();
        auto lost = std::make_shared<bool>(false);
        station_database& db = *keeper_.db;
        queue_.post([&db, reply, lost, port, chip] {
            *reply = db.answer(port, chip);
            *lost = db.lost();
        }, [this, reply, lost, job, answer, chip] {
            // Once set, lost_ stays set: a later answer without a loss does not clear it, and
            // must_stop() goes on telling the line to end.
            lost_ = lost_ || *lost;
            burn_job mine = job;
            const nlohmann::json keyed = keys_.keyed_answer(signed_answer(*reply, api_, mine), chip, mine);
            answer(keyed, mine);
        });
    }
    // Posted without a second call, as the line waits for no answer when a port hands back a
    // number it did not use.
    void on_unused(int port) override {
        station_database& db = *keeper_.db;
        queue_.post([&db, port] { db.give_back(port); });
    }
    // The database record is made from the logged result, not from r, so log and database hold the
    // same one. The line hears through kept whether the record was stored, with the error text if
    // it was not.
    void on_device(const device_result& r, const burn_job& job, kept_sink kept) override {
        // In the log at once: whatever the database does, the device is on record there.
        const device_result logged = keeper_.in_log(r, job);
        if (json_) std::cout << result_line(logged).dump() << std::endl;
        struct outcome {
            bool kept = false, lost = false;
            std::string error;
            int64_t left = -1;
        };
        // Filled on the database's thread and read later by the line's loop, so it must outlive
        // this method. All db calls happen in the first function; the second sees just these
        // copies.
        auto done = std::make_shared<outcome>();
        station_database& db = *keeper_.db;
        queue_.post([&db, done, logged, job] {
            done->kept = db.record(logged, job, done->error);
            done->lost = db.lost();
            done->left = db.numbers_left();
        }, [this, done, kept] {
            lost_ = lost_ || done->lost;
            // A negative count leaves the last known one standing: with 120 left, an answer of -1
            // keeps 120 and an answer of 119 replaces it.
            if (done->left >= 0) left_ = done->left;
            if (!done->kept) keeper_.not_in_database(done->error);
            // Wakes the delivery after the record is stored, since what it sends waits in the
            // database's outbox; a record that was not stored gives it nothing new.
            if (done->kept && mes) mes->wake();
            kept(done->kept, done->error);
        });
    }
    // The line's loop has to keep calling this, as answers to chips and records reach the line
    // through it. lost_, left_ and poking_ are changed by the second functions taken here, on the
    // loop's side, which is why they carry no lock.
    void take_answers() override {
        queue_.take_done();
        // Offline, the database's thread connects again when it is time, even with no chip to ask for.
        station_database& db = *keeper_.db;
        const auto now = std::chrono::steady_clock::now();
        // One retry at a time, and starts at least 500 ms apart. A retry started at 0 ms that
        // takes 800 ms blocks the one due at 500 ms through poking_; the next can start once its
        // answer is taken, at about 800 ms.
        if (db.offline() && !poking_ && now >= next_poke_) {
            poking_ = true;
            next_poke_ = now + std::chrono::milliseconds(500);
            queue_.post([&db] { db.try_again(); }, [this] { poking_ = false; });
        }
        // Burning from the lease, or online again: said once, in --json and the log.
        if (db.offline() != offline_) {
            // Flipping the remembered state makes this fire on a change alone: a database that
            // stays offline for a thousand rounds gives one line, and its return gives one more.
            offline_ = !offline_;
            const nlohmann::json line = {{"type", "database"}, {"time", utc_now()}, {"offline", offline_}};
            on_line(line);
            keeper_.note(line);
        }
        // The delivery's reports are collected here, so they are told from the same loop that
        // prints the device lines.
        if (mes)
            for (const mes_report& r : mes->take_reports()) tell_mes(r, json_, keeper_);
    }
    size_t unanswered() const override { return queue_.open(); }
    double unanswered_seconds() const override { return queue_.waiting_seconds(); }
    int64_t numbers_left() const override { return left_; }
    bool database_offline() const override { return offline_; }
    void on_view(const line_view& v) override {
        if (view) view(v);
    }
    void on_line(const nlohmann::json& line) override {
        if (json_) std::cout << line.dump() << std::endl;
    }
    bool must_stop() override { return lost_; }

    // Set by run() after construction, once the screen and dashboard exist; on_view() drops views
    // while it is empty.
    std::function<void(const line_view&)> view;
    // Not owned: run() holds the delivery, and it stays null when no MES is configured, so each
    // use checks it first.
    mes_delivery* mes = nullptr;

private:
    device_keeper& keeper_;
    const production_api& api_;
    chip_keys& keys_;
    bool json_;
    bool lost_ = false;
    int64_t left_ = -1;
    bool poking_ = false, offline_ = false;
    // Starts at the clock's epoch, so the first retry after going offline is not held back by the
    // 500 ms rest.
    std::chrono::steady_clock::time_point next_poke_{};
    call_queue queue_;  // last: its thread ends before what its calls use
};

// Binds the options to its fields, and run() turns them into a continuous_setup and a
// line_station, which run_continuous() then drives until the line stops. CLI11 writes into these
// fields while parsing, so the object has to live as long as the app uses its options.
class run_command : public command {
public:
    explicit run_command(CLI::App& app) {
        app_ = app.add_subcommand(
            "run", "The continuous station: each port burns every chip placed in it, with its number from the pool");
        app_->add_option("--recipe", recipe_path_, "The job the line burns (TOML)")->required();
        app_->add_option("--ports", ports_, "COM port numbers, e.g. 3-6 (default: the recipe's ports)");
        app_->add_option("--start", start_,
                         "auto: a chip is there when its serial-number read answers; key: when the operator presses "
                         "its slot's key (Enter for one port), for chips that cannot be told apart")
            ->capture_default_str();
        app_->add_option("--poll-ms", poll_ms_, "Rest between the reads that watch a chip in its slot")
            ->capture_default_str();
        app_->add_option("--probe-ms", probe_ms_,
                         "How long the worker's own serial-number question to an empty slot waits for an answer "
                         "before it asks again (only a slot that answers gets the library's read)")
            ->capture_default_str();
        app_->add_option("--attention-after", attention_after_,
                         "Failed devices in a row that take a port out of the line for the operator")
            ->capture_default_str();
        app_->add_option("--stop-after", stop_after_, "Stop once this many devices were burned (0: until Ctrl-C)")
            ->capture_default_str();
        app_->add_option("--pool-warn-below", pool_warn_below_,
                         "Warn on the screen and the dashboard when the pool has fewer numbers left (0: never)")
            ->capture_default_str();
        app_->add_option("--http", http_, "Serve the live dashboard at HOST:PORT, read-only (e.g. 127.0.0.1:8080)");
        add_dashboard_access_options(*app_, dashboard_access_);
        mes_.add(*app_);
        app_->add_option("--deadline", deadline_,
                         "Seconds before a port's worker is stopped as hung (default: the recipe's, else the "
                         "library's worst case)");
    }

    int run(const global_options& g) override;

private:
    // The line's own options, checked.
    bool line_options(start_mode& start, failure& f) const {
        if (!start_mode_from_name(start_, start)) {
            f = {exit_code::usage, "--start " + start_ + ": give auto or key"};
            return false;
        }
        // The first range that fails gives the message; the bounds themselves are allowed, so
        // --poll-ms 10 passes and 9 does not.
        const char* fault = nullptr;
        if (attention_after_ < 1 || attention_after_ > 1000)
            fault = "--attention-after must be 1 to 1000 failed devices";
        else if (poll_ms_ < 10 || poll_ms_ > 60000)
            fault = "--poll-ms must be 10 to 60000";
        else if (pool_warn_below_ < 0 || pool_warn_below_ > 1000000000)
            fault = "--pool-warn-below must be 0 to 1000000000 numbers";
        if (fault) {
            f = {exit_code::usage, fault};
            return false;
        }
        // Kept apart from the checks above because its text is built from the constants: fault is
        // a plain pointer and would be left pointing into a destroyed temporary string.
        if (probe_ms_ < PROBE_MS_MIN || probe_ms_ > PROBE_MS_MAX) {
            f = {exit_code::usage,
                 "--probe-ms must be " + std::to_string(PROBE_MS_MIN) + " to " + std::to_string(PROBE_MS_MAX)};
            return false;
        }
        return true;
    }

    // Every port's job (the pool's placeholder number) and how the line runs.
    bool line_setup(const global_options& g, const burn_job& job, const std::vector<int>& ports, start_mode start,
                    const recipe& job_recipe, const std::string& pool, continuous_setup& setup, failure& f) const {
        setup.ports = ports;
        // Each port gets a job of its own under its port number, all made with index 0 because the
        // number in it is a placeholder. ask_station is what makes the real number come from the
        // station, through on_ready(), for each chip. On a failure setup is left half filled and
        // must not be used.
        for (int port : ports) {
            if (!number_job(job, 0, port, setup.jobs[port], f)) return false;
            setup.jobs[port].library = library_path(g);
            setup.jobs[port].ask_station = true;
        }
        // The workers are this same program started again with its worker command, and they are
        // told this process's id as their parent.
        setup.worker_argv = {platform::self_path(), "worker", "--parent", std::to_string(platform::process_id())};
        setup.slot.start = start;
        setup.slot.poll_ms = poll_ms_;
        setup.slot.probe_ms = probe_ms_;
        setup.attention_after = attention_after_;
        setup.stop_after = stop_after_;
        setup.recipe_name = job_recipe.name;
        setup.recipe_version = job_recipe.version;
        setup.pool = pool;
        setup.pool_warn_below = pool_warn_below_;
        return true;
    }

    mes_options mes_;
    std::string recipe_path_, ports_;
    std::string start_ = "auto";
    int poll_ms_ = 250;
    // Taken from slot_settings, so the default shown in the help cannot drift from the one the
    // slot code uses.
    int probe_ms_ = slot_settings{}.probe_ms;
    int attention_after_ = 3;
    uint64_t stop_after_ = 0;
    std::string http_;
    dashboard_access dashboard_access_;
    int64_t pool_warn_below_ = 100;
    // 0 means not given; it goes to load_recipe_request(), where the recipe's deadline or the
    // library's worst case applies instead.
    double deadline_ = 0;
};

// The line's summary and exit code, once it stopped.
int outcome_code(const global_options& g, const continuous_outcome& outcome, const station_database& db,
                 const device_keeper& keeper, const std::string& pool) {
    if (g.json)
        std::cout << nlohmann::json{{"type", "summary"},        {"command", "run"},
                                    {"passed", outcome.passed}, {"failed", outcome.failed},
                                    {"refused", outcome.refused}, {"interrupted", outcome.interrupted},
                                    {"no_number", outcome.no_number}}
                         .dump()
                  << std::endl;
    if (db.lost())
        std::cerr << "prodstation: the production database was lost during the run; what was not recorded is in "
                     "the log file and on the screen\n";
    // The first matching case decides, from the loss of records down to the lack of numbers: a run
    // whose log failed and that also left 2 chips without a number ends with the log's code, and
    // the pool message is not printed. Failed or refused devices alone do not change the code, so
    // 40 passed and 3 failed still gives 0.
    if (keeper.log_failed) return static_cast<int>(exit_code::log);
    if (keeper.db_failed || db.lost()) return static_cast<int>(exit_code::database);
    if (outcome.interrupted > 0) return static_cast<int>(exit_code::interrupted);
    if (outcome.no_number > 0) {
        std::cerr << "prodstation: serial-number pool " << pool << " ran out: " << outcome.no_number
                  << " chip(s) were not burned for want of a number\n";
        return static_cast<int>(exit_code::pool);
    }
    return 0;
}

// Goes from cheap checks to costly ones: options, recipe and ports first, then keys, library,
// database and log, and last the objects that run the line. Every refusal up to the start of the
// line leaves through fail_early(), before a chip is burned. The order of the declarations matters
// as well, since later objects hold references to earlier ones and are destroyed before them.
int run_command::run(const global_options& g) {
    failure f;
    std::string error;
    if (recipe_path_.empty())
        return fail_early(g, "run", {exit_code::usage, "run needs --recipe FILE: the job the line burns"});
    if (g.db.empty())
        return fail_early(g, "run", {exit_code::usage,
                                     "run takes each chip's serial number from the production database: give --db"});
    start_mode start;
    if (!line_options(start, f)) return fail_early(g, "run", f);
    // The address and its access options are checked now, so a mistake is refused before the
    // database is opened; the dashboard itself starts much later.
    if (!http_.empty()) {
        web::http_address address;
        if (!web::parse_http_address(http_, address, error) || !web::access_fits(address, dashboard_access_, error))
            return fail_early(g, "run", {exit_code::usage, "--http " + http_ + ": " + error});
    }
    mes_url mes_at;
    mes_settings mes;
    if (!mes_.check(mes_at, mes, f)) return fail_early(g, "run", f);
    recipe job_recipe;
    burn_request q;
    if (!load_recipe_request(recipe_path_, false, deadline_, job_recipe, q, f)) return fail_early(g, "run", f);
    if (q.pool.empty())
        return fail_early(g, "run", {exit_code::usage,
                                     "run gives every chip its own serial number from a pool: the recipe's serial "
                                     "number must name a pool of the production database"});
    // With automatic start, a chip is noticed by the answer to its serial-number read, so a read
    // length of 0 would leave nothing to tell a new chip by.
    if (start == start_mode::automatic && q.read_length == 0)
        return fail_early(g, "run", {exit_code::usage,
                                     "--start auto knows a chip by its serial-number read, and the recipe reads none: "
                                     "give the recipe a read length, or run with --start key"});
    std::vector<int> ports;
    // --ports replaces the recipe's list, it does not add to it: a recipe for ports 3 and 4 run
    // with --ports 5 uses port 5 alone.
    if (!ports_.empty()) {
        if (!parse_ports(ports_, ports, error)) return fail_early(g, "run", {exit_code::usage, error});
    } else {
        for (const auto& p : job_recipe.ports) ports.push_back(p.number);
    }
    if (ports.empty())
        return fail_early(g, "run", {exit_code::usage, "the recipe names no ports: give --ports LIST"});
    // Works on the final list, so it has to come after the choice between --ports and the recipe's
    // ports.
    if (!bind_recipe_ports(job_recipe, ports, f)) return fail_early(g, "run", f);
    // Covers the three keys in both places they are held, the recipe and the request. Declared
    // after both, it is destroyed while their buffers still exist, on every early return below
    // too.
    wipe_guard held;
    for (int i = 0; i < 3; ++i) {
        held.add(job_recipe.key[i].data);
        if (q.key[i].data) held.add(*q.key[i].data);
    }
    // The tokens of derived keys, before the line touches a chip.
    chip_keys keys;
    if (!keys.open(job_recipe, f)) return fail_early(g, "run", f);
    station_db_options db_options;
    if (!database_options(g, q, true, false, false, &job_recipe, db_options, f)) return fail_early(g, "run", f);
    // Must be set before db.open(), which is given these options; the same goes for the library's
    // version below, which is why the library is loaded before the database is opened.
    db_options.to_mes = !mes.url.empty();
    production_library lib;
    if (!load_library(lib, g, f)) return fail_early(g, "run", f);
    db_options.library_version = lib.describe().version;
    station_database db;
    std::string notes;
    if (!db.open(db_options, f, notes)) return fail_early(g, "run", f);
    if (!notes.empty()) std::cerr << "prodstation: " << notes;
    burn_job job;
    job.port = ports[0];
    bool sign_sn = false;
    const number_pool pool = pool_of(db);
    wipe_guard held_job;  // after the job: it goes first
    // Registered before build_job() works on the job, so a return on its failure is covered as
    // well.
    for (bytes& key : job.key) held_job.add(key);
    if (!build_job(q, &pool, job, sign_sn, f)) return fail_early(g, "run", f);
    // An empty pool is refused here, before the line starts, and not at the first chip. One free
    // number is enough to begin; running out later is counted in no_number.
    if (!db.pool_has(1, f)) return fail_early(g, "run", f);
    production_log log;
    if (!open_log(log, g, f)) return fail_early(g, "run", f);

    continuous_setup setup;
    wipe_guard held_jobs;
    if (!line_setup(g, job, ports, start, job_recipe, q.pool, setup, f)) return fail_early(g, "run", f);
    setup.station = db_options.station;
    // Done after line_setup(), when each port's copy of the keys is in its place in setup.jobs.
    // The guard is declared after setup and so goes before it.
    for (auto& [port, mine] : setup.jobs)
        for (bytes& key : mine.key) held_jobs.add(key);

    device_keeper keeper{log, &db, &job_recipe};
    line_station station(keeper, lib.api(), keys, g.json);
    // Uses the same station name as the database options, so it delivers the records this run
    // queues. Declared after the keeper and the station, it is destroyed before them.
    const auto delivery = start_mes_delivery(g, db_options.station, mes_at, mes);
    station.mes = delivery.get();
    // --json turns the screen off so that stdout carries JSON lines alone; otherwise a terminal
    // that takes VT sequences gets the drawn screen, and output sent to a file or a pipe gets the
    // plain one.
    const bool drawn = platform::stdout_terminal() == platform::terminal_kind::vt;
    auto screen = make_line_screen(g.json ? line_screen_kind::none
                                   : drawn ? line_screen_kind::terminal
                                           : line_screen_kind::plain,
                                   std::cout);
    std::unique_ptr<line_dashboard> dashboard;
    if (!http_.empty()) {
        dashboard = make_line_dashboard(g.db);
        std::string warning;
        // Started before the line, so an address that cannot be served ends the command with no
        // chip touched.
        if (!dashboard->start(http_, dashboard_access_, warning, error))
            return fail_early(g, "run", {exit_code::usage, "--http " + http_ + ": " + error});
        if (!warning.empty()) std::cerr << "prodstation: " << warning << "\n";
        std::cerr << "prodstation: the line's dashboard is at " << dashboard->url() << std::endl;
        setup.dashboard = dashboard->url();
    }
    // Holds the screen and the dashboard by reference, so both have to exist for as long as views
    // arrive. Either may be null: no dashboard without --http.
    station.view = [&](const line_view& v) {
        if (screen) screen->draw(v);
        if (dashboard) dashboard->publish(v);
    };
    if (!g.json && !drawn)
        std::cout << "prodstation: running " << job_recipe.name << " " << job_recipe.version << " on "
                  << ports.size() << " port(s); Ctrl-C finishes the burns in progress and stops" << std::endl;
    // Blocks until the line stops; the station's methods are called from within it.
    const continuous_outcome outcome = run_continuous(setup, station);
    if (screen) screen->finish();
    if (outcome.gave_up_on_database) {
        // The database thread is still in a call that does not return: leave it there.
        std::cerr << "prodstation: stopped without waiting for the production database: " << outcome.unrecorded
                  << " device record(s) may not be in it"
                  << (log.is_open() ? " (the log file has every device)" : " (the screen above had them)")
                  << "; their numbers stay reserved and are made void when this station starts again\n";
        // _Exit() runs no destructors and flushes no streams, so the flushing is done by hand. A
        // normal return would destroy the station and its queue, whose thread is still stuck in
        // the call.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(static_cast<int>(exit_code::database));
    }
    // Closed before the exit code is worked out, and outcome_code() still asks db whether it was
    // lost.
    db.close();
    return outcome_code(g, outcome, db, keeper, q.pool);
}

}  // namespace

std::unique_ptr<command> add_run_command(CLI::App& app) { return std::make_unique<run_command>(app); }

}  // namespace prodstation
