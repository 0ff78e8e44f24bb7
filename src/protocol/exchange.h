// What every command shares: the frame and reply buffers and one exchange.
#pragma once

#include <cstdint>
#include <memory>

#include "device_limits.h"
#include "serial/serial_port.h"

// A zero-filled buffer owned for one exchange; empty when allocation failed.
struct byte_buffer {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;

    static byte_buffer zeroed(uint32_t size);
    explicit operator bool() const { return bytes != nullptr; }
};

// Room before the payload for the command line of a key or chunk frame.
constexpr uint32_t COMMAND_TEXT_ROOM = 64;
constexpr uint8_t GETSN_REPLY_LETTER = 'G';
constexpr uint8_t BURN_REPLY_LETTER = 'B';  // every other command
// The largest frame or reply one write or read_exact can move.
constexpr uint32_t TRANSFER_MAX = 0x7FFFFFFF;

// Formats a command line into text (capacity bytes); its length, or 0 when
// it did not fit.
uint32_t format_command(char* text, uint32_t capacity, const char* format, ...);

// Whether a reply starts with letter, 'S', 'N'.
bool reply_letters_match(const uint8_t* reply, uint8_t letter);

// Purges stale input, sends the frame, waits for reply_size bytes within
// limit_seconds, and checks the reply letters.  Returns the status byte
// (0..255), or -1 when the write was short, the reply missing or incomplete,
// or the letters wrong.  Purges again on the way out.
int32_t run_exchange(serial_port& port, const uint8_t* frame, uint32_t frame_size, uint8_t* reply,
                     uint32_t reply_size, int32_t limit_seconds, uint8_t reply_letter);

// Maps a B-S-N reply's status (or -1 from run_exchange) to a command result.
int32_t map_burn_status(int32_t status, bool accepts_alt, bool accepts_again);
