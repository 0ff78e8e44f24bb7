// The library's serial port in-process: the open and its settings, COMn's
// device, waits on a device that vanished, and the whole-second limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pty_port.h"
#include "serial/device_path.h"
#include "serial/line_posix.h"

namespace {

using serial_port_on_pty = pty_port;

// Root passes TIOCEXCL, so the flag itself is what is checked.
TEST_F(serial_port_on_pty, port_is_exclusive_until_closed) {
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

TEST_F(serial_port_on_pty, port_numbers_below_one_do_not_open) {
    serial_port other;
    setenv("PRODUCTION_COM0", device.path().c_str(), 1);
    EXPECT_EQ(other.open(0, 115200, 1), 0);
    EXPECT_EQ(other.open(-1, 115200, 1), 0);
    unsetenv("PRODUCTION_COM0");
}

TEST_F(serial_port_on_pty, vanished_device_fails_the_wait_at_once) {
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
