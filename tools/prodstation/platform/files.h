// The station's files: its inputs and outputs, and the log it appends to.
// Only regular files are read or replaced: a FIFO, a device or a directory
// given by mistake is refused rather than hanging the run or being destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace prodstation {

// How many bytes an input may have: at most `max`, or exactly `max`.
struct size_limit {
    size_t max;
    bool exact;
    size_limit(size_t max_size, bool exactly = false) : max(max_size), exact(exactly) {}
    bool allows(uint64_t size) const { return exact ? size == max : size <= max; }
    // "1200 bytes, not exactly 288" or "1200 bytes, more than the 288-byte limit"
    std::string fault(uint64_t size) const {
        return std::to_string(size) + " bytes, " +
               (exact ? "not exactly " + std::to_string(max) : "more than the " + std::to_string(max) + "-byte limit");
    }
};

// Reads a whole regular file, refusing anything else and a size the limit
// does not allow.  Opening never waits (a FIFO without a writer is refused at once).
bool read_file(const std::string& path, size_limit limit, std::vector<uint8_t>& out, std::string& error);

// Reads a secret (a private key, a token) as read_file does; a file that
// others than its owner may read or change (on Linux its group or others by
// its mode, on Windows anyone but its owner, this user, SYSTEM and the
// administrators by its ACL) is refused, with the command that fixes it.  The
// caller wipes the bytes once they are used.
bool read_secret_file(const std::string& path, size_limit limit, std::vector<uint8_t>& out, std::string& error);
// Overwrites the bytes (the compiler may not skip it) and empties them.
void wipe(std::vector<uint8_t>& bytes);
void wipe(std::string& text);
// The same for bytes of a buffer of the caller's, which stays as it is.
void wipe(uint8_t* bytes, size_t size);
// A bearer token from its file, read as a secret: its first line, without the
// line's end; at least 16 printable characters without spaces.  The token
// is never in `error`.
bool read_token_file(const std::string& path, std::string& token, std::string& error);

// Replaces the file at path whole, so a reader never sees it half-written:
// the data goes to a temporary of an unpredictable name beside it (created
// exclusively), is forced to the disk, then renamed over it.  Refuses a
// target that exists and is not a regular file, or is a symbolic link.
bool replace_file(const std::string& path, const std::vector<uint8_t>& data, std::string& error);

// SHA-256 of the bytes as lower-case hex, by the library's own digest.
std::string sha256_hex(const std::vector<uint8_t>& data);

namespace platform {

// An append-only file: each append is one write of the whole text at the end
// of the file, forced to the disk before it returns.
class append_file {
public:
    append_file();
    ~append_file();
    append_file(const append_file&) = delete;
    append_file& operator=(const append_file&) = delete;

    bool open(const std::string& path, std::string& error);
    bool is_open() const;
    // True when the file does not end in a line feed (a write torn by a power loss).
    bool ends_mid_line();
    bool append(const std::string& text, std::string& error);

private:
    struct impl;  // the system's handle
    std::string path_;
    std::unique_ptr<impl> impl_;
};

}  // namespace platform

}  // namespace prodstation
