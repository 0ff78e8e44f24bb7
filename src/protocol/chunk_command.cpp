// burnchunk: the chunk zero-filled to its region, then the region's SHA-256.
#include <cstring>

#include "digest/sha256.h"
#include "protocol/exchange.h"
#include "protocol/protocol.h"

namespace {
static_assert(CHUNK_DIGEST_SIZE == SHA256_DIGEST_SIZE, "a chunk's digest is its region's SHA-256");
constexpr uint32_t CHUNK_FRAME_SLACK = COMMAND_TEXT_ROOM + SHA256_DIGEST_SIZE;  // 96
}  // namespace

int32_t cmd_burn_chunk(serial_port& port, int32_t chunk_type, const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return CMD_FAILED;
    if (chunk_type != 1 && chunk_type != 2) return CMD_FAILED;
    if (chunk_type == 1 && length != CHUNK1_LENGTH) return CMD_FAILED;

    // The region is what the device receives before the digest. A chunk 2 of 1000 bytes gets a
    // region of 19824, while one of 20000 keeps its own length.
    const uint32_t region = chunk_type == 1 ? CHUNK1_LENGTH : (length > CHUNK2_REGION_MIN ? length : CHUNK2_REGION_MIN);
    if (region > TRANSFER_MAX - CHUNK_FRAME_SLACK) return CMD_FAILED;

    byte_buffer frame = byte_buffer::zeroed(region + CHUNK_FRAME_SLACK);
    uint8_t reply[REPLY_HEADER_SIZE] = {};
    if (!frame) return CMD_FAILED;

    char* text = reinterpret_cast<char*>(frame.bytes.get());
    // The announced size includes the digest: 288 + 32 = 320 for chunk 1.
    const uint32_t text_size = format_command(text, COMMAND_TEXT_ROOM, "\nburnchunk %d %u\n",
                                              static_cast<int>(chunk_type), static_cast<unsigned>(region + SHA256_DIGEST_SIZE));
    if (text_size == 0) return CMD_FAILED;
    uint8_t* region_start = frame.bytes.get() + text_size;
    // Copies only the chunk itself. The rest of the region is already zero because the frame was
    // allocated zeroed.
    std::memcpy(region_start, data, length);

    sha256_ctx digest;
    sha256_init(&digest);
    // Hashes the whole region, fill included, so the digest matches the bytes sent rather than the
    // caller's shorter chunk.
    sha256_update(&digest, region_start, region);
    sha256_final(&digest, region_start + region);

    const int32_t status = run_exchange(port, frame.bytes.get(), text_size + region + SHA256_DIGEST_SIZE, reply, sizeof reply,
                                        BURNCHUNK_LIMIT_S, BURN_REPLY_LETTER);
    // The alternative OK is let through as its own result, so the burn sequence can report a
    // separate event for it.
    return map_burn_status(status, true, true);
}
