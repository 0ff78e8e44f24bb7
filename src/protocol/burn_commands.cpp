// burnkey, burnsn and burnok: one exchange each, with a four-byte B-S-N reply.
#include <cstring>

#include "protocol/exchange.h"
#include "protocol/protocol.h"

namespace {
// Formats the burnsn command line; its length, or 0 when the whole frame
// (line and payload) would not fit its 512-byte buffer.
uint32_t burn_sn_text(char* text, uint32_t capacity, uint32_t sn_len, uint32_t sn_aux_b_len, uint32_t sn_aux_a_len,
                      uint64_t& payload_size) {
    // Added in 64 bits, because three 32-bit lengths can wrap: 0xFFFFFFFF + 1 would come out as 0
    // and pass the size check.
    payload_size = static_cast<uint64_t>(sn_aux_b_len) + sn_len + sn_aux_a_len;
    const uint32_t text_size = format_command(text, capacity, "\nburnsn %u %u %u\n", static_cast<unsigned>(sn_aux_b_len),
                                              static_cast<unsigned>(sn_len), static_cast<unsigned>(sn_aux_a_len));
    // The command line counts towards the limit. Lengths 0, 496, 0 make a 16-byte line and exactly
    // 512 bytes, which is accepted; 497 makes 513 and is refused.
    if (text_size == 0 || text_size + payload_size > BURNSN_FRAME_MAX) return 0;
    return text_size;
}
}  // namespace

// A dry run of the check in cmd_burn_sn, sending nothing. Both go through burn_sn_text, so they
// cannot disagree about the limit. The longest possible line is 41 characters.
bool burn_sn_frame_fits(uint32_t sn_len, uint32_t sn_aux_b_len, uint32_t sn_aux_a_len) {
    char text[COMMAND_TEXT_ROOM];
    uint64_t payload_size = 0;
    return burn_sn_text(text, sizeof text, sn_len, sn_aux_b_len, sn_aux_a_len, payload_size) != 0;
}

int32_t cmd_burn_key(serial_port& port, int32_t key_type, const uint8_t* key, uint32_t key_len) {
    // The room is subtracted from the constant, not added to key_len, where a huge length could
    // wrap.
    if (key == nullptr || key_len == 0 || key_len > TRANSFER_MAX - COMMAND_TEXT_ROOM) return CMD_FAILED;
    byte_buffer frame = byte_buffer::zeroed(key_len + COMMAND_TEXT_ROOM);
    uint8_t reply[REPLY_HEADER_SIZE] = {};
    if (!frame) return CMD_FAILED;

    char* text = reinterpret_cast<char*>(frame.bytes.get());
    const uint32_t text_size = format_command(text, COMMAND_TEXT_ROOM, "\nburnkey %d %u\n", static_cast<int>(key_type),
                                              static_cast<unsigned>(key_len));
    if (text_size == 0) return CMD_FAILED;
    // The key starts right after the line's final newline, over the terminating null that
    // formatting left there.
    std::memcpy(frame.bytes.get() + text_size, key, key_len);

    const int32_t status =
        run_exchange(port, frame.bytes.get(), text_size + key_len, reply, sizeof reply, BURN_LIMIT_S, BURN_REPLY_LETTER);
    // REPLY_AGAIN becomes CMD_AGAIN, which is what makes the burn sequence send the key again.
    return map_burn_status(status, false, true);
}

// sn_data must hold the sum of all three lengths, not just sn_len bytes. Note the parameter order:
// the b length comes before the a length, as in the command line.
int32_t cmd_burn_sn(serial_port& port, const uint8_t* sn_data, uint32_t sn_len, uint32_t sn_aux_b_len,
                    uint32_t sn_aux_a_len) {
    if (sn_data == nullptr) return CMD_FAILED;
    byte_buffer frame = byte_buffer::zeroed(BURNSN_FRAME_MAX);
    uint8_t reply[REPLY_HEADER_SIZE] = {};
    if (!frame) return CMD_FAILED;

    // A frame over 512 bytes is refused whole rather than truncated.
    uint64_t payload_size = 0;
    char* text = reinterpret_cast<char*>(frame.bytes.get());
    const uint32_t text_size = burn_sn_text(text, BURNSN_FRAME_MAX, sn_len, sn_aux_b_len, sn_aux_a_len, payload_size);
    if (text_size == 0) return CMD_FAILED;
    const uint32_t payload = static_cast<uint32_t>(payload_size);
    // The size check above must come first: it keeps this copy inside the 512-byte frame.
    std::memcpy(frame.bytes.get() + text_size, sn_data, payload);

    const int32_t status =
        run_exchange(port, frame.bytes.get(), text_size + payload, reply, sizeof reply, BURN_LIMIT_S, BURN_REPLY_LETTER);
    return map_burn_status(status, false, true);
}

// Carries no data and asks only whether the serial number was burned. The burn sequence uses it
// when a write was not accepted.
int32_t cmd_burn_ok(serial_port& port) {
    static const char text[] = "\nburnok\n";
    uint8_t reply[REPLY_HEADER_SIZE] = {};
    // Sends 8 bytes, without the string's terminating null.
    const int32_t status = run_exchange(port, reinterpret_cast<const uint8_t*>(text), sizeof text - 1, reply,
                                        sizeof reply, BURNOK_LIMIT_S, BURN_REPLY_LETTER);
    // A request to try again counts as failure here, since the caller asks just once.
    return map_burn_status(status, false, false);
}
