// The prodstation program against simulated chips (chipsim) on pseudo-terminals:
// refused inputs, what reaches the device, exit codes, log records and gangs.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "job/job.h"
#include "platform/processes.h"
#include "softhsm_token.h"
#include "temp_folder.h"
#include "text_files.h"

using namespace prodstation;
using namespace std::chrono_literals;

namespace {

using harness::read_lines;

std::vector<nlohmann::json> json_lines(const std::vector<std::string>& lines) {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines) out.push_back(nlohmann::json::parse(l));
    return out;
}

std::string sha256_hex(const bytes& data) {
    bytes digest(32);
    SHA256(data.data(), data.size(), digest.data());
    return to_hex(digest);
}

// One simulated chip, bound as COM<port> for the runs of one test.
struct chip {
    int port = 0;
    std::string link, record, holdings;
    platform::child_process process;

    // Frames the chip received, as chipsim records them.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& l : read_lines(record)) out.push_back(nlohmann::json::parse(l)["command"]);
        return out;
    }
    nlohmann::json held() const {
        std::ifstream in(holdings);
        return nlohmann::json::parse(in);
    }
};

class Station : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok()) << folder_.error();
        dir_ = folder_.path();
    }
    void TearDown() override { chips_.clear(); }

    chip& start_chip(int port, std::vector<std::string> extra = {}) {
        auto c = std::make_unique<chip>();
        c->port = port;
        c->link = dir_ + "/com" + std::to_string(port);
        c->record = dir_ + "/record" + std::to_string(port) + ".jsonl";
        c->holdings = dir_ + "/holdings" + std::to_string(port) + ".json";
        std::vector<std::string> argv = {CHIPSIM_BIN, "--link", c->link, "--record", c->record, "--holdings",
                                         c->holdings};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string error, out;
        EXPECT_TRUE(c->process.start(argv, "", error)) << error;
        // chipsim names its device on the first line once it serves.
        for (auto until = std::chrono::steady_clock::now() + 5s;
             out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
            platform::wait_for_output({&c->process}, 50);
            c->process.read_some(out);
        }
        EXPECT_NE(out.find("/dev/"), std::string::npos) << "chipsim did not start: " << out;
        env_["PRODUCTION_COM" + std::to_string(port)] = c->link;
        chips_.push_back(std::move(c));
        return *chips_.back();
    }

    // `then_read` when the chip's record is read after the run.
    harness::process_result run(std::vector<std::string> args, std::chrono::seconds timeout = 60s,
                                bool then_read = true) {
        args.insert(args.begin(), PRODSTATION_BIN);
        auto r = harness::run_process(args, env_, timeout);
        // chipsim writes its record from a loop of its own; give it a moment.
        if (then_read) std::this_thread::sleep_for(250ms);
        return r;
    }

    // Runs `prodstation worker` with the job on its stdin: its exit status and output.
    std::pair<int, std::string> run_worker(const std::string& job) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        for (const auto& [name, value] : env_) argv.push_back(name + "=" + value);
        argv.insert(argv.end(), {PRODSTATION_BIN, "worker"});
        platform::child_process worker;
        std::string error, out;
        EXPECT_TRUE(worker.start(argv, job, error)) << error;
        int status = -1;
        for (auto until = std::chrono::steady_clock::now() + 20s;
             !worker.poll_exit(status) && std::chrono::steady_clock::now() < until;) {
            platform::wait_for_output({&worker}, 50);
            worker.read_some(out);
        }
        worker.read_some(out);
        return {status, out};
    }

    // Private to its owner, as a key file must be.
    std::string file(const std::string& name, const bytes& data) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        chmod(path.c_str(), 0600);
        return path;
    }

    harness::temp_folder folder_{"prodstation_cli"};
    std::string dir_;
    std::map<std::string, std::string> env_;
    std::vector<std::unique_ptr<chip>> chips_;
};

std::string joined(const harness::process_result& r) {
    std::string all = r.errors;
    for (const auto& l : r.lines) all += "\n" + l;
    return all;
}

TEST_F(Station, BadInputIsRefusedBeforeAnythingIsSent) {
    chip& c = start_chip(3);
    const std::string c1 = file("chunk1.bin", bytes(288, 7));
    const std::string short_c1 = file("chunk1_short.bin", bytes(287, 7));
    const std::string big_c1 = file("chunk1_big.bin", bytes(1200, 7));
    const std::string big_key = file("big.key", bytes(key_max + 1, 1));
    const std::string block_500 = to_hex(bytes(500, 1));
    struct row {
        std::vector<std::string> args;
        int code;
        const char* words;
    } rows[] = {
        {{"--key1-file", dir_ + "/missing.key"}, 3, "key 1: no such file"},
        {{"--key1", "abc"}, 3, "key 1: odd number of hex digits"},
        {{"--key2", "zz11"}, 3, "key 2: bad hex character 'z'"},
        {{"--key3-file", big_key}, 3, "key 3:"},
        {{"--chunk1-file", short_c1}, 3, "chunk1_short.bin is 287 bytes, not exactly 288"},
        {{"--chunk1-file", big_c1}, 3, "chunk1_big.bin is 1200 bytes, not exactly 288"},
        {{"--chunk1", to_hex(bytes(289, 1))}, 3, "chunk 1: 289 bytes, not exactly 288"},
        {{"--chunk1-file", c1, "--chunk2-file", dir_}, 3, "is a directory, not a regular file"},

        {{"--sn-block", "0102", "--sn-counts", "0,2,0"}, 2, "not both"},
        {{"--log", dir_ + "/no/such/dir/log.jsonl"}, 4, "cannot open the log"},
        {{"--library", dir_ + "/libnone.so"}, 5, "cannot load"},
        {{"--ports", "3,3"}, 2, "listed twice"},
        {{"--port", "3", "--ports", "3,4"}, 2, "not both"},
        {{"--frobnicate"}, 2, "frobnicate"},
        // A deadline the frames cannot meet would fail a sound device.
        {{"--deadline", "0.01"}, 2, "--deadline 0.01 s is shorter than this record can take at all (0.0136 s"},
        {{"--deadline", "1", "--chunk2", "01"}, 2, "--deadline 1 s is shorter than this record can take at all (1.92 s"},
        {{"--deadline", "nan"}, 2, "--deadline must be a positive number"},
        // The records reach the MES through the production database's outbox.
        {{"--mes", "http://mes.example/records"}, 2, "--mes needs --db"},
        {{"--mes-ca-file", c1}, 2, "--mes-token-file and --mes-ca-file need --mes URL"},
        {{"--mes-wait", "-1"}, 2, "--mes-wait must be 0 to 3600 seconds"},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = {"burn", "--sn", "0102"};
        if (std::find(r.args.begin(), r.args.end(), "--port") == r.args.end() &&
            std::find(r.args.begin(), r.args.end(), "--ports") == r.args.end())
            args.insert(args.end(), {"--port", "3"});
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto result = run(args, 60s, false);
        EXPECT_EQ(result.exit_code, r.code) << r.words << "\n" << joined(result);
        EXPECT_NE(result.errors.find(r.words), std::string::npos) << joined(result);
    }
    // A FIFO as any input file is refused at once, not waited on.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> fifo_rows = {
        {{"burn", "--port", "3", "--sn", "0102", "--key1-file", fifo}, "key 1"},
        {{"burn", "--port", "3", "--sn", "0102", "--chunk1-file", fifo}, "chunk 1"},
        {{"burn", "--port", "3", "--sn", "0102", "--chunk2-file", fifo}, "chunk 2"},
        {{"burn", "--port", "3", "--sn-file", fifo}, "serial number"},
        {{"sign", "--data-file", fifo}, "serial-number data"},
    };
    for (const auto& [args, what] : fifo_rows) {
        const auto result = run(args, 10s, false);
        EXPECT_EQ(result.exit_code, 3) << joined(result);
        EXPECT_NE(result.errors.find(what + ": " + fifo + " is a FIFO, not a regular file"), std::string::npos)
            << joined(result);
    }
    // The serial-number block: frame size, and counts that do not match it.
    struct block_row {
        std::string block, counts;
        int code;
        const char* words;
    } blocks[] = {
        {block_500, "0,468,32", 3, "the burnsn frame would be 517 bytes"},
        {"010203", "0,2,0", 3, "3 bytes, but the counts announce 2"},
        {"010203", "0,0,3", 3, "at least 1"},
        {"010203", "1,2", 2, "bad serial-number counts"},
        {"010203", "", 2, "needs --sn-counts"},
        {"010203", "0,3,0", 2, "a gang needs a serial number per device"},  // on two ports, below
    };
    for (const auto& b : blocks) {
        const bool gang = std::string(b.words).find("gang") != std::string::npos;
        std::vector<std::string> args = {"burn", gang ? "--ports" : "--port", gang ? "3,4" : "3", "--sn-block",
                                         b.block};
        if (!b.counts.empty()) args.insert(args.end(), {"--sn-counts", b.counts});
        const auto result = run(args, 60s, false);
        EXPECT_EQ(result.exit_code, b.code) << b.words << "\n" << joined(result);
        EXPECT_NE(result.errors.find(b.words), std::string::npos) << joined(result);
    }
    // A gang numbers its serial numbers up from --sn in the format's base; past the width is refused.
    struct sn_row {
        std::vector<std::string> args;
        int code;
        const char* words;
    } sns[] = {
        {{"--ports", "3-5", "--sn-format", "bcd", "--sn", "9998"}, 3, "9998 + 2 overflows its width of 4 decimal digits"},
        {{"--ports", "3,4", "--sn-format", "ascii", "--sn-prefix", "SN9", "--sn", "9"}, 3,
         "SN99 + 1 overflows its width of 1 decimal digit"},
        {{"--port", "3", "--sn-format", "bcd", "--sn", "123"}, 3, "odd count of decimal digits (3)"},
        {{"--port", "3", "--sn-format", "bcd", "--sn-file", file("sn.bin", {0x12, 0x3a})}, 3,
         "byte 2 (0x3a) is not two decimal digits"},
        {{"--port", "3", "--sn-format", "ascii", "--sn", "12.5"}, 3, "bad decimal digit '.'"},
        {{"--port", "3", "--sn-format", "decimal", "--sn", "12"}, 2, "give hex, bcd or ascii"},
        {{"--port", "3", "--sn-prefix", "SN", "--sn", "12"}, 2, "--sn-prefix: a prefix goes with the ascii format only"},
        {{"--port", "3", "--sn", "0000"}, 3, "serial number 0000 is blank (all 00)"},
        {{"--port", "3", "--sn-format", "bcd", "--sn", "0000"}, 3, "serial number 0000 is blank (all 00)"},
        {{"--port", "3", "--sn-block", "01ffff", "--sn-counts", "1,2,0"}, 3, "serial number ffff is blank (all ff)"},
        {{"--ports", "3,4", "--sn", "fffe"}, 3, "COM4 (fffe + 1): serial number ffff is blank (all ff)"},
    };
    for (const auto& r : sns) {
        std::vector<std::string> args = {"burn"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto result = run(args, 60s, false);
        EXPECT_EQ(result.exit_code, r.code) << r.words << "\n" << joined(result);
        EXPECT_NE(result.errors.find(r.words), std::string::npos) << joined(result);
    }
    // Machine-readable refusals too; this last run gives chipsim its moment
    // before the record is read, for every run above.
    const auto j = run({"--json", "burn", "--port", "3", "--sn", "012"});
    ASSERT_EQ(j.lines.size(), 1u) << joined(j);
    const auto line = nlohmann::json::parse(j.lines[0]);
    EXPECT_EQ(line["class"], "input");
    EXPECT_EQ(line["exit_code"], 3);
    EXPECT_EQ(line["ok"], false);

    EXPECT_TRUE(c.commands().empty()) << "the device received " << c.commands().size() << " frames";
}

TEST_F(Station, FullBurnSendsEveryItemAndLogsOneRecord) {
    chip& c = start_chip(3, {"--sn", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"});
    bytes key2(20), chunk1(288), chunk2(700);
    for (size_t i = 0; i < chunk1.size(); ++i) chunk1[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < chunk2.size(); ++i) chunk2[i] = static_cast<uint8_t>(i * 3 + 1);
    for (size_t i = 0; i < key2.size(); ++i) key2[i] = static_cast<uint8_t>(0xF0 - i);
    const std::string log = dir_ + "/production.jsonl";
    std::ofstream(log) << "{\"earlier\":\"record\"}\n";
    const bytes sn = {0x20, 0x24, 0x00, 0x01, 0x99, 0x42, 0x13, 0x37};

    const auto r = run({"burn", "--json", "--port", "3", "--log", log, "--read-length", "16", "--key1", "00112233",
                        "--key2-file", file("key2.bin", key2), "--key3", "ab", "--chunk1-file",
                        file("c1.bin", chunk1), "--chunk2-file", file("c2.bin", chunk2), "--sn", to_hex(sn)});
    ASSERT_EQ(r.exit_code, 0) << joined(r);

    // One line per step as it completes, then one result.
    const auto lines = json_lines(r.lines);
    ASSERT_EQ(lines.size(), 8u) << joined(r);
    const std::vector<std::string> steps = {"read_sn", "key1", "key2", "key3", "chunk1", "chunk2", "sn"};
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(lines[i]["type"], "event");
        EXPECT_EQ(lines[i]["step"], steps[i]);
        EXPECT_EQ(lines[i]["outcome"], "ok");
    }
    EXPECT_EQ(lines[1]["name"], "BURN_EV_KEY1_OK");
    EXPECT_EQ(lines[6]["event"], BURN_EV_SN_OK);
    EXPECT_EQ(lines[7]["type"], "result");
    EXPECT_EQ(lines[7]["ok"], true);

    const std::vector<std::string> sent = {"getsn 16",        "burnkey 1 4",         "burnkey 2 20",
                                           "burnkey 3 1",     "burnchunk 1 320",     "burnchunk 2 19856",
                                           "burnsn 0 8 32"};
    EXPECT_EQ(c.commands(), sent);
    const auto held = c.held();
    EXPECT_EQ(held["keys"]["1"], "00112233");
    EXPECT_EQ(held["keys"]["2"], to_hex(key2));
    EXPECT_EQ(held["keys"]["3"], "ab");
    EXPECT_EQ(held["chunks"]["1"].get<std::string>().substr(0, 576), to_hex(chunk1));
    EXPECT_EQ(held["chunks"]["2"].get<std::string>().substr(0, 1400), to_hex(chunk2));
    EXPECT_EQ(held["sn_block"], to_hex(sn) + sha256_hex(sn));  // signed by the library
    EXPECT_EQ(held["sn_counts"], nlohmann::json({0, 8, 32}));

    const auto records = read_lines(log);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "{\"earlier\":\"record\"}");
    const auto rec = nlohmann::json::parse(records[1]);
    EXPECT_EQ(rec["port"], 3);
    EXPECT_EQ(rec["command"], "burn");
    EXPECT_EQ(rec["ok"], true);
    EXPECT_EQ(rec["class"], "pass");
    EXPECT_EQ(rec["result"], 0);
    EXPECT_EQ(rec["sn_read"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(rec["sn_burned"], to_hex(sn));
    ASSERT_EQ(rec["steps"].size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(rec["steps"][i]["step"], steps[i]);
        EXPECT_EQ(rec["steps"][i]["outcome"], "ok");
        EXPECT_GE(rec["steps"][i]["ms"].get<int>(), 0);
    }
    EXPECT_GE(rec["steps"][1]["ms"].get<int>(), 10);  // the library pauses 10 ms before each attempt
    EXPECT_EQ(rec["time"].get<std::string>().back(), 'Z');
}

TEST_F(Station, EachFailureHasItsClassWordsAndRecord) {
    struct row {
        std::vector<std::string> chip_args;
        std::vector<std::string> burn_args;
        int code;
        const char* cls;
        std::vector<std::string> outcomes;  // key1, key2, chunk1, sn (read_sn first when asked)
        const char* words;
    } rows[] = {
        {{"--reply", "burnkey2=again,again,again"}, {}, 9, "key", {"ok", "fail", "not_run", "not_run"},
         "key 2 failed (result -2, event 3"},
        {{"--reply", "burnchunk1=status:0x00"}, {}, 10, "chunk", {"ok", "ok", "fail", "not_run"},
         "chunk 1 failed (result -4, event 8"},
        {{"--reply", "burnchunk1=alt"}, {}, 0, "pass", {"ok", "ok", "ok_alt", "ok"}, "PASS"},
        {{"--reply", "burnsn=again,again,again", "--reply", "burnok=status:0x00"}, {}, 11, "sn",
         {"ok", "ok", "ok", "fail"}, "serial number failed (result -6, event 13"},
        {{"--reply", "burnsn=status:0x01", "--reply", "burnok=ok"}, {}, 0, "pass", {"ok", "ok", "ok", "ok"}, "PASS"},
        {{"--reply", "getsn=blank00"}, {"--read-sn", "16"}, 8, "read_sn",
         {"fail", "not_run", "not_run", "not_run", "not_run"},
         "the device answered with a blank serial number (all 00), which counts as none; nothing was burned"},
    };
    int port = 10;
    for (const auto& r : rows) {
        chip& c = start_chip(port, r.chip_args);
        const std::string log = dir_ + "/log" + std::to_string(port) + ".jsonl";
        std::vector<std::string> args = {"burn",  "--port",  std::to_string(port), "--log", log, "--key1", "01",
                                         "--key2", "0202", "--chunk1-file", file("c1.bin", bytes(288, 1)),
                                         "--sn",   "31323334"};
        args.insert(args.end(), r.burn_args.begin(), r.burn_args.end());
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, r.code) << joined(result);
        EXPECT_NE(joined(result).find(r.words), std::string::npos) << joined(result);
        const auto records = read_lines(log);
        ASSERT_EQ(records.size(), 1u);
        const auto rec = nlohmann::json::parse(records[0]);
        EXPECT_EQ(rec["class"], r.cls) << records[0];
        EXPECT_EQ(rec["exit_code"], r.code);
        ASSERT_EQ(rec["steps"].size(), r.outcomes.size()) << records[0];
        for (size_t i = 0; i < r.outcomes.size(); ++i) EXPECT_EQ(rec["steps"][i]["outcome"], r.outcomes[i]) << i;
        // What was attempted always; what was burned only once the device took it.
        EXPECT_EQ(rec["sn_planned"], "31323334");
        if (r.outcomes.back() == "ok")
            EXPECT_EQ(rec["sn_burned"], "31323334");
        else
            EXPECT_TRUE(rec["sn_burned"].is_null()) << records[0];
        if (r.code == 8) {
            EXPECT_EQ(c.commands(), std::vector<std::string>{"getsn 16"});
        }
        ++port;
    }
}

// The station's real-time case of the 8 s burn limit: the shipped library in a worker, no clock seam.
TEST_F(Station, SilentDeviceIsReportedAsNoReplyWithinTheLimit) {
    start_chip(3, {"--reply", "burnkey1=silent"});
    const auto start = std::chrono::steady_clock::now();
    const auto r = run({"burn", "--port", "3", "--key1", "01", "--sn", "31"});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 9) << joined(r);
    EXPECT_NE(joined(r).find("no valid reply within the 8 s limit"), std::string::npos) << joined(r);
    EXPECT_GE(took, 7.5);
    EXPECT_LT(took, 30.0);
}

TEST_F(Station, ReadSnSaysWhetherTheDeviceAnswered) {
    start_chip(3, {"--reply", "getsn=blankff,wrong,silent"});
    const char* words[] = {
        "the device answered with a blank serial number (all ff)",
        "well within its 1 s limit): the device answered, but not with a valid serial-number reply",
        "no complete reply within its 1 s limit",
    };
    for (const char* w : words) {
        const auto r = run({"read-sn", "--port", "3", "--read-length", "8"});
        EXPECT_EQ(r.exit_code, 8) << joined(r);
        EXPECT_NE(r.errors.find(w), std::string::npos) << joined(r);
    }
}

TEST_F(Station, PortWithoutDeviceFailsAndIsLogged) {
    env_["PRODUCTION_COM9"] = dir_ + "/nothing-here";
    const std::string log = dir_ + "/log.jsonl";
    const auto r = run({"burn", "--port", "9", "--log", log, "--sn", "31"});
    EXPECT_EQ(r.exit_code, 6) << joined(r);
    EXPECT_NE(joined(r).find("COM9 did not open"), std::string::npos) << joined(r);
    EXPECT_NE(joined(r).find(dir_ + "/nothing-here"), std::string::npos) << joined(r);
    const auto records = read_lines(log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(records[0])["class"], "port");
    const auto rs = run({"read-sn", "--port", "9"});
    EXPECT_EQ(rs.exit_code, 6) << joined(rs);
}

TEST_F(Station, GangOfFourWithOneFailingDeviceBurnsTheOthers) {
    for (int port : {3, 4, 6}) start_chip(port, {"--sn", "0" + std::to_string(port) + "0000000000000000000000000000ff"});
    chip& bad = start_chip(5, {"--reply", "burnkey1=status:0x00"});
    const std::string log = dir_ + "/gang.jsonl";
    const auto r = run({"burn", "--ports", "3-6", "--log", log, "--read-sn", "16", "--key1", "5a5a", "--sn", "4242"});
    EXPECT_EQ(r.exit_code, 13) << joined(r);
    const std::string out = joined(r);
    EXPECT_NE(out.find("Summary: 3 of 4 ports passed"), std::string::npos) << out;
    EXPECT_NE(out.find("COM5: FAIL [key, exit 9]"), std::string::npos) << out;

    const auto records = json_lines(read_lines(log));
    ASSERT_EQ(records.size(), 4u);
    std::map<int, nlohmann::json> by_port;
    for (const auto& rec : records) by_port[rec["port"].get<int>()] = rec;
    ASSERT_EQ(by_port.size(), 4u);
    // Consecutive serial numbers in port order, each signed for its own device.
    for (int port : {3, 4, 5, 6}) {
        const bytes sn = {0x42, static_cast<uint8_t>(0x42 + port - 3)};
        EXPECT_EQ(by_port[port]["sn_planned"], to_hex(sn));
        EXPECT_EQ(by_port[port]["sn_burned"], port == 5 ? nlohmann::json(nullptr) : nlohmann::json(to_hex(sn)));
        EXPECT_EQ(by_port[port]["sn_block"], to_hex(sn) + sha256_hex(sn));
    }
    for (int port : {3, 4, 6}) {
        EXPECT_EQ(by_port[port]["class"], "pass");
        EXPECT_EQ(by_port[port]["sn_read"].get<std::string>().substr(0, 2), "0" + std::to_string(port));
        EXPECT_EQ(chips_[static_cast<size_t>(port == 6 ? 2 : port - 3)]->held()["sn_block"], by_port[port]["sn_block"]);
    }
    EXPECT_EQ(by_port[5]["class"], "key");
    EXPECT_EQ(by_port[5]["steps"][2]["outcome"], "not_run");
    EXPECT_EQ(bad.commands(), (std::vector<std::string>{"getsn 16", "burnkey 1 2"}));
}

TEST_F(Station, GangNumbersSerialNumbersInTheirFormat) {
    start_chip(3);
    start_chip(4);
    struct row {
        std::vector<std::string> args;
        std::string first, second;  // hex of the serial number proper each chip gets
    } rows[] = {
        {{"--sn", "20240000000001ff"}, "20240000000001ff", "2024000000000200"},
        {{"--sn-format", "bcd", "--sn", "2024000000000109"}, "2024000000000109", "2024000000000110"},
        {{"--sn-format", "ascii", "--sn-prefix", "SN-", "--sn", "0999"}, to_hex(bytes{'S', 'N', '-', '0', '9', '9', '9'}),
         to_hex(bytes{'S', 'N', '-', '1', '0', '0', '0'})},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = {"burn", "--ports", "3,4"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto result = run(args);
        ASSERT_EQ(result.exit_code, 0) << joined(result);
        size_t n = r.first.size() / 2;
        for (const auto& [c, sn] : {std::pair{chips_[0].get(), r.first}, std::pair{chips_[1].get(), r.second}}) {
            bytes raw;
            std::string error;
            ASSERT_TRUE(parse_hex(sn, raw, error));
            EXPECT_EQ(c->held()["sn_block"], sn + sha256_hex(raw)) << r.args.back();
            EXPECT_EQ(c->held()["sn_counts"], nlohmann::json({0, n, 32}));
        }
    }
}

TEST_F(Station, GangStopsAHungWorkerAtItsDeadline) {
    start_chip(3);
    start_chip(4, {"--reply", "burnkey1=delay:7000"});
    const std::string log = dir_ + "/gang.jsonl";
    const auto start = std::chrono::steady_clock::now();
    const auto r = run({"--json", "burn", "--ports", "3,4", "--deadline", "2", "--log", log, "--key1", "01",
                        "--sn", "31"});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 13) << joined(r);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 6.5);  // stopped before the device's late reply
    const auto lines = json_lines(r.lines);
    ASSERT_FALSE(lines.empty());
    const auto& summary = lines.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["passed"], 1);
    EXPECT_EQ(summary["failed_ports"], nlohmann::json({4}));
    const auto records = json_lines(read_lines(log));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["port"], 3);  // the healthy port is logged first, without waiting
    EXPECT_EQ(records[0]["class"], "pass");
    EXPECT_EQ(records[1]["class"], "worker");
    EXPECT_NE(records[1]["message"].get<std::string>().find("deadline"), std::string::npos);
    EXPECT_EQ(records[1]["steps"][0]["outcome"], "interrupted");
}

// The worker takes its job on stdin; one it was not given by a parent is
// checked as the parent checks it, and refused before the port is opened.
TEST_F(Station, WorkerRefusesABadJobAndSendsNothing) {
    chip& c = start_chip(3);
    burn_job good;
    good.port = 3;
    good.library = std::filesystem::path(PRODSTATION_BIN).parent_path() / "libproduction.so";
    good.sn_block = {1, 2, 3, 4};
    good.sn_len = 4;
    struct row {
        const char* name;
        void (*change)(nlohmann::json&);
        const char* words;
        int port = 3;  // 0: not known from a job that does not parse
    } rows[] = {
        // Counts that announce more than the block: the library would read past it.
        {"counts past the block", [](nlohmann::json& j) { j["sn_counts"] = {0, 8, 0}; }, "counts announce 8"},
        {"chunk 1 short", [](nlohmann::json& j) { j["chunk1"] = "0102"; }, "exactly 288"},
        {"blank", [](nlohmann::json& j) { j["sn_block"] = "00000000"; }, "is blank"},
        {"not a job", [](nlohmann::json& j) { j = "burn it"; }, "worker: bad job", 0},
        {"a port that is no number", [](nlohmann::json& j) { j["port"] = "three"; }, "worker: bad job", 0},
        {"bad slot settings", [](nlohmann::json& j) { j["slot"] = {{"start", "sideways"}}; }, "start must be auto or key"},
    };
    for (const auto& r : rows) {
        nlohmann::json job = job_to_json(good);
        r.change(job);
        const auto [status, out] = run_worker(job.dump());
        EXPECT_EQ(status, 3) << r.name << ": " << out;
        const auto line = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
        ASSERT_TRUE(line.is_object()) << r.name << ": " << out;
        EXPECT_EQ(line["class"], "input") << out;
        EXPECT_EQ(line["port"], r.port) << out;
        EXPECT_NE(line["message"].get<std::string>().find(r.words), std::string::npos) << out;
    }
    EXPECT_TRUE(c.commands().empty()) << "the device received " << c.commands().size() << " frames";
    // The good job burns: the check refuses only what is wrong.
    EXPECT_EQ(run_worker(job_to_json(good).dump()).first, 0);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(c.commands(), std::vector<std::string>{"burnsn 0 4 0"});
}

// A worker burns a derived key only as the station's answer gives it for the
// chip: without it, or with one of another length, nothing is burned.
TEST_F(Station, AWorkerBurnsADerivedKeyOnlyAsTheStationGivesIt) {
    chip& c = start_chip(3);
    burn_job job;
    job.port = 3;
    job.library = std::filesystem::path(PRODSTATION_BIN).parent_path() / "libproduction.so";
    job.read_sn_len = 16;
    job.key[0] = bytes(4, 0);  // the placeholder
    job.key_trace[0] = "a derivation";
    job.ask_station = true;
    job.sn_block = {1, 2, 3, 4};
    job.sn_len = 4;
    const std::string line = job_to_json(job).dump() + "\n";
    for (const std::string& answer : {std::string(R"({"type":"go"})"), std::string(R"({"type":"go","keys":{"key1":"0102"}})")}) {
        const auto [status, out] = run_worker(line + answer + "\n");
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(out.find("the station gave no 4-byte key 1 for this chip; nothing was burned"), std::string::npos)
            << out;
    }
    std::this_thread::sleep_for(250ms);  // chipsim writes its record from a loop of its own
    for (const std::string& command : c.commands()) EXPECT_EQ(command, "getsn 16");
    const auto [status, out] = run_worker(line + R"({"type":"go","keys":{"key1":"0a0b0c0d"}})" + "\n");
    EXPECT_EQ(status, 0) << out;
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(c.held()["keys"]["1"], "0a0b0c0d");
}

// A recipe's own text with the digests of the files it names.
std::string recipe_text(const std::string& key1_sha, const std::string& chunk1_sha, const std::string& ports) {
    return "name = \"widget-a\"\nversion = \"3.2\"\nread_length = 16\n\n"
           "[items.key1]\nfile = \"k1.bin\"\nsha256 = \"" + key1_sha + "\"\n\n"
           "[items.chunk1]\nfile = \"c1.bin\"\nsha256 = \"" + chunk1_sha + "\"\n\n"
           "[serial]\nsn = \"000100\"\nformat = \"ascii\"\nprefix = \"SN-\"\n\n" + ports;
}

TEST_F(Station, RecipeBurnsItsCheckedFilesOnItsOwnPortsAndNamesItselfInEveryRecord) {
    const bytes key1 = {0x11, 0x22, 0x33, 0x44};
    bytes chunk1(288);
    for (size_t i = 0; i < chunk1.size(); ++i) chunk1[i] = static_cast<uint8_t>(i * 5);
    file("k1.bin", key1);
    file("c1.bin", chunk1);
    chip& a = start_chip(7, {"--sn", "c0c1c2c3c4c5c6c7c8c9cacbcccdce07"});
    chip& b = start_chip(8, {"--sn", "c0c1c2c3c4c5c6c7c8c9cacbcccdce08"});
    // The recipe binds its ports itself: no environment variable.  It travels:
    // COM7 names its device on each system, COM12 is on Windows only.
    const std::string ports = "[[ports]]\nnumber = 7\nlinux = \"" + a.link + "\"\nwindows = \"COM7\"\n\n"
                              "[[ports]]\nnumber = 8\ndevice = \"" + b.link + "\"\n\n"
                              "[[ports]]\nnumber = 12\nsystem = \"windows\"\n";
    env_.clear();
    const std::string text = recipe_text(sha256_hex(key1), sha256_hex(chunk1), ports);
    const std::string recipe = file("job.toml", bytes(text.begin(), text.end()));
    const std::string log = dir_ + "/production.jsonl", db = dir_ + "/line.db";

    const auto checked = run({"recipe", "check", recipe});
    ASSERT_EQ(checked.exit_code, 0) << joined(checked);
    for (const std::string& line : std::vector<std::string>{"  port     COM7 on " + a.link, "  skips    COM7 windows = \"COM7\": not for this system",
                                   "  port     COM8 on " + b.link,
                                   "  skips    COM12 (system = \"windows\"): not for this system"})
        EXPECT_NE(std::find(checked.lines.begin(), checked.lines.end(), line), checked.lines.end())
            << line << "\n" << joined(checked);
    const auto r = run({"burn", "--recipe", recipe, "--log", log, "--db", db});
    ASSERT_EQ(r.exit_code, 0) << joined(r);
    // With the database the identity is read again once the station has answered.
    EXPECT_EQ(a.commands(),
              (std::vector<std::string>{"getsn 16", "getsn 16", "burnkey 1 4", "burnchunk 1 320", "burnsn 0 9 32"}));
    EXPECT_EQ(a.held()["keys"]["1"], to_hex(key1));
    EXPECT_EQ(b.held()["sn_block"].get<std::string>().substr(0, 18), to_hex(bytes{'S', 'N', '-', '0', '0', '0', '1', '0', '1'}));

    const bytes recipe_bytes(text.begin(), text.end());
    const auto records = json_lines(read_lines(log));
    ASSERT_EQ(records.size(), 2u);
    for (const auto& rec : records) {
        EXPECT_EQ(rec["recipe"]["name"], "widget-a");
        EXPECT_EQ(rec["recipe"]["version"], "3.2");
        EXPECT_EQ(rec["recipe"]["sha256"], sha256_hex(recipe_bytes));
    }
    const auto traced = run({"--db", db, "--json", "trace", "--chip", "c0c1c2c3c4c5c6c7c8c9cacbcccdce07"});
    ASSERT_EQ(traced.exit_code, 0) << joined(traced);
    ASSERT_EQ(traced.lines.size(), 1u) << joined(traced);
    const auto run_line = nlohmann::json::parse(traced.lines[0]);
    EXPECT_EQ(run_line["recipe"], "widget-a");
    EXPECT_EQ(run_line["recipe_sha256"], sha256_hex(recipe_bytes));
    EXPECT_EQ(run_line["items"]["chunk1"]["sha256"], sha256_hex(chunk1));
}

TEST_F(Station, ABadRecipeOrAWrongFileIsRefusedBeforeAnythingIsSent) {
    const bytes key1 = {0x11, 0x22, 0x33, 0x44};
    const bytes chunk1(288, 0x5a);
    file("k1.bin", key1);
    file("c1.bin", chunk1);
    chip& c = start_chip(7);
    const std::string port7 = "[[ports]]\nnumber = 7\n";
    const std::string good = recipe_text(sha256_hex(key1), sha256_hex(chunk1), port7);
    const auto with_serial = [&](const std::string& serial, const std::string& ports) {
        return good.substr(0, good.find("[serial]")) + "[serial]\n" + serial + "\n" + ports;
    };
    struct row {
        const char* name;
        std::string text;
        std::vector<std::string> extra;  // more burn options
        int exit_code;
        const char* words;
    };
    const std::vector<row> rows = {
        {"the wrong image", recipe_text(sha256_hex(key1), sha256_hex(bytes(288, 0x5b)), port7), {}, 3,
         "c1.bin is not the file the recipe names"},
        {"a misspelt key", "nmae = \"x\"\n" + good, {}, 3, "unknown key 'nmae'"},
        {"no serial number", good.substr(0, good.find("[serial]")) + port7, {}, 3, "[serial] is missing"},
        {"two serial sources", [&] {
             std::string t = good;
             t.insert(t.find("sn = "), "pool = \"lot\"\n");
             return t;
         }(), {}, 3, "exactly one of"},
        {"a port out of range", recipe_text(sha256_hex(key1), sha256_hex(chunk1), "[[ports]]\nnumber = 300\n"), {}, 3,
         "'number' must be a whole number"},
        {"not TOML", "name = \n", {}, 3, "line 1"},
        {"a name that reads backwards", [&] {
             std::string t = good;
             t.replace(t.find("widget-a"), 8, "widget\u202E-a");
             return t;
         }(), {}, 3, "'name' = 'widget<U+202E>-a' holds U+202E (a text-direction control)"},
        // 300 KB: parsed as it stands, it overflows the parser's stack.
        {"a key 150,000 levels deep", good + [] {
             std::string key;
             for (int i = 0; i < 150000; ++i) key += "a.";
             return key + "b = 1\n";
         }(), {}, 3, "line 20: keys or tables nested deeper than 32 levels"},
        {"values nested 40 deep", good + "x = " + std::string(40, '[') + std::string(40, ']') + "\n", {}, 3,
         "line 20: keys or tables nested deeper than 32 levels"},
        {"a hex digit in a bcd number", with_serial("sn = \"20250000000000e1\"\nformat = \"bcd\"", port7), {}, 3,
         "bad decimal digit 'e' at position 15"},
        {"an odd digit count in bcd", with_serial("sn = \"123\"\nformat = \"bcd\"", port7), {}, 3,
         "an odd count of decimal digits (3)"},
        {"a blank number", with_serial("sn = \"0000\"\nformat = \"bcd\"", port7), {}, 3, "is blank (all 00)"},
        {"a number that overflows over the ports", with_serial("sn = \"99\"\nformat = \"bcd\"", port7 + "[[ports]]\nnumber = 8\n"),
         {}, 3, "overflows its width"},
        {"a NUL in a device path", with_serial("sn = \"0001\"\nformat = \"bcd\"", port7 + "device = \"/dev/null\\u0000x\"\n"),
         {}, 3, "holds U+0000 (a control character)"},
        // A device for the other system, where it cannot work.
        {"a Windows port as a Linux device", with_serial("sn = \"0001\"", port7 + "device = \"COM7\"\n"), {}, 3,
         "'device' = \"COM7\" names a Windows port; on Linux give the device path"},
        {"a Windows entry for another port", with_serial("sn = \"0001\"", port7 + "windows = '\\\\.\\COM8'\n"), {}, 3,
         "'windows' = \"\\\\.\\COM8\" is not COM7"},
        {"a Linux entry that is no path", with_serial("sn = \"0001\"", port7 + "linux = \"ttyUSB0\"\n"), {}, 3,
         "'linux' = \"ttyUSB0\" is no device path"},
        {"an entry against the port's mark", with_serial("sn = \"0001\"", port7 + "system = \"linux\"\nwindows = \"COM7\"\n"),
         {}, 3, "'windows' on a port marked system = \"linux\""},
        {"a system that is none", with_serial("sn = \"0001\"", port7 + "system = \"macos\"\n"), {}, 3,
         "'system' must be \"linux\" or \"windows\""},
        {"a device that is never used",
         with_serial("sn = \"0001\"", port7 + "device = \"/dev/a\"\nlinux = \"/dev/b\"\nwindows = \"COM7\"\n"), {}, 3,
         "'device' with both 'linux' and 'windows' is never used"},
        {"a port twice on one system", with_serial("sn = \"0001\"", port7 + "[[ports]]\nnumber = 7\nsystem = \"linux\"\n"),
         {}, 3, "COM7 twice"},
        {"a recipe over 1 MiB", good + "# " + std::string(1 << 20, 'x') + "\n", {}, 3, "more than the 1048576-byte limit"},
        {"an item also on the command line", good, {"--key2", "00"}, 2, "--recipe gives the keys"},
    };
    for (const auto& r : rows) {
        const std::string recipe = file("bad.toml", bytes(r.text.begin(), r.text.end()));
        std::vector<std::string> args = {"burn", "--recipe", recipe};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, r.exit_code) << r.name << ": " << joined(result);
        EXPECT_NE(result.errors.find(r.words), std::string::npos) << r.name << ": " << result.errors;
        if (!r.extra.empty()) continue;  // a fault of the command line, not of the recipe
        const auto checked = run({"recipe", "check", recipe});
        EXPECT_EQ(checked.exit_code, r.exit_code) << r.name << ": " << joined(checked);
        EXPECT_NE(checked.errors.find(r.words), std::string::npos) << r.name << ": " << checked.errors;
    }
    EXPECT_TRUE(c.commands().empty());
}

TEST_F(Station, ReadSnAndSignPrintHex) {
    start_chip(3, {"--sn", "0011223344556677"});
    auto r = run({"read-sn", "--port", "3", "--read-length", "8"});
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    EXPECT_EQ(r.lines, std::vector<std::string>{"0011223344556677"});
    r = run({"read-sn", "--port", "3", "--length", "4"});  // the old spelling still works
    EXPECT_EQ(r.lines, std::vector<std::string>{"00112233"});
    EXPECT_EQ(run({"read-sn", "--port", "3", "--length", "0"}).exit_code, 2);

    const bytes data = {1, 2, 3, 4, 5};
    r = run({"sign", "--data", "0102030405"});
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    EXPECT_EQ(r.lines, std::vector<std::string>{"0102030405" + sha256_hex(data)});
    const std::string out = dir_ + "/signed.bin";
    r = run({"sign", "--data-file", file("data.bin", data), "--out", out});
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    bytes written;
    std::string error;
    ASSERT_TRUE(read_file(out, 1000, written, error)) << error;
    EXPECT_EQ(to_hex(written), "0102030405" + sha256_hex(data));
    EXPECT_EQ(run({"sign", "--data", "0g"}).exit_code, 3);
}

TEST_F(Station, VersionNamesTheProgramAndTheLibraryFile) {
    namespace fs = std::filesystem;
    const fs::path bin = fs::canonical(fs::path(PRODSTATION_BIN).parent_path());
    auto r = run({"--version"});
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    ASSERT_EQ(r.lines.size(), 2u) << joined(r);
    EXPECT_EQ(r.lines[0], std::string("prodstation ") + PRODSTATION_VERSION);
    // The build tree's libproduction.so links to the file named by the full version.
    EXPECT_EQ(r.lines[1], "library " + (bin / ("libproduction.so." PRODSTATION_VERSION)).string() + ": version " +
                              PRODSTATION_VERSION + " (from its file name)");
    // Through a link to a versioned file name: the file the loader resolved, and its version.
    fs::copy_file(bin / "libproduction.so", dir_ + "/libproduction.so.1.2.3");
    fs::create_symlink(dir_ + "/libproduction.so.1.2.3", dir_ + "/libproduction.so");
    r = run({"--json", "--library", dir_ + "/libproduction.so", "--version"});
    EXPECT_EQ(r.exit_code, 0) << joined(r);
    ASSERT_EQ(r.lines.size(), 1u) << joined(r);
    const auto j = nlohmann::json::parse(r.lines[0]);
    EXPECT_EQ(j["prodstation"], PRODSTATION_VERSION);
    EXPECT_EQ(j["library"]["path"], fs::canonical(dir_ + "/libproduction.so.1.2.3").string());
    EXPECT_EQ(j["library"]["version"], "1.2.3");
    r = run({"--library", dir_ + "/none.so", "--version"});
    EXPECT_EQ(r.exit_code, 5) << joined(r);
    EXPECT_NE(r.errors.find("cannot load"), std::string::npos) << joined(r);
    EXPECT_EQ(run({}).exit_code, 2);  // neither a command nor --version
}

TEST_F(Station, SignOutReplacesOnlyARegularFile) {
    const std::string expected = "0102" + sha256_hex({1, 2});
    namespace fs = std::filesystem;
    // A regular file is replaced whole and keeps its permissions.
    const std::string out = file("signed.bin", {9, 9, 9});
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto r = run({"sign", "--data", "0102", "--out", out});
    ASSERT_EQ(r.exit_code, 0) << joined(r);
    bytes written;
    std::string error;
    ASSERT_TRUE(read_file(out, 1000, written, error)) << error;
    EXPECT_EQ(to_hex(written), expected);
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Anything else is refused and left as it is.
    const std::string fifo = dir_ + "/fifo", sub = dir_ + "/sub", link = dir_ + "/link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(sub);
    fs::create_symlink(out, link);
    const std::pair<std::string, std::string> refused[] = {
        {fifo, "is a FIFO, not a regular file; it is left as it is"},
        {sub, "is a directory, not a regular file"},
        {"/dev/null", "is a character device, not a regular file"},
        {link, "is a symbolic link"},
        {dir_ + "/no/such/dir/signed.bin", "cannot create a temporary file beside"},
    };
    for (const auto& [target, words] : refused) {
        r = run({"sign", "--data", "0102", "--out", target}, 10s);
        EXPECT_EQ(r.exit_code, 3) << target << "\n" << joined(r);
        EXPECT_NE(r.errors.find("--out: "), std::string::npos) << joined(r);
        EXPECT_NE(r.errors.find(words), std::string::npos) << joined(r);
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_TRUE(read_file(out, 1000, written, error)) << error;
    EXPECT_EQ(to_hex(written), expected);  // the link's target too
    // No temporary is left behind.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// Keys derived per chip in a PKCS#11 token (SoftHSM2, made here) ----------

bytes hex_bytes(const std::string& hex) {
    bytes out;
    std::string error;
    EXPECT_TRUE(parse_hex(hex, out, error)) << error;
    return out;
}

// A /proc file of a process that may end while it is read: what could be read.
std::string proc_text(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(fd);
    return out;
}

std::string whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DerivedKeys : public Station {
protected:
    void SetUp() override {
        Station::SetUp();
        for (size_t i = 0; i < master_.size(); ++i) master_[i] = static_cast<uint8_t>(0xa0 ^ (i * 7));
        std::string error;
        ASSERT_TRUE(token_.make(dir_ + "/hsm", "line-a", pin_, "master-1", master_, error)) << error;
        env_["SOFTHSM2_CONF"] = token_.conf;
        file("token.pin", bytes(pin_.begin(), pin_.end()));
    }

    // A recipe whose key 1 is derived as `derive` (inline TOML) says.
    std::string recipe(const std::string& derive, const std::string& ports, bool read = true) {
        const bytes key2 = {0x22, 0x22};
        file("k2.bin", key2);
        const std::string text = std::string("name = \"secure-a\"\nversion = \"1\"\n") +
                                 (read ? "read_length = 16\n" : "") + "\n[items.key1]\nlength = 40\nderive = { " +
                                 derive + " }\n\n[items.key2]\nfile = \"k2.bin\"\nsha256 = \"" + sha256_hex(key2) +
                                 "\"\n\n[serial]\nsn = \"000100\"\nformat = \"ascii\"\n\n" + ports;
        return file("secure.toml", bytes(text.begin(), text.end()));
    }
    std::string derive(const std::string& pin = "pin_file = \"token.pin\"", const std::string& token = "line-a",
                       const std::string& key = "master-1") const {
        return "module = \"" + token_.module + "\", token = \"" + token + "\", master_key = \"" + key + "\", " + pin;
    }

    // Runs prodstation to its end, `secret` in its environment as `variable`,
    // while watching every process's argument list for it: whether any held
    // it, and whether a worker was seen.
    struct watched {
        int status = -1;
        std::string output;
        bool secret_in_arguments = false, secret_in_worker_environment = false, saw_worker = false;
    };
    watched run_watching(const std::vector<std::string>& args, const std::string& variable, const std::string& secret) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        for (const auto& [name, value] : env_) argv.push_back(name + "=" + value);
        argv.push_back(PRODSTATION_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        watched w;
        platform::child_process station;
        std::string error;
        // Inherited, not on the command line of the env that starts it.
        setenv(variable.c_str(), secret.c_str(), 1);
        EXPECT_TRUE(station.start(argv, "", error)) << error;
        unsetenv(variable.c_str());
        for (auto until = std::chrono::steady_clock::now() + 60s;
             !station.poll_exit(w.status) && std::chrono::steady_clock::now() < until;) {
            std::error_code gone;  // processes come and go while /proc is listed
            for (auto entry = std::filesystem::directory_iterator("/proc", gone);
                 !gone && entry != std::filesystem::directory_iterator(); entry.increment(gone)) {
                const std::string cmdline = proc_text(entry->path().string() + "/cmdline");
                if (cmdline.find(secret) != std::string::npos) w.secret_in_arguments = true;
                if (cmdline.find(std::string(PRODSTATION_BIN) + '\0' + "worker") == std::string::npos) continue;
                w.saw_worker = true;
                // Nor does a worker inherit it.
                if (proc_text(entry->path().string() + "/environ").find(secret) != std::string::npos)
                    w.secret_in_worker_environment = true;
            }
            platform::wait_for_output({&station}, 20);
            station.read_some(w.output);
        }
        station.read_some(w.output);
        std::this_thread::sleep_for(250ms);  // chipsim writes its record from a loop of its own
        return w;
    }

    // Its own in each test process: another one's token setup is no leak of ours.
    const std::string pin_ = "pin-" + std::to_string(getpid()) + "-never-shown";
    bytes master_ = bytes(32);
    harness::softhsm_token token_;
};

TEST_F(DerivedKeys, EachChipGetsItsOwnKeyAndOnlyItsCheckValueIsKept) {
    const std::string id_a = "c0c1c2c3c4c5c6c7c8c9cacbcccdce07", id_b = "c0c1c2c3c4c5c6c7c8c9cacbcccdce08";
    // Key 1 takes a while, so the workers are there to be watched.
    chip& a = start_chip(7, {"--sn", id_a, "--reply", "burnkey1=delay:1500"});
    chip& b = start_chip(8, {"--sn", id_b, "--reply", "burnkey1=delay:1500"});
    const std::string job = recipe(derive("pin_env = \"LINE_A_PIN\""), "[[ports]]\nnumber = 7\n\n[[ports]]\nnumber = 8\n");
    const std::string log = dir_ + "/production.jsonl", db = dir_ + "/line.db";

    const auto checked = run({"recipe", "check", job});
    ASSERT_EQ(checked.exit_code, 0) << joined(checked);
    EXPECT_NE(joined(checked).find("derived for each chip: sp800-108-counter-hmac-sha256, label \"key1\""),
              std::string::npos) << joined(checked);
    const watched w = run_watching({"--json", "--log", log, "--db", db, "burn", "--recipe", job}, "LINE_A_PIN", pin_);
    ASSERT_EQ(w.status, 0) << w.output;
    EXPECT_TRUE(w.saw_worker);
    EXPECT_FALSE(w.secret_in_arguments);
    EXPECT_FALSE(w.secret_in_worker_environment);

    const bytes key_a = harness::counter_kdf(master_, "key1", hex_bytes(id_a), 40);
    const bytes key_b = harness::counter_kdf(master_, "key1", hex_bytes(id_b), 40);
    EXPECT_NE(key_a, key_b);
    EXPECT_EQ(a.held()["keys"]["1"], to_hex(key_a));
    EXPECT_EQ(b.held()["keys"]["1"], to_hex(key_b));
    EXPECT_EQ(a.held()["keys"]["2"], "2222");

    const auto traced = run({"--db", db, "--json", "trace", "--chip", id_a});
    ASSERT_EQ(traced.exit_code, 0) << joined(traced);
    ASSERT_EQ(traced.lines.size(), 1u) << joined(traced);
    const auto items = nlohmann::json::parse(traced.lines[0])["items"];
    const std::string kcv = to_hex(harness::key_check_value(key_a));
    EXPECT_EQ(items["key1"]["kcv"], kcv);
    EXPECT_EQ(items["key1"]["length"], 40);
    EXPECT_FALSE(items["key1"].contains("sha256"));
    const std::string how = items["key1"]["derivation"];
    for (const char* words : {"sp800-108-counter-hmac-sha256", "master key \"master-1\"", "token \"line-a\"",
                              "libsofthsm2.so"})
        EXPECT_NE(how.find(words), std::string::npos) << how;
    EXPECT_EQ(items["key2"]["sha256"], sha256_hex(bytes{0x22, 0x22}));  // a file's key as before

    // Neither the PIN nor a derived key (nor its digest) is in anything the station wrote or shows.
    const auto exported = run({"--db", db, "export"});
    ASSERT_EQ(exported.exit_code, 0) << joined(exported);
    EXPECT_NE(joined(exported).find(kcv), std::string::npos);
    for (const bytes& key : {key_a, key_b}) {
        const std::string secrets[] = {pin_, to_hex(key), sha256_hex(key), std::string(key.begin(), key.end())};
        for (const std::string& where : {w.output, joined(checked), joined(traced), joined(exported), whole_file(log),
                                         whole_file(db)})
            for (const std::string& secret : secrets) EXPECT_EQ(where.find(secret), std::string::npos) << secret;
    }
}

TEST_F(DerivedKeys, NoTokenAWrongPinOrAnUnreadChipIsRefusedBeforeAnythingIsSent) {
    chip& c = start_chip(7);
    const std::string port = "[[ports]]\nnumber = 7\n";
    env_["LINE_A_PIN"] = "wrong-pin-0815";
    const std::string loose_pin = file("loose.pin", bytes(pin_.begin(), pin_.end()));
    chmod(loose_pin.c_str(), 0644);
    struct row {
        const char* name;
        std::string derive;
        bool read;
        const char* words;
    };
    const row rows[] = {
        {"a wrong PIN", derive("pin_env = \"LINE_A_PIN\""), true, "[items.key1]: token \"line-a\": the login failed: the PIN is wrong"},
        {"no PIN", derive("pin_env = \"NO_SUCH_PIN\""), true, "the environment variable NO_SUCH_PIN is not set"},
        {"a PIN file others may read", derive("pin_file = \"loose.pin\""), true, "chmod go-rw"},
        {"no such token", derive("pin_file = \"token.pin\"", "line-b"), true, "no token labelled \"line-b\""},
        {"no such master key", derive("pin_file = \"token.pin\"", "line-a", "master-2"), true,
         "no secret key labelled \"master-2\" on token \"line-a\""},
        {"no such module", "module = \"" + dir_ + "/none.so\", token = \"line-a\", master_key = \"master-1\", pin_file = \"token.pin\"",
         true, "cannot load "},
        {"no identity to derive from", derive(), false, "a derived key needs the chip's identity: give read_length"},
        {"two PINs", derive() + ", pin_env = \"LINE_A_PIN\"", true, "exactly one of 'pin_file'"},
    };
    for (const auto& r : rows) {
        const auto result = run({"burn", "--recipe", recipe(r.derive, port, r.read)});
        EXPECT_EQ(result.exit_code, 3) << r.name << ": " << joined(result);
        EXPECT_NE(result.errors.find(r.words), std::string::npos) << r.name << ": " << result.errors;
        for (const std::string& secret : {pin_, std::string("wrong-pin-0815")})
            EXPECT_EQ(joined(result).find(secret), std::string::npos) << r.name;
    }
    EXPECT_TRUE(c.commands().empty());

    // A chip that does not say who it is gets no key, nor anything else.
    chip& silent = start_chip(8, {"--reply", "getsn=silent,silent,silent,silent,silent,silent"});
    const auto unread = run({"burn", "--recipe", recipe(derive(), "[[ports]]\nnumber = 8\n")});
    EXPECT_EQ(unread.exit_code, 8) << joined(unread);
    for (const std::string& command : silent.commands()) EXPECT_EQ(command.rfind("getsn", 0), 0u) << command;
}

TEST_F(DerivedKeys, AMasterKeyMadeInTheTokenDerivesKeysAndIsMadeOnce) {
    const std::vector<std::string> keygen = {"token", "keygen", "--module", token_.module, "--token", "line-a",
                                             "--key", "made-1", "--pin-file", dir_ + "/token.pin"};
    const auto made = run(keygen);
    ASSERT_EQ(made.exit_code, 0) << joined(made);
    EXPECT_NE(joined(made).find("made master key \"made-1\" on token \"line-a\": 32 bytes"), std::string::npos)
        << joined(made);
    const auto again = run(keygen);
    EXPECT_EQ(again.exit_code, 3) << joined(again);
    EXPECT_NE(again.errors.find("master key \"made-1\" on token \"line-a\" is there already"), std::string::npos)
        << joined(again);
    env_["LINE_A_PIN"] = "wrong-pin-0815";
    std::vector<std::string> wrong_pin(keygen.begin(), keygen.end() - 2);
    wrong_pin.insert(wrong_pin.end(), {"--pin-env", "LINE_A_PIN"});
    wrong_pin[7] = "made-2";
    const auto refused = run(wrong_pin);
    EXPECT_EQ(refused.exit_code, 3) << joined(refused);
    EXPECT_NE(refused.errors.find("the login failed"), std::string::npos) << joined(refused);
    for (const std::string& secret : {pin_, std::string("wrong-pin-0815")})
        for (const auto* r : {&made, &again, &refused}) EXPECT_EQ(joined(*r).find(secret), std::string::npos);

    // The made key derives a key per chip, one the imported master key would not give.
    const std::string id = "c0c1c2c3c4c5c6c7c8c9cacbcccdce09";
    chip& c = start_chip(7, {"--sn", id});
    const auto burned = run({"burn", "--recipe", recipe(derive("pin_file = \"token.pin\"", "line-a", "made-1"),
                                                        "[[ports]]\nnumber = 7\n")});
    ASSERT_EQ(burned.exit_code, 0) << joined(burned);
    const std::string key = c.held()["keys"]["1"];
    EXPECT_EQ(key.size(), 80u) << key;
    EXPECT_NE(key, to_hex(harness::counter_kdf(master_, "key1", hex_bytes(id), 40)));
}

TEST_F(Station, KeyFilesThatOthersMayReadOrChangeAreRefused) {
    namespace fs = std::filesystem;
    const bytes key = {0x5e, 0xc7, 0xe7};
    const std::string ok = file("ok.key", key), loose = file("loose.key", key), shared = dir_ + "/shared";
    chmod(loose.c_str(), 0644);
    fs::create_directory(shared);
    chmod(shared.c_str(), 0777);
    const std::string in_shared = file("shared/in.key", key);
    chip& c = start_chip(3);
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--key1-file", loose}, "key 1: " + loose + " may be read or changed by others than its owner (mode 0644); "
                                 "a secret must be its owner's alone: chmod go-rwx '" + loose + "'"},
        {{"--key2-file", in_shared}, "is in folder " + shared + " that others may change (mode 0777), so they may "
                                     "replace it; fix it with: chmod go-w '" + shared + "'"},
    };
    for (const auto& [options, words] : refused) {
        std::vector<std::string> args = {"burn", "--port", "3", "--sn", "0102"};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = run(args);
        EXPECT_EQ(r.exit_code, 3) << joined(r);
        EXPECT_NE(r.errors.find(words), std::string::npos) << r.errors;
    }
    // In a recipe too.
    const std::string text = "name = \"w\"\nversion = \"1\"\n[items.key1]\nfile = \"loose.key\"\nsha256 = \"" +
                             sha256_hex(key) + "\"\n[serial]\nsn = \"0102\"\n[[ports]]\nnumber = 3\n";
    auto r = run({"burn", "--recipe", file("loose.toml", bytes(text.begin(), text.end()))});
    EXPECT_EQ(r.exit_code, 3) << joined(r);
    EXPECT_NE(r.errors.find("[items.key1]: " + loose + " may be read or changed by others"), std::string::npos)
        << r.errors;
    EXPECT_TRUE(c.commands().empty());
    r = run({"burn", "--port", "3", "--sn", "0102", "--key1-file", ok});
    ASSERT_EQ(r.exit_code, 0) << joined(r);
    EXPECT_EQ(c.held()["keys"]["1"], to_hex(key));
}

}  // namespace
