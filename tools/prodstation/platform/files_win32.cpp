/*
 * Reads, replaces and appends to files through Windows handles, turning each UTF-8 path to wide
 * characters at the call. Both readers share read_regular, which turns directories away by path
 * and then judges the open handle: its kind, for a secret its ACL, and its size, before
 * read_within takes the bytes. Replacing writes and flushes a temporary beside the target, closes
 * it and moves it over the target. append_file keeps one handle from open() to its destructor,
 * with null standing for none.
 */
#include "platform/files.h"
#include "platform/files_reading.h"
#include "platform/utf8_win32.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <random>

namespace prodstation {

namespace {
std::string error_text(DWORD code) { return "error " + std::to_string(code); }

// Accepts INVALID_HANDLE_VALUE, so it can be set up before the result of CreateFileW is looked at.
struct handle_closer {
    HANDLE handle;
    ~handle_closer() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// Devices (CON, NUL, COM1) and pipes are not files on a disk.
const char* kind_of(HANDLE file) {
    // Null means a file on a disk; any text is the reason to refuse. A directory counts as a disk
    // file here, so callers test for it by its attributes.
    switch (GetFileType(file)) {
        case FILE_TYPE_DISK: return nullptr;
        case FILE_TYPE_CHAR: return "a character device";
        case FILE_TYPE_PIPE: return "a pipe";
        default: return "not a plain file";
    }
}

// Whether the file's ACL lets anyone but its owner, this user, the system and
// the administrators read or change it (a missing ACL lets everyone).
bool open_to_others(HANDLE file, std::string& error) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner and dacl point into the descriptor, which must stay allocated until the entries below
    // have been judged.
    const DWORD got = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor);
    // Permissions that cannot be read count as open, so the secret is refused; the text in error
    // tells this case from an ACL that was read.
    if (got != ERROR_SUCCESS) {
        error = "its permissions cannot be read: " + error_text(got);
        return true;
    }
    std::vector<uint8_t> user_buffer;
    PSID user = nullptr;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        // The first call only asks for the size needed. The SID found by the second points into
        // user_buffer, which therefore has to outlive the comparisons below.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_buffer.resize(size);
        if (size && GetTokenInformation(token, TokenUser, user_buffer.data(), size, &size))
            user = reinterpret_cast<TOKEN_USER*>(user_buffer.data())->User.Sid;
        CloseHandle(token);
    }
    // A null owner or user is skipped, because EqualSid needs two valid SIDs. If the process token
    // cannot be read, only the owner and the two built-in accounts are left to match.
    const auto trusted = [&](PSID sid) {
        return (owner && EqualSid(sid, owner)) || (user && EqualSid(sid, user)) ||
               IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    };
    // WRITE_DAC and WRITE_OWNER belong here because whoever holds them can grant himself the other
    // rights.
    const ACCESS_MASK reads_or_changes = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                                         GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
    // A null DACL grants everyone everything, while a DACL with no entries grants nothing: the
    // loop then finds none and the answer stays false.
    bool open = dacl == nullptr;
    for (DWORD i = 0; dacl && !open && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // Only plain allow entries that apply to the file itself are judged; an inherit-only entry
        // concerns children, not this object.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Header.AceFlags & INHERIT_ONLY_ACE)) continue;
        // The SID is stored inside the entry, beginning at SidStart. One entry that gives Everyone
        // FILE_READ_DATA is enough to end the loop with true.
        open = (ace->Mask & reads_or_changes) && !trusted(const_cast<DWORD*>(&ace->SidStart));
    }
    LocalFree(descriptor);
    return open;
}

// With `secret`: refused when its ACL lets others read or change it.
bool read_regular(const std::string& path, size_limit limit, bool secret, std::vector<uint8_t>& out,
                  std::string& error) {
    // Asked first because CreateFileW, without the flag for directories, fails on one with a mere
    // access error. If the attributes cannot be read, the open below reports why.
    const DWORD attributes = GetFileAttributesW(platform::wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = path + " is a directory, not a regular file";
        return false;
    }
    // READ_CONTROL is what lets open_to_others read the owner and the ACL through this handle.
    // Sharing for writing lets the open succeed while another program has the file open to write.
    const HANDLE file = CreateFileW(platform::wide(path).c_str(), GENERIC_READ | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Taken before the message is built, as later calls may change the last error.
        const DWORD why = GetLastError();
        error = why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND ? "no such file: " + path
                                                                          : "cannot open " + path + ": " + error_text(why);
        return false;
    }
    const handle_closer closer{file};
    if (const char* kind = kind_of(file)) {
        error = path + " is " + kind + ", not a regular file";
        return false;
    }
    std::string why;
    if (secret && open_to_others(file, why)) {
        // An empty why means the ACL was read and lets others in; otherwise it says why the ACL
        // could not be read.
        error = path + (why.empty() ? " may be read or changed by others than its owner" : ": " + why) +
                "; a secret must be its owner's alone: icacls \"" + path +
                "\" /inheritance:r /grant:r \"%USERNAME%:R\"";
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        error = "cannot read " + path + ": " + error_text(GetLastError());
        return false;
    }
    // At the end of the file ReadFile succeeds with n at 0, which read_within takes as the end.
    // The cast loses nothing: read_within asks for 65536 bytes at a time.
    const auto read_piece = [file](uint8_t* buffer, size_t size, std::string& why) -> int64_t {
        DWORD n = 0;
        if (ReadFile(file, buffer, static_cast<DWORD>(size), &n, nullptr)) return n;
        why = error_text(GetLastError());
        return -1;
    };
    return platform::read_within(path, limit, static_cast<uint64_t>(size.QuadPart), read_piece, out, error);
}
}  // namespace

bool read_file(const std::string& path, size_limit limit, std::vector<uint8_t>& out, std::string& error) {
    return read_regular(path, limit, false, out, error);
}

bool read_secret_file(const std::string& path, size_limit limit, std::vector<uint8_t>& out, std::string& error) {
    return read_regular(path, limit, true, out, error);
}

bool replace_file(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    const DWORD attributes = GetFileAttributesW(platform::wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // A symbolic link or junction would be replaced by a plain file.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            error = path + " is a symbolic link; give the file itself, or remove the link first";
            return false;
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            error = path + " is a directory, not a regular file; it is left as it is";
            return false;
        }
        // Access 0 asks neither to read nor to write, just enough to learn the kind. The handle is
        // closed at the end of this block, well before the move. A target that cannot be opened is
        // not refused here; the move decides.
        const HANDLE existing = CreateFileW(platform::wide(path).c_str(), 0,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const handle_closer closer{existing};
        const char* kind = existing == INVALID_HANDLE_VALUE ? nullptr : kind_of(existing);
        if (kind) {
            error = path + " is " + kind + ", not a regular file; it is left as it is";
            return false;
        }
    }
    // Either slash may end the folder: "out/run.json" splits into "out/" and "run.json". In the
    // same folder the temporary is on the same volume, so the move is a rename and not a copy.
    const auto slash = path.find_last_of("\\/");
    const std::string beside = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device source;
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        temporary = beside + "." + name + "." + std::to_string(source()) + std::to_string(GetTickCount()) + ".tmp";
        // CREATE_NEW fails on a name already taken, and only that failure tries another. Share
        // mode 0 keeps others from opening the temporary while it is written.
        file = CreateFileW(platform::wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot create a temporary file beside " + path + ": " + error_text(GetLastError());
        return false;
    }
    const char* failed = nullptr;
    // WriteFile takes a 32-bit length, so the data goes in pieces of at most 1 MiB: 2.5 MiB takes
    // 1, 1 and 0.5. A write of 0 bytes counts as failure, or the loop would not end.
    for (size_t done = 0; !failed && done < data.size();) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
        if (!WriteFile(file, data.data() + done, chunk, &n, nullptr) || n == 0) failed = "cannot write";
        done += n;
    }
    if (!failed && !FlushFileBuffers(file)) failed = "cannot flush";
    // Read before CloseHandle can change it; it means something only when failed is set.
    DWORD why = GetLastError();
    // Must come before the move: the handle shares nothing, so renaming the file while it is open
    // would be refused.
    CloseHandle(file);
    // Write-through makes the call return only once the move is on the disk; there is no separate
    // folder flush as on POSIX.
    if (!failed && !MoveFileExW(platform::wide(temporary).c_str(), platform::wide(path).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failed = "cannot rename", why = GetLastError();
    if (failed) {
        error = std::string(failed) + " the temporary " + temporary + " for " + path + ": " + error_text(why);
        // The move did not happen, so the old target is still there and only the temporary is
        // removed.
        DeleteFileW(platform::wide(temporary).c_str());
        return false;
    }
    return true;
}

namespace platform {

struct append_file::impl {
    // Null means not open. CreateFileW reports failure as INVALID_HANDLE_VALUE instead, so open()
    // stores a handle only after that test, and the other methods test for null.
    HANDLE handle = nullptr;
};

append_file::append_file() : impl_(std::make_unique<impl>()) {}

append_file::~append_file() {
    if (impl_->handle) CloseHandle(impl_->handle);
}

bool append_file::open(const std::string& path, std::string& error) {
    // Kept for the messages of append(). The share mode leaves out deletion, so the log cannot be
    // renamed or deleted while it is open here.
    path_ = path;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
    HANDLE h = CreateFileW(platform::wide(path).c_str(), FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = "cannot open the log " + path + " (" + error_text(GetLastError()) + ")";
        return false;
    }
    impl_->handle = h;
    return true;
}

bool append_file::is_open() const { return impl_->handle != nullptr; }

bool append_file::ends_mid_line() {
    HANDLE h = impl_->handle;
    LARGE_INTEGER size{};
    if (!h || !GetFileSizeEx(h, &size) || size.QuadPart == 0) return false;
    // The offset is split in two halves: a last byte at 0x100000005 gives Offset 5 and OffsetHigh
    // 1. Moving the file position by this read does not matter, since appends go to the end
    // regardless.
    OVERLAPPED at{};
    const ULONGLONG last = static_cast<ULONGLONG>(size.QuadPart - 1);
    at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(last >> 32);
    char c = '\n';
    DWORD n = 0;
    // A failed read counts as not being mid-line, as an empty or unopened file does.
    return ReadFile(h, &c, 1, &n, &at) && n == 1 && c != '\n';
}

bool append_file::append(const std::string& text, std::string& error) {
    HANDLE h = impl_->handle;
    DWORD n = 0;
    // The text goes in a single call; fewer bytes than asked is a failure and is not continued,
    // and what was written stays in the file.
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n != text.size()) {
        error = "cannot write the log " + path_ + " (" + error_text(GetLastError()) + ")";
        return false;
    }
    // Only after this flush may the caller count the text as kept; on failure it may already be in
    // the file.
    if (!FlushFileBuffers(h)) {
        error = "cannot flush the log " + path_ + " (" + error_text(GetLastError()) + ")";
        return false;
    }
    return true;
}

}  // namespace platform

}  // namespace prodstation
