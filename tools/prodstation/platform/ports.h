// The serial ports the library opens, as this system names them.
#pragma once

#include <string>

namespace prodstation::platform {

// Binds COM<port> to a device for this process and its workers (what the
// library opens); `source` names where the device came from ("the recipe"),
// and messages about the port name it.  False with the reason where ports
// are not bound so.
bool bind_port_device(int port, const std::string& device, const std::string& source, std::string& error);
// This system as a recipe names it: "linux" or "windows".
const char* system_name();
// What COM<port> opens here, for messages.
std::string port_device(int port);
// After the library failed to open COM<port>: why, as far as this system
// tells (no device there, busy with another program, permission denied, not a
// serial line).
std::string port_problem(int port);
// Empty when COM<port>'s device is there now and is a serial line; else why not.
// It looks without taking the port's lock, so a station using the port is
// never disturbed (a port in use counts as there).
std::string port_absent(int port);

}  // namespace prodstation::platform
