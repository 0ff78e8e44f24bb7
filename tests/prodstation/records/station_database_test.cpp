// prodstation on the production database, against simulated chips: stations
// burning from one serial-number pool at once, a station killed in the middle
// of a gang, rework, and a database that is missing or goes away.  The shared
// behaviour runs on an SQLite file and on a real PostgreSQL server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "background_process.h"
#include "harness.h"
#include "hex.h"
#include "mes_server.h"
#include "postgres_server.h"
#include "pty_device.h"
#include "records/station_database.h"
#include "temp_folder.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

extern char** environ;

namespace {

using harness::read_text;
using harness::split_lines;

using pgtest::shared_server;
using pgtest::shared_server_error;

// A chip identity as read with --read-sn 16: distinct per n, never blank.
std::string chip_id(int n) {
    char id[33];
    std::snprintf(id, sizeof id, "c0ffee00000000000000000000%06x", n);
    return id;
}

// A simulated chip in this process; the stations started from here see it as COM<port>.
struct chip {
    std::string id;
    chipsim::pty_device device;

    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& f : device.frames()) out.push_back(f.command);
        return out;
    }
    // The serial number proper of every burnsn frame received, in hex.
    std::vector<std::string> numbers_sent() {
        std::vector<std::string> out;
        for (const auto& f : device.frames()) {
            std::istringstream words(f.command);
            std::string name;
            size_t before = 0, length = 0;
            if (words >> name >> before >> length && name == "burnsn" && before + length <= f.payload.size())
                out.push_back(to_hex(f.payload.data() + before, length));
        }
        return out;
    }
};

std::string joined(const harness::process_result& r) {
    std::string all = "exit " + std::to_string(r.exit_code) + "\n" + r.errors;
    for (const auto& l : r.lines) all += "\n" + l;
    return all;
}

// A text field of a JSON line, empty when it is missing or not text.
std::string text_of(json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// The JSON lines of `type` that a run printed.  The tests read them as
// non-const json: there a missing field reads as null, where on a const one
// it is undefined behaviour.
std::vector<json> lines_of(const std::vector<std::string>& lines, const std::string& type) {
    std::vector<json> out;
    for (const auto& l : lines) {
        json j = json::parse(l, nullptr, false);
        if (j.is_object() && text_of(j, "type") == type) out.push_back(j);
    }
    return out;
}

// The Linux build's prodstation, or the Windows one under Wine.
harness::target linux_host() { return {"linux", "", false}; }

std::vector<std::string> prodstation_command(const harness::target& host) {
    if (host.under_wine) return host.command("prodstation", {});
    return {PRODSTATION_BIN};
}

// A prodstation started in the background, in a process group of its own.
class background_station : public harness::background_process {
public:
    bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& dir, const harness::target& host = linux_host()) {
        std::vector<std::string> all = prodstation_command(host);
        all.insert(all.end(), args.begin(), args.end());
        std::map<std::string, std::string> merged = host.environment();
        for (const auto& [name, value] : env) merged[name] = value;
        return background_process::start(all, merged, dir + "/station");
    }
};

// A temporary folder, simulated chips bound as COM ports, and prodstation
// runs against one database target, by the Linux build or under Wine.  A
// chip's port is the test's name for it; under Wine the station sees it
// under a leased COM number (com()), which the Linux build sees it as too.
class station_bench {
public:
    station_bench() : dir_(folder_.path()) {}
    ~station_bench() { chips_.clear(); }

    // A chip on COM<port>; replies as chipsim --reply takes them.  A chip
    // already on that port is replaced by a fresh device.
    chip& add_chip(int port, const std::string& id, const std::map<std::string, std::string>& replies = {}) {
        chips_.erase(port);
        auto c = std::make_unique<chip>();
        c->id = id;
        std::string error;
        EXPECT_TRUE(c->device.start(error)) << error;
        chipsim::bytes sn;
        EXPECT_TRUE(parse_hex(id, sn, error)) << error;
        c->device.with_model([&](chipsim::chip_model& m) {
            m.set_serial_number(sn);
            for (const auto& [command, actions] : replies) {
                std::vector<chipsim::reply_action> parsed;
                EXPECT_TRUE(chipsim::parse_actions(actions, parsed, error)) << error;
                m.script(command, parsed);
            }
        });
        if (host_.under_wine) {
            auto& lease = leases_[port];
            if (!lease) lease = std::make_unique<harness::wine_com_port>();
            EXPECT_TRUE(lease->map(c->device.path(), error)) << error;
        }
        env_["PRODUCTION_COM" + std::to_string(com(port))] = c->device.path();
        return *(chips_[port] = std::move(c));
    }
    chip& at(int port) { return *chips_.at(port); }
    // The COM number the stations see a chip's port as.
    int com(int port) const { return host_.under_wine ? leases_.at(port)->number() : port; }
    // A gang's ports for --ports.
    std::string ports(std::initializer_list<int> list) const {
        std::string out;
        for (int port : list) out += (out.empty() ? "" : ",") + std::to_string(com(port));
        return out;
    }

    harness::process_result run(std::vector<std::string> args, std::chrono::seconds timeout = 120s) {
        return run_on(host_, std::move(args), timeout);
    }
    harness::process_result run_on(const harness::target& host, std::vector<std::string> args,
                                   std::chrono::seconds timeout = 120s) {
        const auto command = prodstation_command(host);
        args.insert(args.begin(), command.begin(), command.end());
        std::map<std::string, std::string> env = host.environment();
        for (const auto& [name, value] : env_) env[name] = value;
        return harness::run_process(args, env, timeout);
    }
    harness::process_result in_db(std::vector<std::string> args, std::chrono::seconds timeout = 120s) {
        args.insert(args.begin(), {"--db", target_});
        return run(args, timeout);
    }

    // A burn of the ports (a list for --ports) taking its numbers from `pool`.
    static std::vector<std::string> burn(const std::string& station, const std::string& ports,
                                         const std::string& pool = "line", std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--station", station, "--json", "burn",   "--ports",  ports,
                                         "--read-sn", "16",    "--key1", "5a5a", "--sn-pool", pool};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // A bcd pool of 8 digits.
    void add_pool(const std::string& name, const std::string& first, const std::string& last) {
        const auto r = in_db({"pool", "add", "--name", name, "--format", "bcd", "--first", first, "--last", last});
        ASSERT_EQ(r.exit_code, 0) << joined(r);
    }

    // The one line of `report --json`.
    json report_line() {
        const auto r = in_db({"--json", "report"});
        EXPECT_EQ(r.exit_code, 0) << joined(r);
        auto lines = lines_of(r.lines, "report");
        if (lines.size() == 1) return lines[0];
        ADD_FAILURE() << "not one report line in\n" << joined(r);
        return json::object();
    }

    // The pool as `pool list --json` shows it; its counts must always add up.
    json pool(const std::string& name) {
        const auto r = in_db({"--json", "pool", "list"});
        EXPECT_EQ(r.exit_code, 0) << joined(r);
        for (auto& p : lines_of(r.lines, "pool")) {
            if (p["name"] != name) continue;
            EXPECT_EQ(p["issued"].get<uint64_t>(), p["reserved"].get<uint64_t>() + p["burned"].get<uint64_t>() +
                                                       p["void"].get<uint64_t>() + p["released"].get<uint64_t>() +
                                                       p["leased"].get<uint64_t>())
                << p.dump();
            return p;
        }
        ADD_FAILURE() << "no pool " << name << " in\n" << joined(r);
        return json::object();
    }

    // Each device result of a run by port, checked against its chip: the
    // identity read (sn_read) is the chip's, and the number shown (sn_text)
    // is the one the chip received.
    std::map<int, json> results(const harness::process_result& r) {
        std::map<int, json> out;
        for (auto& j : lines_of(r.lines, "result")) {
            int port = j["port"].get<int>();
            for (const auto& [name, lease] : leases_)
                if (lease->number() == port) port = name;
            out[port] = j;
            if (j.value("ok", false) && chips_.count(port)) {
                EXPECT_EQ(text_of(j, "sn_read"), chips_[port]->id) << j.dump();
                const auto sent = chips_[port]->numbers_sent();
                EXPECT_FALSE(sent.empty()) << j.dump();
                if (!sent.empty()) {
                    EXPECT_EQ(text_of(j, "sn_text"), sent.back()) << j.dump();
                }
            }
        }
        return out;
    }

    // A station killed in the middle of a gang: its held numbers become void
    // on its next start and go to no other chip; the chips come back.
    void check_killed_station_recovers();
    // Gangs burned with an MES: their records reach it once each by run id.
    void check_gangs_feed_the_mes();
    // A station burning from leases beside one without: each its own numbers.
    void check_leases_go_to_their_station_only();

    harness::temp_folder folder_{"station_db"};
    std::string dir_, target_;
    harness::target host_ = linux_host();
    std::map<std::string, std::string> env_;
    std::map<int, std::unique_ptr<harness::wine_com_port>> leases_;  // under Wine
    std::map<int, std::unique_ptr<chip>> chips_;
};

void station_bench::check_killed_station_recovers() {
    add_pool("line", "20240000", "20240099");
    // When the station is killed, two devices hold their serial-number frame
    // (its reply is late) and two are still waiting in key 1.  The station
    // is killed long before the replies would come.
    for (int port : {30, 31}) add_chip(port, chip_id(port), {{"burnsn", "delay:30000"}});
    for (int port : {32, 33}) add_chip(port, chip_id(port), {{"burnkey1", "delay:30000"}});
    std::vector<std::string> args = {"--db", target_};
    for (const auto& a : burn("crash", ports({30, 31, 32, 33}))) args.push_back(a);
    background_station station;
    ASSERT_TRUE(station.start(args, env_, dir_, host_));
    // The identity is read twice: for the station's answer and right before the burn.
    for (int port : {30, 31}) ASSERT_TRUE(at(port).device.wait_for_frames(4, 30s)) << "COM" << port;
    for (int port : {32, 33}) ASSERT_TRUE(at(port).device.wait_for_frames(3, 30s)) << "COM" << port;
    EXPECT_EQ(pool("line")["reserved"], 4) << "each device holds its number while it is burned";
    // A station that lives is not taken for one that died.
    const auto early = in_db({"--json", "pool", "recover", "--station", "crash"});
    EXPECT_EQ(early.exit_code, 0) << joined(early);
    auto recovered = lines_of(early.lines, "recover");
    ASSERT_EQ(recovered.size(), 1u) << joined(early);
    EXPECT_EQ(recovered[0]["voided"], 0) << "the station still runs";
    const auto killed = station.kill_it();
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << joined(killed);
    const std::set<std::string> held = {"20240000", "20240001", "20240002", "20240003"};
    std::set<std::string> sent;
    for (int port : {30, 31}) {
        const auto numbers = at(port).numbers_sent();
        ASSERT_EQ(numbers.size(), 1u) << "COM" << port;
        EXPECT_EQ(held.count(numbers[0]), 1u) << numbers[0];
        sent.insert(numbers[0]);
    }
    EXPECT_EQ(sent.size(), 2u);
    json p = pool("line");
    EXPECT_EQ(p["reserved"], 4) << "listing the pools recovers nothing";
    EXPECT_EQ(p["next"], "20240004");

    // Its next start makes them void, and its new devices get numbers never issued before.
    for (int port : {34, 35, 36, 37}) add_chip(port, chip_id(port));
    const auto next = in_db(burn("crash", ports({34, 35, 36, 37})));
    EXPECT_EQ(next.exit_code, 0) << joined(next);
    EXPECT_NE(next.errors.find("station crash: 4 number(s) reserved"), std::string::npos) << joined(next);
    EXPECT_NE(next.errors.find("made void"), std::string::npos) << "it says what it recovered\n" << joined(next);
    auto fresh = results(next);
    EXPECT_EQ(fresh.size(), 4u) << joined(next);
    for (auto& [port, j] : fresh) {
        EXPECT_EQ(j["ok"], true) << j.dump();
        EXPECT_EQ(held.count(text_of(j, "sn_text")), 0u) << "COM" << port << " got a killed station's number: " << j.dump();
    }
    p = pool("line");
    EXPECT_EQ(p["reserved"], 0);
    EXPECT_EQ(p["void"], 4);
    EXPECT_EQ(p["burned"], 4);
    EXPECT_EQ(p["issued"], 8);

    // The killed gang's chips come back (on fresh devices, at another
    // station): each gets its own number again, none a new one.
    for (int port : {30, 31, 32, 33}) add_chip(port, chip_id(port));
    const auto again = in_db(burn("st2", ports({30, 31, 32, 33})));
    EXPECT_EQ(again.exit_code, 0) << joined(again);
    auto back = results(again);
    std::set<std::string> numbers;
    for (auto& [port, j] : back) {
        EXPECT_EQ(j["ok"], true) << j.dump();
        EXPECT_EQ(held.count(text_of(j, "sn_text")), 1u) << j.dump();
        numbers.insert(text_of(j, "sn_text"));
    }
    EXPECT_EQ(numbers.size(), 4u);
    // The chips that had been sent a number get that one.
    for (int port : {30, 31})
        if (back.count(port)) {
            EXPECT_EQ(at(port).numbers_sent(), std::vector<std::string>{text_of(back.at(port), "sn_text")});
        }
    p = pool("line");
    EXPECT_EQ(p["void"], 0);
    EXPECT_EQ(p["burned"], 8);
    // The four numbers held for the gang went back unsent: issued, released.
    EXPECT_EQ(p["issued"], 12);
    EXPECT_EQ(p["released"], 4);
}

// A station with a lease burns its chips from it, beside one without, both
// at once: each takes numbers the other never gets, every device is recorded
// once, and the lease's unused numbers are void after the clean stop.
void station_bench::check_leases_go_to_their_station_only() {
    add_pool("line", "20240000", "20240099");
    for (int port = 10; port < 18; ++port) add_chip(port, chip_id(port));
    harness::process_result leased, other;
    for (const auto& [options, words] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--lease", "3", "--lease-low", "3"}, "--lease-low 3 must be below --lease 3"},
             {{"--lease", "0", "--lease-time", "0"}, "--lease-time"}}) {
        std::vector<std::string> bad = burn("st1", ports({10, 11, 12, 13}));
        bad.insert(bad.begin(), options.begin(), options.end());
        const auto refused = in_db(bad);
        EXPECT_EQ(refused.exit_code, 2) << joined(refused);
        EXPECT_NE(joined(refused).find(words), std::string::npos) << joined(refused);
    }
    EXPECT_EQ(pool("line")["issued"], 0);  // nothing was taken
    std::vector<std::string> args = burn("st1", ports({10, 11, 12, 13}));
    args.insert(args.begin(), {"--lease", "3", "--lease-low", "1"});
    std::thread with_lease([&] { leased = in_db(args); });
    other = in_db(burn("st2", ports({14, 15, 16, 17})));
    with_lease.join();
    ASSERT_EQ(leased.exit_code, 0) << joined(leased);
    ASSERT_EQ(other.exit_code, 0) << joined(other);

    const auto audit = in_db({"--json", "audit"});
    ASSERT_EQ(audit.exit_code, 0) << joined(audit);
    std::vector<std::pair<uint64_t, uint64_t>> leases;
    uint64_t returned = 0;
    for (auto& row : lines_of(audit.lines, "audit")) {
        if (row["action"] == "lease taken") {
            EXPECT_EQ(row["detail"]["station"], "st1") << row.dump();
            leases.emplace_back(std::stoull(row["detail"]["first"].get<std::string>()),
                                std::stoull(row["detail"]["last"].get<std::string>()));
        }
        if (row["action"] == "lease returned") returned += row["detail"]["voided"].get<uint64_t>();
    }
    ASSERT_GE(leases.size(), 2u) << joined(audit);  // 4 chips from leases of 3
    const auto in_lease = [&](const std::string& sn) {
        const uint64_t v = std::stoull(sn);
        return std::any_of(leases.begin(), leases.end(), [&](const auto& l) { return l.first <= v && v <= l.second; });
    };
    std::set<std::string> numbers;
    for (const auto* run : {&leased, &other})
        for (auto& [port, j] : results(*run)) {
            EXPECT_EQ(j["ok"], true) << j.dump();
            const std::string sn = text_of(j, "sn_text");
            EXPECT_TRUE(numbers.insert(sn).second) << sn << " twice";
            EXPECT_EQ(in_lease(sn), run == &leased) << "port " << port << ": " << sn;
        }
    EXPECT_EQ(numbers.size(), 8u);
    json p = pool("line");
    EXPECT_EQ(p["burned"], 8);
    EXPECT_EQ(p["reserved"], 0);
    EXPECT_EQ(p["leased"], 0);
    EXPECT_EQ(p["void"], returned);  // what the returned leases left unused
    const json report = report_line();
    EXPECT_EQ(report["runs"], 8);
    EXPECT_EQ(report["devices"], 8);

    // A lease still held shows in pool list: who holds how many, until when.
    namespace store = prodstation::store;
    store::store_error e;
    store::store_options held;
    held.lease_size = 5;
    auto st3 = store::open_store(target_, held, e);
    ASSERT_TRUE(st3) << e.message;
    store::session_info session;
    store::reservation r;
    ASSERT_TRUE(st3->start_session("st3", session, e) && st3->reserve("line", "", r, e)) << e.message;
    const auto list = in_db({"pool", "list"});
    ASSERT_EQ(list.exit_code, 0) << joined(list);
    EXPECT_NE(joined(list).find("pool line: station st3 holds 4 number(s) of its lease"), std::string::npos)
        << joined(list);
    EXPECT_EQ(pool("line")["leases"][0]["unused"], 4) << pool("line").dump();
}

// A gang burned with an MES: each record is at the MES, once and in the
// order made, known by its run id, when the burn ends.  A gang burned while
// the MES refuses connections ends as usual, its records left in the outbox
// (said, and shown by `mes status`); the station's next burn sends them
// first, or `mes send` does, which says while they still wait.
void station_bench::check_gangs_feed_the_mes() {
    mestest::mes_server mes;
    std::string error;
    ASSERT_TRUE(mes.start(error)) << error;
    add_pool("line", "20240000", "20240099");
    const std::string token_file = dir_ + "/mes.token", token = "gang-token-0123456789";
    std::ofstream(token_file) << token << "\n";
    ASSERT_EQ(chmod(token_file.c_str(), 0600), 0);  // a secret: its owner's alone
    const std::vector<std::string> to_mes = {"--mes", mes.url(), "--mes-token-file", host_.path(token_file),
                                             "--mes-timeout", "2", "--mes-retry-max", "1"};
    std::vector<std::string> made;  // the records' run ids, in the order the burns made them
    auto burn_gang = [&](std::initializer_list<int> gang, std::vector<std::string> extra) {
        for (int port : gang) add_chip(port, chip_id(port));
        extra.insert(extra.begin(), to_mes.begin(), to_mes.end());
        const auto r = in_db(burn("st1", ports(gang), "line", extra));
        EXPECT_EQ(r.exit_code, 0) << joined(r);
        auto shown = lines_of(r.lines, "result");
        EXPECT_EQ(shown.size(), gang.size()) << joined(r);
        for (auto& j : shown) made.push_back(text_of(j, "run_id"));
        return r;
    };
    const auto first = burn_gang({1, 2, 3}, {});
    EXPECT_EQ(mes.taken(), made) << "delivered before the burn ended";
    EXPECT_EQ(first.errors.find("wait in the outbox"), std::string::npos) << joined(first);

    mes.set_mode(mestest::mes_mode::refuse);
    const auto refused = burn_gang({4, 5}, {"--mes-wait", "0"});
    EXPECT_NE(refused.errors.find("2 record(s) of this station wait in the outbox for the MES"), std::string::npos)
        << joined(refused);
    EXPECT_EQ(mes.taken().size(), 3u);
    const auto status = in_db({"--json", "mes", "status"});
    auto outbox = lines_of(status.lines, "mes");
    ASSERT_EQ(outbox.size(), 1u) << joined(status);
    EXPECT_EQ(outbox[0]["waiting"], 2) << outbox[0].dump();
    EXPECT_EQ(outbox[0]["delivered"], 3) << outbox[0].dump();

    std::vector<std::string> send = {"--station", "st1", "mes", "send", "--mes-wait", "1"};
    send.insert(send.end(), to_mes.begin(), to_mes.end());
    const auto no_mes = in_db({"mes", "send"});
    EXPECT_EQ(no_mes.exit_code, 2) << joined(no_mes);
    EXPECT_NE(no_mes.errors.find("mes send needs --mes URL"), std::string::npos) << joined(no_mes);
    const auto unsent = in_db(send);
    EXPECT_EQ(unsent.exit_code, 19) << joined(unsent);
    EXPECT_NE(unsent.errors.find("2 record(s) of station st1 still wait for the MES"), std::string::npos)
        << joined(unsent);

    mes.set_mode(mestest::mes_mode::take);
    burn_gang({6}, {});
    EXPECT_EQ(mes.taken(), made) << "the waiting records first, then the new one";
    mes.set_mode(mestest::mes_mode::refuse);
    burn_gang({7}, {"--mes-wait", "0"});
    mes.set_mode(mestest::mes_mode::take);
    const auto sent_now = in_db(send);
    EXPECT_EQ(sent_now.exit_code, 0) << joined(sent_now);
    EXPECT_NE(joined(sent_now).find("station st1: 0 waiting, 7 delivered"), std::string::npos) << joined(sent_now);
    EXPECT_EQ(mes.taken(), made);
    std::map<std::string, int> sent;
    for (const auto& q : mes.requests())
        if (q.status == 200) {
            ++sent[q.key];
            EXPECT_EQ(q.body.value("run_id", ""), q.key);
            EXPECT_EQ(q.body.value("station", ""), "st1");
            EXPECT_EQ(q.authorization, "Bearer " + token);
        }
    for (const auto& key : made) EXPECT_EQ(sent[key], 1) << key;
}

class StationDb : public ::testing::TestWithParam<const char*>, public station_bench {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        if (std::string(GetParam()) == "postgresql") {
            auto* server = shared_server();
            ASSERT_TRUE(server) << shared_server_error();
            static int count = 0;
            const std::string name = "line_" + std::to_string(++count);
            std::string error;
            ASSERT_TRUE(server->create_database(name, error)) << error;
            target_ = "postgresql:" + server->conninfo(name);
            database_ = name;
        } else {
            target_ = dir_ + "/line.db";
        }
    }

    // The test's own fixed SQL, straight to the database: what an older
    // program could leave there.
    void raw(const std::string& sql) {
        std::string error;
        if (!database_.empty()) {
            ASSERT_TRUE(shared_server()->exec(database_, sql, error)) << error;
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(target_.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    std::string database_;
};

TEST_P(StationDb, FourStationsBurningAtOnceNeverShareANumber) {
    add_pool("line", "20240000", "20240015");  // one number for each of the 16 devices, no more
    for (int port = 10; port < 26; ++port) add_chip(port, chip_id(port));
    std::vector<harness::process_result> runs(4);
    std::vector<std::thread> stations;
    for (int s = 0; s < 4; ++s)
        stations.emplace_back([&, s] {
            const int first = 10 + 4 * s;
            runs[s] = in_db(burn("st" + std::to_string(s + 1), std::to_string(first) + "-" + std::to_string(first + 3)));
        });
    for (auto& t : stations) t.join();

    std::set<std::string> numbers;
    for (const auto& r : runs) {
        EXPECT_EQ(r.exit_code, 0) << joined(r);
        auto by_port = results(r);
        EXPECT_EQ(by_port.size(), 4u) << joined(r);
        for (auto& [port, j] : by_port) {
            EXPECT_EQ(j["ok"], true) << j.dump();
            EXPECT_EQ(j["sn_pool"], "line") << j.dump();
            numbers.insert(text_of(j, "sn_text"));
        }
    }
    EXPECT_EQ(numbers.size(), 16u);
    json p = pool("line");
    EXPECT_EQ(p["issued"], 16);
    EXPECT_EQ(p["burned"], 16);
    EXPECT_EQ(p["reserved"], 0);
    EXPECT_EQ(p["void"], 0);
    EXPECT_EQ(p["released"], 0);
    EXPECT_EQ(p["free"], 0);

    const json report = report_line();
    EXPECT_EQ(report["devices"], 16);
    EXPECT_EQ(report["passed"], 16);
    EXPECT_EQ(report["first_pass"], 16);
    ASSERT_EQ(report["stations"].size(), 4u) << report.dump();
    for (auto& s : report["stations"]) EXPECT_EQ(s["runs"], 4) << s.dump();
}

TEST_P(StationDb, AStationWithALeaseBurnsFromItAndNoOtherDoes) { check_leases_go_to_their_station_only(); }

TEST_P(StationDb, AKilledStationsNumbersBecomeVoidAndGoToNoOtherChip) { check_killed_station_recovers(); }

TEST_P(StationDb, EachRecordOfABurnedGangReachesTheMesOnce) { check_gangs_feed_the_mes(); }

TEST_P(StationDb, AChipThatPassedIsRefusedUnlessReworked) {
    add_pool("line", "20240000", "20240099");
    chip& c = add_chip(40, chip_id(40));
    const auto first = in_db(burn("st1", "40"));
    ASSERT_EQ(first.exit_code, 0) << joined(first);
    const std::string sn = text_of(results(first)[40], "sn_text");
    ASSERT_EQ(sn, "20240000");
    const size_t frames = c.commands().size();

    const auto refused = in_db(burn("st1", "40"));
    EXPECT_EQ(refused.exit_code, 15) << joined(refused);
    auto lines = results(refused);
    EXPECT_EQ(lines[40]["class"], "already_passed") << joined(refused);
    EXPECT_EQ(lines[40]["exit_code"], 15) << joined(refused);
    const auto commands = c.commands();
    for (size_t i = frames; i < commands.size(); ++i)
        EXPECT_EQ(commands[i].rfind("getsn", 0), 0u) << "nothing but the identity is read: " << commands[i];

    const auto rework = in_db(burn("st2", "40", "line", {"--rework"}));
    EXPECT_EQ(rework.exit_code, 0) << joined(rework);
    EXPECT_EQ(text_of(results(rework)[40], "sn_text"), sn);
    EXPECT_EQ(c.numbers_sent(), (std::vector<std::string>{sn, sn}));
    json p = pool("line");
    EXPECT_EQ(p["burned"], 1);
    // The gang's number held for the port went back when the chip took its own.
    EXPECT_EQ(p["issued"], 2);
    EXPECT_EQ(p["released"], 1);

    const auto trace = in_db({"--json", "trace", "--chip", c.id});
    ASSERT_EQ(trace.exit_code, 0) << joined(trace);
    size_t passed = 0;
    for (auto& run : lines_of(trace.lines, "run")) {
        EXPECT_EQ(run["chip"], c.id) << run.dump();
        if (run["ok"] == true) {
            ++passed;
            EXPECT_EQ(run["sn"], sn) << run.dump();
        }
    }
    EXPECT_EQ(passed, 2u) << joined(trace);

    // The burn again is in the audit trail, with where and on which chip.
    const auto audit = in_db({"--json", "audit"});
    ASSERT_EQ(audit.exit_code, 0) << joined(audit);
    auto rows = lines_of(audit.lines, "audit");
    ASSERT_EQ(rows.size(), 2u) << joined(audit);
    EXPECT_EQ(rows[0]["action"], "pool add");
    EXPECT_EQ(rows[1]["action"], "rework");
    EXPECT_EQ(rows[1]["station"], "st2");
    EXPECT_EQ(rows[1]["detail"]["chip"], c.id);
    EXPECT_EQ(rows[1]["detail"]["sn"], sn);
}

// The audit trail as people read it, and a row changed in the database
// behind prodstation's back, which `audit verify` names.
TEST_P(StationDb, AuditVerifyFindsARowChangedInTheDatabase) {
    add_pool("line", "20240000", "20240099");
    const auto retired = in_db({"--operator", "Ann Lee", "--station", "desk", "pool", "retire", "--name", "line"});
    ASSERT_EQ(retired.exit_code, 0) << joined(retired);
    const auto csv = in_db({"audit", "--csv"});
    ASSERT_EQ(csv.exit_code, 0) << joined(csv);
    ASSERT_EQ(csv.lines.size(), 3u) << joined(csv);
    EXPECT_EQ(csv.lines[0], "id,at,station,host,os_user,db_user,operator,action,detail,prev_hash,hash");
    EXPECT_NE(csv.lines[2].find(",desk,"), std::string::npos) << csv.lines[2];
    EXPECT_NE(csv.lines[2].find(",Ann Lee,pool retire,"), std::string::npos) << csv.lines[2];
    const auto intact = in_db({"audit", "verify"});
    EXPECT_EQ(intact.exit_code, 0) << joined(intact);
    EXPECT_NE(joined(intact).find("holds 2 row(s)"), std::string::npos) << joined(intact);

    raw(database_.empty() ? "DROP TRIGGER audit_no_update" : "ALTER TABLE audit DISABLE TRIGGER USER");
    raw("UPDATE audit SET operator_name = 'Bob' WHERE id = 2");
    const auto broken = in_db({"audit", "verify"});
    EXPECT_EQ(broken.exit_code, 16) << joined(broken);
    EXPECT_NE(broken.errors.find("broken at row 2: row 2 does not match its hash"), std::string::npos)
        << joined(broken);
}

// Every record names the library that burned it, as `export` shows it.
TEST_P(StationDb, EveryRecordNamesTheLoadedLibrary) {
    add_pool("line", "20240000", "20240099");
    for (int port : {44, 45}) add_chip(port, chip_id(port));
    const auto version = run({"--json", "--version"});
    ASSERT_EQ(version.exit_code, 0) << joined(version);
    auto loaded = lines_of(version.lines, "version");
    ASSERT_EQ(loaded.size(), 1u) << joined(version);
    const std::string library = text_of(loaded[0]["library"], "version");
    ASSERT_FALSE(library.empty()) << joined(version);
    const auto burned = in_db(burn("st1", "44-45"));
    ASSERT_EQ(burned.exit_code, 0) << joined(burned);
    const auto exported = in_db({"--json", "export"});
    ASSERT_EQ(exported.exit_code, 0) << joined(exported);
    EXPECT_EQ(exported.lines.size(), 2u) << joined(exported);
    // Each record also carries the run id its result line (and the log) shows.
    std::set<std::string> shown, kept;
    for (auto& j : lines_of(burned.lines, "result")) shown.insert(text_of(j, "run_id"));
    for (const auto& line : exported.lines) {
        json run = json::parse(line, nullptr, false);
        EXPECT_EQ(run["library_version"], library) << line;
        EXPECT_EQ(text_of(run, "run_id").size(), 32u) << line;
        kept.insert(text_of(run, "run_id"));
    }
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(shown, kept) << joined(burned);
}

TEST_P(StationDb, ABurnThePoolCannotServeIsRefusedBeforeAnythingIsSent) {
    add_pool("small", "20240000", "20240001");
    add_pool("old", "20250000", "20250099");
    ASSERT_EQ(in_db({"pool", "retire", "--name", "old"}).exit_code, 0);
    for (int port : {50, 51, 52, 53}) add_chip(port, chip_id(port));
    struct row {
        const char* name;
        std::vector<std::string> args;
        bool with_db;
        int code;
        const char* cls;
    } rows[] = {
        // All ports or none: two numbers left for a gang of four.
        {"a gang larger than the numbers left", burn("st1", "50-53", "small"), true, 17, "pool"},
        {"a retired pool", burn("st1", "50", "old"), true, 17, "pool"},
        {"a pool without a database", burn("st1", "50", "small"), false, 2, "usage"},
        {"a pool and a serial number", burn("st1", "50", "small", {"--sn", "4242"}), true, 2, "usage"},
        // Names that would read otherwise than they are stored, before a record refuses them too late.
        {"an operator that reads backwards", burn("st1", "50", "small", {"--operator", "ann\u202Eeve"}), true, 2, "usage"},
        {"a station with an isolate", burn("st\u20661", "50", "small"), true, 2, "usage"},
        {"a work order with a zero-width space", burn("st1", "50", "small", {"--work-order", "wo\u200B1"}), true, 2,
         "usage"},
    };
    for (const auto& r : rows) {
        const auto result = r.with_db ? in_db(r.args) : run(r.args);
        EXPECT_EQ(result.exit_code, r.code) << r.name << "\n" << joined(result);
        auto lines = lines_of(result.lines, "result");
        if (!lines.empty()) {
            EXPECT_EQ(lines[0]["class"], r.cls) << r.name << "\n" << joined(result);
        }
        for (int port : {50, 51, 52, 53}) EXPECT_TRUE(at(port).commands().empty()) << r.name << ": COM" << port;
    }
    // Nothing was taken from either pool for good: every number is still to issue.
    for (const auto& [name, free] : std::map<std::string, int>{{"small", 2}, {"old", 100}}) {
        json p = pool(name);
        EXPECT_EQ(p["free"], free) << p.dump();
        EXPECT_EQ(p["reserved"], 0) << p.dump();
        EXPECT_EQ(p["void"], 0) << p.dump();
    }
}

// Two gangs of four started at once on six numbers: one burns all its
// devices, the other none; neither burns part of its gang.
TEST_P(StationDb, TwoGangsOnAPoolTooSmallForBothBurnOneWhole) {
    add_pool("line", "20240000", "20240005");
    // Slow enough that both gangs are under way together.
    for (int port = 60; port < 68; ++port) add_chip(port, chip_id(port), {{"burnkey1", "delay:1500"}});
    std::vector<harness::process_result> runs(2);
    std::vector<std::thread> gangs;
    for (int g = 0; g < 2; ++g)
        gangs.emplace_back([&, g] {
            const int first = 60 + 4 * g;
            runs[g] = in_db(burn("st" + std::to_string(g + 1), std::to_string(first) + "-" + std::to_string(first + 3)));
        });
    for (auto& t : gangs) t.join();
    int whole = 0, refused = 0;
    for (int g = 0; g < 2; ++g) {
        const auto& r = runs[g];
        size_t passed = 0;
        for (auto& j : lines_of(r.lines, "result")) passed += j.value("ok", false);
        if (r.exit_code == 0) {
            ++whole;
            EXPECT_EQ(passed, 4u) << joined(r);
            EXPECT_EQ(results(r).size(), 4u) << joined(r);
        } else {
            ++refused;
            EXPECT_EQ(r.exit_code, 17) << joined(r);
            EXPECT_EQ(passed, 0u) << joined(r);
            EXPECT_NE(r.errors.find("not enough for 4; nothing was burned"), std::string::npos) << joined(r);
            for (int port = 60 + 4 * g; port < 64 + 4 * g; ++port)
                EXPECT_TRUE(at(port).commands().empty()) << "COM" << port;
        }
    }
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(refused, 1);
    json p = pool("line");
    EXPECT_EQ(p["burned"], 4) << p.dump();
    EXPECT_EQ(p["reserved"], 0) << p.dump();
    EXPECT_EQ(p["void"], 0) << p.dump();
    EXPECT_EQ(p["free"], 2) << p.dump();
}

// A pool that overlaps another (from before add_pool refused it) is refused
// by the station before anything is sent, and pool list names it.
TEST_P(StationDb, AnOverlappingPoolIsRefused) {
    add_pool("lot-a", "20240000", "20240099");
    const auto overlap = in_db({"pool", "add", "--name", "lot-b", "--format", "bcd", "--first", "20240050", "--last",
                                "20240149"});
    EXPECT_EQ(overlap.exit_code, 2) << joined(overlap);
    EXPECT_NE(overlap.errors.find("overlaps pool lot-a (20240000 to 20240099)"), std::string::npos) << joined(overlap);
    raw("INSERT INTO pools (name, first_value, last_value, next_value, format, digits, prefix, created)"
        " VALUES ('lot-b', 20240050, 20240149, 20240050, 'bcd', 8, '', '2024-05-01T10:00:00.000Z')");
    add_chip(70, chip_id(70));
    const auto refused = in_db(burn("st1", "70", "lot-b"));
    EXPECT_EQ(refused.exit_code, 17) << joined(refused);
    EXPECT_NE(refused.errors.find("serial-number pool lot-b overlaps pool(s) lot-a"), std::string::npos)
        << joined(refused);
    EXPECT_TRUE(at(70).commands().empty());
    const auto list = in_db({"pool", "list"});
    bool named = false;
    for (const auto& line : list.lines) named = named || line.find("pool lot-b overlaps pool lot-a") == 0;
    EXPECT_TRUE(named) << joined(list);
    EXPECT_EQ(pool("lot-b")["overlaps"], json::array({"lot-a"}));
}

// The station's own side: a session ended under it by a forced recovery
// stops it, and numbers held for a gang go back when no chip took them.
TEST_P(StationDb, AStationWhoseSessionWasEndedStops) {
    add_pool("line", "20240000", "20240099");
    prodstation::station_db_options o;
    o.target = target_;
    o.station = "st1";
    o.pool = "line";
    prodstation::failure f;
    std::string notes;
    {
        prodstation::station_database db;
        ASSERT_TRUE(db.open(o, f, notes)) << f.message;
        ASSERT_TRUE(db.hold(3, f)) << f.message;
        json go = db.answer(1, chip_id(1));
        EXPECT_EQ(go["type"], "go") << go.dump();
        EXPECT_EQ(pool("line")["reserved"], 3);
        const auto forced = in_db({"pool", "recover", "--station", "st1", "--force"});
        ASSERT_EQ(forced.exit_code, 0) << joined(forced);
        json refused = db.answer(2, chip_id(2));
        EXPECT_EQ(refused["type"], "refuse") << refused.dump();
        EXPECT_NE(text_of(refused, "message").find("by pool recover --force): it takes no more numbers"),
                  std::string::npos)
            << refused.dump();
        EXPECT_TRUE(db.lost());
    }
    json p = pool("line");
    EXPECT_EQ(p["reserved"], 0) << p.dump();
    EXPECT_EQ(p["void"], 3) << p.dump();  // the forced end made void what the session held
    {
        prodstation::station_database db;  // started again: it burns on
        ASSERT_TRUE(db.open(o, f, notes)) << f.message;
        ASSERT_TRUE(db.hold(2, f)) << f.message;
        json go = db.answer(3, chip_id(3));
        EXPECT_EQ(text_of(go, "sn"), "20240003") << go.dump();
    }
    p = pool("line");
    EXPECT_EQ(p["void"], 4) << p.dump();      // chip 3's, never recorded
    EXPECT_EQ(p["released"], 1) << p.dump();  // held for a chip that never came
    EXPECT_EQ(p["reserved"], 0) << p.dump();
}

INSTANTIATE_TEST_SUITE_P(, StationDb, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// prodstation.exe under Wine (x64 and x86) on the same databases: its
// store's backends, its sessions' liveness and a path in any script.
class StationDbOnWindows : public ::testing::TestWithParam<std::string>, public station_bench {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        host_ = harness::find_target(GetParam());
        std::string why;
        ASSERT_TRUE(harness::target_built(host_, why)) << why;
        ASSERT_EQ(access(host_.program("prodstation").c_str(), X_OK), 0) << host_.program("prodstation") << " is missing";
        ASSERT_TRUE(harness::wine_prefix::instance().ensure(why)) << why;
    }

    // Each device of a gang that passed has its one run, by `station`, with
    // the number it was sent, as `trace` on `reader` shows it.
    void expect_traced(std::map<int, json>& gang, const std::string& station, const harness::target& reader) {
        for (auto& [port, j] : gang) {
            const auto trace = run_on(reader, {"--db", target_, "--json", "trace", "--chip", at(port).id});
            ASSERT_EQ(trace.exit_code, 0) << joined(trace);
            auto runs = lines_of(trace.lines, "run");
            ASSERT_EQ(runs.size(), 1u) << joined(trace);
            EXPECT_EQ(runs[0]["ok"], true) << runs[0].dump();
            EXPECT_EQ(runs[0]["station"], station) << runs[0].dump();
            EXPECT_EQ(runs[0]["sn"], j["sn_text"]) << runs[0].dump();
        }
    }

    // The stations' runs in `report` on `reader`.
    std::map<std::string, int> runs_by_station(const harness::target& reader) {
        const auto report = run_on(reader, {"--db", target_, "--json", "report"});
        EXPECT_EQ(report.exit_code, 0) << joined(report);
        std::map<std::string, int> out;
        for (auto& line : lines_of(report.lines, "report"))
            for (auto& s : line["stations"]) out[text_of(s, "station")] = s["runs"].get<int>();
        return out;
    }
};

TEST_P(StationDbOnWindows, AGangBurnsFromAPoolInAnSqliteFileAtAPathInAnyScript) {
    const std::string folder = dir_ + "/Prüfstand Линия 線";
    target_ = host_.path(folder + "/line.db");
    const auto missing = in_db({"pool", "list"});
    EXPECT_EQ(missing.exit_code, 16) << joined(missing);
    EXPECT_NE(missing.errors.find("there is no folder " + host_.path(folder) + " "), std::string::npos)
        << joined(missing);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const auto a_folder = run({"--db", host_.path(folder), "pool", "list"});
    EXPECT_EQ(a_folder.exit_code, 16) << joined(a_folder);
    EXPECT_NE(a_folder.errors.find(host_.path(folder) + " is a folder, not a database file"), std::string::npos)
        << joined(a_folder);
    add_pool("line", "20240000", "20240099");
    EXPECT_TRUE(std::filesystem::exists(folder + "/line.db")) << "the file has the name it was given";
    for (int port : {1, 2, 3, 4}) add_chip(port, chip_id(port));
    const auto burned = in_db(burn("win1", ports({1, 2, 3, 4})));
    ASSERT_EQ(burned.exit_code, 0) << joined(burned);
    auto gang = results(burned);
    ASSERT_EQ(gang.size(), 4u) << joined(burned);
    std::set<std::string> numbers;
    for (auto& [port, j] : gang) {
        EXPECT_EQ(j["ok"], true) << j.dump();
        numbers.insert(text_of(j, "sn_text"));
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"20240000", "20240001", "20240002", "20240003"}));
    json p = pool("line");
    EXPECT_EQ(p["burned"], 4) << p.dump();
    EXPECT_EQ(p["reserved"], 0) << p.dump();
    EXPECT_EQ(runs_by_station(host_), (std::map<std::string, int>{{"win1", 4}}));
    expect_traced(gang, "win1", host_);
}

// One Windows and one Linux station on one pool at once: the Linux gang
// burns while the Windows one holds its numbers.
TEST_P(StationDbOnWindows, AWindowsAndALinuxStationShareAPostgresqlPool) {
    // The Windows client has no Unix socket: the server listens on 127.0.0.1
    // too, and both stations reach it over TLS, as on a factory network.
    pgtest::postgres_server server;
    std::string error;
    ASSERT_TRUE(server.start(error, {true, true})) << error;
    ASSERT_TRUE(server.create_database("line", error)) << error;
    target_ = "postgresql:" + server.tcp_conninfo("line") + " sslmode=require";
    add_pool("line", "20240000", "20240099");
    for (int port : {1, 2, 3, 4}) add_chip(port, chip_id(port), {{"burnkey1", "delay:3000"}});
    for (int port : {5, 6, 7, 8}) add_chip(port, chip_id(port));
    std::vector<std::string> args = {"--db", target_};
    for (const auto& a : burn("win", ports({1, 2, 3, 4}))) args.push_back(a);
    background_station windows;
    ASSERT_TRUE(windows.start(args, env_, dir_, host_));
    // The identity read twice, then key 1: each Windows device holds its number.
    for (int port : {1, 2, 3, 4}) ASSERT_TRUE(at(port).device.wait_for_frames(3, 60s)) << "COM" << com(port);
    const auto on_linux = run_on(linux_host(), {"--db", target_, "--station", "lnx", "--json", "burn", "--ports",
                                                ports({5, 6, 7, 8}), "--read-sn", "16", "--key1", "5a5a", "--sn-pool",
                                                "line"});
    const auto on_windows = windows.wait(120s);
    ASSERT_EQ(on_linux.exit_code, 0) << joined(on_linux);
    ASSERT_EQ(on_windows.exit_code, 0) << joined(on_windows);
    auto linux_gang = results(on_linux), windows_gang = results(on_windows);
    ASSERT_EQ(linux_gang.size(), 4u) << joined(on_linux);
    ASSERT_EQ(windows_gang.size(), 4u) << joined(on_windows);
    std::set<std::string> numbers;
    for (auto* gang : {&linux_gang, &windows_gang})
        for (auto& [port, j] : *gang) {
            EXPECT_EQ(j["ok"], true) << j.dump();
            numbers.insert(text_of(j, "sn_text"));
        }
    EXPECT_EQ(numbers.size(), 8u);
    json p = pool("line");
    EXPECT_EQ(p["burned"], 8) << p.dump();
    EXPECT_EQ(p["reserved"], 0) << p.dump();
    EXPECT_EQ(runs_by_station(linux_host()), (std::map<std::string, int>{{"lnx", 4}, {"win", 4}}));
    expect_traced(windows_gang, "win", linux_host());
}

// The Windows half of a session's liveness: the killed station's session is
// seen as dead by its next start, never taken for a live one.
TEST_P(StationDbOnWindows, AKilledStationsNumbersBecomeVoidAndGoToNoOtherChip) {
    target_ = host_.path(dir_ + "/line.db");
    check_killed_station_recovers();
}

// Leases on a PostgreSQL server both systems reach (over TCP).
TEST_P(StationDbOnWindows, AStationWithALeaseBurnsFromItAndNoOtherDoes) {
    pgtest::postgres_server server;
    std::string error;
    ASSERT_TRUE(server.start(error, {true, false})) << error;
    ASSERT_TRUE(server.create_database("line", error)) << error;
    target_ = "postgresql:" + server.tcp_conninfo("line");
    check_leases_go_to_their_station_only();
}

TEST_P(StationDbOnWindows, EachRecordOfABurnedGangReachesTheMesOnce) {
    target_ = host_.path(dir_ + "/line.db");
    check_gangs_feed_the_mes();
}

std::vector<std::string> windows_targets() {
    std::vector<std::string> names;
    for (const auto& t : harness::all_targets())
        if (t.under_wine) names.push_back(t.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(, StationDbOnWindows, ::testing::ValuesIn(windows_targets()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StationDbOnWindows);

// A quality engineer who may only read the station's database: every
// command that only reads works, one that writes says what it lacks.
TEST(StationDbReader, CommandsThatOnlyReadNeedOnlyReadAccess) {
    station_bench bench;
    bench.target_ = bench.dir_ + "/line.db";
    bench.add_pool("line", "20240000", "20240099");
    bench.add_chip(80, chip_id(80));
    const auto burned = bench.in_db(station_bench::burn("st1", "80"));
    ASSERT_EQ(burned.exit_code, 0) << joined(burned);
    ASSERT_EQ(chmod(bench.dir_.c_str(), 0755), 0);
    // As root, the commands run as nobody; as anyone else, this user loses
    // its own write access.
    std::vector<std::string> as_reader;
    if (geteuid() == 0) {
        as_reader = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    } else {
        for (const char* file : {"/line.db", "/line.db-wal", "/line.db-shm"})
            chmod((bench.dir_ + file).c_str(), 0444);
        chmod(bench.dir_.c_str(), 0555);
    }
    const auto reader = [&](std::vector<std::string> args) {
        std::vector<std::string> all = as_reader;
        all.insert(all.end(), {PRODSTATION_BIN, "--db", bench.target_});
        all.insert(all.end(), args.begin(), args.end());
        return harness::run_process(all, bench.env_, 60s);
    };
    if (geteuid() == 0) {
        std::vector<std::string> version = as_reader;
        version.insert(version.end(), {PRODSTATION_BIN, "--version"});
        const auto r = harness::run_process(version, {}, 60s);
        if (r.exit_code != 0) GTEST_SKIP() << "nobody cannot run " << PRODSTATION_BIN << " here: " << joined(r);
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"pool", "list"},
                                                                   {"report"},
                                                                   {"trace", "--chip", chip_id(80)},
                                                                   {"export"}}) {
        const auto r = reader(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << joined(r);
        EXPECT_FALSE(r.lines.empty()) << args[0];
    }
    const auto retire = reader({"pool", "retire", "--name", "line"});
    EXPECT_NE(retire.exit_code, 0) << joined(retire);
    EXPECT_NE(retire.errors.find("may not write " + bench.target_), std::string::npos) << joined(retire);
    chmod(bench.dir_.c_str(), 0755);
}

// A line's PostgreSQL roles as `roles` prints them: each command as each
// role does what the role may, and the rest says which role it needs and
// changes nothing.
TEST(StationDbRoles, EachCommandAsEachRole) {
    auto* server = shared_server();
    ASSERT_TRUE(server) << shared_server_error();
    std::string error;
    ASSERT_TRUE(server->create_database("roles_cli", error)) << error;
    station_bench bench;
    bench.target_ = "postgresql:" + server->conninfo("roles_cli");
    const auto upgrade = bench.in_db({"upgrade"});
    ASSERT_EQ(upgrade.exit_code, 0) << joined(upgrade);
    const auto roles = bench.run({"roles"});
    ASSERT_EQ(roles.exit_code, 0) << joined(roles);
    std::string sql;
    for (const auto& line : roles.lines) sql += line + "\n";
    ASSERT_TRUE(server->exec("roles_cli", sql, error)) << error;
    ASSERT_TRUE(server->exec("roles_cli",
                             "CREATE ROLE line_admin LOGIN IN ROLE prodstation_admin;"
                             " CREATE ROLE line_station LOGIN IN ROLE prodstation_station;"
                             " CREATE ROLE line_reader LOGIN IN ROLE prodstation_reader",
                             error))
        << error;
    const auto as = [&](const std::string& user, std::vector<std::string> args) {
        args.insert(args.begin(), {"--db", bench.target_ + " user=" + user});
        return bench.run(args);
    };
    ASSERT_EQ(as("line_admin", {"pool", "add", "--name", "line", "--format", "bcd", "--first", "20240000", "--last",
                                "20240099"})
                  .exit_code,
              0);
    int chip = 0;
    struct row {
        std::vector<std::string> args;
        const char* needs;  // the role, for those who may not
    };
    const std::vector<row> commands = {
        {{"pool", "add", "--name", "more", "--format", "bcd", "--first", "30240000", "--last", "30240099"},
         "prodstation_admin"},
        {{"pool", "recover", "--station", "st9", "--force"}, "prodstation_admin"},
        {{}, "prodstation_station"},  // a burn of a new chip
        {{"pool", "list"}, nullptr},
        {{"report"}, nullptr},
        {{"audit"}, nullptr},
        {{"audit", "verify"}, nullptr},
    };
    // The administrator last, so that what it adds is not there yet for the others.
    const std::vector<std::pair<std::string, std::set<std::string>>> may = {
        {"line_reader", {}},
        {"line_station", {"prodstation_station"}},
        {"line_admin", {"prodstation_admin", "prodstation_station"}}};
    for (const auto& [user, rights] : may) {
        for (const auto& c : commands) {
            std::vector<std::string> args = c.args;
            if (args.empty()) {
                const int port = 90 + chip++;
                bench.add_chip(port, chip_id(port));
                args = station_bench::burn("st1", std::to_string(port));
            }
            SCOPED_TRACE(user + ": " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
            const auto before = bench.in_db({"--json", "audit"});
            const auto r = as(user, args);
            if (!c.needs || rights.count(c.needs)) {
                EXPECT_EQ(r.exit_code, 0) << joined(r);
                continue;
            }
            EXPECT_EQ(r.exit_code, 16) << joined(r);
            EXPECT_NE(joined(r).find("needs the " + std::string(c.needs) + " role"), std::string::npos) << joined(r);
            EXPECT_NE(joined(r).find("nothing was changed"), std::string::npos) << joined(r);
            EXPECT_EQ(bench.in_db({"--json", "audit"}).lines, before.lines);
        }
    }
    // A chip burned by each role that may burn; the one pool the administrator added.
    EXPECT_EQ(bench.pool("line")["burned"], 2);
    EXPECT_EQ(bench.pool("more")["issued"], 0);
}

class StationDbDown : public ::testing::Test, public station_bench {
protected:
    // A server of the test's own, with database "line" and its pool "line".
    void start_server() {
        std::string error;
        ASSERT_TRUE(server_.start(error)) << error;
        ASSERT_TRUE(server_.create_database("line", error)) << error;
        target_ = "postgresql:" + server_.conninfo("line");
        add_pool("line", "20240000", "20240099");
    }

    pgtest::postgres_server server_;
};

TEST_F(StationDbDown, AnUnreachableDatabaseSendsNothing) {
    chip& c = add_chip(60, chip_id(60));
    const std::string password = "s3cret-pw";
    const std::string targets[] = {
        "postgresql:host=" + dir_ + " dbname=line",              // a socket folder with no server
        "postgresql://postgres:" + password + "@127.0.0.1:1/line",  // a port nobody listens on
        dir_ + "/missing/line.db",                                 // an SQLite file in no folder
    };
    for (const auto& target : targets) {
        for (const std::vector<std::string>& numbering :
             std::vector<std::vector<std::string>>{{"--sn-pool", "line"}, {"--sn", "4242"}}) {
            std::vector<std::string> args = {"--db", target, "--station", "st1", "--json", "burn", "--port", "60",
                                             "--read-sn", "16", "--key1", "5a5a"};
            args.insert(args.end(), numbering.begin(), numbering.end());
            const auto r = run(args, 60s);
            EXPECT_EQ(r.exit_code, 16) << target << " " << numbering[0] << "\n" << joined(r);
            auto lines = lines_of(r.lines, "result");
            if (!lines.empty()) {
                EXPECT_EQ(lines[0]["class"], "database") << joined(r);
            }
            EXPECT_EQ(joined(r).find(password), std::string::npos) << "the password is never shown\n" << joined(r);
        }
    }
    EXPECT_TRUE(c.commands().empty()) << c.commands().size() << " frame(s) sent";
}

// The server restarts while a device burns (its connection is gone): the
// station connects again and records the device once; the gang goes on.
TEST_F(StationDbDown, AServerRestartedMidRunIsConnectedToAgain) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    pgtest::postgres_server& server = server_;
    std::string error;
    chip& slow = add_chip(63, chip_id(63), {{"burnkey1", "delay:3000"}});
    add_chip(64, chip_id(64), {{"burnkey1", "delay:3000"}});
    std::vector<std::string> args = {"--db", target_};
    for (const auto& a : burn("st1", "63,64")) args.push_back(a);
    background_station station;
    ASSERT_TRUE(station.start(args, env_, dir_));
    ASSERT_TRUE(slow.device.wait_for_frames(3, 30s));  // inside key 1, its number taken
    ASSERT_TRUE(server.stop(error)) << error;
    ASSERT_TRUE(server.restart(error)) << error;
    const auto r = station.wait(120s);
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    EXPECT_NE(r.errors.find("connected again, to "), std::string::npos) << joined(r);
    auto by_port = results(r);
    ASSERT_EQ(by_port.size(), 2u) << joined(r);
    const auto exported = in_db({"--json", "export"});
    ASSERT_EQ(exported.exit_code, 0) << joined(exported);
    ASSERT_EQ(exported.lines.size(), 2u) << joined(exported);
    for (const auto& line : exported.lines) {
        json run = json::parse(line, nullptr, false);
        EXPECT_EQ(run["sn_state"], "burned") << line;
    }
    json p = pool("line");
    EXPECT_EQ(p["burned"], 2);
    EXPECT_EQ(p["reserved"], 0);
    EXPECT_EQ(p["issued"], 2);
}

TEST_F(StationDbDown, AServerStoppedMidRunFinishesTheDeviceAndBurnsNoMore) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    pgtest::postgres_server& server = server_;
    std::string error;
    chip& c = add_chip(61, chip_id(61), {{"burnkey1", "delay:3000"}});
    const std::string log = dir_ + "/production.jsonl";
    // It keeps connecting again for the time given, then stops.
    std::vector<std::string> args = {"--db", target_, "--log", log, "--db-reconnect", "2"};
    for (const auto& a : burn("st1", "61")) args.push_back(a);
    background_station station;
    ASSERT_TRUE(station.start(args, env_, dir_));
    ASSERT_TRUE(c.device.wait_for_frames(3, 30s));  // inside key 1, after the two reads
    ASSERT_TRUE(server.stop(error)) << error;
    const auto r = station.wait(60s);
    EXPECT_EQ(r.exit_code, 16) << joined(r);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.errors.find("connecting again (for up to 2 s)"), std::string::npos) << joined(r);
    EXPECT_NE(r.errors.find("no connection again within 2 s"), std::string::npos) << joined(r);

    // The device was finished, and its outcome is on the screen and in the log.
    const auto sent = c.numbers_sent();
    ASSERT_EQ(sent.size(), 1u) << "the device in progress is burned to its end";
    auto by_port = results(r);
    ASSERT_EQ(by_port.count(61), 1u) << joined(r);
    EXPECT_EQ(by_port.at(61)["ok"], true) << joined(r);
    const auto records = split_lines(read_text(log));
    ASSERT_EQ(records.size(), 1u) << read_text(log);
    json record = json::parse(records[0]);
    EXPECT_EQ(record["ok"], true) << records[0];
    EXPECT_EQ(record["sn_text"], sent[0]) << records[0];
    EXPECT_NE(r.errors.find("COM61 was not recorded in the production database"), std::string::npos) << joined(r);

    // Back up: the number it could not record is never issued again.
    ASSERT_TRUE(server.restart(error)) << error;
    json p = pool("line");
    EXPECT_EQ(p["issued"], 1);
    EXPECT_EQ(p["burned"], 0);
    chip& other = add_chip(62, chip_id(62));
    const auto next = in_db(burn("st1", "62"));
    EXPECT_EQ(next.exit_code, 0) << joined(next);
    EXPECT_NE(text_of(results(next)[62], "sn_text"), sent[0]);
    EXPECT_EQ(other.numbers_sent().size(), 1u);
    p = pool("line");
    EXPECT_EQ(p["void"], 1);
    EXPECT_EQ(p["burned"], 1);
}

}  // namespace
