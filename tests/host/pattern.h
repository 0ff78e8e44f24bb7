// Deterministic test data shared by the host programs and the tests, so a
// test can tell exactly which bytes the device should have received.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> test_pattern(uint32_t seed, uint32_t length) {
    std::vector<uint8_t> data(length);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 16);
    }
    return data;
}
