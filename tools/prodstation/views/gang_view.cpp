/*
 * Turns the states and results of a gang of ports into output: a closing summary as text or JSON,
 * and live progress through an observer chosen by make_view. The plain and JSON observers append
 * lines as events arrive, while the terminal one keeps its own copy of the port states and redraws
 * them as a block. What a port is doing is worked out from its flags, steps and clocks by
 * running_step and port_verdict, which the one-port and many-port layouts share.
 */
#include "views/gang_view.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "views/terminal_text.h"

namespace prodstation {

std::string format_seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
    return text;
}

std::string summary_text(const std::vector<device_result>& results) {
    size_t passed = 0, interrupted = 0;
    for (const auto& r : results) {
        passed += r.ok();
        interrupted += r.code == exit_code::interrupted;
    }
    std::ostringstream out;
    out << "Summary: " << passed << " of " << results.size() << " port" << (results.size() == 1 ? "" : "s")
        << " passed";
    if (interrupted) out << ", " << interrupted << " interrupted";
    out << "\n";
    for (const auto& r : results) {
        out << "  COM" << r.port << "  " << r.verdict() << "  " << format_seconds(r.ms);
        if (r.ok())
            out << "  sn " << r.sn_text;
        else
            out << "  [" << class_name(r.code) << ", exit " << static_cast<int>(r.code) << "] " << r.message;
        out << "\n";
    }
    return out.str();
}

// A port that did not pass goes into exactly one of the two lists, so passed and the lengths of
// both lists add up to ports. The class and exit code are those of the gang as a whole.
nlohmann::json summary_json(const std::vector<device_result>& results) {
    nlohmann::json failed = nlohmann::json::array(), interrupted = nlohmann::json::array();
    size_t passed = 0;
    for (const auto& r : results) {
        if (r.ok()) ++passed;
        else (r.code == exit_code::interrupted ? interrupted : failed).push_back(r.port);
    }
    const exit_code code = gang_exit_code(results);
    return {{"type", "summary"},
            {"ports", results.size()},
            {"passed", passed},
            {"failed_ports", failed},
            {"interrupted_ports", interrupted},
            {"class", class_name(code)},
            {"exit_code", static_cast<int>(code)}};
}

namespace {
using clock = std::chrono::steady_clock;

std::string steps_list(const std::vector<step_outcome>& steps) {
    std::string text;
    for (const auto& s : steps) text += (text.empty() ? "" : ", ") + std::string(step_title(s.step));
    return text;
}

// The step a running worker is in: the first one not yet reported.
const step_outcome* running_step(const port_state& p) {
    // A finished port can still have steps marked not_run, and a settling one has not begun;
    // without this test both would show a running step.
    if (p.done || p.settling) return nullptr;
    for (const auto& s : p.result.steps)
        if (s.outcome == step_status::not_run) return &s;
    return nullptr;
}

// Negative while t still lies ahead, which port_verdict uses for its countdown.
int64_t since(clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
}

std::string port_verdict(const port_state& p) {
    // With 1500 ms left, since gives -1500 and the text says 1.50 s. The lower bound holds it at
    // zero when the time is over but the flag is still set.
    if (p.settling) return "settling " + format_seconds(std::max<int64_t>(0, -since(p.settle_until)));
    if (!p.done) return "running " + format_seconds(since(p.started));
    if (p.result.ok()) return "\x1b[1;32mPASS\x1b[0m " + format_seconds(p.result.ms);
    if (p.result.code == exit_code::interrupted) return "\x1b[1;35mINTERRUPTED\x1b[0m";
    return "\x1b[1;31mFAIL\x1b[0m [" + std::string(class_name(p.result.code)) + "]";
}

// Only appends, with no cursor movement, and flushes after each callback so that progress shows at
// once even through a pipe.
class plain_view : public gang_observer {
public:
    explicit plain_view(std::ostream& out) : out_(out) {}
    void on_start(const std::vector<port_state>& ports) override {
        for (const auto& p : ports) {
            out_ << "COM" << p.port << ": steps " << steps_list(p.result.steps);
            if (p.settling)
                out_ << "; starts in " << format_seconds(-since(p.settle_until))
                     << ", once the port has settled after a burn that failed on a reply limit";
            out_ << "\n";
        }
        out_.flush();
    }
    void on_event(const port_state& p, const nlohmann::json& line) override {
        step_id step;
        // Lines whose step key is not recognised print nothing; the default keeps a missing key
        // from throwing.
        if (!step_from_key(line.value("step", std::string()), step)) return;
        out_ << "COM" << p.port << ": " << step_title(step) << " " << line.value("outcome", std::string("?"));
        // The type is tested before the conversion, since a value of another type, such as a null,
        // would throw.
        if (line.contains("ms") && line["ms"].is_number_integer()) out_ << " (" << format_seconds(line["ms"]) << ")";
        if (line.contains("sn") && line["sn"].is_string()) out_ << ": " << line["sn"].get<std::string>();
        out_ << "\n";
        out_.flush();
    }
    void on_done(const port_state& p) override {
        const device_result& r = p.result;
        if (r.ok())
            out_ << "COM" << p.port << ": PASS (" << format_seconds(r.ms) << ")\n";
        else
            out_ << "COM" << p.port << ": " << r.verdict() << " [" << class_name(r.code) << ", exit " << static_cast<int>(r.code)
                 << "]: " << r.message << "\n";
        out_.flush();
    }

private:
    std::ostream& out_;
};

// Writes one compact JSON object per line; std::endl flushes each, so a reader gets it without
// waiting for the buffer to fill.
class json_view : public gang_observer {
public:
    explicit json_view(std::ostream& out) : out_(out) {}
    void on_event(const port_state&, const nlohmann::json& line) override { out_ << line.dump() << std::endl; }
    void on_done(const port_state& p) override { out_ << result_line(p.result).dump() << std::endl; }

private:
    std::ostream& out_;
};

// Redraws a block of lines in place with ANSI control sequences.  Every line
// is fitted to the terminal's width: a line that wrapped would take two rows,
// and moving back up by the number of lines would leave copies behind.
class terminal_view : public gang_observer {
public:
    terminal_view(std::ostream& out, std::function<int()> width) : out_(out), width_(std::move(width)) {}
    void on_start(const std::vector<port_state>& ports) override {
        // Later events bring a single port, but a redraw needs them all, hence the copy.
        ports_ = ports;
        draw();
    }
    void on_event(const port_state& p, const nlohmann::json&) override { update(p); }
    void on_done(const port_state& p) override { update(p); }
    void on_tick(const std::vector<port_state>& ports) override {
        // The states here are copies taken by the gang; keep our own done flags.
        for (const auto& p : ports)
            for (auto& mine : ports_)
                if (mine.port == p.port && !mine.done) mine = p;
        draw();
    }

private:
    void update(const port_state& p) {
        for (auto& mine : ports_)
            if (mine.port == p.port) mine = p;
        draw();
    }

    // Every mark takes four columns besides its colour codes, so the titles stay aligned. A
    // running step is still not_run by its outcome, so running is tested first.
    static const char* mark(const step_outcome& s, bool running) {
        if (running) return "\x1b[33m .. \x1b[0m";
        switch (s.outcome) {
            case step_status::ok: return "\x1b[32m ok \x1b[0m";
            case step_status::ok_alt: return "\x1b[32m alt\x1b[0m";
            case step_status::fail: return "\x1b[31mFAIL\x1b[0m";
            case step_status::interrupted: return "\x1b[31m ?? \x1b[0m";
            case step_status::not_run: break;
        }
        return "    ";
    }

    std::vector<std::string> single_lines(const port_state& p, int width) const {
        std::vector<std::string> lines;
        lines.push_back("COM" + std::to_string(p.port) + "  " + steps_list(p.result.steps));
        const step_outcome* now = running_step(p);
        for (const auto& s : p.result.steps) {
            char text[160];
            // Compares addresses, which works because running_step points into this same vector of
            // steps.
            const bool running = &s == now;
            // A running step has no final time yet and is counted from the port's last mark. A
            // negative time leaves its place blank.
            const int64_t ms = running ? since(p.last_mark) : s.ms;
            std::snprintf(text, sizeof text, "  [%s] %-20s %s", mark(s, running), step_title(s.step),
                          ms >= 0 ? format_seconds(ms).c_str() : "");
            lines.push_back(text);
        }
        lines.push_back(port_verdict(p));
        for (auto& l : lines) l = terminal::fit_to_width(l, width);
        return lines;
    }

    // Draws a whole frame: one port gets a line for each step, several get one line each.
    void draw() {
        const int now = width_();
        if (now > 0) width_seen_ = now;  // a failed query keeps the last width
        std::vector<std::string> lines;
        if (ports_.size() == 1) {
            lines = single_lines(ports_[0], width_seen_);
        } else {
            for (const auto& p : ports_) lines.push_back(gang_line(p, width_seen_));
        }
        // Goes back to the first line of the last frame, so drawn_ must match the lines written
        // then. The first frame has nothing to go back over.
        if (drawn_ > 0) out_ << "\x1b[" << drawn_ << "F";
        // Clears each row before writing, or the tail of a longer old line would remain.
        for (const auto& l : lines) out_ << "\x1b[2K" << l << "\n";
        out_ << "\x1b[J";  // whatever a longer frame left below
        drawn_ = lines.size();
        out_.flush();
    }

    std::ostream& out_;
    std::function<int()> width_;
    // Stands in until a query returns a positive width.
    int width_seen_ = 80;
    std::vector<port_state> ports_;
    size_t drawn_ = 0;
};
}  // namespace

std::string gang_line(const port_state& p, int width) {
    char head[16];
    std::snprintf(head, sizeof head, "COM%-4d", p.port);
    // The step the port is in, or the one it stopped in.
    const step_outcome* now = running_step(p);
    std::string step = now ? step_title(now->step) : "";
    // running_step gives nothing for a settling port, so the first step is shown instead.
    if (p.settling && !p.result.steps.empty()) step = step_title(p.result.steps.front().step);  // what it starts with
    size_t finished = 0;  // steps that got through
    for (const auto& s : p.result.steps) {
        if (step_passed(s.outcome)) ++finished;
        if (p.done && (s.outcome == step_status::fail || s.outcome == step_status::interrupted))
            step = step_title(s.step);
    }
    // No step failed or was interrupted here: a pass shows done, any other end a dash.
    if (p.done && step.empty()) step = p.result.ok() ? "done" : "-";
    const size_t total = p.result.steps.size();
    // A passed port shows 100 even if some steps did not run. Otherwise it rounds down, 2 of 3
    // steps giving 66, and an empty step list gives 0 instead of a division by zero.
    const int percent = p.done && p.result.ok() ? 100 : total > 0 ? static_cast<int>(finished * 100 / total) : 0;
    char percent_text[8];
    std::snprintf(percent_text, sizeof percent_text, "%3d%%", percent);
    const std::string state = port_verdict(p);

    // COM3   key 2              [##########----------]  50%  running 1.23 s
    constexpr int step_column = 18, state_column = 18, bar_max = 40, bar_min = 5;
    // One column is left free at the right edge. Without a width, the room is what the full bar of
    // 40 needs.
    const int room = width > 0 ? width - 1 : 7 + step_column + 2 + bar_max + 2 + 4 + 2 + state_column;
    // At width 80 the room is 79 and the other parts take 53, leaving a bar of 26. Below width 59
    // fewer than 5 columns remain and the bar is dropped.
    const int bar = std::min(bar_max, room - (7 + step_column + 2 + 2 + 4 + 2 + state_column));
    int column = step_column;
    // At width 40 with a state of 14 columns, the step gets 39 - 14 - 14 = 11 columns; it keeps at
    // least 6 however narrow the terminal is.
    if (bar < bar_min)  // no room for a bar: the step gives way before the state does
        column = std::max(6, std::min(step_column, room - (7 + 1 + 4 + 2 + terminal::columns(state))));
    // Pads short titles and cuts long ones, so that the columns line up from port to port.
    step.resize(static_cast<size_t>(column), ' ');
    std::string line = head + step;
    if (bar >= bar_min) {
        // percent never exceeds 100, so the count of dashes cannot go negative: a bar of 26 at 66%
        // has 17 filled and 9 left.
        const int filled = bar * percent / 100;
        line += " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(bar - filled), '-') +
                "] ";
    } else {
        line += " ";
    }
    line += percent_text + std::string("  ") + state;
    // Still needed after the sums above, as a state can be longer than its 18 columns.
    return terminal::fit_to_width(line, width);
}

// The views hold out by reference, so the stream must outlive them. width is called only for the
// terminal kind and must be callable then; a terminal without a usable width gets the plain view.
std::unique_ptr<gang_observer> make_view(view_kind kind, std::ostream& out, std::function<int()> width) {
    switch (kind) {
        case view_kind::terminal:
            // Without a width nothing can be redrawn in place safely.
            if (width() > 0) return std::make_unique<terminal_view>(out, std::move(width));
            break;
        case view_kind::json: return std::make_unique<json_view>(out);
        case view_kind::plain: break;
    }
    return std::make_unique<plain_view>(out);
}

}  // namespace prodstation
