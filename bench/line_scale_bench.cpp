// A line of many stations on one PostgreSQL server: S `prodstation run`
// processes (8), each with a paced chipsim fixture of N slots (16) of its
// own, all taking numbers from one pool.  Units per hour against what the
// fixtures' timings allow, the station's answer to a chip (its number taken
// from the pool) under that load, and at the end every chip's serial number
// as the fixtures' chips hold it against the database's records: no number on
// two chips, no burned chip without its record, no record of a chip that does
// not hold its number.  Every station delivers its records to an MES (the
// tests' own, on 127.0.0.1): the time from a device's end to its record in
// the database (the commit, by the server's clock) and at the MES, and every
// record there once.  Then the same with a fault in the middle: one station
// killed (SIGKILL) and started again, as an operator would; the MES failing
// for a while; the database failed over once (a primary and its synchronous
// standby, the primary stopped at once, the standby promoted, the stations on
// a two-host target).  A program, not a test.
//
//   line_scale_bench [--stations S] [--slots N] [--chips C] [--dwell-ms D] [--empty-ms E]
//                    [--chunk2-bytes B] [--fault-at P] [--kill-in burn|record] [--restart-after-ms MS]
//                    [--mes-outage fail|refuse] [--mes-outage-s S] [--mes-retry-max S]
//                    [--lease N [--lease-low L]] [--journal] [--only steady|killed|mes|failover]
//                    [--runs R] [--dir DIR] [--keep] [--json]
//
// The fault comes once station S/2+1 has passed P percent of its chips (40;
// 20 for the MES, whose outage lasts its whole time even past the line's end).
// The MES's outage: it answers 500 (fail) or refuses connections (refuse) for
// S seconds (60), then takes records again.
//
// With --lease every station, and the bench's reservation probe, takes its
// numbers from leases of N numbers of the pool (the next one when L or fewer
// are left unused, default N/4), so a reservation does not wait on the pool.
// With --journal every station keeps its records in a journal of its own
// (--journal), which a killed station sends when it starts again.
//
// Its files (recipes, events, the stations' output and logs) go into a new
// folder under DIR (default /tmp), removed at the end unless --keep, a run
// failed or a check found something; the server's folder is its own, removed
// as the program ends.
// Exits 0 when the measurement completed (targets met or not), 1 when a run
// failed, 2 on bad options.
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "line_common.h"
#include "mes_server.h"
#include "postgres_server.h"
#include "store_device_cost.h"

namespace {

using namespace line_bench;

constexpr double UPH_TARGET = 0.95, ANSWER_P99_TARGET_MS = 20;

// What goes wrong in the middle of a scenario's line.
enum class fault { none, kill, mes, failover };
constexpr std::pair<fault, const char*> SCENARIOS[] = {
    {fault::none, "steady"}, {fault::kill, "killed"}, {fault::mes, "mes"}, {fault::failover, "failover"}};

struct options : common_options {
    options() : common_options(16) {}
    int stations = 8;
    // Percent of the victim's chips passed; -1: 40, and 20 for the MES's
    // outage, so that a minute of it falls within the line's 80 s.
    int fault_at = -1;
    // When: half a burn into one of its slots' burns, or as a slot's record
    // goes to the database (the chip holds its number, the record may not be in).
    std::string kill_in = "burn";
    int restart_after_ms = 1000;
    int runs = 1;
    std::string only;
    int lease = 0;       // numbers per station's lease; 0: none
    std::string mes_outage = "fail";
    int mes_outage_s = 60;
    int mes_retry_max_s = 0;  // 0: the station's default
    int lease_low = -1;  // -1: a quarter of the lease
    bool journal = false;  // each station with a journal of its own
};

// One station: its processes, the one killed first when there are two.
struct station_run {
    std::string name, recipe, log;
    std::vector<std::unique_ptr<child>> lives;
    std::vector<int> exits;
};

struct checks {
    size_t chips = 0, held = 0, never_burned = 0, burned_again = 0;
    size_t numbers_on_two_chips = 0, chips_with_two_numbers = 0;  // as the chips hold them
    size_t passed_records = 0, numbers_in_two_records = 0, chips_in_two_records = 0;
    size_t unrecorded = 0;          // held, no passed record of it and no void number for it
    size_t void_held = 0;           // held, no record, its number void for it: a record the kill cut
    size_t void_held_in_log = 0;    // of those, in the station's log file
    size_t recorded_not_held = 0;   // a passed record whose chip does not hold its number
    int64_t reserved_left = -1, burned = -1, void_numbers = -1, released = -1;
    std::vector<std::string> faults;  // the first few, in words
};

struct scenario {
    bool ok = false;
    std::string error;
    std::string name;
    double wall_s = 0, ideal_wall_s = 0, uph = 0, ideal_uph = 0, ratio = 0;
    size_t passed = 0;
    stats answer, go, detect, burn, store_reserve;
    size_t probe_errors = 0;
    std::vector<double> answer_by_rank;  // the median answer of the k-th chip of a station's burst
    size_t answered_together = 0;        // chips answered within the densest 100 ms of a second
    checks c;
    std::vector<std::vector<int>> exits;  // per station, per life
    double killed_at_s = -1, restarted_at_s = -1;
    double fault_at_s = -1, fault_over_s = -1;  // the MES's outage, the failover (crash to promoted)
    std::chrono::system_clock::time_point fault_over;  // by the wall clock, for the records' times
    // The MES back: the records that had ended and were not taken yet, and
    // how long after it came back the last of them was taken.
    size_t backlog = 0;
    double backlog_taken_s = -1;
    // A device's end (its record's `finished`) to its record committed in the
    // database, and to the MES's first 200 for its run id.
    stats to_database, to_mes;
    size_t runs = 0, no_commit_time = 0;
    size_t mes_missing = 0;         // records of the database the MES never took
    size_t mes_unknown = 0;         // run ids the MES took that the database has not
    size_t mes_taken_again = 0;     // run ids answered 200 more than once (a send whose answer was lost)
    size_t mes_out_of_order = 0;    // stations whose records the MES took out of the database's order
    size_t mes_requests = 0, mes_refused_answers = 0;  // every POST; those not answered 200
    int64_t mes_rejected = -1, mes_waiting = -1;        // the outbox at the end
    double mes_drained_s = -1;      // the last fixture's end to an empty outbox
    size_t connected_again = 0;     // station lives that said they connected to the database again
    size_t database_silences = 0;
};

// The server keeps each transaction's commit time: when a record was in.
pgtest::server_options timed_commits() {
    pgtest::server_options so;
    so.commit_timestamps = true;
    return so;
}

std::string load_average() {
    std::string text = file_text("/proc/loadavg");
    const size_t cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return cut == std::string::npos ? text : text.substr(0, cut);
}

// The rows of one question, each a vector of its columns as text.
bool query(const std::string& conninfo, const std::string& sql, std::vector<std::vector<std::string>>& rows,
           std::string& error) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
        PQfinish(conn);
        return false;
    }
    PGresult* r = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) error = PQerrorMessage(conn);
    for (int i = 0; ok && i < PQntuples(r); ++i) {
        rows.emplace_back();
        for (int j = 0; j < PQnfields(r); ++j) rows.back().emplace_back(PQgetvalue(r, i, j));
    }
    PQclear(r);
    PQfinish(conn);
    return ok;
}

// The store's own time to take a number while the line runs: a station of
// its own takes one every `period_ms` and gives it back at once (a released
// number is issued again first, to a chip).  A lost connection (a failover):
// connected again as a station is, and what a lost answer left is released.
void probe_reservations(const std::string& target, const prodstation::store::store_options& so, int period_ms,
                        const std::atomic<bool>& stop, std::vector<double>& ms, size_t& errors) {
    auto store = store_bench::open_station(target, "reservation-probe", so);
    if (!store) {
        ++errors;
        return;
    }
    for (auto next = clock_type::now(); !stop; std::this_thread::sleep_until(next)) {
        next += std::chrono::milliseconds(period_ms);
        prodstation::store::reservation r;
        prodstation::store::store_error e;
        const auto t = clock_type::now();
        if (!store->reserve("bench", "", r, e)) {
            ++errors;
            std::string notice;
            std::vector<prodstation::store::reservation> open;
            uint64_t released = 0;
            if (e.code == prodstation::store::error_code::lost)
                while (!stop && !(store->reconnect(notice, e) && store->settle({}, open, released, e)))
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
            next = clock_type::now();
            continue;
        }
        ms.push_back(ms_between(t, clock_type::now()));
        if (!store->release(r, e)) ++errors;
    }
    prodstation::store::store_error e;
    store->end_session(e);
}

class line {
public:
    line(const options& o, const std::string& dir, pgtest::postgres_server& server)
        : o_(o), dir_(dir), server_(server) {}

    scenario run(const std::string& name, fault f) {
        scenario s;
        s.name = name;
        const std::string base = dir_ + "/" + name;
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        std::string error;
        // A failover needs a pair of its own: its primary is stopped for good.
        std::unique_ptr<pgtest::postgres_server> primary, standby;
        if (f == fault::failover) {
            primary = std::make_unique<pgtest::postgres_server>();
            standby = std::make_unique<pgtest::postgres_server>();
            if (!pgtest::start_synchronous_pair(*primary, *standby, name, error, timed_commits()))
                return failed(s, "PostgreSQL, a primary and its standby: " + error);
            conninfo_ = pgtest::postgres_server::conninfo(*primary, *standby, name);
        } else {
            if (!server_.create_database(name, error)) return failed(s, "PostgreSQL: " + error);
            conninfo_ = server_.conninfo(name);
        }
        mestest::mes_server mes;
        if (!mes.start(error)) return failed(s, error);
        const std::string target = "postgresql:" + conninfo_;
        const int pool_rc = run_to_end({PRODSTATION_BIN, "--db", target, "pool", "add", "--name", "bench", "--first",
                                        "100000", "--last", "999999", "--format", "bcd"},
                                       base + "/pool.err");
        if (pool_rc != 0)
            return failed(s, "prodstation pool add failed (exit " + std::to_string(pool_rc) +
                                 "): " + file_text(base + "/pool.err"));

        // A fixture per station, each chip's identity telling its fixture by its base.
        std::vector<std::unique_ptr<child>> fixtures;
        std::vector<station_run> stations(static_cast<size_t>(o_.stations));
        for (int k = 1; k <= o_.stations; ++k) {
            const std::string f = base + "/f" + std::to_string(k);
            std::vector<std::pair<int, std::string>> ports;
            for (int i = 1; i <= o_.slots; ++i) ports.emplace_back(10 + i, f + "/slot" + std::to_string(i));
            station_run& st = stations[static_cast<size_t>(k - 1)];
            st.name = "bench-" + std::to_string(k);
            st.recipe = "recipe" + std::to_string(k) + ".toml";
            st.log = base + "/station" + std::to_string(k) + ".log";
            if (!write_recipe(base, st.recipe, o_.chunk2_bytes, ports, error)) return failed(s, error);
            fixtures.push_back(std::make_unique<child>());
            const std::vector<std::string> argv = {CHIPSIM_BIN, "--fixture", std::to_string(o_.slots), "--link-dir", f,
                                                   "--chips", std::to_string(o_.chips), "--dwell-ms",
                                                   std::to_string(o_.dwell_ms), "--empty-ms",
                                                   std::to_string(o_.empty_ms), "--identity-base", std::to_string(k),
                                                   "--pace", "--events", f + ".events", "--exit-when-done"};
            if (!start_fixture(*fixtures.back(), argv, static_cast<size_t>(o_.slots), f + ".err", error))
                return failed(s, "fixture " + std::to_string(k) + ": " + error);
        }
        auto start_station = [&](station_run& st) {
            const std::string err = base + "/" + st.name + "." + std::to_string(st.lives.size() + 1) + ".err";
            st.lives.push_back(std::make_unique<child>());
            std::vector<std::string> argv = {PRODSTATION_BIN, "--db", target, "--station", st.name, "--log", st.log};
            if (o_.lease > 0)
                argv.insert(argv.end(), {"--lease", std::to_string(o_.lease), "--lease-low", std::to_string(o_.lease_low)});
            if (o_.journal) argv.insert(argv.end(), {"--journal", base + "/" + st.name + ".journal"});
            argv.insert(argv.end(), {"--json", "run", "--recipe", base + "/" + st.recipe, "--mes", mes.url()});
            if (o_.mes_retry_max_s > 0) argv.insert(argv.end(), {"--mes-retry-max", std::to_string(o_.mes_retry_max_s)});
            return st.lives.back()->start(argv, err);
        };
        for (auto& st : stations)
            if (!start_station(st)) return failed(s, "cannot start prodstation");
        std::atomic<bool> stop_probe{false};
        std::vector<double> probe_ms;
        prodstation::store::store_options probe_options;
        probe_options.lease_size = static_cast<uint64_t>(o_.lease);
        probe_options.lease_low = static_cast<uint64_t>(o_.lease_low);
        std::thread probe([&] { probe_reservations(target, probe_options, 250, stop_probe, probe_ms, s.probe_errors); });
        struct joined {
            std::atomic<bool>& stop;
            std::thread& t;
            ~joined() {
                stop = true;
                if (t.joinable()) t.join();
            }
        } join_probe{stop_probe, probe};

        // The fixtures end once every slot's last chip has left.
        const double burn_ms = (std::max(o_.chunk2_bytes, 19824) + 1000) * MS_PER_BYTE;
        const auto until = clock_type::now() + std::chrono::seconds(120 + static_cast<long>(
                                                   3 * o_.chips * (o_.empty_ms + o_.dwell_ms + burn_ms + 4000) / 1000));
        station_run& victim = stations[stations.size() / 2];
        const int fault_at = o_.fault_at >= 0 ? o_.fault_at : f == fault::mes ? 20 : 40;
        const size_t fault_after = static_cast<size_t>(o_.slots * o_.chips * fault_at / 100);
        const auto t0 = fixtures.front()->started();
        // The kill: once the victim has passed kill_after chips, at the next
        // burn of one of its slots.  In a burn: half a burn into it.  As a
        // record goes to the database: the server is held (SIGSTOP) from that
        // burn until a slot says RECORDING, so that its record is not in when
        // the station dies.
        // The MES's outage: from then, for --mes-outage-s.
        enum class stage { counting, burn_awaited, burning, held, outage, done } at =
            f == fault::none ? stage::done : stage::counting;
        const bool in_burn = o_.kill_in == "burn";
        size_t from = 0;
        clock_type::time_point since, recording;
        const auto since_start = [&] { return ms_between(t0, clock_type::now()) / 1000.0; };
        for (bool any = true; any;) {
            any = false;
            for (auto& f : fixtures) any = any || f->running();
            if (clock_type::now() > until) {
                if (at == stage::held) server_.thaw();
                return failed(s, "the fixtures did not finish in time (files in " + base + ")");
            }
            child& v = *victim.lives.back();
            if (at == stage::counting && passes(v) >= fault_after) {
                from = v.lines().size();
                at = stage::burn_awaited;
                if (f == fault::mes || f == fault::failover) s.fault_at_s = since_start();
                if (f == fault::mes) {
                    mes.set_mode(o_.mes_outage == "refuse" ? mestest::mes_mode::refuse : mestest::mes_mode::fail);
                    since = clock_type::now();
                    at = stage::outage;
                } else if (f == fault::failover) {
                    if (!primary->crash(error) || !standby->promote(error))
                        return failed(s, "the failover: " + error);
                    s.fault_over_s = since_start();
                    at = stage::done;
                }
            }
            if (at == stage::outage && ms_between(since, clock_type::now()) >= o_.mes_outage_s * 1000.0) {
                mes.set_mode(mestest::mes_mode::take);
                s.fault_over_s = since_start();
                s.fault_over = std::chrono::system_clock::now();
                at = stage::done;
            }
            if (at == stage::burn_awaited && state_since(v, from, "burning", since)) {
                at = in_burn ? stage::burning : stage::held;
                if (!in_burn) {
                    server_.freeze();
                    from = v.lines().size();
                    since = clock_type::now();
                }
            }
            const bool kill = (at == stage::burning && ms_between(since, clock_type::now()) >= burn_ms / 2) ||
                              (at == stage::held && (state_since(v, from, "recording", recording) ||
                                                     ms_between(since, clock_type::now()) > 10000));
            if (kill) {
                v.signal(SIGKILL);
                s.killed_at_s = ms_between(t0, clock_type::now()) / 1000.0;
                victim.exits.push_back(v.wait(std::chrono::seconds(10)));
                if (at == stage::held) server_.thaw();
                at = stage::done;
                std::this_thread::sleep_for(std::chrono::milliseconds(o_.restart_after_ms));
                if (!start_station(victim)) return failed(s, "cannot start prodstation again");
                s.restarted_at_s = ms_between(t0, clock_type::now()) / 1000.0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (auto& each : fixtures) each->wait(std::chrono::seconds(5));
        if (at == stage::outage) {
            // The outage lasts its whole time, line or no line.
            std::this_thread::sleep_until(since + std::chrono::seconds(o_.mes_outage_s));
            mes.set_mode(mestest::mes_mode::take);
            s.fault_over_s = since_start();
            s.fault_over = std::chrono::system_clock::now();
        }
        stop_probe = true;
        probe.join();
        s.store_reserve = stats_of(probe_ms);
        // Every record with the MES before the stations stop (a station's
        // backlog would wait for its next start).
        if (!drain(s, error)) return failed(s, error + " (files in " + base + ")");
        // Nothing is placed any more: each station stops as on Ctrl-C.
        for (auto& st : stations) st.lives.back()->signal(SIGTERM);
        for (auto& st : stations) {
            st.exits.push_back(st.lives.back()->wait(std::chrono::seconds(60)));
            s.exits.push_back(st.exits);
            int life = 0;
            for (auto& l : st.lives) {
                std::ofstream out(base + "/" + st.name + "." + std::to_string(++life) + ".out");
                for (const auto& each : l->lines()) out << each.text << "\n";
                s.connected_again += file_text(base + "/" + st.name + "." + std::to_string(life) + ".err")
                                         .find("connected again") != std::string::npos;
            }
        }
        // A station that refused its arguments or failed leaves no figures worth reading.
        for (const auto& st : stations)
            if (st.exits.back() != 0)
                return failed(s, st.name + " exited " + std::to_string(st.exits.back()) + ": " +
                                     file_text(base + "/" + st.name + "." + std::to_string(st.lives.size()) + ".err"));

        // The chips, in one clock: each fixture's own from its start.
        std::vector<chip_times> chips;
        std::vector<double> offsets;
        for (int k = 1; k <= o_.stations; ++k) {
            std::vector<chip_times> one;
            if (!read_fixture_events(base + "/f" + std::to_string(k) + ".events", one))
                return failed(s, "cannot read fixture " + std::to_string(k) + "'s events");
            const double offset = ms_between(t0, fixtures[static_cast<size_t>(k - 1)]->started());
            for (auto& c : one) {
                c.slot += 1000 * k;  // one slot number across the line
                for (double* t : {&c.placed, &c.answered, &c.burn_started, &c.burn_ended, &c.removed}) *t += offset;
                chips.push_back(c);
            }
        }
        if (chips.size() != static_cast<size_t>(o_.stations * o_.slots * o_.chips))
            return failed(s, "the fixtures saw " + std::to_string(chips.size()) + " chips, not " +
                                 std::to_string(o_.stations * o_.slots * o_.chips) + " (files in " + base + ")");
        measure(chips, stations, s);
        if (!check(chips, stations, target, base, s.c, error)) return failed(s, error);
        if (!delivered(mes, f, s, error)) return failed(s, error);
        s.ok = true;
        return s;
    }

private:
    static scenario& failed(scenario& s, const std::string& why) {
        s.ok = false;
        s.error = why;
        return s;
    }

    // Waits until the outbox has nothing pending and no record has come for
    // 2 s (the last devices' records are written after their chips left), 300 s at most.
    bool drain(scenario& s, std::string& error) const {
        const auto start = clock_type::now();
        auto changed = start;
        long long last_runs = -1;
        double empty_at = -1;
        for (; ms_between(start, clock_type::now()) < 300000; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
            std::vector<std::vector<std::string>> rows;
            std::string ignored;  // the server may still be coming back: ask again
            if (!query(conninfo_,
                       "SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM mes_outbox WHERE state = 'pending')",
                       rows, ignored) ||
                rows.size() != 1)
                continue;
            const long long runs = std::stoll(rows[0][0]), pending = std::stoll(rows[0][1]);
            if (runs != last_runs) {
                last_runs = runs;
                changed = clock_type::now();
            }
            if (pending > 0) empty_at = -1;
            else if (empty_at < 0) empty_at = ms_between(start, clock_type::now()) / 1000.0;
            if (pending == 0 && ms_between(changed, clock_type::now()) >= 2000) {
                s.mes_drained_s = empty_at;
                return true;
            }
        }
        error = "the stations' outboxes were not empty 300 s after the fixtures ended";
        return false;
    }

    // The records as the database and the MES have them: each device's end
    // (`finished`, the station's clock) to its commit (the server's) and to
    // the MES's first 200 for its run id (the MES's clock; one machine).
    bool delivered(const mestest::mes_server& mes, fault f, scenario& s, std::string& error) const {
        std::vector<std::vector<std::string>> rows;
        if (!query(conninfo_,
                   "SELECT run_id, station, extract(epoch FROM finished::timestamptz) * 1000,"
                   " extract(epoch FROM pg_xact_commit_timestamp(xmin)) * 1000 FROM runs ORDER BY id",
                   rows, error))
            return false;
        struct one_run {
            std::string station;
            double finished;
        };
        std::map<std::string, one_run> runs;
        std::map<std::string, std::vector<std::string>> recorded;  // station -> run ids, as recorded
        std::vector<double> to_database, to_mes;
        for (const auto& r : rows) {
            runs[r[0]] = {r[1], std::stod(r[2])};
            recorded[r[1]].push_back(r[0]);
            if (r[3].empty()) ++s.no_commit_time;
            else to_database.push_back(std::stod(r[3]) - std::stod(r[2]));
        }
        s.runs = rows.size();
        s.to_database = stats_of(to_database);
        std::set<std::string> taken;
        std::map<std::string, std::vector<std::string>> taken_in_order;  // station -> run ids
        const auto wall_ms = [](std::chrono::system_clock::time_point t) {
            return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
        };
        const double back = f == fault::mes ? wall_ms(s.fault_over) : NAN;
        for (const auto& q : mes.requests()) {
            ++s.mes_requests;
            if (q.status != 200) {
                ++s.mes_refused_answers;
                continue;
            }
            if (!taken.insert(q.key).second) {
                ++s.mes_taken_again;
                continue;
            }
            const auto r = runs.find(q.key);
            if (r == runs.end()) {
                ++s.mes_unknown;
                continue;
            }
            const double at = wall_ms(q.at);
            to_mes.push_back(at - r->second.finished);
            if (r->second.finished < back && at >= back) {
                ++s.backlog;
                s.backlog_taken_s = std::max(s.backlog_taken_s, (at - back) / 1000.0);
            }
            taken_in_order[r->second.station].push_back(q.key);
        }
        s.to_mes = stats_of(to_mes);
        for (const auto& [station, ids] : recorded) {
            std::vector<std::string> expected;
            for (const auto& id : ids)
                if (taken.count(id)) expected.push_back(id);
                else ++s.mes_missing;
            if (expected != taken_in_order[station]) ++s.mes_out_of_order;
        }
        rows.clear();
        if (!query(conninfo_,
                   "SELECT count(*) FILTER (WHERE state = 'pending'), count(*) FILTER (WHERE state = 'rejected')"
                   " FROM mes_outbox",
                   rows, error))
            return false;
        s.mes_waiting = std::stoll(rows[0][0]);
        s.mes_rejected = std::stoll(rows[0][1]);
        return true;
    }

    static size_t passes(child& station) {
        size_t n = 0;
        for (const auto& l : station.lines())
            if (l.text.find("\"state\":\"pass\"") != std::string::npos) ++n;
        return n;
    }

    // A slot of the station took `state` in its lines from `from` on: when.
    static bool state_since(child& station, size_t from, const std::string& state, clock_type::time_point& at) {
        const auto lines = station.lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].text.find("\"state\":\"" + state + "\"") != std::string::npos) {
                at = lines[i].at;
                return true;
            }
        return false;
    }

    void measure(const std::vector<chip_times>& chips, std::vector<station_run>& stations, scenario& s) const {
        std::vector<double> go, detect, burn;
        double first = INFINITY, last = -INFINITY;
        for (const auto& c : chips) {
            first = std::min(first, c.placed);
            if (!std::isnan(c.removed)) last = std::max(last, c.removed);
            if (c.last_passed && !c.blocks.empty()) ++s.passed;
            if (!std::isnan(c.answered)) detect.push_back(c.answered - c.placed);
            if (std::isnan(c.burn_started) || std::isnan(c.burn_ended)) continue;
            go.push_back(c.burn_started - c.answered);
            burn.push_back(c.burn_ended - c.burn_started);
        }
        s.go = stats_of(go);
        s.detect = stats_of(detect);
        s.burn = stats_of(burn);
        // Every slot the same: each chip's burn the median burn at the line
        // rate (a burn the kill cut and the next station finished is longer).
        const double ideal_ms = ideal_slot_ms(o_.chips, o_.dwell_ms, o_.empty_ms, o_.chips * s.burn.median);
        s.wall_s = (last - first) / 1000.0;
        s.ideal_wall_s = ideal_ms / 1000.0;
        s.uph = s.wall_s > 0 ? static_cast<double>(s.passed) * 3600.0 / s.wall_s : 0;
        s.ideal_uph = ideal_ms > 0 ? static_cast<double>(chips.size()) * 3600.0 / s.ideal_wall_s : 0;
        s.ratio = s.ideal_uph > 0 ? s.uph / s.ideal_uph : 0;

        // The station's answer to a chip: CHECKING (its worker read a chip) to
        // BURNING (the database said which number), as its lines came.
        // A station's burst: chips asked within 300 ms of the first of them,
        // each with its rank there.
        std::vector<double> answer;
        std::map<size_t, std::vector<double>> by_rank;
        for (auto& st : stations)
            for (auto& life : st.lives) {
                std::map<int, std::pair<clock_type::time_point, size_t>> asked;
                clock_type::time_point burst;
                size_t rank = 0;
                for (const auto& l : life->lines()) {
                    const json j = json::parse(l.text, nullptr, false);
                    if (!j.is_object()) continue;
                    const std::string type = j.value("type", "");
                    if (type == "database" && !j.value("answering", true)) ++s.database_silences;
                    if (type != "slot") continue;
                    const int port = j.value("port", 0);
                    const std::string state = j.value("state", "");
                    const auto was = asked.find(port);
                    if (was != asked.end() && state == "burning") {
                        answer.push_back(ms_between(was->second.first, l.at));
                        by_rank[was->second.second].push_back(answer.back());
                    }
                    if (was != asked.end()) asked.erase(was);
                    if (state != "checking") continue;
                    if (rank == 0 || ms_between(burst, l.at) > 300) {
                        burst = l.at;
                        rank = 0;
                    }
                    asked[port] = {l.at, rank++};
                }
            }
        s.answer = stats_of(answer);
        for (const auto& [rank, ms] : by_rank) s.answer_by_rank.push_back(stats_of(ms).median);

        // The chips answered within the same 100 ms of a second (any phase).
        std::vector<size_t> bins(100);
        for (const auto& c : chips)
            if (!std::isnan(c.answered)) ++bins[static_cast<size_t>(std::fmod(c.answered, 1000.0) / 10) % 100];
        for (size_t i = 0; i < bins.size(); ++i) {
            size_t n = 0;
            for (size_t j = 0; j < 10; ++j) n += bins[(i + j) % bins.size()];
            s.answered_together = std::max(s.answered_together, n);
        }
    }

    // The number a payload carries: its first bytes, in the pool's decimal digits (BCD).
    static std::string number_of(const std::string& block) { return block.substr(0, 6); }

    bool check(const std::vector<chip_times>& chips, const std::vector<station_run>& stations,
               const std::string& target, const std::string& base, checks& c, std::string& error) const {
        auto fault = [&c](const std::string& words) {
            if (c.faults.size() < 20) c.faults.push_back(words);
        };
        // What the chips hold.
        std::map<std::string, std::string> held;           // chip -> number
        std::map<std::string, std::set<std::string>> holders;  // number -> chips
        c.chips = chips.size();
        for (const auto& ch : chips) {
            if (ch.burns == 0) ++c.never_burned;
            if (ch.burns > 1) ++c.burned_again;
            if (ch.blocks.empty()) continue;
            std::set<std::string> numbers;
            for (const auto& b : ch.blocks) numbers.insert(number_of(b));
            if (numbers.size() > 1) {
                ++c.chips_with_two_numbers;
                fault("chip " + ch.chip + " was given " + std::to_string(numbers.size()) + " numbers");
            }
            held[ch.chip] = number_of(ch.blocks.back());
            holders[held[ch.chip]].insert(ch.chip);
        }
        c.held = held.size();
        for (const auto& [number, who] : holders)
            if (who.size() > 1) {
                ++c.numbers_on_two_chips;
                fault("number " + number + " is on " + std::to_string(who.size()) + " chips");
            }

        // What the database says: its passed runs, and every number's state.
        child exporter;
        if (!exporter.start({PRODSTATION_BIN, "--db", target, "export", "--json"}, base + "/export.err") ||
            exporter.wait(std::chrono::seconds(120)) != 0) {
            error = "prodstation export failed: " + file_text(base + "/export.err");
            return false;
        }
        std::map<std::string, std::set<std::string>> recorded, recorded_for;  // chip -> numbers, number -> chips
        std::map<std::string, int> passed_runs;                               // by chip
        for (const auto& l : exporter.lines()) {
            const json j = json::parse(l.text, nullptr, false);
            if (!j.is_object() || !j.value("ok", false)) continue;
            const std::string chip = j["chip"].is_string() ? j["chip"].get<std::string>() : "";
            const std::string sn = j["sn"].is_string() ? j["sn"].get<std::string>() : "";
            ++c.passed_records;
            ++passed_runs[chip];
            recorded[chip].insert(sn);
            recorded_for[sn].insert(chip);
        }
        for (const auto& [chip, n] : passed_runs)
            if (n > 1) {
                ++c.chips_in_two_records;
                fault("chip " + chip + " has " + std::to_string(n) + " passed records");
            }
        for (const auto& [sn, who] : recorded_for)
            if (who.size() > 1) {
                ++c.numbers_in_two_records;
                fault("number " + sn + " is in passed records of " + std::to_string(who.size()) + " chips");
            }
        std::vector<std::vector<std::string>> rows;
        if (!query(conninfo_, "SELECT lpad(value::text, 6, '0'), state, COALESCE(chip, '') FROM serials", rows, error))
            return false;
        std::map<std::string, std::pair<std::string, std::string>> serial;  // number -> state, chip
        c.reserved_left = c.burned = c.void_numbers = c.released = 0;
        for (const auto& r : rows) {
            serial[r[0]] = {r[1], r[2]};
            c.reserved_left += r[1] == "reserved";
            c.burned += r[1] == "burned";
            c.void_numbers += r[1] == "void";
            c.released += r[1] == "released";
        }
        std::string logs;
        for (const auto& st : stations) logs += file_text(st.log);

        for (const auto& [chip, number] : held) {
            const auto r = recorded.find(chip);
            if (r != recorded.end() && r->second.count(number)) continue;
            const auto s = serial.find(number);
            if (s != serial.end() && s->second.first == "void" && s->second.second == chip) {
                ++c.void_held;
                // The log file has the device's record whole, or not at all.
                c.void_held_in_log += logs.find("\"sn_burned\":\"" + number) != std::string::npos;
                continue;
            }
            ++c.unrecorded;
            fault("chip " + chip + " holds number " + number + " but no passed record says so (the number is " +
                  (s == serial.end() ? "unknown" : s->second.first + " for chip '" + s->second.second + "'") + ")");
        }
        for (const auto& [chip, numbers] : recorded)
            for (const auto& number : numbers) {
                const auto h = held.find(chip);
                if (h != held.end() && h->second == number) continue;
                ++c.recorded_not_held;
                fault("a passed record gives chip " + chip + " number " + number + ", which the chip does not hold");
            }
        return true;
    }

    const options& o_;
    std::string dir_;
    pgtest::postgres_server& server_;
    std::string conninfo_;
};

json scenario_json(const scenario& s) {
    const checks& c = s.c;
    return {{"passed", s.passed},
            {"wall_s", s.wall_s},
            {"ideal_wall_s", s.ideal_wall_s},
            {"uph", s.uph},
            {"ideal_uph", s.ideal_uph},
            {"uph_ratio", s.ratio},
            {"station_answer_ms", stats_json(s.answer)},
            {"store_reserve_ms", stats_json(s.store_reserve)},
            {"store_probe_errors", s.probe_errors},
            {"answer_by_rank_ms", s.answer_by_rank},
            {"answered_within_one_100ms_of_a_second", s.answered_together},
            {"answered_to_burn_ms", stats_json(s.go)},
            {"placed_to_answered_ms", stats_json(s.detect)},
            {"burn_ms", stats_json(s.burn)},
            {"database_silences", s.database_silences},
            {"killed_at_s", s.killed_at_s},
            {"restarted_at_s", s.restarted_at_s},
            {"fault_at_s", s.fault_at_s},
            {"fault_over_s", s.fault_over_s},
            {"station_lives_connected_again", s.connected_again},
            {"end_to_database_ms", stats_json(s.to_database)},
            {"end_to_mes_ms", stats_json(s.to_mes)},
            {"runs", s.runs},
            {"runs_without_commit_time", s.no_commit_time},
            {"mes",
             {{"requests", s.mes_requests},
              {"not_taken_answers", s.mes_refused_answers},
              {"missing", s.mes_missing},
              {"unknown", s.mes_unknown},
              {"taken_again", s.mes_taken_again},
              {"stations_out_of_order", s.mes_out_of_order},
              {"waiting_at_end", s.mes_waiting},
              {"rejected", s.mes_rejected},
              {"emptied_after_s", s.mes_drained_s},
              {"backlog_when_back", s.backlog},
              {"backlog_taken_after_s", s.backlog_taken_s}}},
            {"station_exits", s.exits},
            {"chips", c.chips},
            {"held", c.held},
            {"never_burned", c.never_burned},
            {"burned_again", c.burned_again},
            {"numbers_on_two_chips", c.numbers_on_two_chips},
            {"chips_with_two_numbers", c.chips_with_two_numbers},
            {"passed_records", c.passed_records},
            {"numbers_in_two_records", c.numbers_in_two_records},
            {"chips_in_two_records", c.chips_in_two_records},
            {"unrecorded", c.unrecorded},
            {"void_held", c.void_held},
            {"void_held_in_log", c.void_held_in_log},
            {"recorded_not_held", c.recorded_not_held},
            {"serials", {{"reserved", c.reserved_left}, {"burned", c.burned}, {"void", c.void_numbers}, {"released", c.released}}},
            {"faults", c.faults}};
}

size_t duplicates(const checks& c) {
    return c.numbers_on_two_chips + c.chips_with_two_numbers + c.numbers_in_two_records + c.chips_in_two_records;
}

void print_scenario(const options& o, const scenario& s) {
    const checks& c = s.c;
    std::printf("\n%s: %zu chips, %zu passed as the fixtures saw them", s.name.c_str(), c.chips, s.passed);
    if (s.killed_at_s >= 0)
        std::printf("; station %d killed at %.1f s, started again at %.1f s", o.stations / 2 + 1, s.killed_at_s,
                    s.restarted_at_s);
    if (s.name.rfind("mes", 0) == 0 && s.fault_at_s >= 0)
        std::printf("; the MES %s from %.1f s to %.1f s", o.mes_outage == "refuse" ? "refused connections" : "answered 500",
                    s.fault_at_s, s.fault_over_s);
    if (s.name.rfind("failover", 0) == 0 && s.fault_at_s >= 0)
        std::printf("; the primary stopped (-m immediate) at %.1f s, the standby took writes at %.1f s; %zu stations"
                    " connected again", s.fault_at_s, s.fault_over_s, s.connected_again);
    std::printf("\n  units per hour: %.0f measured (first placed to last removed %.1f s), %.0f ideal (%.1f s);"
                " ratio %.3f   target >= %.2f: %s\n",
                s.uph, s.wall_s, s.ideal_uph, s.ideal_wall_s, s.ratio, UPH_TARGET, s.ratio >= UPH_TARGET ? "met" : "MISSED");
    std::printf("  %-52s %8s %8s %8s %8s %6s\n", "(ms)", "median", "p90", "p99", "worst", "n");
    auto row = [](const char* what, const stats& st) {
        std::printf("  %-52s %8.1f %8.1f %8.1f %8.1f %6zu\n", what, st.median, st.p90, st.p99, st.worst, st.n);
    };
    row("the station's answer: CHECKING -> BURNING", s.answer);
    std::printf("  %-52s target p99 <= %.0f: %s\n", "", ANSWER_P99_TARGET_MS,
                s.answer.p99 <= ANSWER_P99_TARGET_MS ? "met" : "MISSED");
    std::printf("  %-52s", "  its median for the k-th chip of a station's burst");
    for (size_t k = 1; k <= s.answer_by_rank.size(); k *= 2) std::printf(" k=%zu: %.0f", k, s.answer_by_rank[k - 1]);
    std::printf(" ms\n  %-52s %zu of %zu chips\n", "answered within the same 100 ms of a second", s.answered_together,
                c.chips);
    row("the store's reserve, a probe every 250 ms", s.store_reserve);
    if (s.probe_errors) std::printf("  the probe's reserve or release failed %zu times\n", s.probe_errors);
    row("chip answered -> its burn started (fixture)", s.go);
    row("chip placed -> answered (detecting it)", s.detect);
    row("burn started -> ended", s.burn);
    row("a device's end -> its record committed in the database", s.to_database);
    row("a device's end -> its record taken by the MES", s.to_mes);
    if (s.backlog_taken_s >= 0)
        std::printf("  the MES back: %zu records waiting, the last of them taken %.1f s later\n", s.backlog,
                    s.backlog_taken_s);
    if (s.no_commit_time) std::printf("  records without a commit time: %zu\n", s.no_commit_time);
    std::printf("  the MES: %zu records of %zu taken, %zu missing, %zu it does not know, %zu taken again by run id"
                " (its answer lost; deduplicated), %zu stations out of order; %zu requests, %zu not answered 200;"
                " at the end %lld waiting, %lld rejected; outboxes empty %.1f s after the fixtures ended"
                "   target 0 missing: %s\n",
                s.to_mes.n, s.runs, s.mes_missing, s.mes_unknown, s.mes_taken_again, s.mes_out_of_order,
                s.mes_requests, s.mes_refused_answers, static_cast<long long>(s.mes_waiting),
                static_cast<long long>(s.mes_rejected), s.mes_drained_s,
                s.mes_missing == 0 && s.mes_unknown == 0 && s.mes_out_of_order == 0 ? "met" : "MISSED");
    std::printf("  database not answering for 2 s: %zu times\n", s.database_silences);
    std::printf("  stations' exit statuses (each life):");
    for (const auto& st : s.exits) {
        std::printf(" ");
        for (size_t i = 0; i < st.size(); ++i) std::printf("%s%d", i ? "," : "", st[i]);
    }
    std::printf("\n  chips: %zu hold a number, %zu never burned, %zu burned more than once\n", c.held, c.never_burned,
                c.burned_again);
    std::printf("  duplicates: %zu  (numbers on two chips %zu, chips given two numbers %zu, numbers in passed records"
                " of two chips %zu, chips with two passed records %zu)   target 0: %s\n",
                duplicates(c), c.numbers_on_two_chips, c.chips_with_two_numbers, c.numbers_in_two_records,
                c.chips_in_two_records, duplicates(c) == 0 ? "met" : "MISSED");
    std::printf("  unrecorded: %zu  (held, no passed record, number not void for it)   target 0: %s\n", c.unrecorded,
                c.unrecorded == 0 ? "met" : "MISSED");
    std::printf("  held with its number void (a record the kill cut): %zu, %zu of them in the log file\n", c.void_held,
                c.void_held_in_log);
    std::printf("  passed records whose chip does not hold the number: %zu\n", c.recorded_not_held);
    std::printf("  the pool's numbers at the end: %lld burned, %lld void, %lld released, %lld still reserved"
                " (%zu passed records)\n",
                static_cast<long long>(c.burned), static_cast<long long>(c.void_numbers),
                static_cast<long long>(c.released), static_cast<long long>(c.reserved_left), c.passed_records);
    for (const auto& f : c.faults) std::printf("  FAULT: %s\n", f.c_str());
}

int usage(const char* why) {
    return line_bench::usage("line_scale_bench", why,
                             "[--stations S] [--fault-at PERCENT] [--kill-in burn|record] [--restart-after-ms MS]\n"
                             "                        [--mes-outage fail|refuse] [--mes-outage-s S] [--mes-retry-max S]\n"
                             "                        [--lease N [--lease-low L]] [--journal] [--only steady|killed|mes|failover]\n"
                             "                        [--runs R]");
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (arguments args(argc, argv); args.next();) {
        const std::string& a = args.name();
        bool ok = true;
        if (o.take(args, ok)) {
        } else if (a == "--stations") ok = args.number(1, 16, o.stations);
        else if (a == "--fault-at" || a == "--kill-at") ok = args.number(1, 99, o.fault_at);
        else if (a == "--kill-in") ok = args.text(o.kill_in) && (o.kill_in == "burn" || o.kill_in == "record");
        else if (a == "--restart-after-ms") ok = args.number(0, 600000, o.restart_after_ms);
        else if (a == "--runs") ok = args.number(1, 20, o.runs);
        else if (a == "--lease") ok = args.number(0, 1000000, o.lease);
        else if (a == "--lease-low") ok = args.number(0, 999999, o.lease_low);
        else if (a == "--journal") o.journal = true;
        else if (a == "--mes-outage") ok = args.text(o.mes_outage) && (o.mes_outage == "fail" || o.mes_outage == "refuse");
        else if (a == "--mes-outage-s") ok = args.number(1, 3600, o.mes_outage_s);
        else if (a == "--mes-retry-max") ok = args.number(1, 3600, o.mes_retry_max_s);
        else if (a == "--only")
            ok = args.text(o.only) && std::any_of(std::begin(SCENARIOS), std::end(SCENARIOS),
                                                  [&](const auto& each) { return o.only == each.second; });
        else if (a == "-h" || a == "--help") return usage("a line of stations on one PostgreSQL server");
        else return usage(("unknown option " + a).c_str());
        if (!ok) return usage(("bad or missing value for " + a).c_str());
    }
    if (o.lease_low < 0) o.lease_low = o.lease / 4;
    if (o.lease > 0 && o.lease_low >= o.lease) return usage("--lease-low must be below --lease");
    if (o.lease == 0 && o.lease_low > 0) return usage("--lease-low goes with --lease");

    run_folder folder;
    if (!folder.make(o.dir, "line_scale_bench")) return 1;
    const std::string& dir = folder.path();
    bool odd = false;  // a fault or a chip not burned once: the files are kept to be read
    auto cleanup = [&](int rc) { return folder.finish(rc, o.keep || odd); };
    pgtest::postgres_server server;
    std::string message;
    if (!server.start(message, timed_commits())) {
        std::fprintf(stderr, "line_scale_bench: PostgreSQL: %s\n", message.c_str());
        return cleanup(1);
    }
    if (!o.json_out)
        std::printf("line_scale_bench: %d stations x %d slots x %d chips, dwell %d ms, empty %d ms, chunk 2 of %d bytes,"
                    " paced at 115200 baud, one PostgreSQL server (a primary and its standby for failover), an MES; %s; load %s\n",
                    o.stations, o.slots, o.chips, o.dwell_ms, o.empty_ms, o.chunk2_bytes,
                    o.lease > 0 ? ("leases of " + std::to_string(o.lease) + " (next at " + std::to_string(o.lease_low) +
                                   " left)").c_str()
                                : "no leases",
                    load_average().c_str());
    std::fflush(stdout);

    line l(o, dir, server);
    json out = {{"stations", o.stations}, {"slots", o.slots},       {"chips", o.chips},
                {"dwell_ms", o.dwell_ms}, {"empty_ms", o.empty_ms}, {"chunk2_bytes", o.chunk2_bytes},
                {"lease", o.lease},       {"lease_low", o.lease_low},
                {"runs", json::array()}};
    std::map<std::string, std::vector<double>> ratios, answers, reserves, to_database, to_mes;
    for (int run = 1; run <= o.runs; ++run) {
        json one = {{"load_before", load_average()}};
        for (const auto& [f, name] : SCENARIOS) {
            const std::string what = name;
            if (!o.only.empty() && o.only != what) continue;
            const scenario s = l.run(what + std::to_string(run), f);
            if (!s.ok) {
                std::fprintf(stderr, "line_scale_bench: %s: %s\n", s.name.c_str(), s.error.c_str());
                return cleanup(1);
            }
            one[what] = scenario_json(s);
            odd = odd || !s.c.faults.empty() || s.c.never_burned || s.c.burned_again || s.mes_missing || s.mes_unknown ||
                  s.mes_out_of_order;
            ratios[what].push_back(s.ratio);
            answers[what].push_back(s.answer.p99);
            to_database[what].push_back(s.to_database.p99);
            to_mes[what].push_back(s.to_mes.p99);
            reserves[what].push_back(s.store_reserve.p99);
            if (!o.json_out) print_scenario(o, s);
            std::fflush(stdout);
        }
        one["load_after"] = load_average();
        if (!o.json_out) std::printf("  load after run %d: %s\n", run, one["load_after"].get<std::string>().c_str());
        out["runs"].push_back(one);
    }
    if (o.json_out) {
        std::printf("%s\n", out.dump(2).c_str());
    } else if (o.runs > 1) {
        std::printf("\nover %d runs (min / median / max):\n", o.runs);
        const auto spread = [](const std::vector<double>& x) {
            const stats st = stats_of(x);
            // Three figures, and no exponent for the MES's tens of seconds.
            const auto figure = [](double v) {
                char text[32];
                std::snprintf(text, sizeof text, v >= 1000 ? "%.0f" : "%.3g", v);
                return std::string(text);
            };
            return figure(*std::min_element(x.begin(), x.end())) + " / " + figure(st.median) + " / " + figure(st.worst);
        };
        for (const auto& [what, v] : ratios)
            std::printf("  %-8s units per hour ratio %s; the station's answer p99 %s ms; the store's reserve p99 %s ms\n",
                        what.c_str(), spread(v).c_str(), spread(answers[what]).c_str(), spread(reserves[what]).c_str());
        for (const auto& [what, v] : to_database)
            std::printf("  %-8s a device's end to its record p99: in the database %s ms, at the MES %s ms\n", what.c_str(),
                        spread(v).c_str(), spread(to_mes[what]).c_str());
    }
    return cleanup(0);
}
