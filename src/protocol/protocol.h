// Device command protocol: a text command line between two line feeds, an
// optional binary payload, and a four-byte reply 'G'|'B', 'S', 'N', status.
#pragma once

#include <cstdint>

#include "device_limits.h"
#include "serial/serial_port.h"

constexpr uint8_t REPLY_OK = 0xAA;
constexpr uint8_t REPLY_OK_ALT = 0xBB;  // second success outcome, chunks only
constexpr uint8_t REPLY_AGAIN = 0xCC;   // the device asks for the same command again

// Results of the protocol operations.
constexpr int32_t CMD_ACCEPTED = 0;
constexpr int32_t CMD_ACCEPTED_ALT = 1;
constexpr int32_t CMD_FAILED = -1;
constexpr int32_t CMD_AGAIN = -2;

// The getsn command line for len bytes into text (capacity bytes); its
// length, or 0 when it does not fit.
uint32_t getsn_command(char* text, uint32_t capacity, uint32_t len);
// Whether reply (len + 4 bytes) is getsn's answer with a serial number:
// its letters, REPLY_OK and a serial number that is not blank.
bool getsn_reply_valid(const uint8_t* reply, uint32_t len);

// Reads len serial-number bytes into out.  0, or -1 for no reply, a wrong
// reply or a blank (all 0x00 or all 0xFF) serial number.
int32_t cmd_get_sn(serial_port& port, uint8_t* out, uint32_t len);

int32_t cmd_burn_key(serial_port& port, int32_t key_type, const uint8_t* key, uint32_t key_len);
int32_t cmd_burn_sn(serial_port& port, const uint8_t* sn_data, uint32_t sn_len, uint32_t sn_aux_b_len,
                    uint32_t sn_aux_a_len);
int32_t cmd_burn_ok(serial_port& port);
int32_t cmd_burn_chunk(serial_port& port, int32_t chunk_type, const uint8_t* data, uint32_t length);

// True when the burnsn frame for these counts fits its 512-byte buffer.
bool burn_sn_frame_fits(uint32_t sn_len, uint32_t sn_aux_b_len, uint32_t sn_aux_a_len);

// True when each of the count bytes equals value (true for a count of 0).
bool bytes_all_equal(const uint8_t* bytes, uint32_t count, uint8_t value);
