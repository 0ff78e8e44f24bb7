/*
 * Turns the host's byte stream into command frames and answers each known one as the chip would or
 * as a script says. receive() is a three-state parser whose state outlives the call, so a frame
 * may arrive in pieces of any size. A finished frame goes to complete_frame(), which records it,
 * takes the next scripted action for its key and has answer() build the reply and update what the
 * chip holds. Malformed frames are recorded with an empty key and get no reply. A scripted stall
 * is the exception: receive() takes it as soon as the command line ends, before any payload.
 */
#include "chip_model.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "device_limits.h"

namespace chipsim {
namespace {

constexpr size_t COMMAND_LINE_MAX = 80;  // longer lines are noise, not commands
// 64 MiB, or 67108864 bytes. It bounds both the payload a command may announce and the reply that
// getsn may ask for, because memory for both is sized from a number read off the line.
constexpr uint64_t PAYLOAD_MAX = 64u << 20;
constexpr size_t DIGEST_SIZE = CHUNK_DIGEST_SIZE;

// well_formed() does not check the type number, so "burnkey 7 16" passes it with the key
// "burnkey7". That key is not listed here, so the 16 payload bytes are read and recorded but
// nothing is answered or stored.
const char* const COMMAND_KEYS[] = {"getsn",  "burnkey1", "burnkey2",   "burnkey3",
                                    "burnsn", "burnok",   "burnchunk1", "burnchunk2"};

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A decimal count as the host writes it; false for anything else.
bool parse_count(const std::string& text, uint64_t& value) {
    // Ten digits reach at most 9999999999, which cannot overflow the 64-bit sum. That is more than
    // 32 bits hold, so callers apply their own limit.
    if (text.empty() || text.size() > 10) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

bool parse_number(const std::string& text, uint32_t& value) {
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    // Base 0 reads 0x55 as 85 and a leading zero as octal, so 010 is 8. Empty text needs its own
    // test: strtoul gives 0 for it and leaves end on the terminator, which looks like a full
    // parse.
    if (text.empty() || *end != '\0' || parsed > 0xFFFFFFFFul) return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

// The four bytes that open a reply. complete_frame() reads the status back from index 3, so the
// layout and that index must change together.
bytes header(char letter, uint8_t status) { return {static_cast<uint8_t>(letter), 'S', 'N', status}; }

// A command line as the host writes it: a known command word and exactly its
// numbers.  Sets the payload that the line announces; anything else is a
// malformed frame, which the chip ignores.
bool well_formed(const std::vector<std::string>& words, uint64_t& payload) {
    struct shape {
        const char* word;
        size_t numbers;
    };
    static const shape SHAPES[] = {{"getsn", 1}, {"burnkey", 2}, {"burnsn", 3}, {"burnok", 0}, {"burnchunk", 2}};
    // Each false return leaves this at 0. receive() looks at it straight after the call, and with
    // 0 it completes a malformed frame at once instead of swallowing the following bytes as its
    // payload.
    payload = 0;
    const shape* found = nullptr;
    for (const shape& s : SHAPES)
        if (!words.empty() && words[0] == s.word) found = &s;
    if (found == nullptr || words.size() != found->numbers + 1) return false;
    uint64_t numbers[3] = {};
    for (size_t i = 0; i < found->numbers; ++i)
        if (!parse_count(words[i + 1], numbers[i])) return false;
    if (words[0] == "getsn") return numbers[0] <= PAYLOAD_MAX;  // the size of the reply
    // The three counts of burnsn add up to its payload, so "burnsn 4 16 4" announces 24 bytes.
    // burnkey and burnchunk give a type and then a size, so "burnkey 1 16" announces 16. burnok
    // has no numbers and reads the zero that the array started with.
    payload = words[0] == "burnsn" ? numbers[0] + numbers[1] + numbers[2] : numbers[1];
    if (payload <= PAYLOAD_MAX) return true;
    payload = 0;
    return false;
}

// The key that replies are scripted under: the command word, with the type
// for burnkey and burnchunk.
std::string command_key(const std::vector<std::string>& words) {
    std::string key = words.empty() ? "" : words[0];
    // The type is appended as the host wrote it: "burnchunk 2 1000" becomes burnchunk2, while
    // "burnchunk 02 1000" becomes burnchunk02, which is not a known key.
    if ((key == "burnkey" || key == "burnchunk") && words.size() == 3) key += words[1];
    return key;
}

}  // namespace

bool is_command_key(const std::string& key) {
    for (const char* known : COMMAND_KEYS)
        if (key == known) return true;
    return false;
}

bool parse_actions(const std::string& text, std::vector<reply_action>& actions, std::string& error) {
    std::istringstream in(text);
    // Actions are appended as they parse, so on false the vector may already hold those before the
    // bad item. "ok," gives one action, because getline yields nothing after a final comma, but
    // the empty item in "ok,,ok" is refused.
    for (std::string item; std::getline(in, item, ',');) {
        reply_action action;
        const auto at = item.find('@');
        if (at != std::string::npos) {
            if (!parse_number(item.substr(at + 1), action.delay_ms)) {
                error = "bad delay in '" + item + "'";
                return false;
            }
            // With the suffix cut off, the comparisons below see the bare action: "again@200"
            // leaves "again" and a delay of 200 ms.
            item.resize(at);
        }
        const auto colon = item.find(':');
        const std::string name = item.substr(0, colon);
        const std::string argument = colon == std::string::npos ? "" : item.substr(colon + 1);
        uint32_t number = 0;
        if (name == "ok") {
            action.kind = reply_kind::status;
            action.status = STATUS_OK;
        } else if (name == "alt") {
            action.kind = reply_kind::status;
            action.status = STATUS_OK_ALT;
        } else if (name == "again") {
            action.kind = reply_kind::status;
            action.status = STATUS_AGAIN;
        } else if (name == "normal") {
            action.kind = reply_kind::normal;
        } else if (name == "status" && parse_number(argument, number) && number <= 0xFF) {
            action.kind = reply_kind::status;
            action.status = static_cast<uint8_t>(number);
        } else if (name == "silent") {
            action.kind = reply_kind::silent;
        } else if (name == "short" && parse_number(argument, number)) {
            action.kind = reply_kind::short_reply;
            action.amount = number;
        } else if (name == "wrong") {
            action.kind = reply_kind::wrong_letters;
        } else if (name == "blank00") {
            action.kind = reply_kind::blank_zero;
        } else if (name == "blankff") {
            action.kind = reply_kind::blank_ff;
        } else if (name == "delay" && parse_number(argument, number)) {
            // A delay is a normal reply that leaves later. Its number replaces one from an @
            // suffix, so delay:1500@200 waits 1500 ms.
            action.kind = reply_kind::normal;
            action.delay_ms = number;
        } else if (name == "stall" && (colon == std::string::npos || (parse_number(argument, number) && number > 0))) {
            action.kind = reply_kind::stall;
            // Without an argument number is still 0, which stands for a stall until the host
            // closes. An explicit stall:0 is refused above.
            action.amount = number;
        } else {
            error = "unknown reply action '" + item + "'";
            return false;
        }
        actions.push_back(action);
    }
    if (actions.empty()) {
        error = "no reply actions in '" + text + "'";
        return false;
    }
    return true;
}

chip_model::chip_model(bytes serial_number) : serial_number_(std::move(serial_number)) {}

bytes chip_model::default_serial_number() {
    bytes sn(16);
    for (size_t i = 0; i < sn.size(); ++i) sn[i] = static_cast<uint8_t>(0x10 + i);
    return sn;
}

void chip_model::script(const std::string& command_key, const std::vector<reply_action>& actions) {
    auto& queue = scripts_[command_key];
    // Actions join the end of the queue, so a second script for the same key runs after the first
    // instead of replacing it.
    queue.insert(queue.end(), actions.begin(), actions.end());
}

reply_action chip_model::next_action(const std::string& key) {
    auto found = scripts_.find(key);
    if (found == scripts_.end() || found->second.empty()) {
        // With no script left, the answer is a normal one with the key's standing delay. A
        // scripted action keeps its own delay even when that is 0; the two are not added.
        reply_action standing;
        const auto delay = delays_.find(key);
        if (delay != delays_.end()) standing.delay_ms = delay->second;
        return standing;
    }
    reply_action action = found->second.front();
    found->second.pop_front();
    return action;
}

void chip_model::receive(const uint8_t* data, size_t size, std::vector<reply>& replies) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        switch (state_) {
            case parse_state::idle:
                // Bytes outside a frame are dropped until a line feed opens one. The feed that
                // ends a command line does not open the next frame, so each frame needs its own
                // opening feed.
                if (byte == '\n') {
                    state_ = parse_state::command_line;
                    line_text_.clear();
                }
                break;
            case parse_state::command_line:
                if (byte != '\n') {
                    line_text_.push_back(static_cast<char>(byte));
                    // A line of 80 characters still passes. The 81st drops it, and the rest is
                    // skipped until the next line feed.
                    if (line_text_.size() > COMMAND_LINE_MAX) state_ = parse_state::idle;
                    break;
                }
                if (line_text_.empty()) break;  // the line feed opens the next frame
                {
                    // The line settings are copied as the command line ends, before any payload
                    // has come in.
                    current_ = frame_record{line_text_, {}, line_, {}, -1};
                    const auto words = split_words(line_text_);
                    current_key_ = well_formed(words, payload_left_) ? command_key(words) : "";
                    // This only looks at the front of the queue. A stall is used up here and its
                    // frame is never recorded; any other action stays queued until
                    // complete_frame() takes it after the payload.
                    const auto script = scripts_.find(current_key_);
                    if (script != scripts_.end() && !script->second.empty() &&
                        script->second.front().kind == reply_kind::stall) {
                        // The chip stops reading here; what follows stays on the line.
                        stall_ = true;
                        stall_ms_ = script->second.front().amount;
                        script->second.pop_front();
                        state_ = parse_state::idle;
                        return;
                    }
                }
                if (payload_left_ == 0) {
                    complete_frame(replies);
                } else {
                    current_.payload.reserve(static_cast<size_t>(payload_left_));
                    state_ = parse_state::payload;
                }
                break;
            case parse_state::payload: {
                // Takes whatever part of the payload this call brings. With 10 bytes left, size 8
                // and i at 3, take is 5, i moves to 7, the loop's own increment ends the call, and
                // the next call brings the other 5.
                const size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left_, size - i));
                current_.payload.insert(current_.payload.end(), data + i, data + i + take);
                payload_left_ -= take;
                i += take - 1;
                if (payload_left_ == 0) complete_frame(replies);
                break;
            }
        }
    }
}

bool chip_model::take_stall(uint32_t& ms) {
    if (!stall_) return false;
    stall_ = false;
    ms = stall_ms_;
    return true;
}

void chip_model::complete_frame(std::vector<reply>& replies) {
    state_ = parse_state::idle;
    // Recorded before the key is checked, so frames() also shows what the chip ignored. Such
    // frames use up no scripted action.
    frames_.push_back(current_);
    frames_.back().key = current_key_;
    if (!is_command_key(current_key_)) return;  // the chip ignores what it does not know

    reply_action action = next_action(current_key_);
    bytes out = answer(current_key_, split_words(current_.command), action);
    if (out.empty()) return;
    // A reply cut below four bytes carries no status, so reply_status stays -1: short:1 on the
    // four-byte burnok reply leaves three.
    if (out.size() >= 4) frames_.back().reply_status = out[3];
    replies.push_back(reply{std::move(out), action.delay_ms});
}

bytes chip_model::answer(const std::string& key, const std::vector<std::string>& words, reply_action& action) {
    if (action.kind == reply_kind::silent) return {};
    const char letter = key == "getsn" ? 'G' : 'B';
    const bytes& payload = current_.payload;

    // What the chip does with the command when it answers normally.
    uint8_t status = STATUS_OK;
    bytes tail;
    if (key == "getsn") {
        uint64_t wanted = 0;
        parse_count(words[1], wanted);
        // The reply is as long as the host asked. Bytes beyond the serial number stay 0x5A, and a
        // smaller request cuts the number: with 16 bytes held, "getsn 20" returns them and four
        // 0x5A.
        tail.assign(static_cast<size_t>(wanted), 0x5A);
        std::memcpy(tail.data(), serial_number_.data(), std::min<size_t>(tail.size(), serial_number_.size()));
        if (action.kind == reply_kind::blank_zero) std::fill(tail.begin(), tail.end(), 0x00);
        if (action.kind == reply_kind::blank_ff) std::fill(tail.begin(), tail.end(), 0xFF);
    } else if (key == "burnchunk1" || key == "burnchunk2") {
        // Chunk 1 has one permitted length; chunk 2 may have any that holds a digest. The minimum
        // also keeps the subtraction below from wrapping.
        if (payload.size() < DIGEST_SIZE || (key == "burnchunk1" && payload.size() != CHUNK1_LENGTH + DIGEST_SIZE)) {
            status = STATUS_BAD_DIGEST;
        } else {
            uint8_t digest[DIGEST_SIZE];
            const size_t region = payload.size() - DIGEST_SIZE;
            SHA256(payload.data(), region, digest);
            if (std::memcmp(digest, payload.data() + region, DIGEST_SIZE) != 0) status = STATUS_BAD_DIGEST;
        }
    } else if (key == "burnok") {
        if (!held_.sn_burned) status = STATUS_NOTHING_BURNED;
    }
    // A scripted status replaces the computed one, so a scripted ok makes the chip keep a chunk
    // even when its digest did not match.
    if (action.kind == reply_kind::status) status = action.status;

    // A scripted failure status means the chip did not take the data; a lost
    // or mangled reply still means it did.
    const bool burned = status == STATUS_OK || status == STATUS_OK_ALT;
    if (burned && key != "getsn" && key != "burnok") {
        if (key.rfind("burnkey", 0) == 0) {
            // Only keys from COMMAND_KEYS get here, so the last character is the one-digit type. A
            // later burn of the same type replaces the earlier one.
            held_.keys[key.back() - '0'] = payload;
        } else if (key.rfind("burnchunk", 0) == 0 && payload.size() >= DIGEST_SIZE) {
            // The length is tested again because a scripted ok can bring in a payload shorter than
            // a digest, and the end iterator would then fall before the start.
            held_.chunks[key.back() - '0'] = bytes(payload.begin(), payload.end() - DIGEST_SIZE);
        } else if (key == "burnsn") {
            held_.sn_block = payload;
            uint64_t a = 0, b = 0, c = 0;
            parse_count(words[1], a);
            parse_count(words[2], b);
            parse_count(words[3], c);
            // The casts lose nothing: well_formed() held the sum of the three to PAYLOAD_MAX.
            held_.sn_counts = {static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c)};
            held_.sn_burned = true;
        }
        ++changes_;
    }

    bytes out = std::move(tail);
    const bytes head = header(letter, status);
    out.insert(out.begin(), head.begin(), head.end());
    if (action.kind == reply_kind::wrong_letters) out[0] = letter == 'G' ? 'B' : 'G';
    // A cut larger than the reply leaves it empty, which complete_frame() treats as no reply. A
    // getsn reply of 20 bytes with short:2 goes out as 18.
    if (action.kind == reply_kind::short_reply) out.resize(out.size() - std::min<size_t>(out.size(), action.amount));
    return out;
}

}  // namespace chipsim
