#include "workers/presence_probe.h"

#include <algorithm>

#include "hex.h"
#include "protocol/protocol.h"

namespace prodstation {

namespace {
// A chip answers getsn within this when it answers at once: the frame and
// its reply at the line rate, and the time to be scheduled.
constexpr std::chrono::milliseconds AT_ONCE{40};
// The longest a slow chip's replies to earlier questions are waited out
// before the library gets the port anyway.
constexpr std::chrono::milliseconds LONGEST_SETTLE{3000};

uint32_t reply_size(uint32_t sn_length) { return sn_length + REPLY_HEADER_SIZE; }
}  // namespace

presence_probe::presence_probe(int port, uint32_t sn_length, int window_ms)
    : port_(port), sn_length_(sn_length), window_(window_ms) {}

void presence_probe::take_arrived() {
    uint8_t buffer[512];
    for (int32_t n; (n = line_.read(buffer, sizeof buffer)) > 0;) received_.insert(received_.end(), buffer, buffer + n);
}

// Takes the first whole reply out of what was received; without one, keeps
// only what could still be the start of a reply.
bool presence_probe::find_reply(std::string& chip) {
    const size_t size = reply_size(sn_length_);
    for (size_t at = 0; at + size <= received_.size(); ++at) {
        if (!getsn_reply_valid(received_.data() + at, sn_length_)) continue;
        chip = to_hex(received_.data() + at + REPLY_HEADER_SIZE, sn_length_);
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(at + size));
        return true;
    }
    if (received_.size() >= size) received_.erase(received_.begin(), received_.end() - static_cast<std::ptrdiff_t>(size - 1));
    return false;
}

bool presence_probe::send_question() {
    char text[32];
    const uint32_t length = getsn_command(text, sizeof text, sn_length_);
    asked_at_ = clock::now();
    return length > 0 && line_.write(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(length)) ==
                             static_cast<int32_t>(length);
}

bool presence_probe::wait_until(clock::time_point until) {
    const auto now = clock::now();
    if (now >= until || !line_.is_open()) return false;
    if (line_.wait_for_arrival(static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count())))
        return true;
    // Back early with nothing: the device has gone.  The next question opens the port again.
    if (clock::now() + std::chrono::milliseconds(1) < until) line_.close();
    return false;
}

void presence_probe::collect_until(clock::time_point until, std::string& chip, bool& found) {
    found = false;
    do {
        take_arrived();
        if (find_reply(chip)) {
            found = true;
            return;
        }
    } while (wait_until(until));
}

probe_answer presence_probe::ask(std::string& chip) {
    if (!line_.is_open()) {
        if (!line_.open(port_, LINE_BAUD_RATE, LINE_STOP_BITS)) return probe_answer::no_port;
        line_.purge_input();
        received_.clear();
    }
    take_arrived();
    // A reply after its question's window: a chip slower than the window.
    if (find_reply(chip)) {
        answered_ = late_ = true;
        return probe_answer::answered;
    }
    const bool left_over = !received_.empty();
    const size_t before = received_.size();
    if (!send_question()) {
        // The line takes nothing: the device has gone.  The library's read says why.
        line_.close();
        answered_ = false;
        return probe_answer::no_port;
    }
    bool found = false;
    collect_until(asked_at_ + window_, chip, found);
    answered_ = found;
    late_ = false;
    answered_at_ = clock::now();
    if (found) return probe_answer::answered;
    return left_over || received_.size() != before ? probe_answer::garbage : probe_answer::silent;
}

void presence_probe::let_go() {
    if (line_.is_open() && answered_) {
        // A chip that answered at once, and answers the next question at once
        // too, has nothing more on its way: a reply to an earlier question
        // from a slower chip comes a whole window after the last one.
        bool settled = false;
        const auto at_once = std::min<std::chrono::milliseconds>(AT_ONCE, window_ / 2);
        if (!late_ && answered_at_ - asked_at_ <= at_once && received_.empty() && send_question()) {
            std::string chip;
            collect_until(asked_at_ + at_once, chip, settled);
            settled = settled && received_.empty();
        }
        // Otherwise the line is read until it has been quiet for longer than
        // the questions were apart.
        const auto quiet = window_ + std::chrono::milliseconds(100);
        const auto give_up = clock::now() + LONGEST_SETTLE;
        for (auto last = clock::now(); !settled && wait_until(std::min(last + quiet, give_up));) {
            take_arrived();
            last = clock::now();
        }
    }
    line_.purge_input();
    line_.close();
    received_.clear();
    answered_ = late_ = false;
}

}  // namespace prodstation
