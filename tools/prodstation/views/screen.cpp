/*
 * Draws a line_view for the operator, as a full terminal screen or as plain lines that tell
 * changes. For a terminal, layout_screen turns the view into lines, as blocks when they fit and
 * one line per port otherwise, and draw_terminal writes them when they differ from the last frame.
 * For plain output, draw_plain compares the view with what it has already reported and writes what
 * is new. finish ends either mode with a summary, after which further draws are ignored. The order
 * in urgency decides which ports stay visible when there is no room for them all.
 */
#include "views/screen.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <ostream>

#include "platform/calendar.h"
#include "views/rate.h"
#include "views/terminal_text.h"

namespace prodstation {

using namespace terminal;

namespace {

// Takes the half-open range from..to, and stops early when the points run out.
std::string joined(const std::vector<std::string>& points, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < points.size(); ++i) out += points[i];
    return out;
}

// A chip's identity in n columns, keeping what tells it from the other chips
// on the screen: identities of one fixture share long runs (a maker's prefix,
// zeros), so a cut in the middle can leave four slots looking alike.  The
// columns where it differs from another chip stay; what every chip shares
// at the end goes first, then the shared part before the difference, keeping
// the first few columns.  A chip with no other to tell it from drops its
// trailing zeros first.
std::string identity_text(const std::string& chip, const std::vector<std::string>& all, int n) {
    if (columns(chip) <= n) return chip;
    const auto points = code_points(chip);
    const size_t length = points.size();
    size_t lo = length, hi = 0;  // the columns that differ from some other chip
    for (const auto& other_text : all) {
        // An empty slot, this chip itself and a second slot with the same identity give no
        // difference to keep.
        if (other_text.empty() || other_text == chip) continue;
        const auto other = code_points(other_text);
        size_t prefix = 0, suffix = 0;
        while (prefix < length && prefix < other.size() && points[prefix] == other[prefix]) ++prefix;
        // The suffix may not reach back into the prefix. For AAA against AA the prefix is 2, which
        // leaves no room for a suffix, so the third column counts as the difference. For AB12CD
        // against AB34CD both are 2, and columns 2 to 3 differ.
        while (suffix < length - prefix && suffix < other.size() - std::min(prefix, other.size()) &&
               points[length - 1 - suffix] == other[other.size() - 1 - suffix])
            ++suffix;
        // The range lo..hi grows over the other chips until it spans every difference found, with
        // hi one past the last.
        lo = std::min(lo, prefix);
        hi = std::max(hi, length - suffix);
    }
    // No difference was found: there was no other chip to compare, or this identity is merely the
    // beginning of a longer one. The whole text then counts, less its trailing zeros, but at least
    // one column stays.
    if (lo >= hi) {
        lo = 0;
        hi = length;
        while (hi > 1 && points[hi - 1] == "0") --hi;
    }
    // Columns dropped after hi need their own ellipsis, so its room is set aside before anything
    // else is measured.
    const int tail = hi < length ? ellipsis_columns : 0;
    const int room = n - tail;
    // When everything up to the last difference fits, a cut at the end is enough and the middle
    // stays whole.
    if (static_cast<int>(hi) <= room) return first_columns(chip, room) + ellipsis;
    const int window = room - ellipsis_columns;  // columns around the middle cut
    if (window < 2) return cut_middle(chip, n);
    // The differing part alone is wider than the window, so it cannot be kept whole. What is
    // shared at the end is still dropped first.
    if (static_cast<int>(hi - lo) > window) return cut_middle(joined(points, 0, hi), room) + (tail ? ellipsis : "");
    // The difference gets its columns first, and the head takes at most 4 of what is left. With lo
    // 10, hi 14 and a window of 12, head is min(10, 8, 4) = 4 and start is 14 - 8 = 6, so columns
    // 0 to 3 and 6 to 13 are shown, the difference among them.
    const size_t head = std::min<size_t>({lo, static_cast<size_t>(window) - (hi - lo), 4});
    const size_t start = hi - (static_cast<size_t>(window) - head);
    return joined(points, 0, head) + ellipsis + joined(points, start, hi) + (tail ? ellipsis : "");
}

// `left`, and `right` against the far edge when both fit in n columns.
std::string spread(const std::string& left, const std::string& right, int n) {
    // At least one space must part the two; otherwise the right text is left out whole, not cut,
    // so that a count is not misread.
    const int gap = n - columns(left) - columns(right);
    return gap >= 1 ? left + spaces(gap) + right : pad(left, n);
}

std::string centre(const std::string& text, int n, char fill) {
    // Cutting first keeps room from going negative. An odd column goes to the right: 5 columns of
    // text in 8 get 1 before and 2 after.
    const std::string shown = cut(text, n);
    const int room = n - columns(shown);
    return std::string(static_cast<size_t>(room / 2), fill) + shown +
           std::string(static_cast<size_t>(room - room / 2), fill);
}

// Runs of spaces as one, none at the ends.
std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Words over at most `lines` lines of n columns; the last line ends in "..."
// when the words go on.
std::vector<std::string> wrap(const std::string& text, int n, size_t lines) {
    std::vector<std::string> out;
    std::string rest = squeeze(text);
    while (!rest.empty() && out.size() < lines && n > 0) {
        // The last permitted line takes all that remains and lets cut shorten it, so the words are
        // not split at a space there.
        if (out.size() + 1 == lines || columns(rest) <= n) {
            out.push_back(cut(rest, n));
            break;
        }
        // The last space within n + 1 columns ends a line of at most n.
        const size_t space = first_columns(rest, n + 1).rfind(' ');
        // A word longer than the line has no space to break at and is split at n columns.
        // Otherwise "ab cd" in 2 columns finds its space at index 2 and gives "ab", and squeeze
        // removes the space from what follows.
        const size_t take = space != std::string::npos && space > 0 ? space : first_columns(rest, n).size();
        out.push_back(rest.substr(0, take));
        rest = squeeze(rest.substr(take));
    }
    return out;
}

const char reset[] = "\x1b[0m";
const char bold[] = "\x1b[1m";

// Green and red for what ended, magenta for a chip to set aside (no number,
// no record), yellow for what the operator must do, cyan while the station
// works on a chip, dim while nothing happens.
const char* state_style(slot_state s) {
    switch (s) {
        case slot_state::pass: return "\x1b[1;30;42m";
        case slot_state::fail: return "\x1b[1;37;41m";
        case slot_state::interrupted:
        case slot_state::no_number:
        case slot_state::unrecorded: return "\x1b[1;37;45m";
        case slot_state::attention:
        case slot_state::no_port: return "\x1b[1;30;43m";
        case slot_state::remove_chip: return "\x1b[1;33m";
        case slot_state::checking:
        case slot_state::recording:
        case slot_state::burning: return "\x1b[1;36m";
        case slot_state::waiting:
        case slot_state::stopped: break;
    }
    return "\x1b[2m";
}

// States that stop the line until the operator acts, first.
int urgency(slot_state s) {
    // Lower numbers are more urgent. Three places depend on them: needs_operator draws its line at
    // 4, layout_screen chooses the ports to show on a short screen, and more_line orders its
    // counts. Moving a state here changes all three.
    switch (s) {
        case slot_state::attention:
        case slot_state::unrecorded: return 0;
        case slot_state::no_number:
        case slot_state::no_port: return 1;
        case slot_state::fail:
        case slot_state::interrupted: return 2;
        case slot_state::remove_chip: return 3;
        case slot_state::pass: return 4;
        case slot_state::checking:
        case slot_state::burning:
        case slot_state::recording: return 5;
        case slot_state::waiting: return 6;
        case slot_state::stopped: return 7;
    }
    return 7;
}

// The operator must take the chip or look at the port.
bool needs_operator(slot_state s) { return urgency(s) <= 4; }

// Escape codes take no columns on the screen, so callers work out their spacing from the unpainted
// text. Empty text stays empty, without stray codes.
std::string paint(const std::string& text, const char* style, bool colour) {
    return colour && !text.empty() ? style + text + reset : text;
}

double fraction(double f) { return f >= 0 ? std::min(f, 1.0) : 0; }  // NaN too

// Rounds down, so that 100% does not appear before the work is done. The small addition makes up
// for binary fractions: 0.29 * 100 comes out just under 29 and would otherwise show as 28.
int percent(double f) { return static_cast<int>(std::floor(fraction(f) * 100 + 1e-9)); }

// The format must take exactly one double. Negative, infinite and NaN values print as 0, and the
// cap at 1e12 keeps the digits within the buffer.
std::string number(const char* format, double value) {
    if (!std::isfinite(value) || value < 0) value = 0;
    char text[48];
    std::snprintf(text, sizeof text, format, std::min(value, 1e12));
    return text;
}

std::string elapsed_text(double seconds) {
    // Written as a negated comparison so that NaN becomes 0 too. The cap below then keeps the
    // conversion to an integer in range, even for infinity. As an example, 3725 seconds read
    // 1:02:05.
    if (!(seconds >= 0)) seconds = 0;
    const auto s = static_cast<int64_t>(std::min(seconds, 1e9));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
    return text;
}

// "-" until the line has run long enough for a rate to mean something.
std::string units_per_hour_text(const line_counters& c) {
    if (!rate_is_known(c.seconds)) return "-";
    return number(c.units_per_hour >= 100 ? "%.0f" : "%.1f", c.units_per_hour);
}

std::string port_name(const slot_view& s) { return "COM" + std::to_string(s.port); }

// The failing step before the message, unless the message names it already.
std::string result_words(const slot_view& s) {
    const std::string message = screen_text(s.message), step = screen_text(s.step);
    // Compares just the start of the message: step "verify" with "timeout" gives "verify:
    // timeout", while "verify: timeout" stays as it is. A failure without a message still names
    // its step.
    if (s.state == slot_state::fail && !step.empty() && message.compare(0, step.size(), step) != 0)
        return message.empty() ? step : step + ": " + message;
    return message;
}

// An unknown count of -1 is not low, and neither is a count equal to the threshold.
bool pool_low(const line_view& v) { return v.pool_left >= 0 && v.pool_left < v.pool_warn_below; }

// What the whole line must be told, loudest first: each in its own words.
std::vector<std::string> line_alarms(const line_view& v) {
    std::vector<std::string> out;
    if (v.database_silent > 0) out.push_back("DATABASE NOT ANSWERING " + number("%.0f", v.database_silent) + " s");
    if (v.database_offline) out.push_back("DATABASE DOWN: BURNING FROM THE LEASE");
    if (v.counters.unrecorded > 0) out.push_back(std::to_string(v.counters.unrecorded) + " NOT RECORDED");
    // An empty pool replaces the low warning, so the two are not shown together.
    if (v.pool_empty) out.push_back("POOL EMPTY: NO CHIP IS BURNED");
    else if (pool_low(v)) out.push_back("POOL LOW");
    return out;
}

std::string header_line(const line_view& v, int width, bool colour) {
    std::string left = screen_text(v.station);
    const std::string recipe = squeeze(screen_text(v.recipe_name) + " " + screen_text(v.recipe_version));
    if (!recipe.empty()) left += (left.empty() ? "" : "   ") + std::string("recipe ") + recipe;
    const std::string dashboard = screen_text(v.dashboard);
    if (!dashboard.empty()) left += (left.empty() ? "" : "   ") + dashboard;
    std::string alarms;
    for (const auto& a : line_alarms(v)) alarms += a + "  ";
    const std::string stop = v.stopping ? "STOPPING  " : "";
    const std::string time = "elapsed " + elapsed_text(v.counters.seconds);
    // Measured before painting. These are the columns that the alarms, the stop notice and the
    // time need at the right edge.
    const int right = columns(alarms) + columns(stop) + columns(time);
    // The station's own text gives way first, leaving two spaces before the alarms: at width 79
    // with 30 columns on the right, it is cut to 47.
    if (columns(left) + 2 + right > width) left = cut(left, std::max(0, width - right - 2));
    // Even the right part is too wide. Returning here keeps the count given to spaces below from
    // going negative, and the alarms come first, so the time is what gets cut.
    if (left.empty() && right > width) return fit(alarms + stop + time, width);
    return fit(left + spaces(width - columns(left) - right) + paint(alarms, "\x1b[1;37;45m", colour) +
                   paint(stop, "\x1b[1;33m", colour) + time,
               width);
}

std::string counters_line(const line_view& v, int width, bool colour) {
    const line_counters& c = v.counters;
    const std::string passed = std::to_string(c.passed), failed = std::to_string(c.failed);
    const std::string yield = number("%.1f", c.yield * 100) + "%", uph = units_per_hour_text(c);
    // Burns the stop cut short are neither: counted apart, once there are any.
    const std::string cut_short = c.interrupted ? std::to_string(c.interrupted) : "";
    const char* green = "\x1b[1;32m";
    const char* red = "\x1b[1;31m";
    const std::string interrupted = cut_short.empty() ? "" : "   Interrupted " + cut_short;
    const std::string left = v.pool_left >= 0 ? std::to_string(v.pool_left) : "";
    const char* left_style = pool_low(v) || v.pool_empty ? "\x1b[1;37;45m" : bold;
    // The same words as the painted line returned below, kept without colour to measure whether
    // they fit. A change to one must be made in the other, or the choice between the long and the
    // short form goes wrong.
    std::string plain =
        "Passed " + passed + "   Failed " + failed + interrupted + "   Yield " + yield + "   " + uph + " units/hour";
    if (!left.empty()) plain += "   Numbers left " + left;
    if (columns(plain) <= width)
        return "Passed " + paint(passed, green, colour) + "   Failed " + paint(failed, red, colour) + interrupted +
               "   Yield " + paint(yield, bold, colour) + "   " + uph + " units/hour" +
               (left.empty() ? "" : "   Numbers left " + paint(left, left_style, colour));
    // The short form for narrow screens has the same figures in the same order, and the numbers
    // left are the first to be cut if it is still too wide.
    return fit("ok " + paint(passed, green, colour) + " fail " + paint(failed, red, colour) +
                   (cut_short.empty() ? "" : " int " + cut_short) + " " + yield + " " + uph + "/h" +
                   (left.empty() ? "" : " left " + paint(left, left_style, colour)),
               width);
}

std::string bar(const char* label, double f, int width, bool colour) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%3d%%", percent(f));
    // Besides the label, 2 columns go to the space and opening bracket, 2 to the closing bracket
    // and space, and 4 to the percent. With label "step" and width 44 that leaves 32, of which 16
    // are filled at 0.5.
    const int room = width - static_cast<int>(std::string(label).size()) - 2 - 2 - 4;
    // Without room for a single mark the bar is dropped, and the percent stays.
    if (room < 1) return pad(std::string(label) + " " + tail, width);
    const int filled = static_cast<int>(fraction(f) * room + 1e-9);
    return std::string(label) + " [" + paint(std::string(static_cast<size_t>(filled), '#'), "\x1b[36m", colour) +
           std::string(static_cast<size_t>(room - filled), '-') + "] " + tail;
}

// The seven lines are name with counts, state, chip, serial number and three of detail.
// layout_screen reads exactly block_lines entries from what block returns, so a line added there
// must be counted here. block_min and block_max bound a block's width in columns.
constexpr int block_lines = 7, block_min = 24, block_max = 44, block_gap = 2;

// One port's block: exactly block_lines lines of exactly `width` columns.
std::vector<std::string> block(const slot_view& s, const std::vector<std::string>& chips, int width, bool colour) {
    std::vector<std::string> out;
    std::string name = port_name(s);
    const std::string key = screen_text(s.key);
    if (!key.empty()) name += " [" + cut(key, 8) + "]";
    const std::string counts = std::to_string(s.passed) + " ok " + std::to_string(s.failed) + " fail";
    out.push_back(paint(spread(name, counts, width), bold, colour));

    const std::string title = slot_state_title(s.state);
    // Without colour the fill character carries the signal: '=' around a state that needs the
    // operator, '-' around the others.
    if (colour) {
        out.push_back(paint(centre(title, width, ' '), state_style(s.state), true));
    } else {
        out.push_back(centre(" " + title + " ", width, needs_operator(s.state) ? '=' : '-'));
    }

    const std::string chip = screen_text(s.chip), sn = screen_text(s.sn);
    out.push_back(pad("chip " + (chip.empty() ? "-" : identity_text(chip, chips, width - 5)), width));
    out.push_back(pad("sn   " + (sn.empty() ? "-" : cut_middle(sn, width - 5)), width));

    // Both branches add three lines, so blocks side by side stay level whatever their states.
    // Unused lines of words are padded with spaces.
    if (s.state == slot_state::burning) {
        const std::string count =
            s.step_count > 0 ? "step " + std::to_string(s.step_number) + "/" + std::to_string(s.step_count) : "";
        out.push_back(spread(screen_text(s.step), count, width));
        out.push_back(bar("step", s.step_fraction, width, colour));
        out.push_back(bar("burn", s.burn_fraction, width, colour));
    } else {
        const auto words = wrap(result_words(s), width, 3);
        for (size_t i = 0; i < 3; ++i) out.push_back(pad(i < words.size() ? words[i] : "", width));
    }
    return out;
}

// One port on one line: what the operator needs most comes first.
std::string compact_line(const slot_view& s, const std::vector<std::string>& chips, int port_columns, int key_columns,
                         int width, bool colour) {
    std::string line = pad(port_name(s), port_columns) + " ";
    if (key_columns > 0) {
        const std::string key = screen_text(s.key);
        line += pad(key.empty() ? "" : "[" + cut(key, 6) + "]", key_columns) + " ";
    }
    const std::string title = slot_state_title(s.state);
    line += paint(title, state_style(s.state), colour) + spaces(12 - columns(title));
    // Counted from the parts, since line may now hold escape codes. It must match the port, key
    // and title columns put together above.
    const int used = port_columns + 1 + (key_columns > 0 ? key_columns + 1 : 0) + 12;

    std::string detail;
    const std::string sn = screen_text(s.sn), chip = screen_text(s.chip), words = squeeze(result_words(s));
    if (s.state == slot_state::burning) {
        detail += screen_text(s.step);
        if (s.step_count > 0) detail += " " + std::to_string(s.step_number) + "/" + std::to_string(s.step_count);
        detail += " " + std::to_string(percent(s.step_fraction)) + "% (burn " + std::to_string(percent(s.burn_fraction)) +
                  "%)  ";
    } else if (s.state != slot_state::pass && !words.empty()) {
        detail += words + "  ";
    }
    // Caps on the serial number and the identity keep one long value from pushing the other off
    // the line.
    if (!sn.empty()) detail += "sn " + cut_middle(sn, 24) + "  ";
    if (!chip.empty()) detail += "chip " + identity_text(chip, chips, 19) + "  ";
    // A pass asks nothing of the operator, so its words go last and are the first to be cut. For
    // the other states outside a burn they went first.
    if (s.state == slot_state::pass) detail += words;
    while (!detail.empty() && detail.back() == ' ') detail.pop_back();
    return fit(line + cut(detail, width - used), width);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string more_line(const std::vector<const slot_view*>& hidden, int width) {
    // One counter per entry of all_slot_states, indexed by the enum's value, so a state left out
    // of that table would be counted past the end.
    int counts[std::size(all_slot_states)] = {};
    for (const slot_view* s : hidden) ++counts[static_cast<int>(s->state)];
    std::vector<slot_state> order(std::begin(all_slot_states), std::end(all_slot_states));
    // The stable sort keeps states of equal urgency in the order of the enum, so the wording does
    // not change from frame to frame.
    std::stable_sort(order.begin(), order.end(), [](slot_state a, slot_state b) { return urgency(a) < urgency(b); });
    std::string detail;
    for (slot_state s : order)
        if (counts[static_cast<int>(s)] > 0)
            detail += (detail.empty() ? "" : ", ") + std::to_string(counts[static_cast<int>(s)]) + " " +
                      lower(slot_state_title(s));
    const std::string line = "... and " + std::to_string(hidden.size()) + " more port" + (hidden.size() == 1 ? "" : "s");
    // The breakdown is shown whole or not at all, as in "... and 5 more ports (1 fail, 4
    // waiting)". A half-cut list would hide states without saying so.
    return cut(columns(line + " (" + detail + ")") <= width ? line + " (" + detail + ")" : line, width);
}

// The line of one port's change for plain output, without the time.
std::string change_text(const slot_view& s) {
    // draw_plain also uses this text to tell whether a port has changed, so whatever is added here
    // makes a new line when it changes. That is why a burn's step and progress are left out: one
    // burn gives one line, not a stream of them.
    std::string line = port_name(s) + " " + slot_state_title(s.state);
    // A waiting or stopped slot may still hold the last chip's data, which would read as news
    // about a chip no longer being handled.
    const bool quiet = s.state == slot_state::waiting || s.state == slot_state::stopped;
    const std::string chip = screen_text(s.chip), sn = screen_text(s.sn), words = squeeze(result_words(s));
    if (!quiet && !chip.empty()) line += " chip " + chip;
    if (!quiet && !sn.empty()) line += " sn " + sn;
    if (s.state == slot_state::fail && !s.result_class.empty()) line += " [" + screen_text(s.result_class) + "]";
    if (quiet || s.state == slot_state::burning || words.empty()) return line;
    if (s.state == slot_state::pass) return line + " (" + words + ")";
    // The class in brackets already parts the words from the rest: "COM3 FAIL chip 0A sn 17 [key]
    // verify: timeout". Without it a colon does, as in "COM3 REMOVE CHIP chip 0A: already passed".
    return line + (s.state == slot_state::fail && !s.result_class.empty() ? " " : ": ") + words;
}

std::string clock_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    const bool ok = platform::local_tm(now, local);
    // The dashes stay when the local time cannot be had, and keep the width of a real time.
    char text[16] = "--:--:--";
    if (ok) std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// What changes a slot's state or the counters: drawn at once.
std::string states_of(const line_view& v) {
    // Step progress and elapsed time are left out on purpose: they change with nearly every view
    // and would defeat the frame limit in draw_terminal.
    std::string key = std::to_string(v.stopping) + " " + std::to_string(v.counters.passed) + " " +
                      std::to_string(v.counters.failed);
    for (const auto& s : v.slots)
        key += "|" + std::to_string(s.port) + " " + slot_state_name(s.state) + " " + s.chip + " " + s.sn;
    return key;
}

}  // namespace

std::vector<std::string> layout_screen(const line_view& v, int width, int height, bool colour) {
    std::vector<std::string> lines;
    if (width <= 0 || height <= 0) return lines;
    const size_t n = v.slots.size();
    // Small screens give up the station's line, then the counters, before any port.
    const int header = height >= 4 ? 2 : height >= 2 ? 1 : 0;
    if (header == 2) lines.push_back(header_line(v, width, colour));
    if (header >= 1) lines.push_back(counters_line(v, width, colour));
    if (n == 0) {
        if (static_cast<int>(lines.size()) < height) lines.push_back(cut("no ports", width));
        return lines;
    }

    // Gathered for all slots, including those that may end up hidden, because identity_text needs
    // the other chips to find what sets one apart.
    std::vector<std::string> chips;
    for (const auto& s : v.slots) chips.push_back(screen_text(s.chip));

    if (width >= block_min) {
        // The last block in a row needs no gap after it, hence the gap added to the width. At
        // width 79 that gives 81 / 26 = 3 per row, each (79 - 4) / 3 = 25 columns wide, and 4
        // ports then take 2 rows.
        const int per_row = static_cast<int>(std::min<size_t>(n, static_cast<size_t>((width + block_gap) / (block_min + block_gap))));
        const int block_width = std::min(block_max, (width - block_gap * (per_row - 1)) / per_row);
        const int rows = static_cast<int>((n + static_cast<size_t>(per_row) - 1) / static_cast<size_t>(per_row));
        // A blank line above each row when there is room for it.
        int gap = -1;
        if (header == 2 && 2 + rows * (block_lines + 1) <= height) gap = 1;
        else if (header == 2 && 2 + rows * block_lines <= height) gap = 0;
        // Blocks are used when every row fits, and otherwise all ports go to the one-line form
        // below. In the example, 2 + 2 * 8 = 18 lines fit a height of 24 with blank lines between.
        if (gap >= 0) {
            for (int row = 0; row < rows; ++row) {
                if (gap) lines.emplace_back();
                std::vector<std::string> row_lines(block_lines);
                for (int col = 0; col < per_row; ++col) {
                    const size_t index = static_cast<size_t>(row * per_row + col);
                    // The last row may be short, and fit below fills its empty places with spaces.
                    if (index >= n) break;
                    const auto b = block(v.slots[index], chips, block_width, colour);
                    for (int i = 0; i < block_lines; ++i)
                        row_lines[static_cast<size_t>(i)] += (col ? spaces(block_gap) : "") + b[static_cast<size_t>(i)];
                }
                for (auto& l : row_lines) lines.push_back(fit(l, width));
            }
            return lines;
        }
    }

    int port_columns = 0, key_columns = 0;
    for (const auto& s : v.slots) {
        port_columns = std::max(port_columns, columns(port_name(s)));
        const std::string key = screen_text(s.key);
        // Keys are cut to 6 columns, plus 2 for the brackets. compact_line cuts at the same 6, and
        // the two must agree for the columns to line up.
        if (!key.empty()) key_columns = std::max(key_columns, std::min(columns(key), 6) + 2);
    }
    // At least 1, because the header takes fewer lines than the height at every size.
    const size_t room = static_cast<size_t>(height - header);
    std::vector<const slot_view*> shown, hidden;
    if (n <= room) {
        for (const auto& s : v.slots) shown.push_back(&s);
    } else {
        // The ports that need the operator first; those shown stay in port order.
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        // Stable, so that among equally urgent ports the earlier slots are kept.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return urgency(v.slots[a].state) < urgency(v.slots[b].state);
        });
        // One line is set aside for more_line: with 5 ports and room for 3, two are shown and
        // three are counted. On a single free line no port is shown, just the count.
        const size_t keep = room - 1;
        // Sorts the kept indexes back into slot order, so ports do not trade places on the screen
        // merely because their urgency changed.
        std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
        for (size_t i = 0; i < n; ++i) (i < keep ? shown : hidden).push_back(&v.slots[order[i]]);
    }
    for (const slot_view* s : shown) lines.push_back(compact_line(*s, chips, port_columns, key_columns, width, colour));
    if (!hidden.empty()) lines.push_back(more_line(hidden, width));
    return lines;
}

std::vector<std::string> summary_lines(const line_view& v) {
    const line_counters& c = v.counters;
    std::vector<std::string> lines;
    lines.push_back("Counters: passed " + std::to_string(c.passed) + ", failed " + std::to_string(c.failed) +
                    (c.interrupted ? ", interrupted " + std::to_string(c.interrupted) : "") + ", yield " +
                    number("%.1f", c.yield * 100) + "%, " + units_per_hour_text(c) + " units/hour" +
                    (rate_is_known(c.seconds) ? "" : " (under a minute)") + ", elapsed " + elapsed_text(c.seconds));
    // change_text starts with the port's name and a space, which are stripped here because the
    // line already begins with the name.
    for (const auto& s : v.slots)
        lines.push_back("  " + port_name(s) + ": " + std::to_string(s.passed) + " passed, " + std::to_string(s.failed) +
                        " failed; last " + change_text(s).substr(port_name(s).size() + 1));
    return lines;
}

// Follows the NO_COLOR convention: set to anything but an empty text, it turns colour off. Output
// that is no terminal gets none in either case.
bool colour_by_default(bool terminal) {
    const char* no_colour = std::getenv("NO_COLOR");
    return terminal && !(no_colour && *no_colour);
}

operator_screen::operator_screen(std::ostream& out, bool terminal, bool colour, std::function<int()> width,
                                 std::function<int()> height)
    : out_(out), terminal_(terminal), colour_(colour), width_(std::move(width)), height_(std::move(height)) {}

// Gives the terminal back even when finish was not called, for example when an exception ends the
// run.
operator_screen::~operator_screen() {
    leave_screen();
    out_.flush();
}

void operator_screen::leave_screen() {
    // Makes a second call harmless: finish and the destructor both come here, and the codes must
    // go out once, and not at all if no frame was drawn.
    if (!on_screen_) return;
    // Shows the cursor again and returns to the normal screen, undoing the two codes sent with the
    // first frame.
    out_ << "\x1b[?25h\x1b[?1049l";
    on_screen_ = false;
}

void operator_screen::draw(const line_view& v) {
    if (finished_) return;
    if (terminal_) draw_terminal(v);
    else draw_plain(v);
}

void operator_screen::draw_terminal(const line_view& v) {
    const auto now = std::chrono::steady_clock::now();
    std::string states = states_of(v);
    const bool changed = states != states_;
    // Progress alone redraws at most every 100 ms, while a change of state or counters is drawn at
    // once, so a result does not wait for the next frame.
    if (!changed && on_screen_ && now - last_frame_ < std::chrono::milliseconds(100)) return;
    // Asked anew for each layout, so a resized window is followed. An unknown size falls back to
    // 80 by 24.
    const int w = width_ ? width_() : 0, h = height_ ? height_() : 0;
    // The last column stays free: some terminals wrap as soon as it is written.
    std::vector<std::string> lines = layout_screen(v, (w > 0 ? w : 80) - 1, h > 0 ? h : 24, colour_);
    states_ = std::move(states);
    // Rewriting an identical frame would only cost output. last_frame_ is left alone, so the next
    // view is laid out without waiting.
    if (on_screen_ && lines == frame_) return;

    std::string frame;
    if (!on_screen_) frame += "\x1b[?1049h\x1b[?25l";  // the alternate screen, no cursor
    // Overwrites from the top left instead of clearing first, which avoids flicker. Each line
    // erases its own remainder, and the last code erases what a taller frame left below. The last
    // line gets no line break, since that could scroll a full screen.
    frame += "\x1b[H";
    for (size_t i = 0; i < lines.size(); ++i) frame += lines[i] + "\x1b[K" + (i + 1 < lines.size() ? "\r\n" : "");
    frame += "\x1b[J";
    out_ << frame;
    out_.flush();
    on_screen_ = true;
    last_frame_ = now;
    frame_ = std::move(lines);
}

void operator_screen::draw_plain(const line_view& v) {
    // The results that came with the stop are told before it, the slots it stopped after.
    std::string text, stopped;
    // The line's alarms, each as it begins and (the database) as it ends.
    const bool silent = v.database_silent > 0;
    // Reported when it begins and when it ends, not at each draw. The seconds printed are those
    // known when the silence was first seen.
    if (silent != silence_reported_)
        text += clock_text() + (silent ? " DATABASE NOT ANSWERING for " + number("%.0f", v.database_silent) +
                                             " s: chips wait for their numbers, records for the database"
                                       : std::string(" DATABASE ANSWERING again")) +
                "\n";
    silence_reported_ = silent;
    if (v.database_offline != offline_reported_)
        text += clock_text() +
                (v.database_offline
                     ? " DATABASE DOWN: burning from this station's lease; the records wait in its journal"
                     : std::string(" DATABASE ANSWERING again: no longer burning from the lease")) +
                "\n";
    offline_reported_ = v.database_offline;
    if (v.pool_empty && !pool_empty_reported_)
        text += clock_text() + " POOL EMPTY: serial-number pool " + screen_text(v.pool) +
                " has no number left; no chip is burned\n";
    // Stays set for the rest of the run, so an empty pool is told once even if it is refilled and
    // runs out again. The low warning below works likewise.
    pool_empty_reported_ = pool_empty_reported_ || v.pool_empty;
    if (pool_low(v) && !pool_low_reported_ && !v.pool_empty)
        text += clock_text() + " POOL LOW: serial-number pool " + screen_text(v.pool) + " has " +
                std::to_string(v.pool_left) + " number(s) left\n";
    // Set even when POOL EMPTY was printed in its place, so no low warning follows an empty one.
    pool_low_reported_ = pool_low_reported_ || pool_low(v);
    for (const auto& s : v.slots) {
        // The station's own quick steps show only while the database holds them up.
        if ((s.state == slot_state::checking || s.state == slot_state::recording) && !silent) continue;
        std::string change = change_text(s);
        // A port seen for the first time gets an empty entry. As change_text always holds at least
        // the port and the state, its first state is printed.
        auto& last = reported_[s.port];
        if (change == last) continue;
        (s.state == slot_state::stopped ? stopped : text) += clock_text() + " " + change + "\n";
        last = std::move(change);
    }
    if (v.stopping && !stopping_reported_) text += clock_text() + " STOPPING\n";
    stopping_reported_ = stopping_reported_ || v.stopping;
    // Puts the output in the order results, STOPPING, stopped slots, although the loop meets the
    // slots in port order.
    text += stopped;
    if (text.empty()) return;
    out_ << text;
    out_.flush();
}

void operator_screen::finish(const line_view& v) {
    if (finished_) return;
    // Set first so that later draws are ignored. The last changes must therefore go straight to
    // draw_plain, as draw would now return at once.
    finished_ = true;
    // Must come before the summary is written: text on the alternate screen vanishes when that
    // screen is left, and the summary is meant to stay.
    if (terminal_) leave_screen();
    else draw_plain(v);
    std::string text;
    for (const auto& line : summary_lines(v)) text += line + "\n";
    out_ << text;
    out_.flush();
}

}  // namespace prodstation
