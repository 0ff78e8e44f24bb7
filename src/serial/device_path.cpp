/*
 * Maps a port number to a device path in one step, the environment's name winning over the
 * numbered ttyS device, and reports failure with an empty path.
 */
#include "serial/device_path.h"

#include <cstdio>
#include <cstdlib>

bool port_device_path(int32_t port_number, char* path, size_t capacity, bool* from_variable) {
    if (path == nullptr || capacity == 0) return false;
    path[0] = '\0';
    if (port_number < 1) return false;
    char variable[32];
    std::snprintf(variable, sizeof variable, "PRODUCTION_COM%d", static_cast<int>(port_number));
    const char* bound = std::getenv(variable);
    const bool use_variable = bound != nullptr && *bound != '\0';
    const int n = use_variable ? std::snprintf(path, capacity, "%s", bound)
                               : std::snprintf(path, capacity, "/dev/ttyS%d", static_cast<int>(port_number - 1));
    // snprintf returns the full length without the NUL, so "/dev/ttyS0" (10) needs a capacity of
    // 11.
    if (n <= 0 || static_cast<size_t>(n) >= capacity) {
        path[0] = '\0';
        return false;
    }
    if (from_variable) *from_variable = use_variable;
    return true;
}
