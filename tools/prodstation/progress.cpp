/*
 * Turns the states and events of a gang run into output: text and JSON summaries, and three
 * observers that show the run as it goes. make_view picks the observer, which the gang then drives
 * through on_start, on_event, on_tick and on_done. The plain and JSON views write lines as the
 * calls arrive and keep no state, while the terminal view holds its own copy of the port states
 * and repaints its whole block from it. The views keep a reference to the stream, so it must
 * outlive them.
 */
#include "progress.h"

#include <cstdio>
#include <ostream>
#include <sstream>

namespace prodstation {

std::string format_seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
    return text;
}

nlohmann::json result_line(const device_result& r) {
    nlohmann::json j = {{"type", "result"}};
    j.update(result_to_json(r));
    return j;
}

// The plural follows the number of results, not of passes: one pass out of two gives "1 of 2 ports
// passed", a single failed device "0 of 1 port passed".
std::string summary_text(const std::vector<device_result>& results) {
    size_t passed = 0;
    for (const auto& r : results) passed += r.ok();
    std::ostringstream out;
    out << "Summary: " << passed << " of " << results.size() << " port" << (results.size() == 1 ? "" : "s")
        << " passed\n";
    for (const auto& r : results) {
        out << "  COM" << r.port << "  " << (r.ok() ? "PASS" : "FAIL") << "  " << format_seconds(r.ms);
        if (r.ok())
            out << "  sn " << r.sn_burned;
        else
            out << "  [" << class_name(r.code) << ", exit " << static_cast<int>(r.code) << "] " << r.message;
        out << "\n";
    }
    return out.str();
}

nlohmann::json summary_json(const std::vector<device_result>& results) {
    nlohmann::json failed = nlohmann::json::array();
    size_t passed = 0;
    for (const auto& r : results) {
        if (r.ok()) ++passed;
        else failed.push_back(r.port);
    }
    const exit_code code = gang_exit_code(results);
    return {{"type", "summary"},     {"ports", results.size()},          {"passed", passed},
            {"failed_ports", failed}, {"class", class_name(code)}, {"exit_code", static_cast<int>(code)}};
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
    if (p.done) return nullptr;
    for (const auto& s : p.result.steps)
        if (s.outcome == "not_run") return &s;
    // Every step is reported but the worker has not ended yet: no step is drawn as running, and
    // only the verdict line still counts time.
    return nullptr;
}

// The clock is steady, so setting the system time during a run does not make the times shown jump.
int64_t since(clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
}

class plain_view : public gang_observer {
public:
    explicit plain_view(std::ostream& out) : out_(out) {}
    void on_start(const std::vector<port_state>& ports) override {
        for (const auto& p : ports) out_ << "COM" << p.port << ": steps " << steps_list(p.result.steps) << "\n";
        out_.flush();
    }
    void on_event(const port_state& p, const nlohmann::json& line) override {
        step_id step;
        // Lines without a known step key print nothing here; the JSON view passes them on.
        if (!step_from_key(line.value("step", std::string()), step)) return;
        out_ << "COM" << p.port << ": " << step_title(step) << " " << line.value("outcome", std::string("?"));
        // The type is tested before the value is read, because the JSON library throws when asked
        // to convert a value of another type.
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
            out_ << "COM" << p.port << ": FAIL [" << class_name(r.code) << ", exit " << static_cast<int>(r.code)
                 << "]: " << r.message << "\n";
        out_.flush();
    }

private:
    std::ostream& out_;
};

class json_view : public gang_observer {
public:
    explicit json_view(std::ostream& out) : out_(out) {}
    // std::endl flushes after each object, so a script reading a pipe gets every line as soon as
    // it is written.
    void on_event(const port_state&, const nlohmann::json& line) override { out_ << line.dump() << std::endl; }
    void on_done(const port_state& p) override { out_ << result_line(p.result).dump() << std::endl; }

private:
    std::ostream& out_;
};

// Redraws a block of lines in place with ANSI control sequences.
class terminal_view : public gang_observer {
public:
    explicit terminal_view(std::ostream& out) : out_(out) {}
    void on_start(const std::vector<port_state>& ports) override {
        // This copy fixes which ports are drawn: later calls replace entries with a matching port
        // number and add none, so on_start has to come first.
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

    // Every mark shows four columns, colour sequences aside, so the columns after it stay aligned
    // whatever the outcome. A new mark has to keep that width.
    static const char* mark(const step_outcome& s, bool running) {
        if (running) return "\x1b[33m .. \x1b[0m";
        if (s.outcome == "ok") return "\x1b[32m ok \x1b[0m";
        if (s.outcome == "ok_alt") return "\x1b[32m alt\x1b[0m";
        if (s.outcome == "fail") return "\x1b[31mFAIL\x1b[0m";
        if (s.outcome == "interrupted") return "\x1b[31m ?? \x1b[0m";
        return "    ";
    }

    static std::string verdict(const port_state& p) {
        if (!p.done) return "running " + format_seconds(since(p.started));
        if (p.result.ok()) return "\x1b[1;32mPASS\x1b[0m " + format_seconds(p.result.ms);
        return "\x1b[1;31mFAIL\x1b[0m [" + std::string(class_name(p.result.code)) + "]";
    }

    std::vector<std::string> single_lines(const port_state& p) const {
        std::vector<std::string> lines;
        lines.push_back("COM" + std::to_string(p.port) + "  " + steps_list(p.result.steps));
        const step_outcome* now = running_step(p);
        for (const auto& s : p.result.steps) {
            char text[160];
            // The pointer is compared, not the step's content, so running_step must be given the
            // same port_state object that this loop walks.
            const bool running = &s == now;
            const int64_t ms = running ? since(p.last_mark) : s.ms;
            // The temporary string behind c_str() lives until snprintf returns. A negative time
            // means there is none to show and leaves the column empty.
            std::snprintf(text, sizeof text, "  [%s] %-20s %s", mark(s, running), step_title(s.step),
                          ms >= 0 ? format_seconds(ms).c_str() : "");
            lines.push_back(text);
        }
        lines.push_back(verdict(p));
        return lines;
    }

    std::string gang_line(const port_state& p) const {
        char head[16];
        std::snprintf(head, sizeof head, "COM%-4d", p.port);
        std::string line = head;
        const step_outcome* now = running_step(p);
        for (const auto& s : p.result.steps) {
            const bool running = &s == now;
            const int64_t ms = running ? since(p.last_mark) : s.ms;
            line += std::string("  ") + step_key(s.step) + " " + mark(s, running);
            if (ms >= 0) line += " " + format_seconds(ms);
        }
        return line + "  " + verdict(p);
    }

    void draw() {
        std::vector<std::string> lines;
        if (ports_.size() == 1) {
            lines = single_lines(ports_[0]);
        } else {
            for (const auto& p : ports_) lines.push_back(gang_line(p));
        }
        // The cursor goes up by as many lines as the last drawing had, to the start of the first
        // one; each line is then erased and written again. With one port of five steps that is 7
        // lines: heading, steps and verdict. The first drawing has nothing above it to go back
        // over.
        if (drawn_ > 0) out_ << "\x1b[" << drawn_ << "F";
        for (const auto& l : lines) out_ << "\x1b[2K" << l << "\n";
        drawn_ = lines.size();
        out_.flush();
    }

    std::ostream& out_;
    std::vector<port_state> ports_;
    size_t drawn_ = 0;
};
}  // namespace

std::unique_ptr<gang_observer> make_view(view_kind kind, std::ostream& out) {
    switch (kind) {
        case view_kind::terminal: return std::make_unique<terminal_view>(out);
        case view_kind::json: return std::make_unique<json_view>(out);
        case view_kind::plain: break;
    }
    // The plain view also serves any kind that the switch does not name.
    return std::make_unique<plain_view>(out);
}

}  // namespace prodstation
