#include "platform/terminal.h"

#include <windows.h>

#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

namespace prodstation::platform {

namespace {
DWORD mode_before = 0;

// What is still held was written for the mode it is leaving.
void restore_mode() {
    std::cout.flush();
    SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), mode_before);
}

// Where the last whole UTF-8 character of text[0, n) ends: a character cut
// by the end waits for its other bytes.
size_t whole_characters(const std::string& text, size_t n) {
    size_t start = n;
    for (int back = 0; start > 0 && back < 4; ++back) {
        const auto c = static_cast<unsigned char>(text[--start]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return n - start < length ? start : n;
    }
    return n;
}

// Text for the console, held until a flush (or a long line's end) and then
// written as UTF-16 in one call.
class console_buffer : public std::streambuf {
public:
    explicit console_buffer(HANDLE console) : console_(console) {}

protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        pending_.push_back(static_cast<char>(c));
        write_when_long();
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<size_t>(n));
        write_when_long();
        return n;
    }
    int sync() override {
        write(whole_characters(pending_, pending_.size()));
        return 0;
    }

private:
    static constexpr size_t long_text = 1 << 16;

    // Long text without a flush goes out up to its last line break, which cuts
    // neither a control sequence nor a character.
    void write_when_long() {
        if (pending_.size() < long_text) return;
        const size_t at = pending_.rfind('\n');
        if (at != std::string::npos) write(at + 1);
    }

    void write(size_t n) {
        if (n == 0) return;
        const int size = static_cast<int>(n);
        std::wstring wide(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, pending_.data(), size, nullptr, 0)), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, pending_.data(), size, wide.data(), static_cast<int>(wide.size()));
        for (size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            if (!WriteConsoleW(console_, wide.data() + done, static_cast<DWORD>(wide.size() - done), &written, nullptr) ||
                written == 0)
                break;
            done += written;
        }
        pending_.erase(0, n);
    }

    HANDLE console_;
    std::string pending_;
};

// The stream's buffer for a console handle; none for a file or a pipe.  Never
// freed: the streams are flushed at exit after every static is gone.
std::streambuf* console_buffer_for(DWORD which) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) ? new console_buffer(h) : nullptr;
}
}  // namespace

terminal_kind stdout_terminal() {
    static const terminal_kind kind = [] {
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        if (!GetConsoleMode(out, &mode_before)) return terminal_kind::none;
        // A console before Windows 10 refuses the mode: it would show the sequences as text.
        if (!SetConsoleMode(out, mode_before | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
            return terminal_kind::plain;
        std::atexit(restore_mode);  // the console goes back to the shell as it was
        return terminal_kind::vt;
    }();
    return kind;
}

void use_console_streams() {
    if (std::streambuf* out = console_buffer_for(STD_OUTPUT_HANDLE)) std::cout.rdbuf(out);
    if (std::streambuf* err = console_buffer_for(STD_ERROR_HANDLE)) std::cerr.rdbuf(err);
}

namespace {
// The part of the console's buffer that is on the screen; false without a console.
bool console_window(SMALL_RECT& window) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
    window = info.srWindow;
    return true;
}
}  // namespace

int terminal_width() {
    SMALL_RECT window{};
    return console_window(window) ? window.Right - window.Left + 1 : 0;
}

int terminal_height() {
    SMALL_RECT window{};
    return console_window(window) ? window.Bottom - window.Top + 1 : 0;
}

}  // namespace prodstation::platform
