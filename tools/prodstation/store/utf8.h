// Reading UTF-8 one character at a time: the one decoder of the station, for
// the rule for names and for text on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace prodstation {

// The character at `at` in `s` as `c`, and its length in bytes; 0 when the
// bytes there are not UTF-8 (a stray or missing continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF, or cut off by the end).
size_t utf8_char(const std::string& s, size_t at, uint32_t& c);

}  // namespace prodstation
