// The simulated chip itself, through the host's end of its pseudo-terminal:
// what a host sees of the line when the chip is scripted to misbehave.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "background_process.h"
#include "harness.h"
#include "hex.h"
#include "host/pattern.h"
#include "pty_device.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using chipsim::bytes;
using clock_type = std::chrono::steady_clock;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The host's end of the line, raw and non-blocking as a serial port is opened.
class host_end {
public:
    explicit host_end(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        termios line{};
        if (fd_ >= 0 && tcgetattr(fd_, &line) == 0) {
            cfmakeraw(&line);
            tcsetattr(fd_, TCSANOW, &line);
        }
    }
    ~host_end() { close(); }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Writes until all is taken or the line takes nothing for `stuck`.
    size_t write(const bytes& data, std::chrono::milliseconds stuck = 300ms) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            pollfd writable{fd_, POLLOUT, 0};
            if (poll(&writable, 1, static_cast<int>(stuck.count())) <= 0) break;
        }
        return done;
    }

    // Reads until `count` bytes have come or the time is up.
    bytes read(size_t count, std::chrono::milliseconds limit) {
        bytes got;
        const auto until = clock_type::now() + limit;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
            pollfd readable{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buffer[4096];
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // Sends getsn; the serial number, or nothing when no full reply came in time.
    bytes serial_number(uint32_t length = 16, std::chrono::milliseconds limit = 1500ms) {
        if (write(text("\ngetsn " + std::to_string(length) + "\n")) == 0) return {};
        const bytes reply = read(length + 4, limit);
        if (reply.size() != length + 4 || reply[0] != 'G' || reply[3] != chipsim::STATUS_OK) return {};
        return bytes(reply.begin() + 4, reply.end());
    }
    // Sends getsn and tells whether the chip answered it in full.
    bool serial_number_answered(uint32_t length = 16) { return !serial_number(length).empty(); }

private:
    int fd_;
};

class chip : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(device.start(error)) << error;
    }
    void script(const std::string& key, const std::string& actions) {
        std::vector<chipsim::reply_action> parsed;
        std::string error;
        ASSERT_TRUE(chipsim::parse_actions(actions, parsed, error)) << error;
        device.with_model([&](chipsim::chip_model& m) { m.script(key, parsed); });
    }

    chipsim::pty_device device;
};

// A chunk far larger than what the line buffers, with no line feeds in it.
bytes long_chunk_frame(size_t payload) {
    bytes frame = text("\nburnchunk 2 " + std::to_string(payload) + "\n");
    frame.resize(frame.size() + payload, 0x00);
    return frame;
}

TEST_F(chip, stall_backs_the_line_up_for_its_time_then_drops_the_frame) {
    script("burnchunk2", "stall:1500");
    host_end host(device.path());
    ASSERT_TRUE(host.ok());
    const bytes frame = long_chunk_frame(200000);
    const auto start = clock_type::now();
    const size_t taken = host.write(frame);
    EXPECT_LT(taken, frame.size());
    EXPECT_GT(taken, 1000u);
    // The line moves again once the chip reads, and what had queued is gone.
    while (host.write({0x00}, 50ms) == 0 && clock_type::now() - start < 5s) {
    }
    const auto stalled = clock_type::now() - start;
    EXPECT_GE(stalled, 1300ms);
    EXPECT_LE(stalled, 3000ms);
    EXPECT_TRUE(host.serial_number_answered());
    EXPECT_EQ(device.frames().size(), 1u);  // the getsn; the chunk never completed
    EXPECT_TRUE(device.with_model([](chipsim::chip_model& m) { return m.held().chunks.empty(); }));
}

TEST_F(chip, stall_without_a_time_lasts_until_the_host_closes) {
    script("burnchunk2", "stall");
    {
        host_end host(device.path());
        ASSERT_TRUE(host.ok());
        const bytes frame = long_chunk_frame(200000);
        EXPECT_LT(host.write(frame), frame.size());
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(host.write({0x00}, 200ms), 0u);
    }
    ASSERT_TRUE(device.wait_for_host_closes(1, 10s));
    host_end next(device.path());
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next.serial_number_answered());
}

TEST_F(chip, next_host_is_answered_after_one_left_in_the_middle_of_a_frame) {
    {
        host_end host(device.path());
        ASSERT_TRUE(host.ok());
        bytes half = long_chunk_frame(19856);
        half.resize(half.size() - 9000);
        ASSERT_EQ(host.write(half), half.size());
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(device.wait_for_host_closes(1, 10s));
    host_end next(device.path());
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next.serial_number_answered());
    EXPECT_EQ(device.frames().size(), 1u);
    EXPECT_EQ(device.host_closes(), 1);
}

// A station hands the port from one opener to the next at once (its probe
// to the library's read).  The chip may be busy when the first lets go and
// see the close only after the next host opened and began its frame, a byte
// at a time as the library writes: that frame is still answered.
TEST_F(chip, a_host_that_opens_before_the_chip_saw_the_last_go_is_answered) {
    {
        host_end first(device.path());
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(first.serial_number_answered());
        device.pause();
    }
    host_end next(device.path());
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(next.write(text("\n")), 1u);
    device.resume();
    ASSERT_TRUE(device.wait_for_host_opens(2, 10s));
    ASSERT_EQ(next.write(text("getsn 16\n")), 9u);
    const bytes reply = next.read(20, 1500ms);
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply[0], 'G');
    EXPECT_EQ(device.host_closes(), 1);
}

// The library opens the port exclusively (TIOCEXCL); a host killed with the
// port open must not leave it so.  Root passes the flag, so the flag itself
// is checked.
TEST(chip_host, killed_host_leaves_the_port_free_for_the_next) {
    const harness::target t = harness::find_target("linux");
    std::string why;
    ASSERT_TRUE(harness::target_built(t, why)) << why;
    harness::bound_device bound(t);
    ASSERT_TRUE(bound.ok()) << bound.error();
    const auto r = bound.run("dll_host", {"init:{com}", "readsn:16", "sleep:60000"}, std::chrono::seconds(2));
    ASSERT_TRUE(r.timed_out);  // and so killed with SIGKILL
    ASSERT_EQ(r.exit_code, 128 + SIGKILL);
    auto& device = bound.device();
    EXPECT_TRUE(device.wait_for_host_closes(1, 10s));
    EXPECT_EQ(device.host_closes(), 1);
    host_end next(device.path());  // an ordinary user's open fails here while the flag is set
    ASSERT_TRUE(next.ok());
    int exclusive = -1;
    ASSERT_EQ(ioctl(next.fd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_TRUE(next.serial_number_answered());
}

TEST_F(chip, reply_longer_than_the_line_holds_goes_out_whole_as_the_host_reads) {
    host_end host(device.path());
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(host.write(text("\ngetsn 20000\n")), 13u);
    std::this_thread::sleep_for(300ms);  // the line fills before the host reads
    const bytes reply = host.read(20004, 3s);
    ASSERT_EQ(reply.size(), 20004u);
    bytes expected = {'G', 'S', 'N', chipsim::STATUS_OK};
    const bytes sn = chipsim::chip_model::default_serial_number();
    expected.insert(expected.end(), sn.begin(), sn.end());
    expected.resize(20004, 0x5A);  // the simulated chip pads past its serial number
    EXPECT_EQ(reply, expected);
    EXPECT_TRUE(host.serial_number_answered());  // and nothing is left over
}

TEST_F(chip, malformed_command_lines_are_ignored) {
    host_end host(device.path());
    ASSERT_TRUE(host.ok());
    for (const char* line : {"burnsn 5", "burnsn 1 2", "burnsn 1 2 3 4", "burnsn 1 2 -3", "burnkey 1", "burnkey 1 16 16",
                             "burnkey 1 x", "burnchunk 2", "burnchunk 1 320 0", "getsn", "getsn 4 4", "getsn 0x10",
                             "burnok 1", "burnkey 1 99999999999"}) {
        ASSERT_EQ(host.write(text("\n" + std::string(line) + "\n")), std::strlen(line) + 2);
        EXPECT_TRUE(host.read(1, 200ms).empty()) << line;
        EXPECT_TRUE(host.serial_number_answered()) << "after " << line;  // no payload was awaited
    }
    EXPECT_EQ(device.with_model([](chipsim::chip_model& m) { return m.changes(); }), 0u);
}

// The chipsim program in a directory of its own: one chip at DIR/com, or
// with fixture options ("{dir}" standing for the directory) serving once
// DIR/`ready` exists.
class chipsim_process {
public:
    explicit chipsim_process(std::vector<std::string> options = {"--link", "{dir}/com"}, const std::string& ready = "com") {
        if (!folder_.ok()) return;
        dir_ = folder_.path();
        link_ = dir_ + "/" + ready;
        std::vector<std::string> argv = {CHIPSIM_BIN};
        for (auto& o : options) argv.push_back(o.rfind("{dir}", 0) == 0 ? dir_ + o.substr(5) : o);
        started_ = clock_type::now();
        if (!process_.start(argv, {}, dir_ + "/chipsim")) return;
        struct stat st {};
        for (int i = 0; i < 100 && process_.running() && ::stat(link_.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~chipsim_process() { stop(); }
    bool serving() const {
        struct stat st {};
        return process_.pid() > 0 && ::stat(link_.c_str(), &st) == 0;
    }
    const std::string& link() const { return link_; }
    const std::string& dir() const { return dir_; }
    // Just before the program started.
    clock_type::time_point started() const { return started_; }

    // Its exit status once it ends by itself within limit; -1 if it does not.
    int wait_exit(std::chrono::milliseconds limit) {
        if (process_.pid() <= 0) return -1;
        for (const auto until = clock_type::now() + limit; process_.running();) {
            if (clock_type::now() >= until) return -1;
            std::this_thread::sleep_for(20ms);
        }
        return process_.wait(std::chrono::seconds(0)).exit_code;
    }

    // User and system time so far.
    std::chrono::milliseconds cpu_time() const {
        std::ifstream in("/proc/" + std::to_string(process_.pid()) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
    }

    // Asks it to stop; its exit status.
    int stop() {
        if (process_.pid() <= 0) return -1;
        process_.signal(SIGTERM);
        return process_.wait(std::chrono::seconds(60)).exit_code;
    }

private:
    harness::temp_folder folder_{"chipsim_test"};  // holds its output: removed after it ends
    std::string dir_, link_;
    harness::background_process process_;
    clock_type::time_point started_;
};

TEST(chipsim_program, sleeps_while_a_host_holds_the_port_after_a_frame) {
    chipsim_process chipsim;
    ASSERT_TRUE(chipsim.serving());
    host_end host(chipsim.link());
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.serial_number_answered());
    const auto before = chipsim.cpu_time();
    std::this_thread::sleep_for(2s);
    EXPECT_LT((chipsim.cpu_time() - before).count(), 200);  // ms; a spinning loop takes about 2000
    host.close();
    EXPECT_EQ(chipsim.stop(), 0);
}

TEST(reply_actions, stall_takes_an_optional_positive_time) {
    std::vector<chipsim::reply_action> actions;
    std::string error;
    ASSERT_TRUE(chipsim::parse_actions("stall,stall:4000", actions, error)) << error;
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].kind, chipsim::reply_kind::stall);
    EXPECT_EQ(actions[0].amount, 0u);
    EXPECT_EQ(actions[1].amount, 4000u);
    for (const char* bad : {"stall:0", "stall:", "stall:x"}) EXPECT_FALSE(chipsim::parse_actions(bad, actions, error)) << bad;
}

// The fixture's events, as --events writes them.
std::vector<nlohmann::json> read_events(const std::string& path) {
    std::vector<nlohmann::json> events;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
    return events;
}

std::vector<nlohmann::json> slot_events(const std::vector<nlohmann::json>& events, int slot) {
    std::vector<nlohmann::json> of_slot;
    for (const auto& e : events)
        if (e["slot"] == slot) of_slot.push_back(e);
    return of_slot;
}

std::string event_names(const std::vector<nlohmann::json>& events) {
    std::string names;
    for (const auto& e : events) names += (names.empty() ? "" : " ") + e["event"].get<std::string>();
    return names;
}

double ms_between(const nlohmann::json& from, const nlohmann::json& to) {
    return to["t_ms"].get<double>() - from["t_ms"].get<double>();
}

// Runs the real library in dll_host against a slot; its output lines.
harness::process_result library_burn(const std::string& device, const std::string& items) {
    const harness::target t = harness::find_target("linux");
    return harness::run_process({t.program("dll_host"), "init:7", "readsn:16", "burn:" + items, "deinit"},
                                {{"PRODUCTION_COM7", device}}, std::chrono::seconds(30));
}

// What a host sees of a slot until `wanted` answers getsn: the answers in
// the order they changed, an empty one for silence.
std::vector<bytes> watch_slot(host_end& host, const bytes& wanted, std::chrono::milliseconds limit) {
    std::vector<bytes> seen;
    for (const auto until = clock_type::now() + limit; clock_type::now() < until;) {
        const bytes sn = host.serial_number(16, 150ms);
        if (seen.empty() || seen.back() != sn) seen.push_back(sn);
        if (sn == wanted) break;
        if (!sn.empty()) std::this_thread::sleep_for(20ms);
    }
    return seen;
}

bytes identity(uint32_t base, uint32_t slot, uint32_t index) {
    bytes id = {0xC5, 0x1D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    id[5] = static_cast<uint8_t>(base);
    id[7] = static_cast<uint8_t>(slot);
    id[11] = static_cast<uint8_t>(index);
    return id;
}

// Two slots as a station sees them: slot 1 burned by the real library, its
// second chip failing at chunk 1; slot 2 never burned, so its chips leave
// after their stay.
TEST(chipsim_fixture, places_chips_answers_their_burns_and_takes_them_away) {
    chipsim_process fixture({"--fixture", "2", "--link-dir", "{dir}/slots", "--chips", "2", "--empty-ms", "1000",
                             "--dwell-ms", "400", "--stay-ms", "1500", "--fail-share", "0.5", "--identity-base", "7",
                             "--events", "{dir}/events", "--exit-when-done"},
                            "slots/slot2");
    ASSERT_TRUE(fixture.serving());
    {
        host_end host(fixture.dir() + "/slots/slot1");
        ASSERT_TRUE(host.ok());
        EXPECT_TRUE(host.serial_number(16, 300ms).empty());  // an empty slot takes the bytes and says nothing
        EXPECT_LT(clock_type::now() - fixture.started(), 900ms) << "too slow to see the slot empty";
        const auto seen = watch_slot(host, identity(7, 1, 1), 5s);
        EXPECT_EQ(seen, (std::vector<bytes>{{}, identity(7, 1, 1)}));
        const auto placed_after = clock_type::now() - fixture.started();
        EXPECT_GE(placed_after, 950ms);
        EXPECT_LE(placed_after, 3000ms);
    }
    const std::string slot1 = fixture.dir() + "/slots/slot1";
    const auto passed = library_burn(slot1, "key1=16,chunk1=288,sn=16");
    EXPECT_EQ(harness::step_lines(passed).at(2).rc, 0) << passed.errors;
    EXPECT_EQ(harness::events(passed), (std::vector<int>{0, 6, 12}));
    {
        // The burned chip stays for its dwell, leaves, and the next comes after the slot was empty.
        host_end host(slot1);
        const auto seen = watch_slot(host, identity(7, 1, 2), 5s);
        EXPECT_EQ(seen, (std::vector<bytes>{identity(7, 1, 1), {}, identity(7, 1, 2)}));
    }
    const auto failed = library_burn(slot1, "key1=16,chunk1=288,sn=16");
    EXPECT_EQ(harness::step_lines(failed).at(2).rc, -4) << failed.errors;  // refused with status 0x00, not retried
    EXPECT_EQ(harness::events(failed), (std::vector<int>{0, 8}));
    EXPECT_EQ(fixture.wait_exit(15s), 0);  // every slot's last chip has left

    const auto events = read_events(fixture.dir() + "/events");
    const auto one = slot_events(events, 1);
    ASSERT_EQ(event_names(one),
              "placed answered burn_started burn_ended removed placed answered burn_started burn_ended removed done");
    EXPECT_EQ(one[0]["chip"], to_hex(identity(7, 1, 1)));
    EXPECT_EQ(one[0]["fails"], false);
    EXPECT_EQ(one[3]["passed"], true);
    EXPECT_EQ(one[3]["sn_block"], to_hex(test_pattern(6, 16)));  // the serial number dll_host sent
    EXPECT_EQ(one[5]["chip"], to_hex(identity(7, 1, 2)));
    EXPECT_EQ(one[5]["fails"], true);
    EXPECT_EQ(one[8]["passed"], false);
    EXPECT_EQ(one[8]["step"], "chunk1");
    EXPECT_TRUE(one[8]["sn_block"].is_null());
    for (size_t i = 1; i < one.size(); ++i) EXPECT_GE(ms_between(one[i - 1], one[i]), 0.0) << i;
    EXPECT_GE(ms_between(one[3], one[4]), 400.0);  // the dwell
    EXPECT_LE(ms_between(one[3], one[4]), 900.0);
    EXPECT_GE(ms_between(one[4], one[5]), 1000.0);  // the slot empty
    EXPECT_LE(ms_between(one[4], one[5]), 1500.0);
    EXPECT_GE(ms_between(one[8], one[9]), 400.0);
    EXPECT_LE(ms_between(one[8], one[9]), 900.0);

    const auto two = slot_events(events, 2);
    ASSERT_EQ(event_names(two), "placed removed placed removed done");
    EXPECT_EQ(two[1]["reason"], "never_burned");
    EXPECT_GE(ms_between(two[0], two[1]), 1500.0);  // the stay
    EXPECT_LE(ms_between(two[0], two[1]), 2000.0);
    EXPECT_EQ(two[2]["chip"], to_hex(identity(7, 2, 2)));
}

// The placed chips of a run that no host touches: identity, failing or not.
std::vector<std::pair<std::string, bool>> chips_placed(const std::vector<std::string>& options) {
    std::vector<std::string> all = {"--fixture", "2", "--link-dir", "{dir}/slots", "--chips", "3", "--empty-ms", "0",
                                    "--stay-ms", "20", "--events", "{dir}/events", "--exit-when-done"};
    all.insert(all.end(), options.begin(), options.end());
    chipsim_process fixture(all, "slots/slot2");
    EXPECT_EQ(fixture.wait_exit(10s), 0);
    std::vector<std::pair<std::string, bool>> placed;
    for (const auto& e : read_events(fixture.dir() + "/events"))
        if (e["event"] == "placed") placed.emplace_back(e["chip"].get<std::string>(), e["fails"].get<bool>());
    std::sort(placed.begin(), placed.end());
    return placed;
}

TEST(chipsim_fixture, presents_the_same_chips_again_and_exactly_the_share_that_fails) {
    const auto first = chips_placed({"--identity-base", "0x2a", "--fail-share", "0.34", "--fail-step", "sn"});
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(chips_placed({"--identity-base", "0x2a", "--fail-share", "0.34", "--fail-step", "sn"}), first);
    for (uint32_t slot = 1; slot <= 2; ++slot)
        for (uint32_t index = 1; index <= 3; ++index) {
            const auto chip = std::make_pair(to_hex(identity(42, slot, index)), index == 3);  // floor(3 * 0.34) = 1
            EXPECT_NE(std::find(first.begin(), first.end(), chip), first.end()) << chip.first;
        }
    const auto same = chips_placed({"--identity", "same"});
    ASSERT_EQ(same.size(), 6u);
    EXPECT_EQ(same.front().first, to_hex(identity(0, 1, 0)));
    EXPECT_EQ(same[2].first, to_hex(identity(0, 1, 0)));
    EXPECT_EQ(same.back().first, to_hex(identity(0, 2, 0)));
}

TEST(chipsim_fixture, eight_slots_sleep_while_they_wait) {
    chipsim_process fixture({"--fixture", "8", "--link-dir", "{dir}/slots", "--empty-ms", "300", "--pace"},
                            "slots/slot8");
    ASSERT_TRUE(fixture.serving());
    host_end host(fixture.dir() + "/slots/slot3");
    const auto before = fixture.cpu_time();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(host.serial_number_answered());  // a chip in its slot, the others too
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT((fixture.cpu_time() - before).count(), 200);  // ms; a spinning loop takes about 2000 a slot
    host.close();
    EXPECT_EQ(fixture.stop(), 0);
}

TEST(chipsim_fixture, bad_options_are_refused_before_anything_is_made) {
    const harness::temp_folder folder("chipsim_test");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string dir = folder.path() + "/slots";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--fixture", "0", "--link-dir", dir}, "--fixture"},
        {{"--fixture", "65", "--link-dir", dir}, "--fixture"},
        {{"--fixture", "2"}, "--link-dir"},
        {{"--fixture", "2", "--link-dir", dir, "--fail-share", "1.5"}, "--fail-share"},
        {{"--fixture", "2", "--link-dir", dir, "--fail-share", "x"}, "--fail-share"},
        {{"--fixture", "2", "--link-dir", dir, "--fail-step", "chunk3"}, "--fail-step"},
        {{"--fixture", "2", "--link-dir", dir, "--brief-share", "2"}, "--brief-share"},
        {{"--fixture", "2", "--link-dir", dir, "--getsn-delay-ms", "60001"}, "--getsn-delay-ms"},
        {{"--fixture", "2", "--link-dir", dir, "--empty-jitter-ms", "x"}, "--empty-jitter-ms"},
        {{"--fixture", "2", "--link-dir", dir, "--identity", "other"}, "--identity"},
        {{"--fixture", "2", "--link-dir", dir, "--chips", "0"}, "--chips"},
        {{"--fixture", "2", "--link-dir", dir, "--dwell-ms", "-5"}, "--dwell-ms"},
        {{"--fixture", "2", "--link-dir", dir, "--sn", "0102"}, "--sn"},
        {{"--chips", "3"}, "--chips"},
    };
    for (const auto& [options, named] : cases) {
        std::vector<std::string> argv = {CHIPSIM_BIN};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto r = harness::run_process(argv, {}, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, 2) << named;
        EXPECT_NE(r.errors.find(named), std::string::npos) << r.errors;
        EXPECT_TRUE(r.lines.empty()) << named;
        EXPECT_FALSE(std::filesystem::exists(dir)) << named;
    }
}

}  // namespace
