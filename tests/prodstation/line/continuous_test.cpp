// The continuous station against chipsim's simulated fixture: chips placed
// and removed over time, each burned once with its own number, every device
// in the production database, and the station stopped as an operator would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <openssl/sha.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "background_process.h"
#include "browser.h"
#include "hex.h"
#include "mes_server.h"
#include "postgres_server.h"
#include "pty_device.h"
#include "store.h"
#include "softhsm_token.h"
#include "temp_folder.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using harness::read_text;

std::string sha256_of(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return to_hex(digest, sizeof digest);
}

std::vector<json> json_lines(const std::vector<std::string>& lines, const std::string& type = "") {
    std::vector<json> out;
    for (const auto& l : lines) {
        json j = json::parse(l, nullptr, false);
        if (j.is_object() && (type.empty() || j.value("type", std::string()) == type)) out.push_back(j);
    }
    return out;
}

std::vector<json> read_json_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return json_lines(lines);
}

std::string joined(const harness::process_result& r) {
    std::string all = "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\n" + r.errors;
    for (const auto& l : r.lines) all += "\n" + l;
    return all;
}

struct fixture_options {
    int slots = 4, chips = 10;
    int dwell_ms = 300, empty_ms = 300;
    int stay_ms = 5000;  // a chip that is not burned leaves after this long
    double fail_share = 0;
    std::string fail_step = "chunk1";
    int identity_base = 0;
    bool pace = false;
    std::vector<std::string> more;  // further chipsim options
};

// A folder with a recipe, its files, a production database with a pool,
// and chipsim playing a fixture of slots for the recipe's ports; the station
// runs on a target (the Windows builds under Wine, the slots mapped as COM
// ports of its prefix).
class line_bench {
public:
    explicit line_bench(const harness::target& t = harness::find_target("linux"))
        : target_(t), dir_(folder_.path()), db_(dir_ + "/production.db") {}
    ~line_bench() {
        station.stop();
        fixture.stop();
    }

    const std::string& dir() const { return dir_; }
    const std::string& db() const { return db_; }
    // Another production database: a line's PostgreSQL server, say.
    void use_db(const std::string& target) { db_ = target; }
    std::string events() const { return dir_ + "/fixture.events"; }
    // How many of the fixture's events were `name` ("placed", "burn_started", ...).
    size_t fixture_events(const std::string& name) const {
        size_t n = 0;
        for (const auto& e : read_json_lines(events())) n += e.value("event", std::string()) == name;
        return n;
    }
    // Waits until the fixture had `n` events `name`; false at the timeout.
    bool wait_for_fixture_events(const std::string& name, size_t n, std::chrono::seconds timeout) const {
        for (const auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
            if (fixture_events(name) >= n) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void start_fixture(const fixture_options& f) {
        // Under Wine a slot's port can fail to open for a moment when it is
        // opened again at once (the fixture's line reset may come after the
        // new open's configuration): its chip waits for the port to open.
        const int stay_ms = target_.under_wine ? std::max(f.stay_ms, 30000) : f.stay_ms;
        std::vector<std::string> argv = {CHIPSIM_BIN,    "--fixture",  std::to_string(f.slots),
                                         "--link-dir",   dir_ + "/slots", "--chips", std::to_string(f.chips),
                                         "--dwell-ms",   std::to_string(f.dwell_ms), "--empty-ms",
                                         std::to_string(f.empty_ms), "--stay-ms", std::to_string(stay_ms),
                                         "--fail-share", std::to_string(f.fail_share),
                                         "--fail-step",  f.fail_step, "--identity-base",
                                         std::to_string(f.identity_base), "--events", events()};
        if (f.pace) argv.push_back("--pace");
        argv.insert(argv.end(), f.more.begin(), f.more.end());
        if (target_.under_wine) argv.push_back("--line-reset");  // Wine configures the line at each open
        ASSERT_TRUE(fixture.start(argv, {}, dir_ + "/fixture"));
        // Ready once every slot's link is there.
        for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (fixture.output_so_far().size() >= static_cast<size_t>(f.slots)) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the fixture did not come up";
    }

    // A recipe for `ports` (bound to the fixture's slots, or to `devices` as given), taking numbers from pool "lot".
    std::string write_recipe(int ports, size_t chunk2_size = 64, bool read = true,
                             const std::vector<std::string>& devices = {}) {
        const std::string key1(16, 'k'), chunk1(288, 'c'), chunk2(chunk2_size, 'd');
        write_file("key1.bin", key1);
        write_file("chunk1.bin", chunk1);
        write_file("chunk2.bin", chunk2);
        std::ostringstream r;
        r << "name = \"widget-a\"\nversion = \"3.2\"\n";
        if (read) r << "read_length = 16\n";
        for (const auto& [item, data] : std::map<std::string, std::string>{
                 {"key1", key1}, {"chunk1", chunk1}, {"chunk2", chunk2}})
            r << "[items." << item << "]\nfile = \"" << item << ".bin\"\nsha256 = \"" << sha256_of(data) << "\"\n";
        r << "[serial]\npool = \"lot\"\n";
        for (int i = 1; i <= ports; ++i) {
            const std::string device = static_cast<size_t>(i) <= devices.size()
                                           ? devices[static_cast<size_t>(i - 1)]
                                           : dir_ + "/slots/slot" + std::to_string(i);
            if (target_.under_wine) {
                // On Windows a port is its COM number: the slot is mapped as one.
                com_ports_.push_back(std::make_unique<harness::wine_com_port>());
                std::string error;
                EXPECT_TRUE(com_ports_.back()->map(device, error)) << error;
                r << "[[ports]]\nnumber = " << com_ports_.back()->number() << "\n";
            } else {
                r << "[[ports]]\nnumber = " << 10 + i << "\ndevice = \"" << device << "\"\n";
            }
        }
        write_file("recipe.toml", r.str());
        return dir_ + "/recipe.toml";
    }

    harness::process_result prodstation(std::vector<std::string> args) {
        args.insert(args.begin(), {"--db", db_});
        return harness::run_process(target_.command("prodstation", args), target_.environment(), 120s);
    }

    void add_pool(const std::string& last = "5999") {
        const auto r = prodstation({"pool", "add", "--name", "lot", "--first", "5000", "--last", last, "--format",
                                    "bcd"});
        ASSERT_EQ(r.exit_code, 0) << joined(r);
    }

    bool start_station(std::vector<std::string> args, const std::string& input = "/dev/null") {
        args.insert(args.begin(), {"--db", db_, "--log", dir_ + "/production.log"});
        return station.start(target_.command("prodstation", args), target_.environment(), dir_ + "/station", input);
    }
    // Ctrl-C at the station's terminal, or console.  A Windows console tells
    // each of its processes (the workers leave it to the station); Wine makes
    // a SIGINT to its process one, and the program under wine is a process of
    // the group, not the one started.
    void press_ctrl_c() {
        if (target_.under_wine) station.signal_group(SIGINT);
        else station.signal(SIGINT);
    }
    // The port numbers of the recipe's ports, as the station names them.
    std::vector<int> port_numbers(int ports) const {
        std::vector<int> numbers;
        for (int i = 1; i <= ports; ++i)
            numbers.push_back(target_.under_wine ? com_ports_.at(static_cast<size_t>(i - 1))->number() : 10 + i);
        return numbers;
    }

    // Waits until the station's JSON output has `count` lines that `match`;
    // false at the timeout, or once the station ended without them.
    bool wait_for_lines(const std::function<bool(const json&)>& match, size_t count, std::chrono::seconds timeout) {
        for (const auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
            const bool ended = !station.running();
            size_t seen = 0;
            for (const auto& j : json_lines(station.output_so_far()))
                if (match(j)) ++seen;
            if (seen >= count) return true;
            if (ended) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Waits until the station said `words` on its standard error; false at
    // the timeout, or once the station ended without saying them.
    bool wait_for_words(const std::string& words, std::chrono::seconds timeout) {
        for (const auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
            const bool ended = !station.running();
            if (read_text(dir_ + "/station.err").find(words) != std::string::npos) return true;
            if (ended) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::vector<prodstation::store::stored_run> runs() {
        prodstation::store::store_error e;
        auto store = prodstation::store::open_store(db_, {}, e);
        std::vector<prodstation::store::stored_run> out;
        EXPECT_TRUE(store && store->export_runs({}, true, out, e)) << e.message;
        return out;
    }
    // The dashboard's address, as the station printed it.
    std::string dashboard_url() {
        const std::string marker = "the line's dashboard is at ";
        for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            const std::string err = read_text(dir_ + "/station.err");
            const auto at = err.find(marker);
            if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
                std::string url = err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
                if (!url.empty() && url.back() == '\r') url.pop_back();
                return url;
            }
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }
    prodstation::store::pool_info pool() {
        prodstation::store::store_error e;
        auto store = prodstation::store::open_store(db_, {}, e);
        prodstation::store::pool_info p;
        EXPECT_TRUE(store && store->get_pool("lot", p, e)) << e.message;
        return p;
    }

private:
    harness::target target_;
    harness::temp_folder folder_{"continuous"};  // made first, removed last
    std::vector<std::unique_ptr<harness::wine_com_port>> com_ports_;

public:
    harness::background_process station, fixture;

private:
    // Private to its owner, as a key file must be.
    void write_file(const std::string& name, const std::string& data) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
        std::filesystem::permissions(dir_ + "/" + name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::string dir_, db_;
};

bool slot_in(const json& j, const std::string& state) {
    return j.value("type", std::string()) == "slot" && j.value("state", std::string()) == state;
}

std::string failed_step(const prodstation::store::run_record& r) {
    for (const auto& s : r.steps)
        if (s.outcome == "fail" || s.outcome == "interrupted") return s.step;
    return "";
}

size_t results_in(const std::vector<std::string>& lines) { return json_lines(lines, "result").size(); }

// The idempotency key the MES gets for a run.
std::string mes_key(const prodstation::store::stored_run& s) { return s.run.run_id; }

// `mes status --json` of the bench's database, the line of its one station.
json mes_status(line_bench& bench) {
    const auto r = bench.prodstation({"--json", "mes", "status"});
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    const auto lines = json_lines(r.lines, "mes");
    return lines.size() == 1 ? lines[0] : json();
}

// What the MES was sent, one request a line: key and the status it got.
std::string mes_log(const mestest::mes_server& mes) {
    std::string out;
    for (const auto& q : mes.requests()) out += q.key + " " + std::to_string(q.status) + "\n";
    return out;
}

// Waits until the station's outbox has `waiting` records left: the station
// marks a record delivered a moment after the MES took it.
bool wait_for_backlog(line_bench& bench, int waiting, std::chrono::seconds timeout) {
    for (const auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        if (mes_status(bench).value("waiting", -1) == waiting) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// What each chip received, as the fixtures saw it (the serial number proper
// leads the block: four BCD digits), against the records: no number is on
// two chips, every chip that holds a number has exactly one record of it
// (but for up to `unrecorded` chips, whose burns a killed station left), and
// every passed record's chip holds its number.
void expect_numbers_kept(const std::vector<line_bench*>& stations,
                         const std::vector<prodstation::store::stored_run>& runs, size_t unrecorded = 0) {
    std::map<std::string, std::set<std::string>> chips_of_number;
    std::map<std::string, std::string> number_of_chip;
    for (const line_bench* station : stations)
        for (const auto& e : read_json_lines(station->events()))
            if (e.value("event", std::string()) == "burn_ended" && e["sn_block"].is_string()) {
                const std::string number = e["sn_block"].get<std::string>().substr(0, 4);
                const std::string chip = e.value("chip", std::string());
                chips_of_number[number].insert(chip);
                number_of_chip[chip] = number;
            }
    EXPECT_FALSE(number_of_chip.empty());
    for (const auto& [number, holders] : chips_of_number) EXPECT_EQ(holders.size(), 1u) << "number " << number;
    size_t without_record = 0;
    for (const auto& [chip, number] : number_of_chip) {
        size_t records = 0;
        for (const auto& s : runs) records += s.run.chip == chip && s.run.sn_text == number;
        EXPECT_LE(records, 1u) << "chip " << chip << " holds number " << number;
        without_record += records == 0;
    }
    EXPECT_LE(without_record, unrecorded) << "chips that hold a number of no record";
    for (const auto& s : runs)
        if (s.run.passed) {
            EXPECT_EQ(number_of_chip[s.run.chip], s.run.sn_text) << "chip " << s.run.chip;
        }
}

// The leases taken, as the audit trail has them; each of `station`.
struct leases_taken {
    leases_taken(line_bench& bench, const std::string& station) {
        const auto audit = bench.prodstation({"--json", "audit"});
        EXPECT_EQ(audit.exit_code, 0) << joined(audit);
        for (const auto& row : json_lines(audit.lines, "audit"))
            if (row.value("action", "") == "lease taken") {
                EXPECT_EQ(row.at("detail").value("station", ""), station) << row.dump();
                ranges.emplace_back(std::stoull(row.at("detail").value("first", "")),
                                    std::stoull(row.at("detail").value("last", "")));
            }
        EXPECT_FALSE(ranges.empty()) << joined(audit);
    }
    // The number (decimal digits) lies in one of them.
    bool hold(const std::string& number) const {
        if (number.empty()) return false;
        const uint64_t v = std::stoull(number);
        return std::any_of(ranges.begin(), ranges.end(), [&](const auto& l) { return l.first <= v && v <= l.second; });
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// The tests that run on every target: Linux, and the Windows builds under Wine.
class ContinuousRunOn : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        target = harness::find_target(GetParam());
        std::string why;
        ASSERT_TRUE(harness::target_ready(target, why)) << why;
    }
    harness::target target;
};

}  // namespace

// Four ports, ten chips each, a fifth of them scripted to fail: every chip is
// burned once with a number of its own, every device is in the store with
// the step that failed, and what the station counted, on its dashboard in a
// browser and at its end, is what the store holds.  Real time: the line's
// pace, each empty slot told by the 1 s read limit of the shipped library.
TEST_P(ContinuousRunOn, BurnsEveryChipOnceAndRecordsEveryDevice) {
    line_bench bench(target);
    fixture_options f;
    f.fail_share = 0.2;
    bench.start_fixture(f);
    bench.add_pool();
    const std::string recipe = bench.write_recipe(4);
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", recipe, "--http", "127.0.0.1:0"}));
    // The dashboard in a real browser while the line runs, until the fixture's last chip is done.
    harness::chromium browser;
    std::string error;
    ASSERT_TRUE(browser.start(error)) << error;
    const std::string url = bench.dashboard_url();
    ASSERT_FALSE(url.empty()) << read_text(bench.dir() + "/station.err");
    ASSERT_TRUE(browser.navigate(url, error)) << error;
    // The page follows the line: devices pass while it is open.
    EXPECT_TRUE(browser.wait_for("Number(document.getElementById('passed').textContent) > 0", 60s, error)) << error;
    // Generous: a busy machine running Wine's programs slows the whole line.
    EXPECT_TRUE(bench.wait_for_lines([](const json& j) { return j.value("type", "") == "result"; }, 40, 420s));
    EXPECT_TRUE(browser.wait_for("document.getElementById('passed').textContent === '32' && "
                                 "document.getElementById('failed').textContent === '8'",
                                 10s, error))
        << error << "\n" << browser.log_tail();
    json ports;
    ASSERT_TRUE(browser.evaluate("[...document.querySelectorAll('#slots .slot')].map((s) => s.dataset.port)", ports,
                                 error))
        << error;
    json port_names = json::array();
    for (int port : bench.port_numbers(4)) port_names.push_back(std::to_string(port));
    EXPECT_EQ(ports, port_names);
    bench.press_ctrl_c();
    const auto r = bench.station.wait(60s);
    ASSERT_EQ(r.exit_code, 0) << joined(r);
    const auto runs = bench.runs();
    ASSERT_EQ(runs.size(), 40u) << joined(r);
    std::set<std::string> chips, numbers;
    size_t passed = 0;
    for (const auto& s : runs) {
        chips.insert(s.run.chip);
        EXPECT_EQ(s.run.recipe_name, "widget-a");
        EXPECT_EQ(s.run.recipe_version, "3.2");
        if (s.run.passed) {
            ++passed;
            numbers.insert(s.run.sn_text);
            EXPECT_EQ(s.sn_state, "burned");
        } else {
            EXPECT_EQ(failed_step(s.run), "chunk1") << s.run.message;
            EXPECT_EQ(s.sn_state, "released") << "a number whose frame was never sent goes back to the pool";
        }
    }
    EXPECT_EQ(chips.size(), 40u) << "each chip is burned once";
    EXPECT_EQ(passed, 32u);
    EXPECT_EQ(numbers.size(), passed) << "no number is handed out twice";

    // The fixture saw one burn per chip.
    std::map<std::string, int> burns;
    for (const auto& e : read_json_lines(bench.events()))
        if (e.value("event", std::string()) == "burn_started") ++burns[e.value("chip", std::string())];
    EXPECT_EQ(burns.size(), 40u);
    for (const auto& [chip, count] : burns) EXPECT_EQ(count, 1) << chip;

    // What the station said at the end is what the store holds.
    const auto summary = json_lines(r.lines, "summary");
    ASSERT_EQ(summary.size(), 1u) << joined(r);
    EXPECT_EQ(summary[0]["passed"], 32);
    EXPECT_EQ(summary[0]["failed"], 8);
    const auto p = bench.pool();
    EXPECT_EQ(p.burned, 32u);
    EXPECT_EQ(p.reserved, 0u);

    // The same chips again: each has passed, so none is burned, and its slot says so.
    bench.fixture.signal(SIGTERM);
    bench.fixture.wait(10s);
    fixture_options again = f;
    again.slots = 1;
    again.chips = 2;
    again.fail_share = 0;
    std::filesystem::remove(bench.events());
    bench.start_fixture(again);
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(1)}));
    EXPECT_TRUE(bench.wait_for_lines([](const json& j) { return slot_in(j, "remove_chip"); }, 2, 60s));
    bench.press_ctrl_c();
    const auto second = bench.station.wait(30s);
    EXPECT_EQ(second.exit_code, 0) << joined(second);
    for (const auto& j : json_lines(second.lines, "slot"))
        if (j["state"] == "remove_chip") {
            EXPECT_NE(j.value("message", std::string()).find("already passed"), std::string::npos);
        }
    EXPECT_EQ(bench.fixture_events("burn_started"), 0u);
    EXPECT_EQ(bench.runs().size(), 40u) << "a refusal is no run";
}

// Ctrl-C lets the burns in progress finish and records them; a second one
// interrupts them and records them as interrupted, their numbers void.
TEST_P(ContinuousRunOn, CtrlCFinishesTheBurnsInProgressAndASecondInterruptsThem) {
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "Ctrl-C twice" : "Ctrl-C once");
        line_bench bench(target);
        fixture_options f;
        f.slots = 2;
        f.chips = 3;
        f.pace = true;  // 30 KB of chunk 2 takes about 3 s at the line rate
        bench.start_fixture(f);
        bench.add_pool();
        ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(2, 30000)}));
        // Both ports in chunk 2, once chunk 1 is done.
        ASSERT_TRUE(bench.wait_for_lines(
            [](const json& j) {
                return j.value("type", "") == "event" && j.value("step", "") == "chunk1" && j.value("outcome", "") == "ok";
            },
            2, 60s));
        bench.press_ctrl_c();
        if (twice) {
            ASSERT_TRUE(bench.wait_for_lines([](const json& j) { return j.value("type", "") == "stopping"; }, 1, 30s));
            bench.press_ctrl_c();
        }
        const auto r = bench.station.wait(60s);
        EXPECT_EQ(r.exit_code, twice ? 14 : 0) << joined(r);
        // The slots say the burns were cut short, never that their chips failed.
        size_t interrupted = 0, failed = 0;
        for (const auto& j : json_lines(r.lines, "slot")) {
            interrupted += slot_in(j, "interrupted");
            failed += slot_in(j, "fail");
        }
        EXPECT_EQ(interrupted, twice ? 2u : 0u) << joined(r);
        EXPECT_EQ(failed, 0u) << joined(r);
        const auto runs = bench.runs();
        ASSERT_EQ(runs.size(), 2u) << joined(r);
        for (const auto& s : runs) {
            EXPECT_EQ(s.run.passed, !twice) << s.run.message;
            EXPECT_EQ(s.run.interrupted, twice);
            if (twice) {
                EXPECT_EQ(failed_step(s.run), "chunk2");
            }
        }
        const auto p = bench.pool();
        EXPECT_EQ(p.reserved, 0u);
        // Cut off in chunk 2, no serial number was sent: the numbers go back to the pool.
        EXPECT_EQ(twice ? p.released : p.burned, 2u);
        // The log has every device too.
        EXPECT_EQ(read_json_lines(bench.dir() + "/production.log").size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(targets, ContinuousRunOn, testing::ValuesIn(harness::target_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// A port whose devices fail three times in a row is taken out of the line:
// the fourth chip is not burned.
TEST(ContinuousRun, APortFailingThreeTimesInARowNeedsTheOperator) {
    line_bench bench;
    fixture_options f;
    f.slots = 1;
    f.chips = 4;
    f.fail_share = 1;
    f.fail_step = "key1";
    f.stay_ms = 2000;
    bench.start_fixture(f);
    bench.add_pool();
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(1)}));
    EXPECT_TRUE(bench.wait_for_lines([](const json& j) { return slot_in(j, "attention"); }, 1, 60s));
    // The fourth chip comes, is left alone for its whole stay, and goes.
    EXPECT_TRUE(bench.wait_for_fixture_events("removed", 4, 60s));
    bench.station.signal(SIGINT);
    const auto r = bench.station.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    EXPECT_EQ(bench.runs().size(), 3u) << joined(r);
    EXPECT_EQ(bench.fixture_events("burn_started"), 3u);
}

// Every record names the library that burned it, as `export` shows it.
TEST(ContinuousRun, EveryRecordNamesTheLoadedLibrary) {
    line_bench bench;
    fixture_options f;
    f.slots = 1;
    f.chips = 2;
    bench.start_fixture(f);
    bench.add_pool();
    const auto version = bench.prodstation({"--json", "--version"});
    ASSERT_EQ(version.exit_code, 0) << joined(version);
    const auto loaded = json_lines(version.lines, "version");
    ASSERT_EQ(loaded.size(), 1u) << joined(version);
    const std::string library = loaded[0]["library"].value("version", std::string());
    ASSERT_FALSE(library.empty()) << joined(version);
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(1), "--stop-after", "2"}));
    const auto r = bench.station.wait(60s);
    ASSERT_EQ(r.exit_code, 0) << joined(r);
    const auto exported = bench.prodstation({"--json", "export"});
    ASSERT_EQ(exported.exit_code, 0) << joined(exported);
    const auto runs = json_lines(exported.lines);
    EXPECT_EQ(runs.size(), 2u) << joined(exported);
    for (const auto& run : runs) EXPECT_EQ(run["library_version"], library) << run.dump();
}

// The station waits on its database (another process holds SQLite's write
// lock) while the chip it was asked about is swapped for another: the first
// chip's number is not burned into the second, no record says the first
// passed, and the second is then burned as a chip of its own.
TEST(ContinuousRun, AChipSwappedWhileTheDatabaseIsBusyIsNotBurnedWithTheFirstOnesNumber) {
    line_bench bench;
    bench.add_pool();
    const std::string recipe = bench.write_recipe(1);  // COM11 on slots/slot1, not there yet
    chipsim::pty_device chip;
    std::string error;
    ASSERT_TRUE(chip.start(error)) << error;
    chipsim::bytes first, second;
    ASSERT_TRUE(parse_hex("c0ffee000000000000000000000000a1", first, error));
    ASSERT_TRUE(parse_hex("c0ffee000000000000000000000000b2", second, error));
    chip.with_model([&](chipsim::chip_model& m) { m.set_serial_number(first); });
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", recipe}));
    // Up, its database open, once its worker is there (trying the port that is not there yet).
    const std::string children =
        "/proc/" + std::to_string(bench.station.pid()) + "/task/" + std::to_string(bench.station.pid()) + "/children";
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         read_text(children).empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(read_text(children).empty()) << read_text(bench.dir() + "/station.err");

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(bench.db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::filesystem::create_directories(bench.dir() + "/slots");
    std::filesystem::create_symlink(chip.path(), bench.dir() + "/slots/slot1");
    // Read: the station is asked, and waits on the lock.
    ASSERT_TRUE(bench.wait_for_lines([](const json& j) { return slot_in(j, "checking"); }, 1, 30s));
    chip.with_model([&](chipsim::chip_model& m) { m.set_serial_number(second); });
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    EXPECT_TRUE(bench.wait_for_lines([](const json& j) { return j.value("type", "") == "result" && j["ok"] == true; },
                                     1, 60s));
    bench.station.signal(SIGINT);
    const auto r = bench.station.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    const auto runs = bench.runs();
    ASSERT_EQ(runs.size(), 2u) << joined(r);
    EXPECT_EQ(runs[0].run.chip, to_hex(first));
    EXPECT_FALSE(runs[0].run.passed);
    EXPECT_NE(runs[0].run.message.find("the chip changed"), std::string::npos) << runs[0].run.message;
    EXPECT_EQ(runs[1].run.chip, to_hex(second));
    EXPECT_TRUE(runs[1].run.passed) << runs[1].run.message;
    // One burn, of the second chip, with the number the first one gave back.
    size_t burns = 0;
    for (const auto& f : chip.frames()) burns += f.command.rfind("burnsn", 0) == 0;
    EXPECT_EQ(burns, 1u);
    const auto p = bench.pool();
    EXPECT_EQ(p.burned, 1u);
    EXPECT_EQ(p.issued, 1u);
    EXPECT_EQ(p.reserved + p.void_count, 0u);
}

// The worker asks an empty slot itself and only a slot that answers is read
// by the library: with chips slower than the probe's window (each answers
// every question, late), garbage on the lines (late replies to burns, a
// broken getsn reply) and chips taken away as soon as they answered, every
// chip that stays is taken once, burned once and passes, and no other is.
TEST(ContinuousRun, TheProbeTakesEachChipThatStaysOnceAndNoOther) {
    struct row {
        const char* lines;
        std::vector<std::string> fixture;
        size_t brief;
    };
    const row rows[] = {
        {"chips answering after the window", {"--getsn-delay-ms", "400"}, 0},
        {"garbage on the lines", {"--noise-ms", "60"}, 0},
        {"every other chip gone once it answered", {"--brief-share", "0.5"}, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.lines);
        line_bench bench;
        fixture_options f;
        f.slots = 2;
        f.chips = 4;
        f.pace = true;
        f.more = r.fixture;
        bench.start_fixture(f);
        bench.add_pool();
        ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(2), "--probe-ms", "150"}));
        ASSERT_TRUE(bench.wait_for_fixture_events("done", 2, 180s));
        bench.press_ctrl_c();
        const auto result = bench.station.wait(60s);
        ASSERT_EQ(result.exit_code, 0) << joined(result);

        std::set<std::string> placed, brief;
        std::map<std::string, int> burns;
        for (const auto& e : read_json_lines(bench.events())) {
            const std::string event = e.value("event", std::string());
            const std::string chip = e["chip"].is_string() ? e["chip"].get<std::string>() : "";
            if (event == "placed") placed.insert(chip);
            if (event == "placed" && e.value("brief", false)) brief.insert(chip);
            if (event == "burn_started") ++burns[chip];
        }
        ASSERT_EQ(placed.size(), 8u);
        EXPECT_EQ(brief.size(), r.brief);
        for (const auto& chip : placed) EXPECT_EQ(burns[chip], brief.count(chip) ? 0 : 1) << chip;
        const auto runs = bench.runs();
        EXPECT_EQ(runs.size(), placed.size() - brief.size()) << joined(result);
        for (const auto& s : runs) {
            EXPECT_TRUE(s.run.passed) << s.run.chip << ": " << s.run.message;
            EXPECT_EQ(brief.count(s.run.chip), 0u) << s.run.chip;
        }
        // Each chip that stayed was taken once: never read again as a new one after its burn.
        size_t checked = 0;
        for (const auto& j : json_lines(result.lines, "slot")) {
            checked += j["state"] == "checking";
            EXPECT_NE(j["state"], "remove_chip") << j.dump();
        }
        EXPECT_EQ(checked, placed.size() - brief.size()) << joined(result);
    }
}

// Chips that cannot be told apart start when the operator presses the slot's
// key (here written to the station's standard input, which Windows reads on
// a thread of its own).
TEST_P(ContinuousRunOn, WithKeysEachChipStartsWhenTheOperatorSaysSo) {
    line_bench bench(target);
    fixture_options f;
    f.slots = 1;
    f.chips = 2;
    f.dwell_ms = 500;
    bench.start_fixture(f);
    bench.add_pool();
    const std::string keys = bench.dir() + "/keys";
    ASSERT_EQ(mkfifo(keys.c_str(), 0600), 0);
    // Held open for both ends first, so that the station's open of it does not wait for a writer.
    const int operator_keys = ::open(keys.c_str(), O_RDWR);
    ASSERT_GE(operator_keys, 0);
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(1, 64, false), "--start", "key"},
                                    keys));
    ASSERT_TRUE(bench.wait_for_fixture_events("placed", 1, 20s));
    std::this_thread::sleep_for(1s);  // a second in which nothing may start
    EXPECT_EQ(bench.fixture_events("burn_started"), 0u) << "nothing starts before the key";
    for (size_t chip = 1; chip <= 2; ++chip) {
        ASSERT_TRUE(bench.wait_for_fixture_events("placed", chip, 20s));
        ASSERT_EQ(::write(operator_keys, "\n", 1), 1);  // Enter, for the one port
        ASSERT_TRUE(bench.wait_for_lines([](const json& j) { return slot_in(j, "pass"); }, chip, 60s));
        ASSERT_TRUE(bench.wait_for_fixture_events("removed", chip, 20s));  // the passed chip is taken out
    }
    bench.press_ctrl_c();
    const auto r = bench.station.wait(30s);
    ::close(operator_keys);
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    const auto runs = bench.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].run.sn_text, runs[1].run.sn_text);
}

// The operator's screen in a real terminal: tmux runs the station, and what
// the terminal shows holds the dashboard's address and a block per port with
// its PASS, then its FAIL.
TEST(ContinuousRun, TheOperatorsScreenShowsEachPortsResultInATerminal) {
    line_bench bench;
    fixture_options f;
    f.slots = 2;
    f.chips = 2;
    f.fail_share = 0.5;  // each slot's second chip fails
    f.dwell_ms = 2500;   // long enough to look at
    bench.start_fixture(f);
    bench.add_pool();
    const std::string socket = "continuous-" + std::to_string(getpid());
    const std::string command = std::string(PRODSTATION_BIN) + " --db " + bench.db() + " run --recipe " +
                                bench.write_recipe(2) + " --http 127.0.0.1:0 2>" + bench.dir() +
                                "/tmux.err; sleep 60";
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", socket});
        return harness::run_process(args, {}, 10s);
    };
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "120", "-y", "40", command}).exit_code, 0) << "is tmux installed?";
    auto screen_when = [&](size_t runs) {
        for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (bench.runs().size() >= runs) break;
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(300ms);  // a redraw at most every 100 ms
        std::string text;
        for (const auto& l : tmux({"capture-pane", "-p", "-t", "0"}).lines) text += l + "\n";
        return text;
    };
    const std::string passed = screen_when(2);
    const std::string failed = screen_when(4);
    tmux({"kill-server"});
    for (const char* port : {"COM11", "COM12"}) {
        EXPECT_NE(passed.find(port), std::string::npos) << passed;
        EXPECT_NE(failed.find(port), std::string::npos) << failed;
    }
    EXPECT_NE(passed.find("PASS"), std::string::npos) << passed;
    EXPECT_NE(failed.find("FAIL"), std::string::npos) << failed;
    EXPECT_NE(failed.find("Passed 2"), std::string::npos) << failed;
    // The dashboard's address is on the screen, not behind it.
    EXPECT_NE(passed.find("http://127.0.0.1:"), std::string::npos) << passed;
}

// CPU time (ms) a process has used, from /proc.
long cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// A station whose slots wait for chips sleeps: it looks at its workers when
// they write, not in a loop.
TEST(ContinuousRun, AWaitingStationSleeps) {
    line_bench bench;
    fixture_options f;
    f.empty_ms = 60000;  // no chip comes
    bench.start_fixture(f);
    bench.add_pool();
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(4)}));
    std::this_thread::sleep_for(2s);  // its workers are up and reading the empty slots
    ASSERT_TRUE(bench.station.running());
    const long before = cpu_ms(bench.station.pid());
    std::this_thread::sleep_for(3s);
    const long used = cpu_ms(bench.station.pid()) - before;
    EXPECT_LT(used, 300) << "ms of CPU in 3 s; a loop that spins takes about 3000";
    bench.station.signal(SIGINT);
    EXPECT_EQ(bench.station.wait(30s).exit_code, 0);
}

// A line that cannot run is refused with its reason before any port is touched.
TEST(ContinuousRun, ARunThatCannotWorkIsRefusedWithItsReason) {
    line_bench bench;
    bench.add_pool();
    const std::string with_read = bench.write_recipe(1);
    struct refusal {
        std::vector<std::string> args;
        std::string words;
    };
    const std::vector<refusal> cases = {
        {{"run"}, "--recipe is required"},
        {{"run", "--recipe", with_read, "--start", "sometimes"}, "--start sometimes: give auto or key"},
        {{"run", "--recipe", with_read, "--attention-after", "0"}, "--attention-after must be 1 to 1000"},
        {{"run", "--recipe", with_read, "--probe-ms", "10"}, "--probe-ms must be 20 to 1000"},
        {{"run", "--recipe", bench.dir() + "/missing.toml"}, "missing.toml"},
        {{"run", "--recipe", with_read, "--http", "0.0.0.0:0"}, "only over HTTPS with a read token"},
        {{"run", "--recipe", with_read, "--mes", "ftp://mes.example/records"}, "is no http:// or https:// address"},
        {{"run", "--recipe", with_read, "--mes", "http://:8080/records"}, "names no host"},
        {{"run", "--recipe", with_read, "--mes", "http://mes.example:99999/records"}, "has no valid port"},
        {{"run", "--recipe", with_read, "--mes-token-file", with_read}, "need --mes URL"},
        {{"run", "--recipe", with_read, "--mes", "http://mes.example/r", "--mes-token-file", bench.dir()},
         "the MES token file"},
        {{"run", "--recipe", with_read, "--mes", "http://mes.example/r", "--mes-timeout", "0"},
         "--mes-timeout must be"},
    };
    for (const auto& c : cases) {
        const auto r = bench.prodstation(c.args);
        EXPECT_NE(r.exit_code, 0) << joined(r);
        EXPECT_NE(r.errors.find(c.words), std::string::npos) << joined(r);
    }
    auto no_db = harness::run_process({PRODSTATION_BIN, "run", "--recipe", with_read}, {}, 30s);
    EXPECT_EQ(no_db.exit_code, 2);
    EXPECT_NE(no_db.errors.find("give --db"), std::string::npos) << joined(no_db);
    const auto no_read = bench.prodstation({"run", "--recipe", bench.write_recipe(1, 64, false)});
    EXPECT_EQ(no_read.exit_code, 2);
    EXPECT_NE(no_read.errors.find("or run with --start key"), std::string::npos) << joined(no_read);
    EXPECT_TRUE(bench.runs().empty());
    EXPECT_EQ(bench.pool().issued, 0u);
}

// A line of two stations on one PostgreSQL database, each with a fixture of
// its own, takes its numbers from one pool: every chip of both is recorded
// and no number goes to two chips.
TEST(ContinuousRun, TwoStationsOnOnePostgresqlDatabaseNeverShareANumber) {
    auto* server = pgtest::shared_server();
    ASSERT_TRUE(server) << pgtest::shared_server_error();
    std::string error;
    ASSERT_TRUE(server->create_database("continuous_line", error)) << error;
    const std::string target = "postgresql:" + server->conninfo("continuous_line");
    line_bench first, second;
    first.use_db(target);
    second.use_db(target);
    first.add_pool();
    int base = 1;
    for (line_bench* station : {&first, &second}) {
        fixture_options f;
        f.slots = 2;
        f.chips = 5;
        f.identity_base = base;
        station->start_fixture(f);
        const std::string name = "st" + std::to_string(base++);
        ASSERT_TRUE(station->start_station({"--station", name, "--json", "run", "--recipe", station->write_recipe(2),
                                            "--stop-after", "10"}));
    }
    for (line_bench* station : {&first, &second}) {
        const auto r = station->station.wait(120s);
        EXPECT_EQ(r.exit_code, 0) << joined(r);
    }
    const auto runs = first.runs();
    ASSERT_EQ(runs.size(), 20u);
    std::set<std::string> chips, numbers, stations;
    for (const auto& s : runs) {
        EXPECT_TRUE(s.run.passed) << s.run.message;
        chips.insert(s.run.chip);
        numbers.insert(s.run.sn_text);
        stations.insert(s.station);
    }
    EXPECT_EQ(chips.size(), 20u);
    EXPECT_EQ(numbers.size(), 20u);
    EXPECT_EQ(stations, (std::set<std::string>{"st1", "st2"}));
    EXPECT_EQ(first.pool().burned, 20u);
}

// The line's database fails over while two stations burn from one pool, the
// second from leases of its numbers: a primary with a synchronous standby,
// the stations' target naming both.  The primary crashes (or freezes) in the
// middle of the gangs and the standby is promoted; the stations connect again
// to it and go on without a restart.
// Afterwards no number is on two chips, every chip that holds a number has
// exactly one record of it, every passed record's chip holds its number, and
// the leased station's numbers all come from its leases, the other's never.
// On Windows the same, the servers reached over TCP.
TEST_P(ContinuousRunOn, TheLineRidesThroughAFailoverOfItsDatabase) {
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "the primary frozen" : "the primary crashed");
        pgtest::postgres_server primary, standby;
        std::string error;
        pgtest::server_options options;
        options.tcp = target.under_wine;
        ASSERT_TRUE(pgtest::start_synchronous_pair(primary, standby, "line", error, options)) << error;
        const std::string line_target =
            "postgresql:" + (target.under_wine ? pgtest::postgres_server::tcp_conninfo(primary, standby, "line")
                                               : pgtest::postgres_server::conninfo(primary, standby, "line"));
        line_bench first(target), second(target);
        first.use_db(line_target);
        second.use_db(line_target);
        first.add_pool();
        constexpr int slots = 2, chips = 5;
        int base = 1;
        for (line_bench* station : {&first, &second}) {
            fixture_options f;
            f.slots = slots;
            f.chips = chips;
            f.identity_base = base;
            f.pace = true;        // about a second a burn at the line rate
            f.stay_ms = 600000;  // every chip waits for its burn, however long the failover takes
            station->start_fixture(f);
            const std::string name = "st" + std::to_string(base++);
            std::vector<std::string> args = {"--station", name, "--json", "run", "--recipe",
                                             station->write_recipe(slots, 8000), "--stop-after",
                                             std::to_string(slots * chips)};
            if (station == &second) args.insert(args.begin(), {"--lease", "4", "--lease-low", "1"});
            ASSERT_TRUE(station->start_station(args));
        }
        auto result = [](const json& j) { return j.value("type", std::string()) == "result"; };
        for (line_bench* station : {&first, &second}) ASSERT_TRUE(station->wait_for_lines(result, 2, 120s));
        if (frozen)
            primary.freeze();
        else
            ASSERT_TRUE(primary.crash(error)) << error;
        ASSERT_TRUE(standby.promote(error)) << error;
        // The standby as its conninfo names it ("host=FOLDER port=...").
        const std::string standby_at =
            (target.under_wine ? standby.tcp_conninfo("line") : standby.conninfo("line")).substr(5);
        const std::string standby_host = standby_at.substr(0, standby_at.find(' '));
        size_t devices = 0;
        for (line_bench* station : {&first, &second}) {
            const auto r = station->station.wait(240s);
            EXPECT_EQ(r.exit_code, 0) << joined(r);
            EXPECT_NE(r.errors.find("connected again, to " + standby_host + " port " + std::to_string(standby.port())),
                      std::string::npos)
                << joined(r);
            EXPECT_NE(r.errors.find("is on timeline 2, not 1 as before: a standby was promoted"), std::string::npos)
                << joined(r);
            devices += json_lines(r.lines, "result").size();
        }
        const auto runs = first.runs();
        EXPECT_EQ(runs.size(), devices) << "every device is recorded, once";
        expect_numbers_kept({&first, &second}, runs);
        const leases_taken leases(first, "st2");
        for (const auto& s : runs)
            EXPECT_EQ(leases.hold(s.run.sn_text), s.station == "st2") << s.station << " " << s.run.sn_text;
        EXPECT_EQ(first.pool().reserved, 0u);
        EXPECT_EQ(first.pool().leased, 0u) << "both leases returned at the stations' stop";
    }
}

// A station with a lease and a journal loses its PostgreSQL server (stopped
// at once) for longer than several burns: it burns on from its lease, keeps
// the records in its journal and, once the server is back, writes them there
// and goes on online.  Killed during the outage instead and started again
// once the server is back, it writes what its journal kept.  With a lease too
// small for the outage it refuses chips once the lease is used up and gives
// no number beyond it.  Every way no number is on two chips, no run is
// recorded twice, every chip that holds a number has its record, and the
// report counts every device.
TEST(ContinuousRun, AStationWithALeaseBurnsThroughAnOutageOfItsDatabase) {
    struct outage {
        const char* name;
        bool killed;
        int lease;
    };
    for (const outage c : {outage{"through the outage", false, 40}, outage{"killed during the outage", true, 40},
                           outage{"its lease used up", false, 6}}) {
        SCOPED_TRACE(c.name);
        const bool killed = c.killed, used_up = c.lease < 10;
        pgtest::postgres_server server;
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;
        ASSERT_TRUE(server.create_database("line", error)) << error;
        line_bench bench;
        bench.use_db("postgresql:" + server.conninfo("line"));
        bench.add_pool();
        constexpr int slots = 2, chips = 8;
        fixture_options f;
        f.slots = slots;
        f.chips = chips;
        f.pace = true;        // about a second a burn at the line rate
        f.stay_ms = 600000;  // every chip waits for its burn
        bench.start_fixture(f);
        const std::vector<std::string> station = {"--station", "st1", "--lease", std::to_string(c.lease), "--journal",
                                                  bench.dir() + "/journal.db", "--json", "run", "--http",
                                                  "127.0.0.1:0", "--recipe",
                                                  bench.write_recipe(slots, 8000), "--stop-after",
                                                  std::to_string(slots * chips)};
        ASSERT_TRUE(bench.start_station(station));
        auto result = [](const json& j) { return j.value("type", std::string()) == "result"; };
        ASSERT_TRUE(bench.wait_for_lines(result, 2, 120s));
        ASSERT_TRUE(server.crash(error)) << error;
        const size_t before = results_in(bench.station.output_so_far());
        EXPECT_TRUE(bench.wait_for_lines(result, before + 4, 120s)) << "it burns on while the server is down";
        {
            // The operator's views say so while it lasts.
            std::string url = bench.dashboard_url();
            if (!url.empty() && url.back() == '/') url.pop_back();
            httplib::Client dashboard(url);
            const auto live = dashboard.Get("/api/line");
            ASSERT_TRUE(live) << url;
            EXPECT_EQ(json::parse(live->body, nullptr, false).value("database_offline", false), true) << live->body;
        }
        const std::string used_up_words =
            "the production database does not answer and the lease of pool lot is used up; nothing was burned";
        auto refused = [&](const json& j) { return result(j) && j.value("message", "") == used_up_words; };
        if (used_up) {
            EXPECT_TRUE(bench.wait_for_lines(refused, 1, 120s));
        }
        std::vector<json> results;
        std::string said;
        if (killed) {
            results = json_lines(bench.station.output_so_far(), "result");
            bench.station.kill_it();
            bench.fixture.stop();  // nothing more to burn
            said = read_text(bench.dir() + "/station.err");
        }
        ASSERT_TRUE(server.restart(error)) << error;
        const std::string sent = "record(s) kept in the journal were written to the production database";
        if (killed) {
            ASSERT_TRUE(bench.start_station(station));
            bench.wait_for_words(sent, 60s);
            // Its loop runs (it takes Ctrl-C) once it shows a slot.
            EXPECT_TRUE(bench.wait_for_lines([](const json& j) { return j.value("type", "") == "slot"; }, 1, 60s));
        }
        if (killed || used_up) {
            // The refused chips stay in their slots.
            if (used_up) {
                EXPECT_TRUE(bench.wait_for_words("the station burns online again", 60s));
            }
            bench.press_ctrl_c();
        }
        const auto r = bench.station.wait(240s);
        EXPECT_EQ(r.exit_code, 0) << joined(r);
        said += r.errors;
        EXPECT_NE(said.find("this station burns on from its lease of pool lot"), std::string::npos) << said;
        EXPECT_NE(said.find(sent), std::string::npos) << said;
        if (!killed) {
            EXPECT_NE(said.find("the station burns online again"), std::string::npos) << said;
        }
        for (const auto& j : json_lines(r.lines, "result"))
            if (!refused(j)) results.push_back(j);
        // No chip waited on the database long enough for the line to call it silent; the station says when
        // it burns from its lease and when online again.
        std::vector<bool> offline;
        for (const auto& j : json_lines(r.lines, "database")) {
            EXPECT_TRUE(j.value("answering", true)) << j.dump();
            if (j.contains("offline")) offline.push_back(j.value("offline", false));
        }
        if (!killed) {
            EXPECT_EQ(offline, (std::vector<bool>{true, false}));
        }
        const auto runs = bench.runs();
        std::set<std::string> run_ids, devices;
        for (const auto& s : runs) EXPECT_TRUE(run_ids.insert(s.run.run_id).second) << "run " << s.run.run_id;
        for (const auto& j : results) devices.insert(j.value("sn_read", std::string()));
        EXPECT_EQ(runs.size(), results.size()) << "every device is recorded, once";
        expect_numbers_kept({&bench}, runs, killed ? slots : 0);
        const auto report = json_lines(bench.prodstation({"--json", "report"}).lines, "report");
        ASSERT_EQ(report.size(), 1u);
        EXPECT_EQ(report[0].value("devices", size_t{0}), devices.size());
        EXPECT_EQ(bench.pool().reserved, 0u);
        // No chip got a number beyond the leases the database gave the station.
        const leases_taken leases(bench, "st1");
        for (const auto& s : runs) EXPECT_TRUE(leases.hold(s.run.sn_text)) << "number " << s.run.sn_text;
    }
}

// The database stops answering while the line runs: an SQLite write lock
// held by another connection, or a PostgreSQL server frozen.  The station
// keeps serving its workers (a burn in progress ends and is reported), says
// that the database does not answer, and answers Ctrl-C at once; once the
// database is back every device is recorded and the run exits as documented;
// a third Ctrl-C stops waiting for it and says what may be unrecorded.
// Killed instead, with a device's record in flight: the station's journal
// has it, and the station started again writes it, its number burned.
// On Windows the same, against a PostgreSQL server the station reaches over
// TCP (an SQLite lock held from Linux is no lock of Wine's).
TEST_P(ContinuousRunOn, ADatabaseThatDoesNotAnswerHoldsUpNeitherTheLoopNorCtrlC) {
    struct stalled_database {
        std::string name;
        int interrupts;  // 1: the burn in progress finishes; 2: it is interrupted; 3: and the wait given up;
                         // 0: killed once a result is out, and started again with its journal
        int exit_code;
    };
    std::vector<stalled_database> cases = {{"postgresql", 2, 14}, {"postgresql", 3, 16}, {"postgresql", 0, 0}};
    pgtest::postgres_server tcp_server;
    if (target.under_wine) {
        std::string error;
        pgtest::server_options tcp;
        tcp.tcp = true;
        ASSERT_TRUE(tcp_server.start(error, tcp)) << error;
    } else {
        cases.insert(cases.begin(), {{"sqlite", 1, 0}, {"sqlite", 0, 0}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.interrupts));
        line_bench bench(target);
        pgtest::postgres_server* server = nullptr;
        if (c.name == "postgresql") {
            server = target.under_wine ? &tcp_server : pgtest::shared_server();
            ASSERT_TRUE(server) << pgtest::shared_server_error();
            std::string error;
            const std::string name = "stalled_line_" + std::to_string(c.interrupts);
            ASSERT_TRUE(server->exec("postgres", "DROP DATABASE IF EXISTS " + name, error)) << error;  // a repeat
            ASSERT_TRUE(server->create_database(name, error)) << error;
            bench.use_db("postgresql:" + (target.under_wine ? server->tcp_conninfo(name) : server->conninfo(name)));
        }
        sqlite3* lock = nullptr;
        auto stall = [&] {
            if (server) return server->freeze();
            // Another connection's write transaction: the station's writes wait for it.
            ASSERT_EQ(sqlite3_open(bench.db().c_str(), &lock), SQLITE_OK);
            // The station may be in a write of its own at this moment: wait for it, as its own connections do.
            sqlite3_busy_timeout(lock, 30000);
            ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        };
        auto resume = [&] {
            if (server) return server->thaw();
            if (!lock) return;
            sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(lock);
            lock = nullptr;
        };
        fixture_options f;
        f.slots = 2;
        f.chips = 4;
        f.pace = true;  // 30 KB of chunk 2 takes about 3 s at the line rate
        bench.start_fixture(f);
        bench.add_pool();
        const std::string journal = bench.dir() + "/journal.db";
        const std::vector<std::string> station = {"--journal", journal, "--json", "run", "--recipe",
                                                  bench.write_recipe(2, 30000)};
        ASSERT_TRUE(bench.start_station(station));
        ASSERT_TRUE(bench.wait_for_lines([](const json& j) { return slot_in(j, "burning"); }, 1, 30s));
        auto of_type = [](const std::string& type) {
            return [type](const json& j) { return j.value("type", std::string()) == type; };
        };
        auto count = [&](const std::function<bool(const json&)>& match) {
            size_t n = 0;
            for (const auto& j : json_lines(bench.station.output_so_far())) n += match(j);
            return n;
        };
        const size_t results_before = count(of_type("result"));
        stall();
        if (c.interrupts == 0) {
            ASSERT_TRUE(bench.wait_for_lines(of_type("result"), results_before + 1, 30s));
            const json result = json_lines(bench.station.output_so_far(), "result").back();
            bench.station.kill_it();
            bench.fixture.stop();  // nothing more to burn
            resume();
            ASSERT_TRUE(bench.start_station(station));
            const std::string sent = "record(s) kept in the journal were written to the production database";
            bench.wait_for_words(sent, 60s);
            // Its loop runs (it takes Ctrl-C) once it shows a slot.
            EXPECT_TRUE(bench.wait_for_lines([](const json& j) { return j.value("type", "") == "slot"; }, 1, 60s));
            bench.press_ctrl_c();
            const auto r = bench.station.wait(60s);
            EXPECT_EQ(r.exit_code, c.exit_code) << joined(r);
            EXPECT_NE(r.errors.find(sent), std::string::npos) << joined(r);
            size_t runs = 0;
            for (const auto& s : bench.runs())
                if (s.run.run_id == result.value("run_id", "")) {
                    ++runs;
                    EXPECT_TRUE(s.run.passed) << s.run.message;
                    EXPECT_EQ(s.sn_state, "burned");
                }
            EXPECT_EQ(runs, 1u) << result.dump();
            continue;
        }
        // Everything below happens while the database is stalled; the waits are generous.
        if (c.interrupts == 1) {
            EXPECT_TRUE(bench.wait_for_lines(of_type("result"), results_before + 1, 8s))
                << "the burn in progress ends and is reported while the database is stalled";
        }
        for (int i = 0; i < std::min(c.interrupts, 2); ++i) {
            if (i > 0) {
                EXPECT_TRUE(bench.wait_for_lines(of_type("stopping"), 1, 5s));
            }
            bench.press_ctrl_c();
        }
        EXPECT_TRUE(bench.wait_for_lines(of_type("stopping"), static_cast<size_t>(std::min(c.interrupts, 2)), 5s))
            << "Ctrl-C is answered while the database is stalled";
        if (c.interrupts >= 2) {
            EXPECT_TRUE(bench.wait_for_lines(
                [](const json& j) { return j.value("type", "") == "result" && j.value("class", "") == "interrupted"; },
                1, 5s));
        }
        EXPECT_TRUE(bench.wait_for_lines(
            [](const json& j) { return j.value("type", "") == "database" && j.value("answering", true) == false; }, 1,
            8s))
            << "the station says the database does not answer";
        if (c.interrupts == 3) {
            bench.press_ctrl_c();
            const auto r = bench.station.wait(10s);
            resume();
            EXPECT_EQ(r.exit_code, c.exit_code) << joined(r);
            EXPECT_NE(r.errors.find("may not be in it (the log file has every device)"), std::string::npos)
                << joined(r);
            EXPECT_EQ(read_json_lines(bench.dir() + "/production.log").size(), json_lines(r.lines, "result").size());
            continue;
        }
        EXPECT_TRUE(bench.station.running()) << "it waits for the records";
        resume();
        const auto r = bench.station.wait(60s);
        EXPECT_EQ(r.exit_code, c.exit_code) << joined(r);
        const auto database_lines = json_lines(r.lines, "database");
        ASSERT_FALSE(database_lines.empty()) << joined(r);
        EXPECT_EQ(database_lines.back().value("answering", false), true) << joined(r);
        // Every device burned is recorded, and no number is left reserved.
        size_t burned = 0;
        for (const auto& j : json_lines(r.lines, "result"))
            burned += j.value("class", "") != "already_passed";
        EXPECT_EQ(bench.runs().size(), burned) << joined(r);
        EXPECT_GE(burned, 1u);
        EXPECT_EQ(bench.pool().reserved, 0u);
    }
}

// The pool runs out while the line runs: the chip that gets no number says so
// on its slot (never as a chip to take out), the line takes no further chip,
// and the run ends with the pool's exit status.
TEST(ContinuousRun, AnEmptyPoolShowsNoNumberAndStopsTakingChips) {
    line_bench bench;
    fixture_options f;
    f.slots = 1;
    f.chips = 5;
    bench.start_fixture(f);
    bench.add_pool("5001");  // two numbers
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(1), "--pool-warn-below", "5"}));
    // The chip that found the pool empty, and the next one: neither is burned.
    ASSERT_TRUE(bench.wait_for_lines([](const json& j) { return slot_in(j, "no_number"); }, 2, 60s));
    bench.station.signal(SIGINT);
    const auto r = bench.station.wait(30s);
    EXPECT_EQ(r.exit_code, 17) << joined(r);
    EXPECT_NE(r.errors.find("serial-number pool lot ran out"), std::string::npos) << joined(r);
    EXPECT_EQ(json_lines(r.lines, "pool").size(), 1u) << joined(r);
    for (const auto& j : json_lines(r.lines, "slot")) EXPECT_NE(j["state"], "remove_chip") << j.dump();
    const auto summary = json_lines(r.lines, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["passed"], 2);
    EXPECT_GE(summary[0]["no_number"], 2) << "every chip after the pool ran out";
    EXPECT_EQ(bench.fixture_events("burn_started"), 2u);
    EXPECT_EQ(bench.runs().size(), 2u);
}

// The line derives each chip's key 1 in the token from the chip's identity,
// and its records keep the key's check value alone.
TEST(ContinuousRun, DerivesEachChipsKeyInTheTokenFromItsIdentity) {
    line_bench bench;
    const std::vector<uint8_t> master(32, 0x3c);
    harness::softhsm_token token;  // its configuration reaches the station through this process's environment
    std::string error;
    ASSERT_TRUE(token.make(bench.dir() + "/hsm", "line-c", "pin-c-2718", "master-c", master, error)) << error;
    const std::string pin_file = bench.dir() + "/token.pin";
    std::ofstream(pin_file) << "pin-c-2718\n";
    std::filesystem::permissions(pin_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    fixture_options f;
    f.slots = 2;
    f.chips = 3;
    bench.start_fixture(f);
    bench.add_pool();
    std::ostringstream r;
    r << "name = \"secure-c\"\nversion = \"1\"\nread_length = 16\n[items.key1]\nlength = 24\nderive = { module = \""
      << token.module << "\", token = \"line-c\", master_key = \"master-c\", pin_file = \"token.pin\" }\n"
      << "[serial]\npool = \"lot\"\n";
    for (int i = 1; i <= 2; ++i)
        r << "[[ports]]\nnumber = " << 10 + i << "\ndevice = \"" << bench.dir() << "/slots/slot" << i << "\"\n";
    const std::string recipe = bench.dir() + "/secure.toml";
    std::ofstream(recipe) << r.str();
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", recipe}));
    EXPECT_TRUE(bench.wait_for_lines([](const json& j) { return j.value("type", "") == "result"; }, 6, 120s));
    bench.station.signal(SIGINT);
    const auto done = bench.station.wait(30s);
    EXPECT_EQ(done.exit_code, 0) << joined(done);
    const auto runs = bench.runs();
    ASSERT_EQ(runs.size(), 6u) << joined(done);
    std::set<std::string> checks;
    for (const auto& s : runs) {
        EXPECT_TRUE(s.run.passed) << s.run.message;
        std::vector<uint8_t> chip;
        ASSERT_TRUE(parse_hex(s.run.chip, chip, error)) << error;
        const auto& key1 = s.run.items[prodstation::store::item_key1];
        EXPECT_EQ(key1.kcv, to_hex(harness::key_check_value(harness::counter_kdf(master, "key1", chip, 24))));
        EXPECT_EQ(key1.length, 24u);
        EXPECT_TRUE(key1.sha256.empty());
        EXPECT_NE(key1.derivation.find("master key \"master-c\" on token \"line-c\""), std::string::npos);
        checks.insert(key1.kcv);
    }
    EXPECT_EQ(checks.size(), 6u) << "each chip its own key";
    EXPECT_EQ(read_text(bench.dir() + "/production.log").find("pin-c-2718"), std::string::npos);
}

// A port whose device is missing, or is no serial line, has a state of its
// own with the reason, naming the recipe as the device's source; the other
// ports burn meanwhile, and the port joins the line once its device is
// there.  `recipe check` says which devices are absent.
TEST(ContinuousRun, APortWithoutItsDeviceSaysSoAndJoinsOnceItIsThere) {
    line_bench bench;
    fixture_options f;
    f.slots = 2;
    f.chips = 2;
    bench.start_fixture(f);
    bench.add_pool();
    const std::string late = bench.dir() + "/late", plain_file = bench.dir() + "/chunk1.bin";
    const std::string recipe = bench.write_recipe(3, 64, true, {bench.dir() + "/slots/slot1", late, plain_file});

    // COM11 is in use, its lock held as a burning station holds it: looking
    // at it must not take that lock (which would fail the station's next
    // open), and a port in use is there.
    const int in_use = open((bench.dir() + "/slots/slot1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(flock(in_use, LOCK_EX | LOCK_NB), 0);
    const auto checked = bench.prodstation({"--json", "recipe", "check", recipe});
    close(in_use);
    ASSERT_EQ(checked.exit_code, 0) << joined(checked);
    const auto ports = json_lines(checked.lines, "recipe").at(0)["ports"];
    ASSERT_EQ(ports.size(), 3u) << joined(checked);
    EXPECT_EQ(ports[0]["present"], true) << ports[0];
    EXPECT_EQ(ports[1]["present"], false);
    EXPECT_EQ(ports[1]["problem"], "no device at " + late + " (the recipe's device for COM12)");
    EXPECT_EQ(ports[2]["problem"], plain_file + " (the recipe's device for COM13) is not a serial line");
    const auto described = bench.prodstation({"recipe", "check", recipe});
    std::string text;
    for (const auto& l : described.lines) text += l + "\n";
    EXPECT_NE(text.find("absent   COM12: no device at " + late), std::string::npos) << text;
    EXPECT_EQ(text.find("absent   COM11"), std::string::npos) << text;

    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", recipe}));
    auto no_port = [](int port, const std::string& words) {
        return [port, words](const json& j) {
            return slot_in(j, "no_port") && j["port"] == port &&
                   j.value("message", "").find(words) != std::string::npos;
        };
    };
    EXPECT_TRUE(bench.wait_for_lines(no_port(12, "no device at " + late + " (the recipe's device for COM12)"), 1, 30s));
    EXPECT_TRUE(bench.wait_for_lines(no_port(13, "is not a serial line"), 1, 30s));
    EXPECT_TRUE(bench.wait_for_lines([](const json& j) { return slot_in(j, "pass") && j["port"] == 11; }, 1, 30s));
    // The device comes: the port joins the line.
    ASSERT_EQ(symlink((bench.dir() + "/slots/slot2").c_str(), late.c_str()), 0);
    EXPECT_TRUE(bench.wait_for_lines([](const json& j) { return slot_in(j, "pass") && j["port"] == 12; }, 1, 30s));
    bench.station.signal(SIGINT);
    const auto r = bench.station.wait(30s);
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    for (const auto& j : json_lines(r.lines, "slot"))
        EXPECT_EQ(j.value("message", "").find("PRODUCTION_COM"), std::string::npos) << j.dump();
}

// The station delivers every record to the MES while the MES fails in each
// of its ways (500, an answer that never comes, connections refused) and
// refuses one record for good: the line burns on meanwhile, the backlog is
// shown, and in the end the MES holds every other record, in the order the
// station made them, known by its run's key (a record sent twice, when the
// station did not hear the MES take it, comes with the same key: the MES
// takes it once).  The refused one is told once, kept and not sent again.
TEST(ContinuousRun, TheMesGetsEveryRecordInOrderWhileItFailsAndTheLineBurnsOn) {
    line_bench bench;
    mestest::mes_server mes;
    std::string error;
    ASSERT_TRUE(mes.start(error)) << error;
    mes.reject_nth(2);
    fixture_options f;
    f.slots = 2;
    f.chips = 7;
    bench.start_fixture(f);
    bench.add_pool();
    const std::string token_file = bench.dir() + "/mes.token", token = "s3cret-line-token";
    std::ofstream(token_file) << token << "\n";
    ASSERT_EQ(chmod(token_file.c_str(), 0600), 0);  // a secret: its owner's alone
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(2), "--mes", mes.url(),
                                     "--mes-token-file", token_file, "--mes-timeout", "1", "--mes-retry-max", "1"}));
    const auto results = [&] { return results_in(bench.station.output_so_far()); };
    const auto wait_results = [&](size_t n) {
        return bench.wait_for_lines([](const json& j) { return j.value("type", "") == "result"; }, n, 120s);
    };
    // Two records taken before the MES fails (one of them refused).
    ASSERT_TRUE(mes.wait_for_taken(1, 60s));
    for (const mestest::mes_mode failing : {mestest::mes_mode::fail, mestest::mes_mode::hang,
                                            mestest::mes_mode::refuse}) {
        mes.set_mode(failing);
        // The line burns on: three more devices while the MES fails this way.
        ASSERT_TRUE(wait_results(results() + 3)) << bench.station.output_so_far().size();
    }
    const json backlog = mes_status(bench);
    EXPECT_GE(backlog.value("waiting", 0), 3) << backlog.dump();
    EXPECT_TRUE(backlog["oldest"].is_object()) << backlog.dump();
    mes.set_mode(mestest::mes_mode::take);
    ASSERT_TRUE(wait_results(14));
    ASSERT_TRUE(mes.wait_for_taken(13, 60s)) << mes.taken().size() << " taken; " << mes_status(bench).dump() << "\n"
                                              << mes_log(mes) << "\n" << read_text(bench.dir() + "/station.err");
    // (Stopped before it marks the last one, the station would send it again at its next start.)
    EXPECT_TRUE(wait_for_backlog(bench, 0, 60s));
    bench.press_ctrl_c();
    const auto r = bench.station.wait(60s);
    ASSERT_EQ(r.exit_code, 0) << joined(r);

    const auto runs = bench.runs();
    ASSERT_EQ(runs.size(), 14u);
    // In the order the station recorded them.
    std::vector<prodstation::store::stored_run> in_order = runs;
    std::sort(in_order.begin(), in_order.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<std::string> made;
    for (const auto& s : in_order) made.push_back(mes_key(s));
    const std::string refused = made[1];
    std::vector<std::string> expected = made;
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(mes.taken(), expected) << "every record once, in the order made, but the refused one";
    size_t refused_sent = 0;
    for (const auto& q : mes.requests()) {
        EXPECT_EQ(q.authorization, "Bearer " + token);
        ASSERT_TRUE(q.body.is_object());
        EXPECT_EQ(q.body.value("run_id", ""), q.key);
        EXPECT_EQ(q.body.value("station", ""), runs[0].station);
        refused_sent += q.key == refused;
    }
    EXPECT_EQ(refused_sent, 1u) << "a refused record is not sent again";
    // Each record as the MES got it is the run's: its port, chip and number.
    for (const auto& s : runs)
        for (const auto& q : mes.requests())
            if (q.key == mes_key(s)) {
                EXPECT_EQ(q.body.value("port", 0), s.run.port);
                EXPECT_EQ(q.body.value("sn_read", ""), s.run.chip);
                EXPECT_EQ(q.body.value("sn_text", ""), s.run.sn_text);
            }
    // The refusal is told once, on the output and in the log.
    size_t told = 0;
    for (const auto& j : json_lines(r.lines, "mes")) told += j.value("rejected", false);
    EXPECT_EQ(told, 1u) << joined(r);
    size_t logged = 0;
    for (const auto& j : read_json_lines(bench.dir() + "/production.log"))
        logged += j.value("type", "") == "mes" && j.value("run_id", "") == refused;
    EXPECT_EQ(logged, 1u);
    EXPECT_NE(r.errors.find("the MES refused the record of run " + refused), std::string::npos) << r.errors;
    // The token is never shown.
    EXPECT_EQ(joined(r).find(token), std::string::npos);
    EXPECT_EQ(read_text(bench.dir() + "/production.log").find(token), std::string::npos);
    const json done = mes_status(bench);
    EXPECT_EQ(done.value("waiting", -1), 0) << done.dump();
    EXPECT_EQ(done.value("delivered", -1), 13) << done.dump();
    EXPECT_EQ(done.value("rejected", -1), 1) << done.dump();
}

// A station stopped while the MES is down keeps its backlog in the outbox;
// started again, with nothing more to burn, it delivers it.
TEST_P(ContinuousRunOn, AStationRestartedWithABacklogDeliversIt) {
    line_bench bench(target);
    mestest::mes_server mes;
    std::string error;
    ASSERT_TRUE(mes.start(error)) << error;
    mes.set_mode(mestest::mes_mode::refuse);
    fixture_options f;
    f.slots = 1;
    f.chips = 3;
    bench.start_fixture(f);
    bench.add_pool();
    const std::string recipe = bench.write_recipe(1);
    const std::vector<std::string> mes_options = {"--mes", mes.url(), "--mes-timeout", "1", "--mes-retry-max", "1"};
    std::vector<std::string> args = {"--json", "run", "--recipe", recipe, "--stop-after", "3"};
    args.insert(args.end(), mes_options.begin(), mes_options.end());
    ASSERT_TRUE(bench.start_station(args));
    const auto first = bench.station.wait(120s);
    ASSERT_EQ(first.exit_code, 0) << joined(first);
    const json backlog = mes_status(bench);
    EXPECT_EQ(backlog.value("waiting", 0), 3) << backlog.dump();
    ASSERT_TRUE(backlog["oldest"].is_object()) << backlog.dump();
    const auto runs = bench.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(backlog["oldest"].value("run_id", ""), mes_key(runs[0]));
    EXPECT_GE(backlog["oldest"].value("attempts", 0), 1);

    mes.set_mode(mestest::mes_mode::take);
    args = {"--json", "run", "--recipe", recipe};
    args.insert(args.end(), mes_options.begin(), mes_options.end());
    ASSERT_TRUE(bench.start_station(args));
    EXPECT_TRUE(mes.wait_for_taken(3, 120s)) << mes.taken().size();
    EXPECT_TRUE(wait_for_backlog(bench, 0, 60s));
    bench.press_ctrl_c();
    const auto second = bench.station.wait(60s);
    EXPECT_EQ(second.exit_code, 0) << joined(second);
    EXPECT_EQ(mes.taken(), (std::vector<std::string>{mes_key(runs[0]), mes_key(runs[1]), mes_key(runs[2])}));
    EXPECT_EQ(mes_status(bench).value("waiting", -1), 0);
}

// Over HTTPS the MES's certificate is checked: one its authority does not
// vouch for is not sent a record (the record waits), and with that
// authority given (--mes-ca-file) the record is delivered.
TEST(ContinuousRun, AnHttpsMesIsSentRecordsOnlyWhenItsCertificateIsTrusted) {
    line_bench bench;
    const std::string cert = bench.dir() + "/mes.crt", key = bench.dir() + "/mes.key";
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                                  "' -days 7 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    mestest::mes_server mes;
    std::string error;
    ASSERT_TRUE(mes.start(error, cert, key)) << error;
    fixture_options f;
    f.slots = 1;
    f.chips = 1;
    bench.start_fixture(f);
    bench.add_pool();
    const std::string recipe = bench.write_recipe(1);
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", recipe, "--mes", mes.url(), "--mes-timeout", "2",
                                     "--mes-retry-max", "1"}));
    ASSERT_TRUE(bench.wait_for_lines([](const json& j) { return j.value("type", "") == "mes"; }, 1, 60s));
    bench.press_ctrl_c();
    const auto untrusted = bench.station.wait(60s);
    EXPECT_EQ(untrusted.exit_code, 0) << joined(untrusted);
    EXPECT_NE(untrusted.errors.find("the MES does not take records"), std::string::npos) << untrusted.errors;
    EXPECT_TRUE(mes.taken().empty());
    EXPECT_EQ(mes_status(bench).value("waiting", -1), 1);

    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", recipe, "--mes", mes.url(), "--mes-ca-file", cert,
                                     "--mes-timeout", "2", "--mes-retry-max", "1"}));
    EXPECT_TRUE(mes.wait_for_taken(1, 60s));
    EXPECT_TRUE(wait_for_backlog(bench, 0, 60s));
    bench.press_ctrl_c();
    const auto trusted = bench.station.wait(60s);
    EXPECT_EQ(trusted.exit_code, 0) << joined(trusted);
    ASSERT_EQ(mes.taken().size(), 1u);
    EXPECT_EQ(mes.taken()[0], bench.runs().at(0).run.run_id);
}

// An MES that does not answer never holds up the station's stop: Ctrl-C
// while a record is being sent stops the station as at any other time, and
// the record waits in the outbox.
TEST(ContinuousRun, AHangingMesDoesNotHoldUpTheStationsStop) {
    line_bench bench;
    mestest::mes_server mes;
    std::string error;
    ASSERT_TRUE(mes.start(error)) << error;
    mes.set_mode(mestest::mes_mode::hang);
    fixture_options f;
    f.slots = 1;
    f.chips = 1;
    bench.start_fixture(f);
    bench.add_pool();
    ASSERT_TRUE(bench.start_station({"--json", "run", "--recipe", bench.write_recipe(1), "--mes", mes.url(),
                                     "--mes-timeout", "600"}));
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         mes.requests().empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(mes.requests().size(), 1u);
    bench.press_ctrl_c();
    // Far less than the MES's time-out.
    const auto r = bench.station.wait(120s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    EXPECT_EQ(mes_status(bench).value("waiting", -1), 1);
}
