// What the device commands allow and how long the library waits for their
// replies, written once.  The library builds its frames and waits from these;
// the station's timing model, chipsim and the tests read them here instead of
// restating the figures.  Internal: never installed with production.h.
#pragma once

#include <cstdint>

// The line every port is opened with: 115200 baud, one stop bit.
constexpr int32_t LINE_BAUD_RATE = 115200;
constexpr int32_t LINE_STOP_BITS = 1;

// Reply limits in whole seconds: a limit of T passes after more than T and
// at most T + 1 seconds (whole_second_limit).
constexpr int32_t GETSN_LIMIT_S = 1;
constexpr int32_t BURNOK_LIMIT_S = 4;
constexpr int32_t BURN_LIMIT_S = 8;  // burnkey and burnsn
constexpr int32_t BURNCHUNK_LIMIT_S = 30;

constexpr uint32_t BURNSN_FRAME_MAX = 512;     // command line and payload together
constexpr uint32_t CHUNK1_LENGTH = 288;        // chunk 1 is exactly this long
constexpr uint32_t CHUNK2_REGION_MIN = 19824;  // a shorter chunk 2 is zero-filled to this
constexpr uint32_t CHUNK_DIGEST_SIZE = 32;     // the SHA-256 after a chunk's region
constexpr uint32_t REPLY_HEADER_SIZE = 4;      // every reply starts: letter, 'S', 'N', status

// Each step is sent up to this many times while the device asks again,
// each time after this pause.
constexpr int32_t ATTEMPTS_PER_STEP = 3;
constexpr uint32_t PAUSE_BEFORE_ATTEMPT_MS = 10;

// A byte the line does not take within this fails the write.
constexpr uint32_t BYTE_WAIT_MS = 1000;
