/*
 * Reads an input file into memory on POSIX systems, up to a byte limit set by the caller. The path
 * is opened without waiting, the open descriptor is checked for type and size, and only then are
 * the bytes read in blocks. Each refusal returns false with a sentence in error that names the
 * path.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace prodstation {

namespace {
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a plain file";
}

std::string not_regular(const std::string& path, mode_t mode) {
    return path + " is " + kind_of(mode) + ", not a regular file";
}

std::string too_large(const std::string& path, uint64_t size, size_t max_size) {
    return path + " is " + std::to_string(size) + " bytes, more than the " + std::to_string(max_size) +
           "-byte limit";
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};
}  // namespace

bool read_file(const std::string& path, size_t max_size, std::vector<uint8_t>& out, std::string& error) {
    // O_NONBLOCK so that a FIFO or a device opens at once; cleared below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int why = errno;
        struct stat st{};
        if (why == ENOENT)
            error = "no such file: " + path;
        else if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            error = not_regular(path, st.st_mode);
        else
            error = "cannot open " + path + ": " + std::strerror(why);
        return false;
    }
    // Declared right after the open succeeds, so each return below closes the descriptor.
    const fd_closer closer{fd};
    struct stat st{};
    // Asks the descriptor and not the path: type and size then belong to the file that was opened,
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = not_regular(path, st.st_mode);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > max_size) {
        error = too_large(path, static_cast<uint64_t>(st.st_size), max_size);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Emptied only here: an earlier refusal leaves the caller's old contents, a later failure
    // leaves the part read so far.
    out.clear();
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal that arrives before any byte was read is no failure; the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        out.insert(out.end(), buffer, buffer + n);
        if (out.size() > max_size) {  // it grew while we read
            error = path + " grew past the " + std::to_string(max_size) + "-byte limit while it was read";
            return false;
        }
    }
}

}  // namespace prodstation
