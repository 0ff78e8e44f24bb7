// The operator's screen: one block per port, drawn from the line's view.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "views/line_view.h"
#include "platform/terminal.h"

namespace prodstation {

// The screen's lines for a terminal of `width` columns and `height` rows:
// the line's counters, then one block per port, as many blocks to a row as
// fit.  When the blocks do not fit, one line per port; when those do not
// either, the ports that need the operator first and "... and K more ports".
// No line takes more than `width` columns (a UTF-8 character is one column,
// colour sequences none) and there are at most `height` lines.  ANSI colours
// only with `colour`.
std::vector<std::string> layout_screen(const line_view& v, int width, int height, bool colour);

// The end of a run for the scrollback: the counters and one line per port.
std::vector<std::string> summary_lines(const line_view& v);

// Colours for a terminal unless NO_COLOR is set.
bool colour_by_default(bool terminal);

// Draws the line's view.  On a terminal the whole screen is redrawn in place
// (on the alternate screen, the cursor hidden) at most ten times a second,
// at once when a slot's state changes.  Otherwise one plain line for each
// change of a slot's state, e.g.
//   12:03:04 COM3 PASS chip 10110f1f sn 000123 (key 1, chunk 1, sn)
//   12:03:09 COM4 FAIL chip 20aa3c07 sn 000124 [key] chunk 1: no reply
// and the counters at the end.  Calls must not overlap.
class operator_screen {
public:
    // `width` and `height` give the terminal's size (0: unknown, 80x24 then).
    operator_screen(std::ostream& out, bool terminal, bool colour,
                    std::function<int()> width = platform::terminal_width,
                    std::function<int()> height = platform::terminal_height);
    ~operator_screen();  // leaves the alternate screen when finish() was not called
    operator_screen(const operator_screen&) = delete;
    operator_screen& operator=(const operator_screen&) = delete;

    // As often as the caller likes; a frame that would look the same, or that
    // only moves a bar within 100 ms of the last, is skipped.
    void draw(const line_view& v);
    // Once, at the end: leaves the alternate screen and prints the summary.
    // draw() does nothing after it.
    void finish(const line_view& v);

private:
    void draw_terminal(const line_view& v);
    void draw_plain(const line_view& v);
    void leave_screen();

    std::ostream& out_;
    bool terminal_, colour_;
    std::function<int()> width_, height_;
    bool on_screen_ = false, finished_ = false;
    std::chrono::steady_clock::time_point last_frame_{};
    std::vector<std::string> frame_;
    std::string states_;                          // what a slot-state change is compared to
    std::map<int, std::string> reported_;         // plain: the last change printed per port
    bool stopping_reported_ = false, silence_reported_ = false, offline_reported_ = false,
         pool_empty_reported_ = false, pool_low_reported_ = false;
};

}  // namespace prodstation
