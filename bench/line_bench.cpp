// The continuous station (`prodstation run`) against chipsim's paced fixture
// of 8 slots: how long after a chip answers its burn starts, the units per
// hour against what the fixture's own timings allow, and what 10 clients of
// the web dashboard cost the burns.  A program, not a test: a run takes
// minutes and its numbers depend on the machine.
//
//   line_bench [--chips C] [--dwell-ms D] [--empty-ms E] [--empty-jitter-ms J] [--slots N]
//              [--chunk2-bytes B] [--poll-ms MS] [--clients K] [--client-ms P]
//              [--probe-ms MS] [--no-dashboard] [--dir DIR] [--keep] [--json]
//              [--wine WIN64_BIN]
//
// --wine runs the Windows station (WIN64_BIN/prodstation.exe, next to its
// production.dll) under Wine in $WINEPREFIX (made by wineboot beforehand),
// each slot mapped there as a COM port (COM201...), the fixture resetting
// the line at each close as Wine needs.
//
// Its files (recipe, production databases, events, the station's output) go
// into a new folder under DIR (default /tmp), removed at the end unless
// --keep or a run failed.
// Exits 0 when the measurement completed (targets met or not), 1 when a run
// failed, 2 on bad options.
#include <fcntl.h>
#include <httplib.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_common.h"

namespace {

using namespace line_bench;

// What the library spends before a burn's first command is seen: its pause
// before every command, then "\nburnkey 1 16\n" at the line rate.
constexpr double LIBRARY_PAUSE_MS = 10, FIRST_COMMAND_MS = 14 * MS_PER_BYTE;
// None of the four targets touches the exit status: a miss is only printed or put in the JSON. The
// delay is held against the worst chip, the finding of a chip against the 90th percentile, and the
// dashboard's figure is a fraction (0.01 is 1 %).
constexpr double DELAY_TARGET_MS = 50, UPH_TARGET = 0.97, DASHBOARD_TARGET = 0.01, FOUND_P90_TARGET_MS = 250;
// Slot i becomes COM(200 + i), so slot 8 is COM208 and the largest --slots, 64, ends at COM264.
constexpr int WINE_FIRST_COM = 201;

// The defaults are those of a plain run without options. The -1 of poll_ms and probe_ms lies
// outside what the command line accepts, so it can only mean "not given", and the station is then
// started without that flag.
struct options {
    int slots = 8, chips = 20, dwell_ms = 1000, empty_ms = 1000, empty_jitter_ms = 0, chunk2_bytes = 4096;
    int poll_ms = -1, probe_ms = -1;  // the station's defaults
    int clients = 10, client_ms = 500;
    bool dashboard = true, keep = false, json_out = false;
    std::string dir = "/tmp";
    std::string wine_bin;  // the Windows station's folder, run under Wine; empty: the Linux station
};

// Joins its threads on destruction, so a function can return early while they run. It keeps only a
// reference to the flag: the flag, and whatever the threads write to, must be declared before this
// object so that they are destroyed after it.
struct threads {
    explicit threads(std::atomic<bool>& stop) : stop(stop) {}
    ~threads() { join(); }
    void join() {
        // The flag goes up before the first join: the threads loop until they see it, and a join
        // before that would block for good. A second call does nothing more, as joined threads are
        // no longer joinable.
        stop = true;
        for (auto& t : list)
            if (t.joinable()) t.join();
    }
    std::atomic<bool>& stop;
    std::vector<std::thread> list;
};

// ------------------------------------------------------------ the line

struct dashboard_load {
    // Held by the browsing threads around each entry they add. run() reads the two containers
    // without it, which is right only because it has joined those threads first.
    std::mutex mutex;
    std::map<std::string, std::vector<double>> latency_ms;  // by path
    // Times instead of a count: which failures matter depends on when the station printed its
    // summary, and that is known only after the run.
    std::vector<clock_type::time_point> failed_at;
};

// What one run gave. ok turns true only as the last step of line_run::run(); until then the
// figures may be partly filled and error says why the run stopped.
struct run_result {
    bool ok = false;
    std::string error;
    double seconds = 0;  // the station's whole run
    std::vector<chip_times> chips;
    size_t passed = 0;
    // Per chip, from its leaving to the station seeing the slot empty: the
    // station's PASS/FAIL line to its next waiting line, less the fixture's dwell.
    std::vector<double> removal_seen_ms;
    // The first is a part of the second: removals_seen counts the results whose next waiting line
    // was matched to a chip of the fixture, and only those are checked for an early next chip.
    size_t placed_before_removal_seen = 0, removals_seen = 0;
    // When SQLite wrote the database file itself, in the fixture's ms: in WAL
    // mode only a checkpoint does.  The fixture's start is known to `clock_window_ms`.
    std::vector<double> checkpoints_ms;
    // The span from starting the fixture's process to its first line of output. The fixture's zero
    // lies somewhere inside it, so times carried over from this program's clock can be off by up
    // to this much.
    double clock_window_ms = 0;
    std::vector<double> read_ms;  // the library's read of each chip, as the station timed it
    std::string url;
    std::map<std::string, stats> requests;  // by path, the answered ones
    size_t failed_requests = 0;             // while the station ran (its summary line not out yet)
};

// prepare() comes first and once, as it writes the recipe that each run() hands to the station.
// run() can then be called repeatedly with different names: the name is the stem of the run's
// database, events, log and error files, so one run does not mix with another.
class line_run {
public:
    line_run(const options& o, const std::string& dir) : o_(o), dir_(dir) {}
    // Takes the COM links out of the prefix again, also when prepare() stopped halfway through
    // making them.
    ~line_run() { unmap_ports(); }

    // The recipe and its files; each run has a production database of its own.
    bool prepare(std::string& error) {
        // A port number and a device path for each slot. Slot 1 is port 11 with its link under
        // slots/, or under Wine port 201 with an empty path, since there the number alone names
        // the port.
        std::vector<std::pair<int, std::string>> ports;
        for (int i = 1; i <= o_.slots; ++i) {
            if (o_.wine_bin.empty()) {
                ports.push_back({10 + i, dir_ + "/slots/slot" + std::to_string(i)});
                continue;
            }
            // On Windows a port is its COM number: the slot is mapped as one in the prefix.
            const std::string com = wine_com_link(WINE_FIRST_COM + i - 1);
            ::unlink(com.c_str());
            // The unlink before it clears a link left by an earlier run, as symlink fails on a
            // name that exists. The target need not exist yet: the fixture makes it only when a
            // run starts, and the link leads somewhere from then on.
            if (::symlink((dir_ + "/slots/slot" + std::to_string(i)).c_str(), com.c_str()) != 0) {
                error = "cannot map " + com + ": " + std::strerror(errno);
                return false;
            }
            ports.push_back({WINE_FIRST_COM + i - 1, ""});
        }
        return write_recipe(dir_, "recipe.toml", o_.chunk2_bytes, ports, error);
    }

    // The prefix's link that makes COM<n>.
    static std::string wine_com_link(int n) {
        // A null from getenv must not reach the std::string constructor, hence the empty string in
        // its place. main() refuses --wine without WINEPREFIX before it gets here.
        const char* prefix = std::getenv("WINEPREFIX");
        return std::string(prefix ? prefix : "") + "/dosdevices/com" + std::to_string(n);
    }
    void unmap_ports() const {
        // Without Wine no link was made, and the names built here would not lie in a prefix at
        // all. With it, unlinking a name that was never mapped just fails, and the result is
        // ignored.
        if (o_.wine_bin.empty()) return;
        for (int i = 1; i <= o_.slots; ++i) ::unlink(wine_com_link(WINE_FIRST_COM + i - 1).c_str());
    }

    // One measurement from start to end: fill the number pool, start the fixture and wait for its
    // links, start the station and its helpers, wait for both programs, then read what they left
    // behind. The files are read only after both have ended, so they are complete. A failure at a
    // step returns at once with its reason in error.
    run_result run(const std::string& name, bool with_dashboard) {
        run_result result;
        const std::string base = dir_ + "/" + name;
        const std::string events = base + ".events", db = base + ".db";
        // The pool has to be in the database before the station runs, as each burn takes a number
        // from it. The range holds 900000 numbers. This step uses PRODSTATION_BIN also when the
        // station itself will run under Wine.
        const int pool_rc = run_to_end({PRODSTATION_BIN, "--db", db, "pool", "add", "--name", "bench", "--first",
                                        "100000", "--last", "999999", "--format", "bcd"},
                                       base + ".pool.err");
        if (pool_rc != 0)
            return failed(result, "prodstation pool add failed (exit " + std::to_string(pool_rc) +
                                      "): " + file_text(base + ".pool.err"));
        // --events names the file read_events() reads later, and --exit-when-done lets the wait
        // for the fixture further down come to an end. The link directory is the one prepare()
        // wrote into the recipe or mapped as COM ports.
        std::vector<std::string> fixture_argv = {CHIPSIM_BIN, "--fixture", std::to_string(o_.slots), "--link-dir",
                                                 dir_ + "/slots", "--chips", std::to_string(o_.chips),
                                                 "--dwell-ms", std::to_string(o_.dwell_ms), "--empty-ms",
                                                 std::to_string(o_.empty_ms), "--empty-jitter-ms",
                                                 std::to_string(o_.empty_jitter_ms), "--pace", "--events", events,
                                                 "--exit-when-done"};
        if (!o_.wine_bin.empty()) fixture_argv.push_back("--line-reset");  // Wine configures the line at each open
        child fixture;
        if (!fixture.start(fixture_argv, base + ".fixture.err")) return failed(result, "cannot start chipsim");
        // Ready once every slot's link is there.
        for (const auto until = clock_type::now() + std::chrono::seconds(10);
             fixture.lines().size() < static_cast<size_t>(o_.slots);) {
            // A fixture that has already ended will print no more lines, so the wait stops then
            // and does not use up its 10 seconds.
            if (clock_type::now() > until || !fixture.running())
                return failed(result, "the fixture did not come up: " + file_text(base + ".fixture.err"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }

        const std::string station_err = base + ".station.err";
        // --json makes the station's output one JSON object a line, which read_station() parses,
        // and --log gives the file for read_log(). --stop-after is the total over the slots: 8
        // slots of 20 chips stop it after 160.
        std::vector<std::string> station_argv = {PRODSTATION_BIN, "--db", db, "--log",
                                                 base + ".log", "--json", "run", "--recipe", dir_ + "/recipe.toml",
                                                 "--stop-after", std::to_string(o_.slots * o_.chips)};
        if (!o_.wine_bin.empty()) {
            // The program's name is replaced first and "wine" put in front afterwards, which makes
            // the .exe Wine's first argument. The other way round, element 0 would be "wine" and
            // would be overwritten.
            station_argv[0] = o_.wine_bin + "/prodstation.exe";
            station_argv.insert(station_argv.begin(), "wine");
        }
        if (o_.poll_ms >= 0) station_argv.insert(station_argv.end(), {"--poll-ms", std::to_string(o_.poll_ms)});
        if (o_.probe_ms >= 0) station_argv.insert(station_argv.end(), {"--probe-ms", std::to_string(o_.probe_ms)});
        // Port 0 lets the system pick a free port. The address it became is read from the
        // station's error output below.
        if (with_dashboard) station_argv.insert(station_argv.end(), {"--http", "127.0.0.1:0"});
        child station;
        if (!station.start(station_argv, station_err)) return failed(result, "cannot start prodstation");

        // The fixture's clock starts between its start and its first line.
        const auto lines_at = fixture.lines().front().at;
        // front() exists because the wait above ended only with a line for each slot. lines_at
        // then stands in for the fixture's zero when the checkpoints are put on its clock.
        result.clock_window_ms = ms_between(fixture.started(), lines_at);
        std::vector<clock_type::time_point> checkpoints;
        dashboard_load load;
        std::atomic<bool> stop{false};
        // Declared after checkpoints, load and stop, which its threads use by reference. On each
        // return below it is destroyed first, so the threads have ended before those objects go.
        threads helpers(stop);  // stopped and joined however this ends
        // Only this thread writes checkpoints, and it is read after the join, so it needs no lock.
        helpers.list.emplace_back([&] { watch_database(db, stop, checkpoints); });
        if (with_dashboard) {
            const std::string marker = "the line's dashboard is at ";
            // The station's error output is a growing file, read anew every 5 ms until the
            // marker's line is there. The loop ends with the address, after 10 seconds, or when
            // the station has ended without giving one.
            for (const auto until = clock_type::now() + std::chrono::seconds(10); result.url.empty();) {
                const std::string err = file_text(station_err);
                const size_t at = err.find(marker);
                // The address counts only once its line end is there; otherwise a line caught half
                // written would give a cut-off port number. A marker not found passes its npos on,
                // so one test covers both cases.
                const size_t eol = at == std::string::npos ? at : err.find('\n', at);
                if (eol != std::string::npos) result.url = err.substr(at + marker.size(), eol - at - marker.size());
                if (!result.url.empty()) break;
                if (clock_type::now() > until || !station.running())
                    return failed(result, "the station gave no dashboard address: " + err);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::string host_port = result.url.substr(result.url.find("//") + 2);
            if (!host_port.empty() && host_port.back() == '/') host_port.pop_back();
            // host_port and i are captured by value, since i changes with the loop and both are
            // gone while the threads still run. stop and load outlive the threads and are shared
            // by reference.
            for (int i = 0; i < o_.clients; ++i)
                helpers.list.emplace_back([&, host_port, i] { browse(host_port, i, stop, load); });
        }

        // Each chip: its times, a burn of chunk 2 (padded to 19824 bytes at the least) and 4 s of reads.
        const double burn_ms = (std::max(o_.chunk2_bytes, 19824) + 1000) * MS_PER_BYTE;
        // The slots work side by side, so only the chips of one slot count, times 3 for slack and
        // 120 s on top. By default, with a burn of about 1.8 s (10 bits a byte at 115200 baud), a
        // chip takes 1 + 1 + 1.8 + 4 = 7.8 s, which gives 3 * 20 * 7.8 + 120, about 588 s.
        const auto limit = std::chrono::seconds(
            120 + static_cast<long>(3 * o_.chips * (o_.empty_ms + o_.empty_jitter_ms + o_.dwell_ms + burn_ms + 4000) / 1000));
        const int station_rc = station.wait(limit);
        // Stops the browsing as soon as the station is gone, whatever its status, and makes load
        // and checkpoints plain data that can be read without a lock.
        helpers.join();
        result.seconds = ms_between(station.started(), station.ended()) / 1000.0;
        {
            // Written before the status is looked at, because the failure messages below point to
            // this file.
            std::ofstream out(base + ".station.out");
            for (const auto& l : station.lines()) out << l.text << "\n";
        }
        // A negative value is the wait running out of time, as opposed to an exit status of the
        // station's own.
        if (station_rc < 0)
            return failed(result, "the station did not finish within " + std::to_string(limit.count()) +
                                      " s (its output: " + base + ".station.out)");
        if (station_rc != 0)
            return failed(result, "the station ended with exit status " + std::to_string(station_rc) + ": " +
                                      file_text(station_err) + "(its output: " + base + ".station.out)");
        // The events are read only after the fixture has ended by itself with status 0, so the
        // removal of the last chips is in the file too.
        const int fixture_rc = fixture.wait(std::chrono::seconds(30));
        if (fixture_rc != 0)
            return failed(result, "the fixture ended with exit status " + std::to_string(fixture_rc) + ": " +
                                      file_text(base + ".fixture.err"));
        // Has to come before read_station(), which finds the chips of the station's lines in
        // result.chips. It has already set the error when it returns false.
        if (!read_events(events, result)) return result;
        const auto lines = station.lines();
        read_station(lines, result);
        read_log(base + ".log", result);
        // Requests cut off as the station shut down are no failure of the dashboard's.
        auto until = station.ended(), loop_ended = until;
        // until becomes the time of the summary line and loop_ended that of the line before it. If
        // there is no summary, both stay at the moment the station ended, and failures and
        // checkpoints up to then count.
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text.find("\"summary\"") != std::string::npos) {
                until = lines[i].at;
                loop_ended = i > 0 ? lines[i - 1].at : until;
            }
        // The comparison adds 1 or 0: a request that failed at or after the summary line is left
        // out.
        for (const auto& t : load.failed_at) result.failed_requests += t < until;
        // The one as the station closes the database, after its last line but the summary, is no part of the run.
        for (const auto& t : checkpoints)
            if (t <= loop_ended) result.checkpoints_ms.push_back(ms_between(lines_at, t));
        for (const auto& [path, ms] : load.latency_ms) result.requests[path] = stats_of(ms);
        // Without one answered request the run carried no load, and comparing its burns with the
        // plain run would say nothing about the dashboard.
        if (with_dashboard && load.latency_ms.empty()) return failed(result, "no dashboard request was answered");
        result.ok = true;
        return result;
    }

private:
    // Returns the result it was given so that run() can fail in one return statement. What was
    // gathered before the failure stays in it.
    static run_result& failed(run_result& r, const std::string& why) {
        r.ok = false;
        r.error = why;
        return r;
    }

    // One browser's worth: the page and the live view, every client_ms.
    void browse(const std::string& host_port, int number, const std::atomic<bool>& stop, dashboard_load& load) const {
        // Each thread has a client, and so a connection, of its own, kept open between requests.
        httplib::Client client("http://" + host_port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);  // as browsers have it
        // The two limits, in seconds, also bound how long a request under way can hold up the
        // join: the flag is looked at only before a request, not during one.
        client.set_connection_timeout(2);
        client.set_read_timeout(5);
        // Spread over the period, as browsers opened one after another would be.
        auto next = clock_type::now() + std::chrono::milliseconds(o_.client_ms * number / std::max(1, o_.clients));
        while (!stop) {
            std::this_thread::sleep_until(next);
            // The next round is set from the planned time, not from the end of the last one, so
            // slow answers do not stretch the period. A client that has fallen behind does not
            // sleep until it has caught up with its plan.
            next += std::chrono::milliseconds(o_.client_ms);
            for (const char* path : {"/", "/api/line"}) {
                if (stop) break;
                const auto t = clock_type::now();
                const auto res = client.Get(path);
                const auto now = clock_type::now();
                // Both times were taken before the lock, so waiting for other clients here is not
                // counted as the station's answer time.
                std::lock_guard<std::mutex> lock(load.mutex);
                // Only a 200 counts as answered. No response at all and a response with another
                // status both go down as failures, with no latency recorded.
                if (res && res->status == 200) load.latency_ms[path].push_back(ms_between(t, now));
                else load.failed_at.push_back(now);
            }
        }
    }

    // When the database file's modification time changed while the station
    // ran, a change within 500 ms of the last one taken as the same.
    static void watch_database(const std::string& db, const std::atomic<bool>& stop,
                               std::vector<clock_type::time_point>& changes) {
        // Asks for the modification time every 5 ms, which is also how exact the noted moments
        // are.
        timespec last{};
        for (bool first = true; !stop; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            struct stat st {};
            // The continue still passes through the loop's sleep, so a file that cannot be looked
            // at does not make this spin.
            if (::stat(db.c_str(), &st) != 0) continue;
            const auto now = clock_type::now();
            // The first reading is only the starting point and no change. The 500 ms run from the
            // last change noted, not from the last write: writes at 0, 300 and 600 ms give two
            // entries, for 0 and 600.
            if (!first && (st.st_mtim.tv_sec != last.tv_sec || st.st_mtim.tv_nsec != last.tv_nsec) &&
                (changes.empty() || now - changes.back() > std::chrono::milliseconds(500)))
                changes.push_back(now);
            // Taken over also when the change was not noted. Otherwise a write inside the 500 ms
            // would still look new once they are over and be entered late.
            last = st.st_mtim;
            first = false;
        }
    }

    // Accepts the fixture's events only if each chip went the whole way and none is missing.
    // analyse() relies on this: it subtracts the times without looking for gaps.
    bool read_events(const std::string& path, run_result& r) {
        std::vector<chip_times> chips;
        if (!read_fixture_events(path, chips)) {
            failed(r, "the fixture's events cannot be read from " + path);
            return false;
        }
        for (const chip_times& c : chips) {
            // NaN marks an event that never came. One such value would spread through the sums and
            // means, so the run fails here and names the chip.
            if (std::isnan(c.placed) || std::isnan(c.answered) || std::isnan(c.burn_started) ||
                std::isnan(c.burn_ended) || std::isnan(c.removed)) {
                failed(r, "slot " + std::to_string(c.slot) + " chip " + std::to_string(c.index) +
                              " was not burned through (events in " + path + ")");
                return false;
            }
            // A second burn of a chip would be a fault the counts below show.
            r.passed += c.last_passed;
            r.chips.push_back(c);
        }
        // With 8 slots of 20 chips there must be exactly 160: fewer or more would make the hourly
        // figures and the ideal they are held against describe different work.
        if (r.chips.size() != static_cast<size_t>(o_.slots * o_.chips)) {
            failed(r, "the fixture saw " + std::to_string(r.chips.size()) + " chips, not " +
                          std::to_string(o_.slots * o_.chips) + " (events in " + path + ")");
            return false;
        }
        return true;
    }

    // When the station showed a chip's result and when it saw the slot empty
    // again, in this program's clock: the time it took to notice the removal.
    void read_station(const std::vector<child::line>& lines, run_result& r) {
        // Works port by port: a pass or fail line sets the moment and the chip, and the next
        // waiting line of that port closes the pair. Only lengths of time are compared between the
        // two programs, so it does not matter that their clocks start at different moments.
        std::map<int, clock_type::time_point> result_at;
        std::map<int, std::string> result_chip;
        std::map<std::string, const chip_times*> by_chip;
        // The pointers go into r.chips, which must not grow while this map is in use.
        for (const auto& c : r.chips) by_chip[c.chip] = &c;
        for (const auto& l : lines) {
            // Parsed without exceptions: a line that is not JSON gives a discarded value, which is
            // no object and is passed over.
            const json j = json::parse(l.text, nullptr, false);
            if (!j.is_object() || j.value("type", "") != "slot") continue;
            const int port = j.value("port", 0);
            const std::string state = j.value("state", "");
            if (state == "pass" || state == "fail") {
                result_at[port] = l.at;
                result_chip[port] = j.value("chip", "");
            } else if (state == "waiting" && result_at.count(port)) {
                const double ms = ms_between(result_at[port], l.at);
                // Taken out once used, so further waiting lines of the same port are not counted
                // as more removals.
                result_at.erase(port);
                const auto c = by_chip.find(result_chip[port]);
                // A result for a chip name the fixture does not know has no dwell to take off, so
                // it counts neither as seen nor as early.
                if (c == by_chip.end()) continue;
                const double dwell = c->second->removed - c->second->burn_ended;
                const double seen = ms - dwell;
                r.removal_seen_ms.push_back(seen);
                ++r.removals_seen;
                // The slot's next chip came before the station knew the last one had gone.
                for (const auto& next : r.chips)
                    if (next.slot == c->second->slot && next.index == c->second->index + 1 &&
                        next.placed - c->second->removed < seen)
                        ++r.placed_before_removal_seen;
            }
        }
    }

    static void read_log(const std::string& path, run_result& r) {
        std::ifstream in(path);
        for (std::string text; std::getline(in, text);) {
            // Not const on purpose: indexing a missing key of a non-const object adds a null,
            // which then fails the is_array and is_number tests, so entries without steps or times
            // drop out.
            json j = json::parse(text, nullptr, false);
            if (!j.is_object() || !j["steps"].is_array()) continue;
            for (auto& s : j["steps"])
                if (s.value("step", "") == "read_sn" && s["ms"].is_number()) r.read_ms.push_back(s["ms"].get<double>());
        }
    }

    // A reference, so the options must outlive this object; the folder's path is a copy.
    const options& o_;
    std::string dir_;
};

// ------------------------------------------------------------ the report

struct analysis {
    stats delay, beyond_read, station_share, burn, detect, dwell, empty, cycle, removal_seen, read;
    double getsn_ms = 0;
    // Points into the chips of the run_result that was analysed, which must stay alive and
    // unchanged as long as this list is read.
    std::vector<const chip_times*> over_target;  // beyond the read by more than the target
    // Answered to the slot's next answered, within 30 ms of a whole number of seconds.
    size_t whole_second_cycles = 0, answer_cycles = 0;
    double wall_s = 0, uph = 0, ideal_uph = 0, ratio = 0, ideal_cycle_ms = 0;
};

analysis analyse(const options& o, const run_result& r) {
    // 10 bytes go out and 20 come back, 30 in all: about 2.6 ms at 115200 baud with 10 bits a
    // byte.
    analysis a;
    // "\ngetsn 16\n" and its reply: the length's 16 bytes after a 4-byte header.
    a.getsn_ms = (10 + 16 + 4) * MS_PER_BYTE;
    std::vector<double> delay, beyond, share, burn, detect, dwell, empty, cycle;
    std::map<int, double> burned_ms, emptied_ms;  // per slot: the sums of its burns and of its empty times
    // The infinities make the first chip set both ends, whatever its times are.
    double first = INFINITY, last = -INFINITY;
    std::map<std::pair<int, int>, const chip_times*> at;
    // Filled in a pass of its own, so that the chip before can be found below in whatever order
    // the events came.
    for (const auto& c : r.chips) at[{c.slot, c.index}] = &c;
    for (const auto& c : r.chips) {
        // The same delay three times, with more taken off each time. For a burn 40 ms after the
        // answer: 40 raw, 37.4 beyond a read of 2.6 ms, and 26.2 once the 10 ms pause and a first
        // command of 1.2 ms are off as well.
        delay.push_back(c.burn_started - c.answered);
        beyond.push_back(c.burn_started - c.answered - a.getsn_ms);
        share.push_back(c.burn_started - c.answered - a.getsn_ms - LIBRARY_PAUSE_MS - FIRST_COMMAND_MS);
        // Strictly above, to agree with the report, where a worst value of exactly the target is
        // still "met".
        if (c.burn_started - c.answered - a.getsn_ms > DELAY_TARGET_MS) a.over_target.push_back(&c);
        burn.push_back(c.burn_ended - c.burn_started);
        detect.push_back(c.answered - c.placed);
        dwell.push_back(c.removed - c.burn_ended);
        burned_ms[c.slot] += c.burn_ended - c.burn_started;
        first = std::min(first, c.placed);
        last = std::max(last, c.removed);
        // A slot's first chip has none before it and adds nothing to the empty times and cycles: 8
        // slots of 20 chips give 152 of them, not 160.
        const auto before = at.find({c.slot, c.index - 1});
        if (before != at.end()) {
            empty.push_back(c.placed - before->second->removed);
            emptied_ms[c.slot] += c.placed - before->second->removed;
            cycle.push_back(c.placed - before->second->placed);
            const double answers = c.answered - before->second->answered;
            ++a.answer_cycles;
            // A gap of 4980 ms is 20 from 5000 and counts, one of 4960 is 40 away and does not.
            // Evenly spread gaps would hit this 60 ms band about 6 % of the time, so a much larger
            // share means the answers are tied to a one-second beat.
            a.whole_second_cycles += std::fabs(answers - 1000 * std::round(answers / 1000)) <= 30;
        }
    }
    a.delay = stats_of(delay);
    a.beyond_read = stats_of(beyond);
    a.station_share = stats_of(share);
    a.burn = stats_of(burn);
    a.detect = stats_of(detect);
    a.dwell = stats_of(dwell);
    a.empty = stats_of(empty);
    a.cycle = stats_of(cycle);
    a.removal_seen = stats_of(r.removal_seen_ms);
    a.read = stats_of(r.read_ms);
    // From the first chip placed to the last removed on the whole line, so the programs' starting
    // and ending do not weigh on the hourly figure.
    a.wall_s = (last - first) / 1000.0;
    a.uph = a.wall_s > 0 ? static_cast<double>(r.passed) * 3600.0 / a.wall_s : 0;
    // The fixture's own cycle with a station that reacts at once: the chip
    // is read the moment it is placed (one getsn exchange at the line rate),
    // its burn starts at the reply, and the chip's going costs nothing, as the
    // fixture places the next one on its own clock.  Each slot's span, from
    // its first chip placed to its last removed, with the burns and the
    // fixture's empty times as they were.
    double ideal_wall_ms = 0;
    // The line is done when its slowest slot is, hence the maximum and not a sum. For 20 chips
    // with a 2.6 ms read, 1000 ms dwell, 1800 ms burns and 19 empty times of 1000 ms: 20 * 1002.6
    // + 36000 + 19000 = 75052 ms, and 160 passed chips make about 7675 an hour.
    for (const auto& [slot, burns] : burned_ms)
        ideal_wall_ms = std::max(ideal_wall_ms, o.chips * (a.getsn_ms + o.dwell_ms) + burns + emptied_ms[slot]);
    a.ideal_uph = ideal_wall_ms > 0 ? static_cast<double>(r.passed) * 3600.0 / (ideal_wall_ms / 1000.0) : 0;
    a.ratio = a.ideal_uph > 0 ? a.uph / a.ideal_uph : 0;
    // Uses the dwell that was asked for, but the mean of the empty and burn times as measured,
    // since jitter and the data's length shape those.
    a.ideal_cycle_ms = a.empty.mean + a.getsn_ms + a.burn.mean + o.dwell_ms;
    return a;
}

// The relative change as a fraction: 1800 to 1809 is 0.005. A start of zero gives 0 in place of a
// division by zero.
double change(double from, double to) { return from != 0 ? (to - from) / from : 0; }

json run_json(const run_result& r, const analysis& a) {
    json over = json::array();
    for (const auto* c : a.over_target)
        over.push_back({{"slot", c->slot}, {"index", c->index}, {"answered_ms", c->answered},
                        {"delay_ms", c->burn_started - c->answered}});
    // "seconds" is the station's process from start to end, while "wall_s" runs from the first
    // chip placed to the last removed and is what "uph" is worked out from.
    return {{"over_target", over},{"seconds", r.seconds},
            {"chips", r.chips.size()},
            {"passed", r.passed},
            {"delay_ms", stats_json(a.delay)},
            {"delay_beyond_getsn_ms", stats_json(a.beyond_read)},
            {"delay_station_share_ms", stats_json(a.station_share)},
            {"library_read_ms", stats_json(a.read)},
            {"burn_ms", stats_json(a.burn)},
            {"detect_placement_ms", stats_json(a.detect)},
            {"dwell_ms", stats_json(a.dwell)},
            {"empty_ms", stats_json(a.empty)},
            {"cycle_ms", stats_json(a.cycle)},
            {"whole_second_answer_cycles", a.whole_second_cycles},
            {"answer_cycles", a.answer_cycles},
            {"removal_seen_ms", stats_json(a.removal_seen)},
            {"placed_before_removal_seen", r.placed_before_removal_seen},
            {"checkpoints_ms", r.checkpoints_ms},
            {"fixture_clock_window_ms", r.clock_window_ms},
            {"removals_seen", r.removals_seen},
            {"wall_s", a.wall_s},
            {"uph", a.uph},
            {"ideal_uph", a.ideal_uph},
            {"uph_ratio", a.ratio},
            {"ideal_cycle_ms", a.ideal_cycle_ms}};
}

// Prints one run for a reader. The verdicts use the same comparisons as the JSON, so the two forms
// must be changed together.
void print_run(const options& o, const char* title, const run_result& r, const analysis& a) {
    std::printf("\n%s: %zu chips, %zu passed, station ran %.1f s\n", title, r.chips.size(), r.passed, r.seconds);
    std::printf("  %-48s %8s %8s %8s\n", "chip answered -> its burn started (ms)", "median", "p90", "worst");
    std::printf("  %-48s %8.1f %8.1f %8.1f\n", "raw", a.delay.median, a.delay.p90, a.delay.worst);
    char label[80];
    std::snprintf(label, sizeof label, "beyond one getsn exchange (%.2f ms)", a.getsn_ms);
    std::printf("  %-48s %8.1f %8.1f %8.1f   target <= %.0f: %s\n", label, a.beyond_read.median, a.beyond_read.p90,
                a.beyond_read.worst, DELAY_TARGET_MS, a.beyond_read.worst <= DELAY_TARGET_MS ? "met" : "MISSED");
    std::snprintf(label, sizeof label, "  less the library's pause and first command (%.1f)", LIBRARY_PAUSE_MS + FIRST_COMMAND_MS);
    std::printf("  %-48s %8.1f %8.1f %8.1f\n", label, a.station_share.median, a.station_share.p90,
                a.station_share.worst);
    std::printf("  %-48s %8.1f %8.1f %8.1f\n", "the library's read, as the station timed it", a.read.median, a.read.p90,
                a.read.worst);
    std::printf("  units per hour: %.0f measured (%zu passed, first placed to last removed %.1f s), %.0f ideal;"
                " ratio %.3f   target >= %.2f: %s\n",
                a.uph, r.passed, a.wall_s, a.ideal_uph, a.ratio, UPH_TARGET, a.ratio >= UPH_TARGET ? "met" : "MISSED");
    std::printf("  %-48s %10s %10s %10s\n", "a slot's cycle, per chip (ms)", "mean", "median", "ideal");
    // The ideal column adds up: empty, one getsn exchange, 0 for the go, burn and dwell make the
    // ideal cycle in the last row. Where the station has no say, in the empty slot and the burn,
    // the ideal is the measured mean itself.
    auto row = [](const char* what, const stats& s, double ideal) {
        std::printf("  %-48s %10.1f %10.1f %10.1f\n", what, s.mean, s.median, ideal);
    };
    row("empty slot (the fixture's)", a.empty, a.empty.mean);
    row("placed -> answered (detect placement)", a.detect, a.getsn_ms);
    row("answered -> burn started (the station's go)", a.delay, 0);
    row("burn started -> burn ended (the line rate)", a.burn, a.burn.mean);
    row("burn ended -> removed (the fixture's dwell)", a.dwell, o.dwell_ms);
    row("placed -> next placed (the cycle)", a.cycle, a.ideal_cycle_ms);
    // The two numbers here are p90 and worst, not the mean and median of the rows above.
    std::printf("  %-48s %10.1f %10.1f   target p90 <= %.0f: %s\n", "placed -> found (its first answer): p90, worst",
                a.detect.p90, a.detect.worst, FOUND_P90_TARGET_MS, a.detect.p90 <= FOUND_P90_TARGET_MS ? "met" : "MISSED");
    std::printf("  %-48s %zu of %zu\n", "answered -> next answered: whole seconds +-30ms", a.whole_second_cycles,
                a.answer_cycles);
    std::printf("  %-48s %10.1f %10.1f   (%zu of %zu next chips placed before it)\n",
                "removed -> the station saw the slot empty", a.removal_seen.mean, a.removal_seen.median,
                r.placed_before_removal_seen, r.removals_seen);
    std::printf("  the database file written (a checkpoint) during the run: ");
    if (r.checkpoints_ms.empty()) std::printf("never");
    // Only the first time is led in by "at", which gives for example "at 1.20, 3.40 s".
    for (size_t i = 0; i < r.checkpoints_ms.size(); ++i)
        std::printf("%s%.2f", i ? ", " : "at ", r.checkpoints_ms[i] / 1000.0);
    std::printf("%s\n", r.checkpoints_ms.empty() ? "" : " s");
}

// Returns the exit status for bad options, so main() can leave with it directly. --help comes
// through here as well and so also ends with 2.
int usage(const char* why) {
    std::fprintf(stderr,
                 "line_bench: %s\n"
                 "usage: line_bench [--chips C] [--dwell-ms D] [--empty-ms E] [--empty-jitter-ms J] [--slots N]\n"
                 "                  [--chunk2-bytes B]\n"
                 "                  [--poll-ms MS] [--probe-ms MS] [--clients K] [--client-ms P] [--no-dashboard]\n"
                 "                  [--dir DIR] [--keep] [--json] [--wine WIN64_BIN]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    // Each round takes one option, and those with a value fetch it through args in the same round.
    for (arguments args(argc, argv); args.next();) {
        const std::string& a = args.name();
        auto number = [&](int low, int high, int& out) { return args.number(low, high, out); };
        bool ok = true;
        // With at least two chips a slot has a next chip; with one there would be no empty time
        // and no cycle to measure.
        if (a == "--chips") ok = number(2, 100000, o.chips);
        else if (a == "--dwell-ms") ok = number(0, 600000, o.dwell_ms);
        else if (a == "--empty-ms") ok = number(0, 600000, o.empty_ms);
        else if (a == "--empty-jitter-ms") ok = number(0, 600000, o.empty_jitter_ms);
        else if (a == "--slots") ok = number(1, 64, o.slots);
        else if (a == "--chunk2-bytes") ok = number(1, 1 << 20, o.chunk2_bytes);
        else if (a == "--poll-ms") ok = number(10, 60000, o.poll_ms);
        else if (a == "--probe-ms") ok = number(20, 1000, o.probe_ms);
        else if (a == "--wine") ok = args.text(o.wine_bin);
        else if (a == "--clients") ok = number(1, 100, o.clients);
        else if (a == "--client-ms") ok = number(10, 60000, o.client_ms);
        else if (a == "--no-dashboard") o.dashboard = false;
        else if (a == "--dir") ok = args.text(o.dir);
        else if (a == "--keep") o.keep = true;
        else if (a == "--json") o.json_out = true;
        else if (a == "-h" || a == "--help") return usage("the continuous station against a paced simulated fixture");
        else return usage(("unknown option " + a).c_str());
        // An unknown option has already returned above, so a false ok means that a known one had
        // no value or one out of its range.
        if (!ok) return usage(("bad or missing value for " + a).c_str());
    }

    if (!o.wine_bin.empty()) {
        if (!std::getenv("WINEPREFIX")) return usage("--wine needs WINEPREFIX: the Wine prefix to run in (made by wineboot)");
        // The last argument, 0, keeps a value the user has set. Both have to be in this process's
        // environment before the first child starts, which inherits them.
        setenv("WINEDEBUG", "-all", 0);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe=", 0);
    }

    run_folder folder;
    if (!folder.make(o.dir, "line_bench")) return 1;
    const std::string& dir = folder.path();
    // Each return from here on goes through this, so that the folder is dealt with whichever way
    // the program ends.
    auto cleanup = [&](int rc) { return folder.finish(rc, o.keep); };

    // Declared after the options and the folder, and so destroyed before them: its destructor
    // still reads the options to know which ports to unmap.
    line_run line(o, dir);
    std::string error;
    if (!line.prepare(error)) {
        std::fprintf(stderr, "line_bench: %s\n", error.c_str());
        return cleanup(1);
    }
    // With --json the only thing on standard output is the one JSON document, so this line and the
    // tables are held back; errors go to standard error in both forms.
    if (!o.json_out)
        std::printf("line_bench: %d slots x %d chips, dwell %d ms, empty %d ms (+0-%d), chunk 2 of %d bytes, paced at 115200 baud%s\n",
                    o.slots, o.chips, o.dwell_ms, o.empty_ms, o.empty_jitter_ms, o.chunk2_bytes,
                    o.poll_ms >= 0 ? (", station --poll-ms " + std::to_string(o.poll_ms)).c_str() : "");
    // Output into a pipe or file is buffered, and the run that follows takes minutes: without the
    // flush nothing would show until much later.
    std::fflush(stdout);

    // The run without clients is the base the other is compared with. Both use the same recipe and
    // options but a database and files of their own.
    const run_result plain = line.run("plain", false);
    if (!plain.ok) {
        std::fprintf(stderr, "line_bench: the run without the dashboard failed: %s\n", plain.error.c_str());
        return cleanup(1);
    }
    const analysis a = analyse(o, plain);
    if (!o.json_out) print_run(o, "without the dashboard", plain, a);
    std::fflush(stdout);

    // Without --no-dashboard these are filled below. Otherwise they stay as they are, and the
    // later loops simply find no chips over target and no checkpoints in them.
    run_result loaded;
    analysis b;
    if (o.dashboard) {
        loaded = line.run("dashboard", true);
        if (!loaded.ok) {
            std::fprintf(stderr, "line_bench: the run with the dashboard failed: %s\n", loaded.error.c_str());
            return cleanup(1);
        }
        // Only after loaded has its final value, as b keeps pointers into its chips.
        b = analyse(o, loaded);
    }

    const bool delay_met = a.beyond_read.worst <= DELAY_TARGET_MS;
    const bool uph_met = a.ratio >= UPH_TARGET;
    // These two mean something only when the second run took place; what follows from them is
    // shown only under o.dashboard.
    const double median_change = change(a.burn.median, b.burn.median), mean_change = change(a.burn.mean, b.burn.mean);
    // Median and mean must both stay within the limit, in either direction: burns 2 % shorter
    // under load are a miss too, since they show that the two runs cannot be compared that
    // closely.
    const bool dashboard_met = std::fabs(median_change) <= DASHBOARD_TARGET && std::fabs(mean_change) <= DASHBOARD_TARGET;

    if (o.json_out) {
        json out = {{"slots", o.slots},       {"chips", o.chips},           {"dwell_ms", o.dwell_ms},
                    {"empty_ms", o.empty_ms}, {"empty_jitter_ms", o.empty_jitter_ms}, {"chunk2_bytes", o.chunk2_bytes}, {"getsn_exchange_ms", a.getsn_ms},
                    {"without_dashboard", run_json(plain, a)}};
        // Present only if it was given, so a reader can tell the station's own default from a
        // chosen value.
        if (o.poll_ms >= 0) out["poll_ms"] = o.poll_ms;
        out["targets"] = {{"delay_beyond_read_ms", {{"target", DELAY_TARGET_MS}, {"worst", a.beyond_read.worst}, {"met", delay_met}}},
                          {"uph_ratio", {{"target", UPH_TARGET}, {"ratio", a.ratio}, {"met", uph_met}}},
                          {"found_p90_ms", {{"target", FOUND_P90_TARGET_MS}, {"p90", a.detect.p90},
                                            {"met", a.detect.p90 <= FOUND_P90_TARGET_MS}}}};
        if (o.dashboard) {
            out["with_dashboard"] = run_json(loaded, b);
            out["with_dashboard"]["clients"] = o.clients;
            out["with_dashboard"]["client_ms"] = o.client_ms;
            for (const auto& [path, st] : loaded.requests) out["with_dashboard"]["request_ms"][path] = stats_json(st);
            out["with_dashboard"]["requests_failed"] = loaded.failed_requests;
            out["targets"]["dashboard_burn_change"] = {{"target", DASHBOARD_TARGET},
                                                       {"median", median_change},
                                                       {"mean", mean_change},
                                                       {"met", dashboard_met}};
        }
        std::printf("%s\n", out.dump(2).c_str());
        // 0 even with targets missed: whoever runs this from a script has to look at the "met"
        // fields.
        return cleanup(0);
    }

    if (o.dashboard) {
        print_run(o, "with the dashboard", loaded, b);
        std::printf("\nthe dashboard's cost: %d clients at %s, each asking for / and /api/line every %d ms\n", o.clients,
                    loaded.url.c_str(), o.client_ms);
        for (const auto& [path, st] : loaded.requests)
            std::printf("  %-10s %5zu answered; answer time median %.1f ms, p90 %.1f, worst %.1f\n", path.c_str(), st.n,
                        st.median, st.p90, st.worst);
        std::printf("  %zu failed while the station ran\n", loaded.failed_requests);
        // The changes are fractions and are multiplied by 100 for print: 1800.0 to 1809.0 ms shows
        // as +0.50%.
        std::printf("  burn time median %.1f -> %.1f ms (%+.2f%%), mean %.1f -> %.1f ms (%+.2f%%)   target <= 1%%: %s\n",
                    a.burn.median, b.burn.median, 100 * median_change, a.burn.mean, b.burn.mean, 100 * mean_change,
                    dashboard_met ? "met" : "MISSED");
        std::printf("  answered -> burn started median %.1f -> %.1f ms, worst %.1f -> %.1f ms\n", a.delay.median,
                    b.delay.median, a.delay.worst, b.delay.worst);
    }

    std::printf("\n\"Beyond the library's own read\": the fixture logs \"answered\" when the getsn frame has come in at\n"
                "the line rate; the station's read of a new chip is that one exchange (frame and reply, %.2f ms at\n"
                "115200 baud), which is taken off.  What is left: the worker closing the port, its \"ready\" line, the\n"
                "number taken from the pool in the database, the \"go\" line, the port opened again (the station's\n"
                "share), then the library's own start of the burn: its 10 ms pause before each command and the first\n"
                "command line at the line rate (%.1f ms), shown taken off too.\n",
                a.getsn_ms, FIRST_COMMAND_MS);
    if (!uph_met)
        std::printf("\nUnits per hour below %.2f: against the ideal, a slot's cycle took %.0f ms (median) where the fixture\n"
                    "allows %.0f.  Look at where it goes above: finding a placed chip (placed -> answered, %.0f ms on average;\n"
                    "the station's probe asks an empty slot every --probe-ms), the station's go, and the removal, which\n"
                    "costs nothing as long as the station sees it before the next chip comes (%zu of %zu came earlier).\n",
                    UPH_TARGET, a.cycle.median, a.ideal_cycle_ms, a.detect.mean, plain.placed_before_removal_seen, plain.removals_seen);
    // The cast gives both pointers one type, which the list needs, as b is not const. When there
    // was no second run, b's list is empty and is skipped.
    for (const analysis* run : {&a, static_cast<const analysis*>(&b)}) {
        if (run->over_target.empty()) continue;
        std::printf("\nBeyond the read by more than %.0f ms %s (slot.chip: answered at, delay):\n", DELAY_TARGET_MS,
                    run == &a ? "without the dashboard" : "with the dashboard");
        const auto& checkpoints = run == &a ? plain.checkpoints_ms : loaded.checkpoints_ms;
        for (const auto* c : run->over_target) {
            std::printf("  %d.%d: %.3f s, %.1f ms", c->slot, c->index, c->answered / 1000.0, c->burn_started - c->answered);
            // Names the writes from 100 ms before the answer to 100 ms after the burn's start, a
            // margin because the two clocks do not match exactly. For an answer at 5000 and a burn
            // at 5080 these are the writes between 4900 and 5180 ms.
            for (double t : checkpoints)
                if (t > c->answered - 100 && t < c->burn_started + 100) std::printf("   the database file written at %.3f s", t / 1000.0);
            std::printf("\n");
        }
    }
    if (!a.over_target.empty() || !b.over_target.empty())
        std::printf("Every empty slot's read ends on the same whole second, so chips answer together, and the station\n"
                    "takes their numbers from the database one after another (a commit each).  Chips late together at\n"
                    "one moment point to the station's loop or the machine held up then, not to one port.  In WAL mode\n"
                    "SQLite writes the database file itself only in a checkpoint, which a commit runs once the log has\n"
                    "grown by 1000 pages, inside the station's loop (times in the fixture's clock, to within %.0f ms).\n",
                    std::max(plain.clock_window_ms, loaded.clock_window_ms));
    if (o.dashboard && !dashboard_met)
        std::printf("\nThe burn times with the dashboard differ by more than 1%%.\n");
    return cleanup(0);
}
