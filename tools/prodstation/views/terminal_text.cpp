/*
 * Measures and cuts UTF-8 text by walking its bytes and counting each one that does not continue a
 * character. The forward walks for measuring and for cutting step over escape sequences in the
 * same way, so a width measured here agrees with where a cut falls. The plain cuts and the padding
 * build on those walks, while the walk from the end knows no escape sequences and needs text
 * without them. Nothing is kept between calls.
 */
#include "views/terminal_text.h"

#include <cstddef>
#include <cstdint>

#include "utf8.h"

namespace prodstation::terminal {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of an ANSI escape sequence starting at `at` (CSI: ESC [ ... final byte); 0 when none.
size_t escape_length(const std::string& text, size_t at) {
    if (text[at] != '\x1b' || at + 1 >= text.size() || text[at + 1] != '[') return 0;
    size_t end = at + 2;
    while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
    // A sequence with no final byte takes the rest of the text, so the callers' loops still move
    // forward and end.
    return end < text.size() ? end + 1 - at : text.size() - at;
}

// Where the column after the first n begins (the text's end when there is
// none), the escape sequences before it kept; `styled` says whether there
// were any.
size_t end_of_columns(const std::string& text, int n, bool& styled) {
    int seen = 0;
    for (size_t i = 0; i < text.size();) {
        if (const size_t escape = escape_length(text, i)) {
            styled = true;
            i += escape;
            continue;
        }
        // The test comes before the count is raised, so the walk stops at the start of character n
        // + 1 and keeps every byte of character n: "abc" with n = 2 gives 2. A negative n never
        // matches, which leaves the whole text.
        if (!continuation(text[i]) && seen++ == n) return i;
        ++i;
    }
    return text.size();
}

const char reset[] = "\x1b[0m";

}  // namespace

std::string screen_text(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const size_t length = utf8_char(text, i, code);
        // Only one byte is given up, so reading resumes at the very next one and a valid character
        // after a bad byte survives.
        if (length == 0) {
            out.push_back('?');
            ++i;
            continue;
        }
        if (code < 0x80) {
            if (code == '\t' || code == '\n' || code == '\r') out.push_back(' ');
            else if (code >= 0x20 && code != 0x7f) out.push_back(static_cast<char>(code));
            ++i;
            continue;
        }
        // C1 controls, line separators and direction overrides steer the
        // terminal rather than show.
        const bool control = code <= 0x9F || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
                             (code >= 0x2066 && code <= 0x2069);
        if (!control) out.append(text, i, length);
        i += length;
    }
    return out;
}

int columns(const std::string& text) {
    int seen = 0;
    for (size_t i = 0; i < text.size();) {
        if (const size_t escape = escape_length(text, i)) {
            i += escape;
            continue;
        }
        seen += !continuation(text[i++]);
    }
    return seen;
}

std::string first_columns(const std::string& text, int n) {
    bool styled = false;
    // The guard matters for a negative n, which end_of_columns would take as no limit.
    return n > 0 ? text.substr(0, end_of_columns(text, n, styled)) : std::string();
}

std::string last_columns(const std::string& text, int n) {
    if (n <= 0) return {};
    size_t start = text.size();
    for (int seen = 0; start > 0;)
        if (!continuation(text[--start]) && ++seen == n) break;
    return text.substr(start);
}

std::vector<std::string> code_points(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) {
        // A stray continuation byte at the start gets a string of its own, since back() needs one
        // to exist.
        if (!continuation(c) || out.empty()) out.emplace_back();
        out.back().push_back(c);
    }
    return out;
}

std::string cut(const std::string& text, int n) {
    if (columns(text) <= n) return text;
    if (n <= ellipsis_columns) return first_columns(text, n);
    return first_columns(text, n - ellipsis_columns) + ellipsis;
}

std::string cut_middle(const std::string& text, int n) {
    if (columns(text) <= n) return text;
    if (n <= ellipsis_columns) return first_columns(text, n);
    const int keep = n - ellipsis_columns;
    // The start gets the odd column: with n = 8, keep is 5, so "abcdefghij" becomes "abc...ij".
    return first_columns(text, keep - keep / 2) + ellipsis + last_columns(text, keep / 2);
}

std::string spaces(int n) { return std::string(static_cast<size_t>(n > 0 ? n : 0), ' '); }

std::string pad(const std::string& text, int n) {
    const std::string shown = cut(text, n);
    return shown + spaces(n - columns(shown));
}

std::string fit(const std::string& line, int n) {
    bool styled = false;
    const size_t end = end_of_columns(line, n, styled);
    // Escape sequences after the last column that fits do not count as a cut, so a line's own
    // closing reset stays.
    if (end == line.size()) return line;
    return line.substr(0, end) + (styled ? reset : "");
}

std::string fit_to_width(const std::string& text, int width) {
    if (width <= 0) return text;
    bool styled = false;
    const size_t end = end_of_columns(text, width - 1, styled);
    return end == text.size() ? text : text.substr(0, end) + reset;
}

}  // namespace prodstation::terminal
