/*
 * Reads an input file into memory on Windows, up to a byte limit set by the caller. The path is
 * first checked for a directory, then opened, and the open handle is checked for type and size
 * before the bytes are read in blocks. Failures return false with a text in error, system ones
 * with their numeric code.
 */
#include "files.h"

#include <windows.h>

namespace prodstation {

namespace {
std::string error_text(DWORD code) { return "error " + std::to_string(code); }

struct handle_closer {
    HANDLE handle;
    ~handle_closer() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// Devices (CON, NUL, COM1) and pipes are not files on a disk.
const char* kind_of(HANDLE file) {
    // Null stands for a file on a disk, the one kind read_file accepts; the other texts complete
    // its refusal message.
    switch (GetFileType(file)) {
        case FILE_TYPE_DISK: return nullptr;
        case FILE_TYPE_CHAR: return "a character device";
        case FILE_TYPE_PIPE: return "a pipe";
        default: return "not a plain file";
    }
}
}  // namespace

bool read_file(const std::string& path, size_t max_size, std::vector<uint8_t>& out, std::string& error) {
    // Asked before the open, because CreateFileA with these flags fails on a directory with a
    // plain access error that would not say why.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = path + " is a directory, not a regular file";
        return false;
    }
    // Other programs may keep the file open for writing, so its size can change after the check
    // below; the loop counts again.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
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
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        error = "cannot read " + path + ": " + error_text(GetLastError());
        return false;
    }
    if (static_cast<uint64_t>(size.QuadPart) > max_size) {
        error = path + " is " + std::to_string(size.QuadPart) + " bytes, more than the " + std::to_string(max_size) +
                "-byte limit";
        return false;
    }
    out.clear();
    uint8_t buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            error = "cannot read " + path + ": " + error_text(GetLastError());
            return false;
        }
        // A successful read of zero bytes is the end of the file.
        if (n == 0) return true;
        out.insert(out.end(), buffer, buffer + n);
        if (out.size() > max_size) {
            error = path + " grew past the " + std::to_string(max_size) + "-byte limit while it was read";
            return false;
        }
    }
}

}  // namespace prodstation
