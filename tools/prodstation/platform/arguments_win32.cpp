/*
 * Splits the process's wide command line itself and converts each piece to UTF-8; argv serves only
 * when that split fails.
 */
#include "platform/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/utf8_win32.h"

namespace prodstation::platform {

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide_argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide_argv) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(utf8(wide_argv[i]));
    // The array and its strings are one block, freed together.
    LocalFree(wide_argv);
    return out;
}

}  // namespace prodstation::platform
