// Which device is COMn on POSIX: the one named by the environment variable
// PRODUCTION_COM<n> when it is set and not empty, otherwise /dev/ttyS<n-1>.
// An empty variable counts as unset.  The library opens this device; station
// tools name it in their messages, so both use this one mapping.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for any path the library opens; a longer one is refused.
constexpr size_t DEVICE_PATH_CAPACITY = 4096;

// Writes the device path of COM<port_number> into path, NUL-terminated.
// False, with path empty, for a port number below 1 or a path that does not
// fit in capacity: a path is never truncated.  from_variable, when given, is
// set to whether the path came from the environment.
bool port_device_path(int32_t port_number, char* path, size_t capacity, bool* from_variable = nullptr);
