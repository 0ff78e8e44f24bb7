// The operator's screen.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "views/screen.h"
#include "views/terminal_text.h"

namespace prodstation {
namespace {

const std::regex sgr("\x1b\\[[0-9;]*m");
const char green_title[] = "\x1b[1;30;42m";
const char red_title[] = "\x1b[1;37;41m";

// Columns a line takes: colour sequences none, a UTF-8 character one.
int columns(const std::string& line) {
    int n = 0;
    for (char c : std::regex_replace(line, sgr, "")) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// A byte that would steer the terminal, left once the colours are taken out.
bool has_control(const std::string& line) {
    const std::string text = std::regex_replace(line, sgr, "");
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return true;
    }
    return false;
}

const slot_state every_state[] = {slot_state::waiting,     slot_state::burning,    slot_state::pass,
                                  slot_state::fail,        slot_state::remove_chip, slot_state::attention,
                                  slot_state::interrupted, slot_state::stopped,    slot_state::checking,
                                  slot_state::recording,   slot_state::unrecorded, slot_state::no_number,
                                  slot_state::no_port};

// `ports` slots going through every state, with texts from outside that try
// to break the screen: a long station name with a clear-screen sequence, a
// long chip identity, a message with line breaks, escapes and a C1 control.
line_view sample_line(size_t ports) {
    line_view v;
    v.station = "station-with-a-very-long-name-\x1b[2J\x1b]0;title\x07-on-line-3-" + std::string(200, 's');
    v.recipe_name = "widget\r\nname";
    v.recipe_version = "1.4\x1b[31m";
    v.counters = {41, 3, 41.0 / 44, 312.4, 3725, 1, 2};
    v.dashboard = "http://127.0.0.1:8080/\x1b[2J" + std::string(100, 'u');
    v.database_silent = 12.4;
    v.pool = "lot\x1b[2J";
    v.pool_left = 57;
    v.pool_warn_below = 100;
    for (size_t i = 0; i < ports; ++i) {
        slot_view s;
        s.port = static_cast<int>(3 + i);
        s.key = i % 2 ? std::to_string(i % 10) : "";
        s.state = every_state[i % std::size(every_state)];
        if (s.state != slot_state::waiting && s.state != slot_state::attention) {
            s.chip = i == 2 ? "1011" + std::string(120, 'a') + "\x1b[2J" + "ff1f" : "20aa3c07";
            s.sn = "0001" + std::to_string(20 + i);
        }
        s.step = "chunk 1";
        s.step_number = 3;
        s.step_count = 6;
        s.step_fraction = 0.45;
        s.burn_fraction = 0.3;
        s.result_class = s.state == slot_state::pass ? "pass" : "device";
        s.message = s.state == slot_state::pass ? "key 1, key 2, chunk 1, chunk 2, sn"
                                                : "no reply\n\x1b[2J\x9b" + std::string(300, 'm') + " \xc2\x9b" "31m end";
        s.passed = i * 3;
        s.failed = i % 3;
        v.slots.push_back(s);
    }
    return v;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// The screen's bounds hold at every size, with and without colour, for any
// number of ports, however hostile the texts.
TEST(Screen, LayoutNeverLeavesTheScreen) {
    for (size_t ports : {0u, 1u, 8u, 33u})
        for (int width : {1, 2, 5, 10, 23, 24, 25, 40, 49, 50, 79, 80, 81, 120, 200})
            for (int height : {1, 2, 3, 4, 5, 9, 10, 24, 40, 60})
                for (bool colour : {false, true}) {
                    const auto lines = layout_screen(sample_line(ports), width, height, colour);
                    SCOPED_TRACE(std::to_string(ports) + " ports at " + std::to_string(width) + "x" +
                                 std::to_string(height) + (colour ? " in colour" : "") + ":\n" + joined(lines));
                    ASSERT_LE(lines.size(), static_cast<size_t>(height));
                    if (ports > 0) {
                        ASSERT_FALSE(lines.empty());
                    }
                    for (const auto& line : lines) {
                        ASSERT_LE(columns(line), width);
                        ASSERT_FALSE(has_control(line));
                        if (!colour) {
                            ASSERT_EQ(line.find('\x1b'), std::string::npos);
                        }
                    }
                }
}

enum class shape { blocks, compact, more };

struct layout_case {
    int width, height;
    size_t ports;
    shape expect;
};

// The three shapes, each at the sizes that call for it.
TEST(Screen, LayoutShapes) {
    const layout_case cases[] = {
        {120, 40, 8, shape::blocks},  {80, 24, 8, shape::blocks},  {200, 60, 33, shape::blocks},
        {40, 10, 8, shape::compact},  {24, 30, 8, shape::compact}, {80, 24, 20, shape::compact},
        {30, 5, 8, shape::more},      {80, 24, 33, shape::more},   {100, 1, 8, shape::more},
    };
    for (const auto& c : cases)
        for (bool colour : {false, true}) {
            const line_view v = sample_line(c.ports);
            const auto lines = layout_screen(v, c.width, c.height, colour);
            const std::string text = joined(lines);
            SCOPED_TRACE(std::to_string(c.ports) + " ports at " + std::to_string(c.width) + "x" +
                         std::to_string(c.height) + ":\n" + text);
            ASSERT_LE(lines.size(), static_cast<size_t>(c.height));

            // The ports on the screen: from the start of a block or of a line.
            const std::regex port_at("(^|  |\x1b\\[1m)COM([0-9]+)");
            std::set<int> shown;
            for (const auto& line : lines)
                for (std::sregex_iterator m(line.begin(), line.end(), port_at), end; m != end; ++m)
                    shown.insert(std::stoi((*m)[2]));

            if (c.expect == shape::blocks) {
                // A row of blocks: several ports on one line, the titles on the next.
                EXPECT_NE(text.find("COM3 "), std::string::npos);
                EXPECT_TRUE(std::regex_search(text, std::regex("COM3 .*COM4 \\[1\\]")));
                EXPECT_EQ(shown.size(), c.ports);
                for (const auto& s : v.slots) EXPECT_NE(text.find(slot_state_title(s.state)), std::string::npos);
            }
            if (c.expect == shape::compact) {
                ASSERT_EQ(lines.size(), c.ports + (c.height >= 4 ? 2 : 1));
                for (size_t i = 0; i < c.ports; ++i) {
                    const std::string& line = lines[lines.size() - c.ports + i];
                    EXPECT_EQ(line.rfind("COM" + std::to_string(v.slots[i].port), 0), 0u) << line;
                    const auto title_shown = std::string(slot_state_title(v.slots[i].state)).substr(
                        0, static_cast<size_t>(std::max(0, c.width - 13)));
                    EXPECT_NE(line.find(title_shown), std::string::npos) << line;
                }
            }
            if (c.expect == shape::more) {
                std::smatch more;
                ASSERT_TRUE(std::regex_search(lines.back(), more, std::regex("^\\.\\.\\. and ([0-9]+) more port")));
                EXPECT_EQ(shown.size() + std::stoul(more[1]), c.ports);
                // The ports that stop the line are the ones kept.
                if (!shown.empty()) {
                    EXPECT_NE(text.find("ATTENTION"), std::string::npos);
                }
            }
            // Colours only when asked for: green behind PASS, red behind FAIL.
            const std::string words = std::regex_replace(text, sgr, "");
            const bool pass_shown = words.find("PASS") != std::string::npos;
            const bool fail_shown = words.find("FAIL") != std::string::npos;
            EXPECT_EQ(text.find(green_title) != std::string::npos, colour && pass_shown);
            EXPECT_EQ(text.find(red_title) != std::string::npos, colour && fail_shown);
            if (!colour) {
                EXPECT_EQ(text.find('\x1b'), std::string::npos);
            }
        }
}

// A long identity keeps its start and end; hostile bytes never pass.
TEST(Screen, LongChipIsCutInTheMiddle) {
    const auto lines = layout_screen(sample_line(8), 120, 40, false);
    const std::string text = joined(lines);
    EXPECT_TRUE(std::regex_search(text, std::regex("chip 1011a+\\.\\.\\.a*\\[2Jff1f ")));
    EXPECT_EQ(text.find("\x1b"), std::string::npos);
    EXPECT_NE(text.find("[2J"), std::string::npos);  // the printable rest stays, as words
}

// An identity as a fixture's chips answer it: maker, base, slot, chip index, zeros.
std::string fixture_chip(unsigned slot, unsigned index) {
    char text[40];
    std::snprintf(text, sizeof text, "c51d%08x%04x%08x%08x", 0u, slot, index, 0u);
    return text;
}

// Whether `shown` (pieces between "...") can be a cut of `identity`.
bool may_show(const std::string& shown, const std::string& identity) {
    std::string pattern = "^";
    size_t at = 0;
    for (size_t cut; (cut = shown.find("...", at)) != std::string::npos; at = cut + 3)
        pattern += shown.substr(at, cut - at) + ".*";
    return std::regex_search(identity, std::regex(pattern + shown.substr(at) + "$"));
}

// Four chips whose identities share long runs stay told apart at the sizes
// an operator's terminal has, in blocks and in lines.
TEST(Screen, ChipIdentitiesStayDistinguishable) {
    const std::vector<std::vector<std::string>> lines_of_chips = {
        {fixture_chip(1, 1), fixture_chip(2, 1), fixture_chip(3, 1), fixture_chip(4, 1)},
        {fixture_chip(1, 7), fixture_chip(2, 12), fixture_chip(3, 3), fixture_chip(4, 250)},
        {fixture_chip(1, 17), fixture_chip(1, 18), fixture_chip(1, 19), fixture_chip(1, 20)},
        {"a1" + std::string(40, 'f'), "b2" + std::string(40, 'f'), "c3" + std::string(40, 'f'),
         "d4" + std::string(40, 'f')},
    };
    for (const auto& chips : lines_of_chips)
        for (int width : {80, 120})
            for (int height : {24, 8}) {
                line_view v;
                for (size_t i = 0; i < chips.size(); ++i) {
                    slot_view s;
                    s.port = static_cast<int>(3 + i);
                    s.state = i % 2 ? slot_state::burning : slot_state::pass;
                    s.chip = chips[i];
                    s.sn = "00012" + std::to_string(i);
                    v.slots.push_back(s);
                }
                const auto lines = layout_screen(v, width, height, false);
                SCOPED_TRACE(chips[0] + " at " + std::to_string(width) + "x" + std::to_string(height) + ":\n" +
                             joined(lines));
                const std::regex chip_at("chip ([^ ]+)");
                std::vector<std::string> shown;
                for (const auto& line : lines)
                    for (std::sregex_iterator m(line.begin(), line.end(), chip_at), end; m != end; ++m)
                        shown.push_back((*m)[1]);
                ASSERT_EQ(shown.size(), chips.size());
                for (const auto& text : shown) {
                    size_t fits = 0;
                    for (const auto& chip : chips) fits += may_show(text, chip);
                    EXPECT_EQ(fits, 1u) << text << " does not tell its chip from the others";
                }
            }
}

TEST(Screen, ScreenTextDropsControls) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"a\x1b[2Jb", "a[2Jb"},          {"x\ny\tz\r", "x y z "},     {"\xc2\x9b" "31m", "31m"},
        {"\x7f\x01ok\x00", "ok"},        {"caf\xc3\xa9", "caf\xc3\xa9"}, {"\xe2\x80\xae" "evil", "evil"},
        {"\xff\xfe", "??"},              {"\xe0\x80\x80", "???"},     {"\xf0\x9f\x98", "???"},
    };
    for (const auto& c : cases) EXPECT_EQ(terminal::screen_text(c.in), c.out) << c.in;
}

slot_view slot(int port, slot_state state, const std::string& chip = "", const std::string& sn = "") {
    slot_view s;
    s.port = port;
    s.state = state;
    s.chip = chip;
    s.sn = sn;
    return s;
}

// Without a terminal: one plain line per change of a slot, the counters at the end.
TEST(Screen, PlainOutputHasOneLinePerChange) {
    line_view v;
    v.slots = {slot(3, slot_state::waiting), slot(4, slot_state::waiting)};
    std::vector<line_view> views{v};
    v.slots[0] = slot(3, slot_state::burning, "10110f1f", "000123");
    v.slots[0].step = "key 1";
    views.push_back(v);
    v.slots[0].step = "chunk 1";
    v.slots[0].step_fraction = 0.5;
    views.push_back(v);  // progress alone: no line
    v.slots[0] = slot(3, slot_state::pass, "10110f1f", "000123");
    v.slots[0].message = "key 1, chunk 1, sn";
    v.slots[1] = slot(4, slot_state::fail, "20aa3c07", "000124");
    v.slots[1].step = "chunk 1";
    v.slots[1].result_class = "device";
    v.slots[1].message = "no reply\x1b[2J\nwithin 30 s";
    v.counters = {1, 1, 0.5, 120, 30};
    views.push_back(v);
    views.push_back(v);  // nothing changed
    // The stop comes with a last result: the result is told before it, the
    // slot it stopped after.
    v.slots[0] = slot(3, slot_state::stopped);
    v.slots[1] = slot(4, slot_state::attention);
    v.slots[1].message = "failed 3 times in a row";
    v.stopping = true;
    views.push_back(v);

    std::ostringstream out;
    operator_screen screen(out, false, true, [] { return 80; }, [] { return 24; });
    for (const auto& view : views) screen.draw(view);
    screen.finish(v);

    const std::string text = out.str();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::regex time("^[0-9]{2}:[0-9]{2}:[0-9]{2} ");
    const std::vector<std::string> changes = {
        "COM3 WAITING",
        "COM4 WAITING",
        "COM3 BURNING chip 10110f1f sn 000123",
        "COM3 PASS chip 10110f1f sn 000123 (key 1, chunk 1, sn)",
        "COM4 FAIL chip 20aa3c07 sn 000124 [device] chunk 1: no reply[2J within 30 s",
        "COM4 ATTENTION: failed 3 times in a row",
        "STOPPING",
        "COM3 STOPPED",
    };
    ASSERT_EQ(lines.size(), changes.size() + 3) << text;
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], time)) << lines[i];
        EXPECT_EQ(std::regex_replace(lines[i], time, ""), changes[i]);
    }
    EXPECT_EQ(lines[changes.size()],
              "Counters: passed 1, failed 1, yield 50.0%, - units/hour (under a minute), elapsed 0:00:30");
    EXPECT_EQ(lines[changes.size() + 1].rfind("  COM3: ", 0), 0u);
    EXPECT_EQ(lines[changes.size() + 2].rfind("  COM4: ", 0), 0u);
}

// Burns the stop cut short are counted apart from failures, and a rate
// shows only once the line has run long enough for one: the same on the
// screen's counters and in the summary.
TEST(Screen, CountersTellInterruptionsApartAndNoRateTooSoon) {
    const struct {
        line_counters counters;
        const char *summary, *screen;
    } cases[] = {
        {{1, 1, 0.5, 120, 30},
         "Counters: passed 1, failed 1, yield 50.0%, - units/hour (under a minute), elapsed 0:00:30",
         "Passed 1   Failed 1   Yield 50.0%   - units/hour"},
        {{41, 3, 41.0 / 44, 312.4, 3725},
         "Counters: passed 41, failed 3, yield 93.2%, 312 units/hour, elapsed 1:02:05",
         "Passed 41   Failed 3   Yield 93.2%   312 units/hour"},
        {{0, 0, 0, 0, 75, 2},
         "Counters: passed 0, failed 0, interrupted 2, yield 0.0%, 0.0 units/hour, elapsed 0:01:15",
         "Passed 0   Failed 0   Interrupted 2   Yield 0.0%   0.0 units/hour"},
    };
    for (const auto& c : cases) {
        line_view v;
        v.counters = c.counters;
        v.slots = {slot(4, slot_state::interrupted, "c51d0001", "000124")};
        v.slots[0].result_class = "interrupted";
        v.slots[0].step = "chunk 2";
        v.slots[0].message = "interrupted by SIGINT in chunk 2";
        const auto summary = summary_lines(v);
        ASSERT_EQ(summary.size(), 2u);
        EXPECT_EQ(summary[0], c.summary);
        EXPECT_EQ(summary[1], "  COM4: 0 passed, 0 failed; last INTERRUPTED chip c51d0001 sn 000124: "
                              "interrupted by SIGINT in chunk 2");
        const auto lines = layout_screen(v, 80, 24, false);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], c.screen);
        const std::string text = joined(lines);
        EXPECT_NE(text.find("INTERRUPTED"), std::string::npos) << text;
        EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
    }
}

// What the whole line must know is in the header (the counters line for the
// numbers left) and, without a terminal, a plain line as it begins.
TEST(Screen, TheLinesAlarmsAreInTheHeaderAndThePlainLines) {
    struct alarm_case {
        std::function<void(line_view&)> set;
        std::vector<std::string> header;  // what the screen's first two lines hold
        std::string plain;                // and the plain lines; empty: nothing of the line's
    };
    const std::vector<alarm_case> cases = {
        {[](line_view&) {}, {}, ""},
        {[](line_view& v) { v.dashboard = "http://127.0.0.1:8080/"; }, {"http://127.0.0.1:8080/"}, ""},
        {[](line_view& v) { v.database_silent = 12.2; }, {"DATABASE NOT ANSWERING 12 s"},
         "DATABASE NOT ANSWERING for 12 s: chips wait for their numbers, records for the database"},
        {[](line_view& v) { v.database_offline = true; }, {"DATABASE DOWN: BURNING FROM THE LEASE"},
         "DATABASE DOWN: burning from this station's lease; the records wait in its journal"},
        {[](line_view& v) { v.pool_left = 500; }, {"Numbers left 500"}, ""},
        {[](line_view& v) { v.pool_left = 57; }, {"POOL LOW", "Numbers left 57"},
         "POOL LOW: serial-number pool lot has 57 number(s) left"},
        {[](line_view& v) {
             v.pool_left = 0;
             v.pool_empty = true;
         },
         {"POOL EMPTY: NO CHIP IS BURNED", "Numbers left 0"},
         "POOL EMPTY: serial-number pool lot has no number left; no chip is burned"},
        {[](line_view& v) { v.counters.unrecorded = 2; }, {"2 NOT RECORDED"}, ""},
        {[](line_view& v) {
             v.slots[0] = slot(3, slot_state::no_number, "10110f1f");
             v.slots[0].message = "serial-number pool lot: every number is taken; nothing was burned";
         },
         {}, "COM3 NO NUMBER chip 10110f1f: serial-number pool lot: every number is taken; nothing was burned"},
        {[](line_view& v) {
             v.slots[0] = slot(3, slot_state::no_port);
             v.slots[0].message = "no device at /dev/ttyX (the recipe's device for COM3)";
         },
         {}, "COM3 NO PORT: no device at /dev/ttyX (the recipe's device for COM3)"},
    };
    const std::vector<std::string> alarms = {"DATABASE", "POOL", "NOT RECORDED", "Numbers left", "http"};
    for (const auto& c : cases) {
        line_view v;
        v.station = "st1";
        v.pool = "lot";
        v.pool_warn_below = 100;
        v.slots = {slot(3, slot_state::waiting)};
        c.set(v);
        const auto lines = layout_screen(v, 160, 24, false);
        ASSERT_GE(lines.size(), 2u);
        const std::string header = lines[0] + "\n" + lines[1];
        SCOPED_TRACE(header);
        std::string expected;
        for (const auto& h : c.header) {
            EXPECT_NE(header.find(h), std::string::npos) << h;
            expected += h + "\n";
        }
        for (const auto& a : alarms)
            if (expected.find(a) == std::string::npos) {
                EXPECT_EQ(header.find(a), std::string::npos) << a;
            }
        std::ostringstream out;
        operator_screen screen(out, false, false, [] { return 80; }, [] { return 24; });
        screen.draw(v);
        const std::string text = out.str();
        if (!c.plain.empty()) {
            EXPECT_NE(text.find(c.plain), std::string::npos) << text;
        }
        // The database's silence, or the station's burning without it, ends with a line of its own.
        v.database_silent = 0;
        v.database_offline = false;
        screen.draw(v);
        EXPECT_EQ(out.str().find("DATABASE ANSWERING again") != std::string::npos, expected.find("DATABASE") == 0)
            << out.str();
    }
}

// The frames of one draw: the text after each cursor home.
std::vector<std::string> frames(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = text.find("\x1b[H"); at != std::string::npos;) {
        const size_t next = text.find("\x1b[H", at + 3);
        out.push_back(text.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
        at = next;
    }
    return out;
}

// On a terminal: the alternate screen, redrawn in place; a state change at
// once, a moving bar at most every 100 ms, nothing when nothing changed; the
// summary left behind in the scrollback.
TEST(Screen, TerminalRedrawsInPlace) {
    std::ostringstream out;
    auto taken = [&out] {
        const std::string text = out.str();
        out.str("");
        return text;
    };
    line_view v = sample_line(8);
    {
        operator_screen screen(out, true, true, [] { return 100; }, [] { return 30; });
        screen.draw(v);
        std::string text = taken();
        EXPECT_EQ(text.rfind("\x1b[?1049h\x1b[?25l\x1b[H", 0), 0u);
        ASSERT_EQ(frames(text).size(), 1u);
        // Every line erased to its end, no more lines than rows, none to the last column.
        const std::string frame = frames(text)[0];
        EXPECT_EQ(frame.substr(frame.size() - 3), "\x1b[J");
        std::vector<std::string> rows;
        for (size_t at = 0; at < frame.size() - 3;) {
            const size_t end = frame.find("\x1b[K", at);
            ASSERT_NE(end, std::string::npos);
            rows.push_back(frame.substr(at, end - at));
            at = end + 3;
            if (frame.compare(at, 2, "\r\n") == 0) at += 2;
        }
        EXPECT_LE(rows.size(), 30u);
        for (const auto& row : rows) EXPECT_LE(columns(row), 99) << row;

        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        screen.draw(v);
        EXPECT_EQ(taken(), "");  // the same screen is not drawn again

        v.slots[0].state = slot_state::burning;
        v.slots[0].chip = "30bb";
        screen.draw(v);
        const auto start = std::chrono::steady_clock::now();
        text = taken();
        ASSERT_EQ(frames(text).size(), 1u) << "a state change is drawn at once";
        EXPECT_EQ(text.find("\x1b[?1049h"), std::string::npos);

        v.slots[0].step_fraction = 0.9;
        screen.draw(v);
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(90)) {
            EXPECT_EQ(taken(), "") << "a moving bar waits for its 100 ms";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        screen.draw(v);
        text = taken();
        ASSERT_EQ(frames(text).size(), 1u);
        EXPECT_NE(text.find(" 90%"), std::string::npos);

        screen.finish(v);
        text = taken();
        EXPECT_EQ(text.rfind("\x1b[?25h\x1b[?1049l", 0), 0u);
        const std::string after = text.substr(std::string("\x1b[?25h\x1b[?1049l").size());
        EXPECT_EQ(after.find('\x1b'), std::string::npos) << "the summary is plain";
        EXPECT_EQ(after.rfind("Counters: passed 41, failed 3", 0), 0u) << after;
        for (const auto& s : v.slots) EXPECT_NE(after.find("  COM" + std::to_string(s.port) + ": "), std::string::npos);
        screen.draw(v);
        EXPECT_EQ(taken(), "");
    }
    EXPECT_EQ(taken(), "");  // finished: nothing more to undo

    {
        operator_screen screen(out, true, false, [] { return 0; }, [] { return 0; });  // size unknown: 80x24
        screen.draw(v);
        const std::string text = taken();
        for (const auto& frame : frames(text)) EXPECT_EQ(frame.find("\x1b[1"), std::string::npos);
    }
    EXPECT_EQ(taken(), "\x1b[?25h\x1b[?1049l");  // left without finish(): the terminal is put back
}

}  // namespace
}  // namespace prodstation
