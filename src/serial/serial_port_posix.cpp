// POSIX backend.  COMn is the device named by the environment variable
// PRODUCTION_COM<n> when it is set, otherwise /dev/ttyS<n-1>.
#include "serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
bool device_path(int32_t port_number, char* path, size_t capacity) {
    if (port_number < 1) return false;
    char variable[32];
    std::snprintf(variable, sizeof variable, "PRODUCTION_COM%d", static_cast<int>(port_number));
    const char* bound = std::getenv(variable);
    const int n = bound && *bound ? std::snprintf(path, capacity, "%s", bound)
                                  : std::snprintf(path, capacity, "/dev/ttyS%d", static_cast<int>(port_number - 1));
    return n > 0 && static_cast<size_t>(n) < capacity;
}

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
    if (tcsetattr(fd, TCSANOW, &line) == 0) return true;

    // A pseudo-terminal cannot carry parity or character size, and the C
    // library then reports EINVAL although everything else was applied.
    termios applied{};
    if (errno != EINVAL || tcgetattr(fd, &applied) != 0) return false;
    const tcflag_t line_only = PARENB | CSIZE;
    return (applied.c_cflag & ~line_only) == (line.c_cflag & ~line_only) && applied.c_iflag == line.c_iflag &&
           applied.c_oflag == line.c_oflag && applied.c_lflag == line.c_lflag &&
           cfgetispeed(&applied) == B115200 && cfgetospeed(&applied) == B115200;
}

}  // namespace

int32_t serial_port::open(int32_t port_number, int32_t /*baud_rate*/, int32_t stop_bits) {
    if (opened) return 1;
    char path[4096];
    if (!device_path(port_number, path, sizeof path)) return 0;

    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // No sharing, as on Windows: a second opener gets EBUSY.
    if (ioctl(fd, TIOCEXCL) != 0 || !configure_line(fd, stop_bits)) {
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
