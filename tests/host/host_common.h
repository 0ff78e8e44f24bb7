// Small helpers shared by the scripted host programs.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"

// Takes two digits at a time and ignores an odd one at the end, so "abc" gives just 0xab. A pair
// that does not start with a number makes std::stoul throw.
inline std::vector<uint8_t> bytes_of_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// "name:a:b" -> {"name", "a", "b"}
inline std::vector<std::string> split_step(const std::string& step, char separator = ':') {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = step.find(separator, start);
        // For the last part at is npos, and the huge count that results is cut by substr to the
        // rest of the string. Empty parts are kept, and an empty step gives one empty part, so
        // parts[0] always exists.
        parts.push_back(step.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// The fallback covers a missing or empty part only; text that is not a number gives 0. Base 0
// accepts "0x10" as 16 and reads a leading zero as octal.
inline long long number_at(const std::vector<std::string>& parts, size_t index, long long fallback = 0) {
    return index < parts.size() && !parts[index].empty() ? std::strtoll(parts[index].c_str(), nullptr, 0) : fallback;
}

class stopwatch {
public:
    // Rounds down to whole milliseconds. The steady clock keeps the result from jumping when the
    // system time is changed.
    long long ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    }
    void restart() { start_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// CPU time this process has used, user and system, in milliseconds.
inline double process_cpu_ms() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // Joins the two 32-bit halves first, so that adding kernel and user time carries correctly
    // between them.
    const auto ticks = [](const FILETIME& f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;  // 100 ns units
#else
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    // Keeps the fraction: 2 s and 500000 ns give 2000.5.
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
#endif
}

inline void sleep_ms(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Every line is flushed at once: the test reads them while the host runs.
inline void emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
