// The protocol operations and the POSIX port in-process, against the chip
// model on a pseudo-terminal: reply mapping, sizes that must be refused, and
// what only an in-process test can see.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "protocol/protocol.h"
#include "serial/device_path.h"
#include "serial/line_posix.h"
#include "serial/port_time.h"
#include "pty_device.h"

namespace {

constexpr int32_t COM = 9;

// The port's time for read_exact while it lives: it leaps over each wait,
// so a silent device's limit passes at once.  At act_at_ms it stops for act,
// which makes the device send and waits until it has; the real wait then
// ends at once on the bytes.
class leaping_time {
public:
    explicit leaping_time(uint32_t act_at_ms = 0, std::function<void()> act = nullptr)
        : act_at_ms_(act_at_ms), act_(std::move(act)) {
        set_port_time(&time_);
    }
    ~leaping_time() { set_port_time(nullptr); }
    uint32_t elapsed_ms() const { return elapsed_ms_; }

private:
    static uint32_t now(void* self) { return static_cast<leaping_time*>(self)->elapsed_ms_; }
    static uint32_t wait(void* self, uint32_t wanted_ms) { return static_cast<leaping_time*>(self)->leap(wanted_ms); }
    uint32_t leap(uint32_t wanted_ms) {
        if (act_ && elapsed_ms_ + wanted_ms >= act_at_ms_) {
            elapsed_ms_ = act_at_ms_;
            const auto act = std::move(act_);
            act_ = nullptr;
            act();
            return wanted_ms;
        }
        elapsed_ms_ += wanted_ms;
        return 0;  // nothing is coming: no need to wait for real
    }

    uint32_t elapsed_ms_ = 0;  // at a whole second: a limit of T passes at exactly T + 1 s
    uint32_t act_at_ms_;
    std::function<void()> act_;
    port_time time_{now, wait, this};
};

class protocol : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(device.start(error)) << error;
        setenv("PRODUCTION_COM9", device.path().c_str(), 1);
        ASSERT_EQ(port.open(COM, 115200, 1), 1);
    }
    void script(const std::string& key, const std::string& actions) {
        std::vector<chipsim::reply_action> parsed;
        std::string error;
        ASSERT_TRUE(chipsim::parse_actions(actions, parsed, error)) << error;
        device.with_model([&](chipsim::chip_model& m) { m.script(key, parsed); });
    }
    size_t frames_seen() {
        device.wait_for_frames(1, std::chrono::milliseconds(100));
        return device.frames().size();
    }

    chipsim::pty_device device;
    serial_port port;
};

struct reply_case {
    std::string command_key;
    std::string actions;
    int32_t expected;
    bool waits_out_the_limit = false;  // on the port's leaping time, then
};

TEST_F(protocol, each_command_maps_its_reply_status) {
    const uint8_t key[16] = {1, 2, 3};
    const uint8_t chunk[288] = {7};
    std::map<std::string, std::function<int32_t()>> send = {
        {"burnkey2", [&] { return cmd_burn_key(port, 2, key, sizeof key); }},
        {"burnsn", [&] { return cmd_burn_sn(port, key, 16, 0, 0); }},
        {"burnok", [&] { return cmd_burn_ok(port); }},
        {"burnchunk1", [&] { return cmd_burn_chunk(port, 1, chunk, sizeof chunk); }},
    };
    const reply_case cases[] = {
        {"burnkey2", "ok", 0},         {"burnkey2", "again", -2},     {"burnkey2", "alt", -1},
        {"burnkey2", "status:0x00", -1}, {"burnkey2", "wrong", -1},   {"burnkey2", "short:1", -1, true},
        {"burnsn", "ok", 0},           {"burnsn", "again", -2},       {"burnsn", "alt", -1},
        {"burnsn", "wrong", -1},       {"burnok", "ok", 0},           {"burnok", "again", -1},
        {"burnok", "alt", -1},         {"burnok", "wrong", -1},       {"burnchunk1", "ok", 0},
        {"burnchunk1", "alt", 1},      {"burnchunk1", "again", -2},   {"burnchunk1", "status:0x00", -1},
        {"burnchunk1", "wrong", -1},
    };
    for (const auto& c : cases) {
        script(c.command_key, c.actions);
        if (!c.waits_out_the_limit) {
            EXPECT_EQ(send[c.command_key](), c.expected) << c.command_key << " answered " << c.actions;
            continue;
        }
        // What the device does send is on the line before the port's time leaps.
        const size_t frames = device.frames().size() + 1;
        leaping_time time(0, [&] {
            EXPECT_TRUE(device.wait_for_frames(frames, std::chrono::seconds(10)));
            EXPECT_TRUE(device.wait_for_replies_sent(std::chrono::seconds(10)));
        });
        EXPECT_EQ(send[c.command_key](), c.expected) << c.command_key << " answered " << c.actions;
        EXPECT_GT(time.elapsed_ms(), uint32_t{BURN_LIMIT_S} * 1000) << c.command_key << " answered " << c.actions;
    }
}

// Each reply limit on the port's own time: silence fails the command after
// more than T and at most T + 1 seconds, and a reply later than T seconds but
// within the limit is taken.  One real-time case per limit runs on every
// build in the library's table.
TEST_F(protocol, each_reply_limit_passes_after_more_than_its_seconds) {
    const uint8_t key[16] = {1, 2, 3};
    const uint8_t chunk[288] = {7};
    uint8_t sn[8] = {};
    const chipsim::bytes burn_ok = {'B', 'S', 'N', REPLY_OK};
    const chipsim::bytes sn_reply = {'G', 'S', 'N', REPLY_OK, 1, 2, 3, 4, 5, 6, 7, 8};
    struct limit_case {
        const char* command_key;
        int32_t limit_s;
        std::function<int32_t()> send;
        const chipsim::bytes& reply;
    };
    const limit_case cases[] = {
        {"getsn", GETSN_LIMIT_S, [&] { return cmd_get_sn(port, sn, sizeof sn); }, sn_reply},
        {"burnkey1", BURN_LIMIT_S, [&] { return cmd_burn_key(port, 1, key, sizeof key); }, burn_ok},
        {"burnsn", BURN_LIMIT_S, [&] { return cmd_burn_sn(port, key, 16, 0, 0); }, burn_ok},
        {"burnok", BURNOK_LIMIT_S, [&] { return cmd_burn_ok(port); }, burn_ok},
        {"burnchunk1", BURNCHUNK_LIMIT_S, [&] { return cmd_burn_chunk(port, 1, chunk, sizeof chunk); }, burn_ok},
        {"burnchunk2", BURNCHUNK_LIMIT_S, [&] { return cmd_burn_chunk(port, 2, chunk, 100); }, burn_ok},
    };
    for (const auto& c : cases) {
        const uint32_t limit_ms = static_cast<uint32_t>(c.limit_s) * 1000;
        script(c.command_key, "silent");
        {
            leaping_time time;
            EXPECT_EQ(c.send(), CMD_FAILED) << c.command_key;
            EXPECT_GT(time.elapsed_ms(), limit_ms) << c.command_key;
            EXPECT_LE(time.elapsed_ms(), limit_ms + 1000) << c.command_key;
        }
        script(c.command_key, "silent");
        {
            leaping_time time(limit_ms + 500, [&] {
                device.inject(c.reply);
                EXPECT_TRUE(device.wait_for_replies_sent(std::chrono::seconds(10)));
            });
            EXPECT_EQ(c.send(), CMD_ACCEPTED) << c.command_key << ": a reply " << limit_ms + 500 << " ms in";
            EXPECT_EQ(time.elapsed_ms(), limit_ms + 500) << c.command_key;
        }
    }
}

TEST_F(protocol, sizes_that_would_wrap_or_overflow_are_refused_before_sending) {
    const uint8_t byte = 0;  // never read: each call must refuse on the length alone
    EXPECT_EQ(cmd_get_sn(port, const_cast<uint8_t*>(&byte), 0xFFFFFFFDu), -1);
    EXPECT_EQ(cmd_burn_key(port, 1, &byte, 0xFFFFFFF0u), -1);
    EXPECT_EQ(cmd_burn_key(port, 1, &byte, 0x7FFFFFC0u), -1);
    EXPECT_EQ(cmd_burn_sn(port, &byte, 0xFFFFFFFFu, 1, 16), -1);  // the sum wraps to 16
    EXPECT_EQ(cmd_burn_sn(port, &byte, 300, 100, 94), -1);         // 513 bytes with its text
    EXPECT_EQ(cmd_burn_chunk(port, 2, &byte, 0xFFFFFF80u), -1);
    EXPECT_EQ(cmd_burn_chunk(port, 1, &byte, 287), -1);
    EXPECT_EQ(cmd_burn_chunk(port, 1, &byte, 289), -1);
    EXPECT_EQ(cmd_burn_chunk(port, 3, &byte, 288), -1);
    EXPECT_EQ(cmd_burn_chunk(port, 2, nullptr, 100), -1);
    EXPECT_EQ(frames_seen(), 0u);
    EXPECT_FALSE(burn_sn_frame_fits(0xFFFFFFFFu, 1, 16));
    EXPECT_TRUE(burn_sn_frame_fits(300, 100, 93));
}

TEST_F(protocol, getsn_reply_with_one_differing_byte_is_a_serial_number) {
    device.with_model([](chipsim::chip_model& m) { m.set_serial_number({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}); });
    uint8_t sn[8] = {};
    EXPECT_EQ(cmd_get_sn(port, sn, sizeof sn), 0);
    EXPECT_EQ(sn[3], 0xFE);
    script("getsn", "blankff");
    EXPECT_EQ(cmd_get_sn(port, sn, sizeof sn), -1);
}

// Root passes TIOCEXCL, so the flag itself is what is checked.
TEST_F(protocol, port_is_exclusive_until_closed) {
    const int observer = ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    int exclusive = 0;
    ASSERT_EQ(ioctl(observer, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    port.close();
    ASSERT_EQ(ioctl(observer, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);  // or a later open by an ordinary user would fail
    ::close(observer);
}

TEST_F(protocol, port_numbers_below_one_do_not_open) {
    serial_port other;
    setenv("PRODUCTION_COM0", device.path().c_str(), 1);
    EXPECT_EQ(other.open(0, 115200, 1), 0);
    EXPECT_EQ(other.open(-1, 115200, 1), 0);
    unsetenv("PRODUCTION_COM0");
}

TEST_F(protocol, vanished_device_fails_the_wait_at_once) {
    device.stop();  // the controlling side closes: the line hangs up
    uint8_t reply[4];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read_exact(reply, 4, 8), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// COMn names one device, for the library and the station tools alike.
TEST(serial_device_path, maps_com_numbers_to_devices) {
    const char* unset = nullptr;
    const std::string longest(DEVICE_PATH_CAPACITY - 1, 'x'), too_long(DEVICE_PATH_CAPACITY, 'x');
    struct mapping {
        const char* name;
        int32_t port;
        const char* variable;  // PRODUCTION_COM<port>, or unset
        size_t capacity;
        bool ok;
        std::string path;
        bool from_variable;
    };
    const mapping cases[] = {
        {"variable set", 3, "/tmp/com3", DEVICE_PATH_CAPACITY, true, "/tmp/com3", true},
        {"variable empty counts as unset", 250, "", DEVICE_PATH_CAPACITY, true, "/dev/ttyS249", false},
        {"variable unset", 1, unset, DEVICE_PATH_CAPACITY, true, "/dev/ttyS0", false},
        {"port zero", 0, "/tmp/com0", DEVICE_PATH_CAPACITY, false, "", false},
        {"negative port", -1, unset, DEVICE_PATH_CAPACITY, false, "", false},
        {"longest value that fits", 4, longest.c_str(), DEVICE_PATH_CAPACITY, true, longest, true},
        {"value one too long", 5, too_long.c_str(), DEVICE_PATH_CAPACITY, false, "", false},
        {"default that just fits", 10, unset, 11, true, "/dev/ttyS9", false},
        {"default one too long", 10, unset, 10, false, "", false},
    };
    for (const auto& c : cases) {
        const std::string variable = "PRODUCTION_COM" + std::to_string(c.port);
        if (c.variable)
            setenv(variable.c_str(), c.variable, 1);
        else
            unsetenv(variable.c_str());
        std::vector<char> path(c.capacity, '?');
        bool from_variable = !c.from_variable;
        EXPECT_EQ(port_device_path(c.port, path.data(), path.size(), &from_variable), c.ok) << c.name;
        EXPECT_EQ(std::string(path.data()), c.path) << c.name;
        if (c.ok) {
            EXPECT_EQ(from_variable, c.from_variable) << c.name;
        }
        unsetenv(variable.c_str());
    }
}

// The settings read back decide the open: a line whose driver dropped even
// parity (or anything else asked for) is refused, while a pseudo-terminal,
// which has no wire, may keep 8 bits without parity.
TEST(serial_line, held_settings_must_be_those_asked_for) {
    termios asked{};
    cfmakeraw(&asked);
    asked.c_cflag |= CS8 | CREAD | CLOCAL | PARENB;
    asked.c_iflag |= INPCK;
    asked.c_cc[VMIN] = 0;
    asked.c_cc[VTIME] = 0;
    ASSERT_EQ(cfsetispeed(&asked, B115200), 0);
    ASSERT_EQ(cfsetospeed(&asked, B115200), 0);
    struct change {
        const char* name;
        std::function<void(termios&)> apply;
        bool real_line_ok, pseudo_terminal_ok;
    };
    const change changes[] = {
        {"none", [](termios&) {}, true, true},
        {"no parity", [](termios& t) { t.c_cflag &= ~static_cast<tcflag_t>(PARENB); }, false, true},
        {"7 bits", [](termios& t) { t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7; }, false, true},
        {"odd parity", [](termios& t) { t.c_cflag |= PARODD; }, false, false},
        {"two stop bits", [](termios& t) { t.c_cflag |= CSTOPB; }, false, false},
        {"9600 baud", [](termios& t) { cfsetispeed(&t, B9600), cfsetospeed(&t, B9600); }, false, false},
        {"input speed alone", [](termios& t) { cfsetispeed(&t, B9600); }, false, false},
        {"parity not checked", [](termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(INPCK); }, false, false},
        {"hardware flow control", [](termios& t) { t.c_cflag |= CRTSCTS; }, false, false},
        {"echo", [](termios& t) { t.c_lflag |= ECHO; }, false, false},
        {"output processing", [](termios& t) { t.c_oflag |= OPOST; }, false, false},
        {"reads wait for a byte", [](termios& t) { t.c_cc[VMIN] = 1; }, false, false},
    };
    for (const auto& c : changes) {
        termios held = asked;
        c.apply(held);
        EXPECT_EQ(line_as_asked(asked, held, false), c.real_line_ok) << c.name;
        EXPECT_EQ(line_as_asked(asked, held, true), c.pseudo_terminal_ok) << c.name;
    }
}

TEST(serial_line, pseudo_terminal_is_told_by_its_driver) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    EXPECT_TRUE(is_pseudo_terminal(slave));
    EXPECT_FALSE(is_pseudo_terminal(master));
    EXPECT_FALSE(is_pseudo_terminal(null_device));
    EXPECT_FALSE(is_pseudo_terminal(-1));
    ::close(null_device);
    ::close(slave);
    ::close(master);
}

// From any phase of the millisecond clock, and across its wrap, a limit of T
// whole seconds passes after more than T and at most T + 1 seconds.
TEST(serial_whole_second_limit, passes_after_more_than_t_and_at_most_t_plus_one_seconds) {
    for (const uint32_t start : {0u, 1u, 999u, 1000u, 123456789u, UINT32_MAX - 1500u, UINT32_MAX}) {
        for (const int32_t t : {0, 1, 8, 30}) {
            const uint32_t total = whole_second_limit(start, t).ms_left(start);
            EXPECT_GT(total, static_cast<uint32_t>(t) * 1000) << start << " " << t;
            EXPECT_LE(total, static_cast<uint32_t>(t + 1) * 1000) << start << " " << t;
            whole_second_limit stepped(start, t);
            for (uint32_t spent = 700; spent < total; spent += 700)
                ASSERT_EQ(stepped.ms_left(start + spent), total - spent) << start << " " << t;
            EXPECT_EQ(stepped.ms_left(start + total - 1), 1u);
            EXPECT_EQ(stepped.ms_left(start + total), 0u);
        }
    }
    EXPECT_EQ(whole_second_limit(5000, -1).ms_left(5000), 0u);
}

// Time is summed between calls: four steps of 2^30 ms wrap the clock back to
// its start, and a wait longer than the clock's range still runs its course.
TEST(serial_whole_second_limit, long_wait_outlasts_the_clock_wrap) {
    whole_second_limit limit(7, 5000000);  // 5e9 ms and a little more
    uint32_t now = 7;
    for (int step = 0; step < 4; ++step) {
        now += 1u << 30;
        EXPECT_GT(limit.ms_left(now), 0u) << step;
    }
    EXPECT_EQ(limit.ms_left(now + (1u << 30)), 0u);
}

}  // namespace
