// POSIX backend: a termios line.  COMn is the device that
// port_device_path names (device_path.h).
#include "serial/serial_port.h"
#include "serial/device_path.h"
#include "serial/line_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {
bool configure_line(int fd, int32_t stop_bits) {
    termios line{};
    if (tcgetattr(fd, &line) != 0) return false;
    cfmakeraw(&line);  // clears PARENB, so parity is set after it
    line.c_cflag |= CS8 | CREAD | CLOCAL | PARENB;
    line.c_cflag &= ~static_cast<tcflag_t>(PARODD | CRTSCTS);
    if (stop_bits == 1)
        line.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    else
        line.c_cflag |= CSTOPB;
    line.c_iflag |= INPCK;
    line.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | PARMRK | ISTRIP | IXON | IXOFF | IXANY);
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    if (cfsetispeed(&line, B115200) != 0 || cfsetospeed(&line, B115200) != 0) return false;
    // Linux returns 0 when any part of the request took effect (an adapter
    // without even parity then runs 8N1), and a C library may report EINVAL
    // when a part did not: either way what counts is what the driver holds.
    if (tcsetattr(fd, TCSANOW, &line) != 0 && errno != EINVAL) return false;
    termios held{};
    return tcgetattr(fd, &held) == 0 && line_as_asked(line, held, is_pseudo_terminal(fd));
}
}  // namespace

bool line_as_asked(const termios& asked, const termios& held, bool pseudo_terminal) {
    const tcflag_t ignored = pseudo_terminal ? static_cast<tcflag_t>(PARENB | CSIZE) : 0;
    return (held.c_cflag & ~ignored) == (asked.c_cflag & ~ignored) && held.c_iflag == asked.c_iflag &&
           held.c_oflag == asked.c_oflag && held.c_lflag == asked.c_lflag && held.c_cc[VMIN] == asked.c_cc[VMIN] &&
           held.c_cc[VTIME] == asked.c_cc[VTIME] && cfgetispeed(&held) == cfgetispeed(&asked) &&
           cfgetospeed(&held) == cfgetospeed(&asked);
}

bool is_pseudo_terminal(int fd) {
    struct stat device {};
    if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return false;
    const unsigned int driver = major(device.st_rdev);
    return driver >= 136 && driver <= 143;
}

int32_t serial_port::open(int32_t port_number, int32_t /*baud_rate*/, int32_t stop_bits) {
    if (opened) return 1;
    char path[DEVICE_PATH_CAPACITY];
    if (!port_device_path(port_number, path, sizeof path)) return 0;

    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // No sharing, as on Windows: a second opener gets EBUSY.  TIOCEXCL does
    // not bind root, so an advisory lock refuses another process of any user
    // (it goes with the descriptor's close).
    if (ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || !configure_line(fd, stop_bits)) {
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        return 0;
    }
    handle = fd;
    opened = 1;
    return 1;
}

int32_t serial_port::close() {
    if (is_open()) {
        // The exclusive flag outlives this descriptor on some devices (a
        // pseudo-terminal keeps it while its other end is open).
        ioctl(handle, TIOCNXCL);
        ::close(handle);
        opened = 0;
        handle = -1;
    }
    return 1;
}

int32_t serial_port::purge_input() {
    if (!is_open()) return 0;
    tcflush(handle, TCIFLUSH);
    return 1;
}

uint32_t serial_port::clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

bool serial_port::write_byte(uint8_t byte) {
    const uint32_t start = clock_ms();
    for (;;) {
        const ssize_t n = ::write(handle, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const uint32_t spent = clock_ms() - start;
        if (spent >= byte_wait_ms) return false;
        pollfd writable{handle, POLLOUT, 0};
        const int ready = poll(&writable, 1, static_cast<int>(byte_wait_ms - spent));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (writable.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
}

int32_t serial_port::read_queued(uint8_t* buffer, int32_t max) {
    int queued = 0;
    if (ioctl(handle, FIONREAD, &queued) != 0 || queued <= 0) return 0;
    const size_t wanted = static_cast<size_t>(queued < max ? queued : max);
    const ssize_t n = ::read(handle, buffer, wanted);
    return n > 0 ? static_cast<int32_t>(n) : 0;
}

// Sleeps in poll rather than spin.
bool serial_port::wait_for_input(uint32_t at_most_ms) {
    pollfd readable{handle, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(at_most_ms));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if (readable.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    // Readable but nothing queued means end of file: the device is gone.
    int queued = 0;
    return ioctl(handle, FIONREAD, &queued) == 0 && queued > 0;
}
