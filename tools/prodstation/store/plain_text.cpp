#include "plain_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "utf8.h"

namespace prodstation {

namespace {

struct range {
    uint32_t first, last;
};

// Unicode's format characters (Cf), and the line and paragraph separators.
constexpr range invisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_direction_control(uint32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool refused(uint32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    for (const auto& r : invisible)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

std::string code_point(uint32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

}  // namespace

bool plain_text(const std::string& text, std::string& why) {
    for (size_t at = 0; at < text.size();) {
        uint32_t c = 0;
        const size_t length = utf8_char(text, at, c);
        if (length == 0) {
            why = "bytes that are not UTF-8";
            return false;
        }
        if (refused(c)) {
            why = code_point(c) + (c < 0x20 || (c >= 0x7F && c <= 0x9F) ? " (a control character)"
                                   : is_direction_control(c)             ? " (a text-direction control)"
                                                                         : " (an invisible format character)");
            return false;
        }
        at += length;
    }
    return true;
}

bool check_plain(const std::string& what, const std::string& text, std::string& error) {
    std::string why;
    if (plain_text(text, why)) return true;
    error = what + " '" + visible_text(text) + "' holds " + why + ": a name must read as it is stored";
    return false;
}

std::string visible_text(const std::string& text, const char* keep) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t c = 0;
        const size_t length = utf8_char(text, at, c);
        if (length == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<0x%02X>", static_cast<unsigned char>(text[at]));
            out += hex;
            ++at;
            continue;
        }
        if (refused(c) && !(c < 0x80 && c != 0 && std::strchr(keep, static_cast<int>(c))))
            out += "<" + code_point(c) + ">";
        else
            out.append(text, at, length);
        at += length;
    }
    return out;
}

}  // namespace prodstation
