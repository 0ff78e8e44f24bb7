// The simulated chip itself, through the host's end of its pseudo-terminal:
// what a host sees of the line when the chip is scripted to misbehave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "pty_device.h"

extern char** environ;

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

    // Sends getsn and tells whether the chip answered it in full.
    bool serial_number_answered(uint32_t length = 16) {
        if (write(text("\ngetsn " + std::to_string(length) + "\n")) == 0) return false;
        const bytes reply = read(length + 4, 1500ms);
        return reply.size() == length + 4 && reply[0] == 'G' && reply[3] == chipsim::STATUS_OK;
    }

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
    std::this_thread::sleep_for(100ms);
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
    std::this_thread::sleep_for(50ms);
    host_end next(device.path());
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next.serial_number_answered());
    EXPECT_EQ(device.frames().size(), 1u);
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
    for (int i = 0; i < 100 && device.host_closes() == 0; ++i) std::this_thread::sleep_for(10ms);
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

// The chipsim program, serving at a link in a directory of its own.
class chipsim_process {
public:
    chipsim_process() {
        char pattern[] = "/tmp/chipsim_test_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        link_ = dir_ + "/com";
        std::vector<std::string> argv = {CHIPSIM_BIN, "--link", link_};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, CHIPSIM_BIN, &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        struct stat st {};
        for (int i = 0; i < 100 && pid_ > 0 && ::stat(link_.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(50ms);
    }
    ~chipsim_process() {
        stop();
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    bool serving() const {
        struct stat st {};
        return pid_ > 0 && ::stat(link_.c_str(), &st) == 0;
    }
    const std::string& link() const { return link_; }

    // User and system time so far.
    std::chrono::milliseconds cpu_time() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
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
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::string dir_, link_;
    pid_t pid_ = -1;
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

}  // namespace
