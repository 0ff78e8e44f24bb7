/*
 * Writes the line's view as text that only grows: draw() compares each slot's state with the one
 * it printed last, and finish() sums up from the last view drawn. make_line_screen() picks the
 * screen for the kind asked for.
 */
#include "line/line_output.h"

#include <ostream>

#include "line/screen.h"

namespace prodstation {

namespace {
// One line per change of a slot's state, for a log or a pipe.
class plain_screen : public line_screen {
public:
    explicit plain_screen(std::ostream& out) : out_(out) {}
    void draw(const line_view& v) override {
        last_ = v;
        // A view with another number of slots, the first with any slots included, starts the
        // comparison over.
        if (states_.size() != v.slots.size()) states_.assign(v.slots.size(), static_cast<slot_state>(-1));
        for (size_t i = 0; i < v.slots.size(); ++i) {
            const slot_view& s = v.slots[i];
            // Only the state counts: a new chip, number or message in an unchanged state prints
            // nothing.
            if (states_[i] == s.state) continue;
            states_[i] = s.state;
            out_ << "COM" << s.port << " " << slot_state_title(s.state);
            if (!s.chip.empty()) out_ << " chip " << s.chip;
            if (!s.sn.empty()) out_ << " sn " << s.sn;
            if ((s.state == slot_state::fail || s.state == slot_state::attention || s.state == slot_state::remove_chip) &&
                !s.message.empty())
                out_ << ": " << s.message;
            out_ << std::endl;
        }
    }
    void finish() override {
        const auto& c = last_.counters;
        out_ << "passed " << c.passed << ", failed " << c.failed << std::endl;
    }

private:
    std::ostream& out_;
    std::vector<slot_state> states_;
    line_view last_;
};
}  // namespace

// Null for `none`, so the caller checks before drawing; `out` is held by reference and must
// outlive the screen.
std::unique_ptr<line_screen> make_line_screen(line_screen_kind kind, std::ostream& out) {
    switch (kind) {
        case line_screen_kind::none: return nullptr;
        case line_screen_kind::terminal:
        case line_screen_kind::plain: return std::make_unique<plain_screen>(out);
    }
    return nullptr;
}

}  // namespace prodstation
