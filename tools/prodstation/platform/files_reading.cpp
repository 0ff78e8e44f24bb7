/*
 * Holds what the systems share: overwriting secrets, reading a token and the read loop with its
 * size limit. read_token_file takes its bytes from the system's read_secret_file, which ends in
 * read_within; the system supplies only the single read.
 */
#include "platform/files_reading.h"

#include <algorithm>

namespace prodstation {

namespace {
void wipe_bytes(uint8_t* bytes, size_t size) {
    // Writes through a volatile pointer must be carried out, even when the memory is not read
    // again.
    volatile uint8_t* p = bytes;
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}
}  // namespace

void wipe(std::vector<uint8_t>& bytes) {
    wipe_bytes(bytes.data(), bytes.size());
    bytes.clear();
}

bool read_token_file(const std::string& path, std::string& token, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!read_secret_file(path, size_limit(4096), bytes, error)) return false;
    token.assign(bytes.begin(), bytes.end());
    wipe(bytes);
    // Cuts at the first CR or LF, so both line endings work and later lines are ignored. Without
    // either, find_first_of gives npos and the minimum turns it into size(), which erases nothing.
    token.erase(std::min(token.find_first_of("\r\n"), token.size()));
    bool printable = true;
    // Bytes from 0x80 up fail whether char is signed (below the space) or unsigned (above 0x7e).
    for (const char c : token) printable = printable && c > ' ' && c < 0x7f;
    if (token.size() < 16 || !printable) {
        error = "the token in " + path +
                " must be at least 16 characters, with no spaces or control characters (e.g. openssl rand -hex 32)";
        token.clear();
        return false;
    }
    return true;
}

void wipe(std::string& text) {
    wipe_bytes(reinterpret_cast<uint8_t*>(text.data()), text.size());
    text.clear();
}

void wipe(uint8_t* bytes, size_t size) { wipe_bytes(bytes, size); }

namespace platform {

bool read_within(const std::string& path, size_limit limit, uint64_t size, const read_piece& read,
                 std::vector<uint8_t>& out, std::string& error) {
    // Refuses by the reported size before a byte is read or room is reserved.
    if (!limit.allows(size)) {
        error = path + " is " + limit.fault(size);
        return false;
    }
    out.clear();
    // Room for the whole file at once: no smaller copy is left behind in freed memory.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(size, limit.max)) + 1);
    uint8_t buffer[65536];
    // What it held is overwritten on the way out: a read may be a secret's.
    struct scrub {
        uint8_t* bytes;
        size_t size;
        ~scrub() { wipe_bytes(bytes, size); }
    } scrubbed{buffer, sizeof buffer};
    for (;;) {
        std::string why;
        const int64_t n = read(buffer, sizeof buffer, why);
        if (n < 0) {
            error = "cannot read " + path + ": " + why;
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
        // Stops on a file that keeps growing: out never holds more than one buffer beyond the
        // limit.
        if (out.size() > limit.max) break;
    }
    // A file to be exactly 288 bytes that shrank to 200 is refused here. With a plain maximum, a
    // changed size that still fits is accepted.
    if (!limit.allows(out.size())) {  // it changed while we read
        error = path + " changed while it was read: " + limit.fault(out.size());
        return false;
    }
    return true;
}

}  // namespace platform

}  // namespace prodstation
