/*
 * Carries the request and reply traffic that the device commands share. A command formats its text
 * with format_command, adds any payload in a byte_buffer and hands the frame to run_exchange,
 * which returns the reply's status byte. map_burn_status turns that byte into a command result for
 * the burn commands, while cmd_get_sn checks its own reply and also rejects a blank serial number.
 */
#include "protocol/exchange.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "protocol/protocol.h"

// A failed allocation throws nothing: the buffer comes back empty with size 0, and callers must
// test it before use.
byte_buffer byte_buffer::zeroed(uint32_t size) {
    byte_buffer buffer;
    // The extra byte keeps a zero-size request a valid, distinct allocation.
    buffer.bytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size) + 1]());
    if (buffer.bytes) buffer.size = size;
    return buffer;
}

uint32_t format_command(char* text, uint32_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, capacity, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, so n equal to capacity already means a lost last
    // character. Cut-off text yields 0 and is never sent.
    if (n <= 0 || static_cast<uint32_t>(n) >= capacity) return 0;
    return static_cast<uint32_t>(n);
}

bool reply_letters_match(const uint8_t* reply, uint8_t letter) {
    return reply[0] == letter && reply[1] == 'S' && reply[2] == 'N';
}

// Returns the status byte, 0 to 255, or -1 when the exchange failed, so a failure cannot be
// mistaken for a status.
int32_t run_exchange(serial_port& port, const uint8_t* frame, uint32_t frame_size, uint8_t* reply,
                     uint32_t reply_size, int32_t limit_seconds, uint8_t reply_letter) {
    if (frame_size > TRANSFER_MAX || reply_size > TRANSFER_MAX || reply_size < REPLY_HEADER_SIZE)
        return -1;
    // Input left from an earlier exchange could otherwise be read as the answer to this one.
    port.purge_input();
    int32_t status = -1;
    const int32_t frame_length = static_cast<int32_t>(frame_size);
    // The order matters: the reply is read only after the whole frame was written, and its letters
    // are checked only once it has fully arrived.
    if (port.write(frame, frame_length) == frame_length &&
        port.read_exact(reply, static_cast<int32_t>(reply_size), limit_seconds) == 1 &&
        reply_letters_match(reply, reply_letter))
        status = reply[3];
    port.purge_input();
    return status;
}

// The flags say which answers a command may give; one that is not allowed counts as failure.
int32_t map_burn_status(int32_t status, bool accepts_alt, bool accepts_again) {
    if (status == REPLY_OK) return CMD_ACCEPTED;
    if (accepts_alt && status == REPLY_OK_ALT) return CMD_ACCEPTED_ALT;
    if (accepts_again && status == REPLY_AGAIN) return CMD_AGAIN;
    return CMD_FAILED;
}

bool bytes_all_equal(const uint8_t* bytes, uint32_t count, uint8_t value) {
    for (uint32_t i = 0; i < count; ++i)
        if (bytes[i] != value) return false;
    return true;
}

uint32_t getsn_command(char* text, uint32_t capacity, uint32_t len) {
    return format_command(text, capacity, "\ngetsn %u\n", static_cast<unsigned>(len));
}

namespace {
// Blank means all 0xFF or all 0x00; a mix of the two is accepted.
bool serial_number_blank(const uint8_t* sn, uint32_t len) {
    return bytes_all_equal(sn, len, 0xFF) || bytes_all_equal(sn, len, 0x00);
}
}  // namespace

// reply must hold len + 4 bytes, since the serial number follows the four-byte header.
bool getsn_reply_valid(const uint8_t* reply, uint32_t len) {
    return reply_letters_match(reply, GETSN_REPLY_LETTER) && reply[3] == REPLY_OK &&
           !serial_number_blank(reply + REPLY_HEADER_SIZE, len);
}

int32_t cmd_get_sn(serial_port& port, uint8_t* out, uint32_t len) {
    // The reply is len + 4 bytes and must fit one read_exact.
    if (out == nullptr || len == 0 || len > TRANSFER_MAX - REPLY_HEADER_SIZE) return CMD_FAILED;

    // Room for any 32-bit length, so getsn 1000 and beyond go out whole.
    char text[32];
    const uint32_t text_size = getsn_command(text, sizeof text, len);
    byte_buffer reply = byte_buffer::zeroed(len + REPLY_HEADER_SIZE);
    if (text_size == 0 || !reply) return CMD_FAILED;

    const int32_t status = run_exchange(port, reinterpret_cast<const uint8_t*>(text), text_size, reply.bytes.get(),
                                        reply.size, GETSN_LIMIT_S, GETSN_REPLY_LETTER);
    if (status != REPLY_OK) return CMD_FAILED;

    const uint8_t* sn = reply.bytes.get() + REPLY_HEADER_SIZE;
    // Copied before the blank check, so out has changed even when a blank number makes this return
    // CMD_FAILED.
    std::memcpy(out, sn, len);
    if (serial_number_blank(sn, len)) return CMD_FAILED;
    return CMD_ACCEPTED;
}
