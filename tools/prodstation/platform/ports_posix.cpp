#include "platform/ports.h"
#include "serial/device_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace prodstation::platform {

namespace {
// Where a bound device came from, for the workers' messages too.
std::string source_variable(int port) { return "PRODSTATION_COM" + std::to_string(port) + "_SOURCE"; }
}  // namespace

bool bind_port_device(int port, const std::string& device, const std::string& source, std::string& error) {
    const std::string variable = "PRODUCTION_COM" + std::to_string(port);
    if (device.size() >= DEVICE_PATH_CAPACITY || setenv(variable.c_str(), device.c_str(), 1) != 0 ||
        setenv(source_variable(port).c_str(), source.c_str(), 1) != 0) {
        error = "cannot bind it to " + device;
        return false;
    }
    return true;
}

const char* system_name() { return "linux"; }

// The library's own mapping, so the name shown is the device it opened.
std::string port_device(int port) {
    char path[DEVICE_PATH_CAPACITY];
    bool bound = false;
    const std::string variable = "PRODUCTION_COM" + std::to_string(port);
    if (!port_device_path(port, path, sizeof path, &bound))
        return port < 1 ? "COM" + std::to_string(port) + " (numbers start at 1)"
                        : "$" + variable + " (longer than a device path may be)";
    if (!bound) return path;
    const char* source = std::getenv(source_variable(port).c_str());
    return source && *source ? std::string(path) + " (" + source + "'s device for COM" + std::to_string(port) + ")"
                             : std::string(path) + " (" + variable + ")";
}

namespace {
// Why COM<port>'s device cannot be used now; empty when it is there and is a
// serial line.  With `try_lock`, a device another station locked says so: the
// try takes the lock for a moment, which would fail another station's open in
// that moment, so only a station whose own open failed tries it.
std::string device_state(int port, bool try_lock) {
    char path[DEVICE_PATH_CAPACITY];
    const std::string shown = port_device(port);
    if (!port_device_path(port, path, sizeof path)) return "no device: " + shown;
    // Opened as the library opens it, without waiting for a carrier and
    // without becoming its controlling terminal.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        const bool terminal = isatty(fd);
        // The library also locks the device, which binds root as well.
        const bool locked = try_lock && terminal && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        if (locked) return "busy: another program holds " + shown + " (it is locked)";
        return terminal ? "" : shown + " is not a serial line";
    }
    switch (errno) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case EIO:  // the other end of a pseudo-terminal is gone
            return "no device at " + shown;
        case EBUSY: return "busy: another program holds " + shown + " (it is opened exclusively)";
        case EACCES:
        case EPERM: return "permission denied on " + shown + " (the user needs read and write access, e.g. the dialout group)";
    }
    return shown + ": " + std::strerror(errno);
}
}  // namespace

std::string port_problem(int port) {
    const std::string problem = device_state(port, true);
    return problem.empty() ? port_device(port) +
                                 " is there, but the library could not set it up as a serial line (115200 baud, "
                                 "8 data bits, even parity, 1 stop bit)"
                           : problem;
}

std::string port_absent(int port) { return device_state(port, false); }

}  // namespace prodstation::platform
