// Hex text for bytes, shared by the tools and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Turns bytes into lowercase hex text and back. The parser checks the whole text, digit by digit,
// before it converts anything, and takes either case. Text written here parses back to the same
// bytes.
inline std::string to_hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        hex.push_back(digits[data[i] >> 4]);
        hex.push_back(digits[data[i] & 15]);
    }
    return hex;
}

inline std::string to_hex(const std::vector<uint8_t>& data) { return to_hex(data.data(), data.size()); }

// Gives -1 for a non-digit, which parse_hex tests for.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits only (either case), an optional leading 0x; error names the fault.
inline bool parse_hex(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
    size_t start = 0;
    // A bare "0x" or an empty text passes as zero bytes.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
    for (size_t i = start; i < text.size(); ++i)
        if (hex_digit_value(text[i]) < 0) {
            // The position counts from 1 and includes the prefix: "0xg1" reports 3.
            error = "bad hex character '" + std::string(1, text[i]) + "' at position " + std::to_string(i + 1);
            return false;
        }
    if ((text.size() - start) % 2 != 0) {
        error = "odd number of hex digits (" + std::to_string(text.size() - start) + ")";
        return false;
    }
    // Cleared only after both checks, so a failure leaves out as it was.
    out.clear();
    out.reserve((text.size() - start) / 2);
    // The even count keeps i + 1 in range; "a7" gives 10 * 16 + 7 = 167.
    for (size_t i = start; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(hex_digit_value(text[i]) * 16 + hex_digit_value(text[i + 1])));
    return true;
}
