/*
 * Converts serial numbers between text, 64-bit values and the chip's bytes, and adds to them in
 * place. Parsing, encoding, decoding and adding all work on a list of digits: to_digits unpacks
 * and checks bytes, from_digits packs a list again, and the length of the list is the number's
 * fixed width. Functions that read digits from bytes go through checked_digits, which checks the
 * prefix first. Results reach the caller's variables only after the last check, so a refused call
 * leaves them unchanged.
 */
#include "job/serial_number.h"

#include <algorithm>

#include "hex.h"

namespace prodstation {

namespace {
using bytes = std::vector<uint8_t>;
using digit_list = std::vector<uint8_t>;  // most significant first

// bcd packs like hex but counts like ascii: two digits a byte, in base 10.
unsigned base_of(sn_format format) { return format == sn_format::hex ? 16 : 10; }
bool two_digits_a_byte(sn_format format) { return format != sn_format::ascii; }

std::string byte_text(uint8_t b) { return "0x" + to_hex(&b, 1); }

// Halving is exact for hex because callers have passed check_digit_count, which refuses odd
// counts: 8 digits read as "4 bytes".
std::string width_text(sn_format format, size_t digits) {
    if (format == sn_format::hex) {
        const size_t n = digits / 2;
        return std::to_string(n) + (n == 1 ? " byte" : " bytes");
    }
    return std::to_string(digits) + (digits == 1 ? " decimal digit" : " decimal digits");
}

// Refusing a count of 0 also catches an ascii number that consists of its prefix alone.
bool check_digit_count(sn_format format, size_t count, std::string& error) {
    if (count == 0) {
        error = "no digits given";
        return false;
    }
    if (count > sn_digits_max) {
        error = std::to_string(count) + " digits, more than the " + std::to_string(sn_digits_max) + "-digit limit";
        return false;
    }
    if (two_digits_a_byte(format) && count % 2 != 0) {
        error = std::string("an odd count of ") + (format == sn_format::hex ? "hex" : "decimal") + " digits (" +
                std::to_string(count) + "); " + sn_format_name(format) +
                " takes two digits a byte: give a leading 0";
        return false;
    }
    return true;
}

// The digits of the chip's bytes; refuses bytes that are not in the format.
bool to_digits(sn_format format, const bytes& sn, const std::string& prefix, digit_list& digits,
               std::string& error) {
    digits.clear();
    if (format == sn_format::ascii) {
        // The size test must come first: std::equal reads as many bytes of sn as the prefix has.
        if (sn.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), sn.begin())) {
            error = "it does not begin with the prefix '" + prefix + "'";
            return false;
        }
        // Starting at the prefix's length keeps the reported position counted over the whole
        // number, prefix included.
        for (size_t i = prefix.size(); i < sn.size(); ++i) {
            if (sn[i] < '0' || sn[i] > '9') {
                error = "byte " + std::to_string(i + 1) + " (" + byte_text(sn[i]) + ") is not a decimal digit";
                return false;
            }
            digits.push_back(static_cast<uint8_t>(sn[i] - '0'));
        }
    } else {
        // Each byte gives its high digit first: 0x42 becomes 4, 2. In bcd 0x1f is refused because
        // its low half is 15.
        for (size_t i = 0; i < sn.size(); ++i) {
            const uint8_t high = sn[i] >> 4, low = sn[i] & 15;
            if (format == sn_format::bcd && (high > 9 || low > 9)) {
                error = "byte " + std::to_string(i + 1) + " (" + byte_text(sn[i]) + ") is not two decimal digits";
                return false;
            }
            digits.push_back(high);
            digits.push_back(low);
        }
    }
    return check_digit_count(format, digits.size(), error);
}

// The packed formats need an even count, since a last unpaired digit would be dropped; the
// callers' lists have all passed check_digit_count.
bytes from_digits(sn_format format, const digit_list& digits, const std::string& prefix) {
    bytes out;
    if (format == sn_format::ascii) {
        out.assign(prefix.begin(), prefix.end());
        for (uint8_t d : digits) out.push_back(static_cast<uint8_t>('0' + d));
    } else {
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(static_cast<uint8_t>(digits[i] << 4 | digits[i + 1]));
    }
    return out;
}
}  // namespace

bool sn_check_prefix(sn_format format, const std::string& prefix, std::string& error) {
    if (!prefix.empty() && format != sn_format::ascii) {
        error = std::string("a prefix goes with the ascii format only, not with ") + sn_format_name(format);
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        const auto c = static_cast<uint8_t>(prefix[i]);
        if (c < 0x20 || c > 0x7e) {
            error = "the prefix has " + byte_text(c) + " at position " + std::to_string(i + 1) +
                    ", not printable ASCII";
            return false;
        }
    }
    return true;
}

namespace {
// to_digits, with the prefix checked and the fault named for people.
bool checked_digits(sn_format format, const bytes& sn, const std::string& prefix, digit_list& list,
                    std::string& error) {
    // Checking the prefix first means that a prefix given with hex or bcd is refused here;
    // to_digits would ignore it.
    if (!sn_check_prefix(format, prefix, error)) return false;
    if (to_digits(format, sn, prefix, list, error)) return true;
    error = "serial number " + sn_display(format, sn) + " is not in the " + sn_format_name(format) +
            " format: " + error;
    return false;
}
}  // namespace

bool sn_parse(sn_format format, const std::string& text, const std::string& prefix, bytes& out,
              std::string& error) {
    if (!sn_check_prefix(format, prefix, error)) return false;
    digit_list digits;
    size_t start = 0;
    // A lone "0x" leaves no digits and is refused by check_digit_count. Positions in the error
    // below still count from the start of the text, the 0x included.
    if (format == sn_format::hex && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        start = 2;
    for (size_t i = start; i < text.size(); ++i) {
        const int value = format == sn_format::hex ? hex_digit_value(text[i])
                          : text[i] >= '0' && text[i] <= '9' ? text[i] - '0'
                                                              : -1;
        if (value < 0) {
            error = std::string("bad ") + (format == sn_format::hex ? "hex" : "decimal") + " digit '" +
                    std::string(1, text[i]) + "' at position " + std::to_string(i + 1);
            return false;
        }
        digits.push_back(static_cast<uint8_t>(value));
    }
    if (!check_digit_count(format, digits.size(), error)) return false;
    out = from_digits(format, digits, prefix);
    return true;
}

bool sn_encode(sn_format format, uint64_t value, size_t digits, const std::string& prefix, bytes& out,
               std::string& error) {
    if (!sn_check_prefix(format, prefix, error) || !check_digit_count(format, digits, error)) return false;
    // Filled from the right over zeros, so the loop may stop early and leave leading zeros: 305 in
    // 6 bcd digits is 0,0,0,3,0,5, burned as 00 03 05.
    digit_list list(digits, 0);
    uint64_t rest = value;
    for (size_t i = digits; i-- > 0 && rest > 0;) {
        list[i] = static_cast<uint8_t>(rest % base_of(format));
        rest /= base_of(format);
    }
    // What is left after the leftmost digit did not fit: 1000 in 3 ascii digits fills 0,0,0 and
    // leaves 1.
    if (rest > 0) {
        error = "the value " + std::to_string(value) + " does not fit in " + width_text(format, digits);
        return false;
    }
    out = from_digits(format, list, prefix);
    return true;
}

bool sn_decode(sn_format format, const bytes& sn, const std::string& prefix, uint64_t& value, size_t& digits,
               std::string& error) {
    digit_list list;
    if (!checked_digits(format, sn, prefix, list, error)) return false;
    const uint64_t base = base_of(format);
    uint64_t sum = 0;
    for (uint8_t d : list) {
        // Tested before multiplying, because sum * base + d would wrap round silently. In hex,
        // sixteen F digits just fit and a seventeenth digit is refused; leading zeros cost
        // nothing, so a number wider than 64 bits can still decode.
        if (sum > (UINT64_MAX - d) / base) {
            error = "serial number " + sn_display(format, sn) + " is beyond 64 bits";
            return false;
        }
        sum = sum * base + d;
    }
    value = sum;
    digits = list.size();
    return true;
}

bool sn_check(sn_format format, const bytes& sn, const std::string& prefix, std::string& error) {
    digit_list list;
    return checked_digits(format, sn, prefix, list, error);
}

bool sn_check_burnable(sn_format format, const bytes& sn, const std::string& prefix, std::string& error) {
    if (!sn_check(format, sn, prefix, error)) return false;
    // The device's own read reports such a number as none.
    uint8_t blank = 0;
    // Hex can be blank as 00 or FF, bcd only as 00 because F is no decimal digit, and ascii never,
    // since it holds at least one character from '0' to '9'.
    if (!sn_is_blank(sn, blank)) return true;
    error = "serial number " + sn_display(format, sn) + " is blank (all " + to_hex(&blank, 1) +
            "): a device holding it reads as having no serial number";
    return false;
}

bool sn_add(sn_format format, bytes& sn, const std::string& prefix, uint64_t n, std::string& error) {
    digit_list list;
    if (!checked_digits(format, sn, prefix, list, error)) return false;
    // carry never overflows: it is at most n / base + 1 after each digit.
    const unsigned base = base_of(format);
    uint64_t carry = n;
    for (size_t i = list.size(); i-- > 0 && carry > 0;) {
        // Only the last digit of carry is added here and the rest moves on, so an n near the
        // 64-bit limit cannot wrap. bcd 01 99 plus 5: 5+9 gives 4 carry 1, 1+9 gives 0 carry 1,
        // 1+1 gives 2, so the result is 02 04.
        const uint64_t sum = carry % base + list[i];
        list[i] = static_cast<uint8_t>(sum % base);
        carry = carry / base + sum / base;
    }
    if (carry > 0) {
        error = "serial number " + sn_display(format, sn) + " + " + std::to_string(n) + " overflows its width of " +
                width_text(format, list.size());
        return false;
    }
    sn = from_digits(format, list, prefix);
    return true;
}

std::string sn_display(sn_format format, const bytes& sn) {
    if (format == sn_format::ascii) {
        // Only printability is tested, not the format, so checked_digits can show a refused number
        // as readable text, such as one with the wrong prefix. Bytes with control characters fall
        // through to hex.
        const bool printable = std::all_of(sn.begin(), sn.end(), [](uint8_t c) { return c >= 0x20 && c <= 0x7e; });
        if (printable && !sn.empty()) return std::string(sn.begin(), sn.end());
    }
    // bcd shows its digits as the hex digits of its bytes.
    return to_hex(sn);
}

// An empty number counts as blank with 0x00, because all_of holds for no bytes; sn_check_burnable
// does not get that far with one, as sn_check refuses it. A mix of 00 and FF is not blank.
bool sn_is_blank(const std::vector<uint8_t>& sn, uint8_t& blank) {
    for (const uint8_t b : {uint8_t{0x00}, uint8_t{0xFF}})
        if (std::all_of(sn.begin(), sn.end(), [b](uint8_t x) { return x == b; })) {
            blank = b;
            return true;
        }
    return false;
}

}  // namespace prodstation
