// Serial numbers as the chip holds them, and counting in each form:
// big-endian binary (hex), packed decimal (bcd, two digits a byte) or decimal
// text of fixed width after an optional prefix (ascii).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sn_format.h"

namespace prodstation {

// Most digits a serial number may have; the burnsn frame holds far fewer.
constexpr size_t sn_digits_max = 1024;

// A prefix goes with ascii only and is printable ASCII (0x20 to 0x7e).
bool sn_check_prefix(sn_format format, const std::string& prefix, std::string& error);

// The chip's bytes for a person's text: hex digits (an optional 0x) for hex;
// decimal digits for bcd (an even count) and ascii, the latter burned after
// the prefix.  The text's digit count is the serial number's fixed width.
bool sn_parse(sn_format format, const std::string& text, const std::string& prefix, std::vector<uint8_t>& out,
              std::string& error);

// The chip's bytes for `value` in `digits` digits (hex digits for hex,
// decimal digits otherwise; an even count for hex and bcd), after the prefix;
// refuses a value that does not fit.
bool sn_encode(sn_format format, uint64_t value, size_t digits, const std::string& prefix,
               std::vector<uint8_t>& out, std::string& error);

// The other way: the value and the digit count of the chip's bytes; refuses
// bytes not in the format and a value beyond 64 bits.
bool sn_decode(sn_format format, const std::vector<uint8_t>& sn, const std::string& prefix, uint64_t& value,
               size_t& digits, std::string& error);

// The bytes are in the format: bcd nibbles 0-9; ascii the prefix, then digits.
bool sn_check(sn_format format, const std::vector<uint8_t>& sn, const std::string& prefix, std::string& error);

// What a chip may be burned with: the bytes are in the format (sn_check)
// and not blank (sn_is_blank).
bool sn_check_burnable(sn_format format, const std::vector<uint8_t>& sn, const std::string& prefix,
                       std::string& error);

// Adds n, carrying in the format's base and keeping the width and the
// prefix; refuses (and leaves sn unchanged) when the sum overflows the width.
bool sn_add(sn_format format, std::vector<uint8_t>& sn, const std::string& prefix, uint64_t n, std::string& error);

// All 00 or all FF: a chip holding it reads as having no serial number;
// `blank` gets the repeated byte.
bool sn_is_blank(const std::vector<uint8_t>& sn, uint8_t& blank);

// For people: hex digits for hex, the decimal digits for bcd, the text with
// its prefix for ascii; hex digits for bytes that are not in the format.
std::string sn_display(sn_format format, const std::vector<uint8_t>& sn);

}  // namespace prodstation
