// A model of the chip's side of the command protocol: bytes in, replies out,
// and what the chip holds.  Runs in-process in tests and behind a
// pseudo-terminal in the chipsim program.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace chipsim {

using bytes = std::vector<uint8_t>;

constexpr uint8_t STATUS_OK = 0xAA;
constexpr uint8_t STATUS_OK_ALT = 0xBB;
constexpr uint8_t STATUS_AGAIN = 0xCC;
constexpr uint8_t STATUS_BAD_DIGEST = 0xE1;   // chunk trailer does not match
constexpr uint8_t STATUS_NOTHING_BURNED = 0xE0;  // burnok before any burnsn

// How the chip answers one received command.
enum class reply_kind {
    normal,         // as the chip would
    status,         // a full reply with this status byte
    silent,         // no reply at all
    short_reply,    // the normal reply minus its last `amount` bytes
    wrong_letters,  // the normal reply under the other command's letter
    blank_zero,     // getsn: serial number of all 0x00
    blank_ff,       // getsn: serial number of all 0xFF
    stall,          // stop reading the line after the command line for `amount` ms (0: until the host closes)
};

struct reply_action {
    reply_kind kind = reply_kind::normal;
    uint8_t status = STATUS_OK;
    uint32_t amount = 0;    // bytes cut by short_reply; ms of a stall
    uint32_t delay_ms = 0;  // the reply leaves this much later
};

// Parses "again,again,ok", "status:0x55", "silent", "short:2", "wrong",
// "blank00", "blankff", "alt", "delay:1500", "stall", "stall:4000"; an action
// may carry a delay suffix, as in "again@200".
bool parse_actions(const std::string& text, std::vector<reply_action>& actions, std::string& error);

// The command keys that replies can be scripted for.
bool is_command_key(const std::string& key);

// Line settings seen on the device side when a frame completed.
struct line_snapshot {
    bool valid = false;
    uint32_t speed = 0;  // baud
    bool two_stop_bits = false;
    bool parity_checked = false;  // INPCK
    bool raw = false;             // no canonical mode, echo, signals, output processing or flow control
};

struct frame_record {
    std::string command;  // the command line without its line feeds
    bytes payload;
    line_snapshot line;
    std::string key;        // the command key ("burnchunk2"); empty for a malformed frame
    int reply_status = -1;  // the status byte the chip answered with; -1 for no reply or one without it
};

struct reply {
    bytes data;
    uint32_t delay_ms = 0;
};

struct holdings {
    std::map<int, bytes> keys;    // by key type
    std::map<int, bytes> chunks;  // by chunk type: the region without its digest
    bytes sn_block;
    std::array<uint32_t, 3> sn_counts{};  // as announced: aux_b, sn, aux_a
    bool sn_burned = false;
};

class chip_model {
public:
    explicit chip_model(bytes serial_number = default_serial_number());

    static bytes default_serial_number();

    void set_serial_number(bytes serial_number) { serial_number_ = std::move(serial_number); }
    // Replies for the next commands of this key, one action per command;
    // afterwards the chip answers normally again.
    void script(const std::string& command_key, const std::vector<reply_action>& actions);

    // Every reply to this key leaves ms later, unless a script says otherwise.
    void set_delay(const std::string& command_key, uint32_t ms) { delays_[command_key] = ms; }

    // Takes bytes from the line; appends the replies that they cause.  A
    // command line whose action is a stall ends the intake: the rest of data
    // is not taken, and take_stall() reports the stall.
    void receive(const uint8_t* data, size_t size, std::vector<reply>& replies);
    // True once after receive() met a stall; ms = 0 means until the host closes.
    bool take_stall(uint32_t& ms);
    // Drops a partial frame, as a chip reset does.
    void reset() { state_ = parse_state::idle; }

    // Stamps the frame being completed with the line settings (set by the
    // pseudo-terminal layer just before it feeds bytes in).
    void set_line(const line_snapshot& line) { line_ = line; }

    const std::vector<frame_record>& frames() const { return frames_; }
    // The command key of the frame whose payload is coming in; empty between frames.
    std::string receiving() const { return state_ == parse_state::payload ? current_key_ : std::string(); }
    const holdings& held() const { return held_; }
    uint64_t changes() const { return changes_; }

private:
    enum class parse_state { idle, command_line, payload };

    void complete_frame(std::vector<reply>& replies);
    reply_action next_action(const std::string& key);
    bytes answer(const std::string& key, const std::vector<std::string>& words, reply_action& action);

    bytes serial_number_;
    std::map<std::string, std::deque<reply_action>> scripts_;
    std::map<std::string, uint32_t> delays_;
    std::vector<frame_record> frames_;
    holdings held_;
    uint64_t changes_ = 0;
    line_snapshot line_;

    parse_state state_ = parse_state::idle;
    std::string line_text_;
    frame_record current_;
    std::string current_key_;  // empty for a malformed frame
    uint64_t payload_left_ = 0;
    bool stall_ = false;
    uint32_t stall_ms_ = 0;
};

}  // namespace chipsim
