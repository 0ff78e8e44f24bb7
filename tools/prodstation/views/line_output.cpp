/*
 * Adapts the operator's screen to the line_screen interface. Each draw keeps a copy of the view,
 * because finish takes no argument and the closing summary needs the last counters. Kind none
 * gives a null pointer, so callers must test the result.
 */
#include "views/line_output.h"

#include <ostream>

#include "views/screen.h"

namespace prodstation {

namespace {
class screen_output : public line_screen {
public:
    screen_output(std::ostream& out, bool terminal) : screen_(out, terminal, colour_by_default(terminal)) {}
    void draw(const line_view& v) override {
        last_ = v;
        screen_.draw(v);
    }
    void finish() override { screen_.finish(last_); }

private:
    operator_screen screen_;
    line_view last_;
};
}  // namespace

std::unique_ptr<line_screen> make_line_screen(line_screen_kind kind, std::ostream& out) {
    if (kind == line_screen_kind::none) return nullptr;
    return std::make_unique<screen_output>(out, kind == line_screen_kind::terminal);
}

}  // namespace prodstation
