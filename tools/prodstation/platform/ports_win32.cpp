#include "platform/ports.h"

#include <windows.h>

namespace prodstation::platform {

bool bind_port_device(int port, const std::string& device, const std::string& /*source*/, std::string& error) {
    if (device == port_device(port)) return true;  // COM<port> is the device itself
    error = "on Windows COM" + std::to_string(port) + " is the device itself, not " + device;
    return false;
}

const char* system_name() { return "windows"; }

std::string port_device(int port) { return "\\\\.\\COM" + std::to_string(port); }

std::string port_problem(int port) {
    // Windows says little that tells these apart for a COM port.
    return "no device at " + port_device(port) + ", or another program holds it, or it is not a serial line";
}

std::string port_absent(int port) {
    // The system's name for the port exists while its device is there.
    char target[1024];
    const std::string name = "COM" + std::to_string(port);
    return QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 ? "" : "no device at " + port_device(port);
}

}  // namespace prodstation::platform
