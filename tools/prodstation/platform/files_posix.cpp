/*
 * Reads, replaces and appends to files through POSIX descriptors. Both readers share read_regular,
 * which opens first and then judges the open descriptor, so type, mode, owner and size belong to
 * the very file whose bytes read_within takes in; a secret also has its folders checked. Replacing
 * keeps a fixed order: temporary, permissions, data, flush, rename, flush of the folder.
 * append_file holds one descriptor from open() to its destructor, with -1 standing for none.
 */
#include "platform/files.h"
#include "platform/files_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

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

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// write() may take less than it was given: of 10 bytes it may take 4, and the next round offers
// the other 6. An interrupted call is repeated; a result of 0 counts as failure, so the loop
// cannot spin.
bool write_all(int fd, const std::vector<uint8_t>& data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Four 32-bit words give 32 digits, the lowest byte of each word first: 0x12345678 becomes
// "78563412".
std::string random_hex(std::random_device& source) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 4; ++i)
        for (uint32_t word = source(), k = 0; k < 4; ++k, word >>= 8) {
            text.push_back(digits[(word >> 4) & 15]);
            text.push_back(digits[word & 15]);
        }
    return text;
}
}  // namespace

namespace {
// The mask drops the file type bits: a regular file's 0100640 prints as "0640".
std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}
// Quotes a path for the shell commands shown in error messages. Inside single quotes only the
// quote itself is special, so it closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string quoted(const std::string& path) {
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

namespace {
// A secret's owner is this user or root, and so is each folder up to /, which
// no one else may change either (a sticky folder such as /tmp lets no one
// rename or remove what others own): else others could replace the secret.
bool secret_path_kept(const std::string& path, uid_t owner, std::string& error) {
    const uid_t me = geteuid();
    if (owner != me && owner != 0) {
        error = path + " belongs to user " + std::to_string(owner) + ", not to this station's user (" +
                std::to_string(me) + "); a secret must be its owner's alone: chown " + std::to_string(me) + " " +
                quoted(path);
        return false;
    }
    // The resolved path is absolute and free of links and "..", so cutting it at its last slash
    // gives the real parent folder each time.
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        error = "cannot resolve " + path + ": " + std::strerror(errno);
        return false;
    }
    // The cut comes before the check, so the file itself is skipped and the root is still checked:
    // /etc/keys/a checks /etc/keys, /etc and /, then the loop ends.
    for (std::string at = resolved; at != "/";) {
        const size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
        struct stat st{};
        if (stat(at.c_str(), &st) != 0) {
            error = at + ": " + std::strerror(errno);
            return false;
        }
        if (st.st_uid != me && st.st_uid != 0) {
            error = path + " is in folder " + at + " of user " + std::to_string(st.st_uid) +
                    ", who may replace it; keep it in a folder of this station's user or of root";
            return false;
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
            error = path + " is in folder " + at + " that others may change (mode " + octal_mode(st.st_mode) +
                    "), so they may replace it; fix it with: chmod go-w " + quoted(at);
            return false;
        }
    }
    return true;
}
}  // namespace

namespace {
// With `secret`: refused when its group or others may read or change it.
bool read_regular(const std::string& path, size_limit limit, bool secret, std::vector<uint8_t>& out,
                  std::string& error) {
    // O_NONBLOCK so that a FIFO or a device opens at once; cleared below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since the stat() below may overwrite errno. That stat() serves the message
        // only: a socket, for instance, cannot be opened, and its kind says more than the system's
        // error.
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
    const fd_closer closer{fd};
    struct stat st{};
    // Asks the descriptor, not the path, so that a file renamed into place after open() cannot be
    // judged in place of the one being read.
    if (fstat(fd, &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = not_regular(path, st.st_mode);
        return false;
    }
    // Any permission bit of group or others refuses the file: 0640 leaves 040 and fails, 0600
    // leaves 0 and passes.
    if (secret && (st.st_mode & 077) != 0) {
        error = path + " may be read or changed by others than its owner (mode " + octal_mode(st.st_mode) +
                "); a secret must be its owner's alone: chmod go-rwx " + quoted(path);
        return false;
    }
    if (secret && !secret_path_kept(path, st.st_uid, error)) return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Hides interrupted reads from read_within, which takes -1 as a final failure.
    const auto read_piece = [fd](uint8_t* buffer, size_t size, std::string& why) -> int64_t {
        for (;;) {
            const ssize_t n = read(fd, buffer, size);
            if (n >= 0) return n;
            if (errno != EINTR) {
                why = std::strerror(errno);
                return -1;
            }
        }
    };
    return platform::read_within(path, limit, static_cast<uint64_t>(st.st_size), read_piece, out, error);
}
}  // namespace

bool read_file(const std::string& path, size_limit limit, std::vector<uint8_t>& out, std::string& error) {
    return read_regular(path, limit, false, out, error);
}

bool read_secret_file(const std::string& path, size_limit limit, std::vector<uint8_t>& out, std::string& error) {
    return read_regular(path, limit, true, out, error);
}


bool replace_file(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    struct stat st{};
    // lstat() looks at a link itself, where stat() would follow it and the link check below could
    // not fire. A missing file is fine: it is created.
    const bool exists = lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        return false;
    }
    // rename() would replace the link or the special file itself with a plain file.
    if (exists && S_ISLNK(st.st_mode)) {
        error = path + " is a symbolic link; give the file itself, or remove the link first";
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        error = not_regular(path, st.st_mode) + "; it is left as it is";
        return false;
    }
    // The temporary goes in the target's own folder because rename() cannot cross file systems.
    // "out/run.json" gives the folder "out/" and the name "run.json"; a bare "run.json" gives "."
    // for the folder flush and no prefix for the temporary.
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string beside = slash == std::string::npos ? "" : dir;
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device source;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = beside + "." + name + "." + random_hex(source) + ".tmp";
        // O_EXCL makes open() fail on a name already taken, and only that failure tries another
        // name. A new file gets 0666 less the umask.
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // The chain stops at its first failure. The flush must come before the rename: otherwise a
    // power loss could leave the new name on a file whose data never reached the disk.
    const char* failed = nullptr;
    if (exists && fchmod(fd, st.st_mode & 07777) != 0)  // a replaced file keeps its permissions
        failed = "cannot set the permissions of";
    else if (!write_all(fd, data))
        failed = "cannot write";
    else if (fsync(fd) != 0)
        failed = "cannot flush";
    // Saved before close(), which may change errno. The descriptor is closed after a failure too,
    // but a close error is reported only when nothing failed earlier.
    int why = errno;
    if (close(fd) != 0 && !failed) failed = "cannot write", why = errno;
    if (!failed && rename(temporary.c_str(), path.c_str()) != 0) failed = "cannot rename", why = errno;
    if (failed) {
        error = std::string(failed) + " the temporary " + temporary + " for " + path + ": " + std::strerror(why);
        // The target has not been touched at this point; only the temporary has to go.
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or flushed does not fail the call, as the new file is already
    // in place.
    if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return true;
}

namespace platform {

struct append_file::impl {
    int fd = -1;
};

append_file::append_file() : impl_(std::make_unique<impl>()) {}

append_file::~append_file() {
    if (impl_->fd >= 0) close(impl_->fd);
}

bool append_file::open(const std::string& path, std::string& error) {
    path_ = path;
    // O_APPEND: every write lands at the end, whatever else appends; never O_TRUNC.
    int& fd = impl_->fd;
    // Read access is for ends_mid_line(), which looks at the last byte. A log this user may write
    // but not read is opened for writing alone; its pread() then fails and ends_mid_line() answers
    // false.
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the log " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "the log " + path + " is not a regular file";
        close(fd);
        // Back to -1, so that is_open() says no and the destructor does not close the number
        // again.
        fd = -1;
        return false;
    }
    return true;
}

bool append_file::is_open() const { return impl_->fd >= 0; }

// An empty file, no open file or a failed read all count as not being mid-line. pread() takes its
// own offset and leaves the descriptor's position alone.
bool append_file::ends_mid_line() {
    struct stat st{};
    if (impl_->fd < 0 || fstat(impl_->fd, &st) != 0 || st.st_size == 0) return false;
    char last = '\n';
    return pread(impl_->fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// A short write is an error and is not continued, since the rest could land behind another
// writer's text; the part already written stays in the file. Without an open file, write() fails
// and that is reported.
bool append_file::append(const std::string& text, std::string& error) {
    ssize_t n;
    do n = write(impl_->fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size())) {
        error = "cannot write the log " + path_ + ": " + (n < 0 ? std::strerror(errno) : "short write");
        return false;
    }
    if (fsync(impl_->fd) != 0) {
        error = "cannot flush the log " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace platform

}  // namespace prodstation
