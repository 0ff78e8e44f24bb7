#include "platform/processes.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/utf8_win32.h"

namespace prodstation::platform {

namespace {
// Quotes one argument so that the child's C runtime splits it back unchanged.
std::string quote_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string last_error_text() { return "error " + std::to_string(GetLastError()); }

// The job that holds every child: when this process ends, however it ends,
// its last handle closes and the system kills what the job holds.
HANDLE children_job() {
    static const HANDLE job = [] {
        HANDLE h = CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (h && !SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(h);
            h = nullptr;
        }
        return h;
    }();
    return job;
}
}  // namespace

struct child_process::impl {
    HANDLE process = nullptr;
    HANDLE out = nullptr;
    HANDLE in = nullptr;
    HANDLE feeder = nullptr;
    // What the feeder is still to write, and whether to close after it;
    // shared with the feeder under `lock`, which `wake` tells of a change.
    CRITICAL_SECTION lock;
    HANDLE wake = nullptr;
    std::string queued;
    bool closing = true;
    bool ended = false;

    impl() {
        InitializeCriticalSection(&lock);
        wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    ~impl() {
        if (wake) CloseHandle(wake);
        DeleteCriticalSection(&lock);
    }
    void change(const std::string* text, bool close) {
        EnterCriticalSection(&lock);
        if (text) queued += *text;
        if (close) closing = true;
        LeaveCriticalSection(&lock);
        if (wake) SetEvent(wake);
    }
};

namespace {
// Feeds the child on a thread of its own: anonymous pipes cannot be written
// without blocking, and a worker that hangs before reading its job must not
// stall the parent.  Ends when the input is closed and written, or the child died.
DWORD WINAPI feed_input(void* context) {
    auto* state = static_cast<child_process::impl*>(context);
    for (bool alive = true; alive;) {
        std::string text;
        EnterCriticalSection(&state->lock);
        text.swap(state->queued);
        const bool last = state->closing;
        LeaveCriticalSection(&state->lock);
        for (size_t done = 0; alive && done < text.size();) {
            DWORD n = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 16));
            alive = WriteFile(state->in, text.data() + done, chunk, &n, nullptr) && n > 0;
            done += n;
        }
        if (last || !state->wake) break;
        WaitForSingleObject(state->wake, INFINITE);
    }
    CloseHandle(state->in);
    state->in = nullptr;
    return 0;
}
}  // namespace

child_process::child_process() : impl_(std::make_unique<impl>()) {}

child_process::~child_process() {
    if (impl_->process) {
        if (!impl_->ended) {
            TerminateProcess(impl_->process, 1);
            WaitForSingleObject(impl_->process, 5000);
        }
        CloseHandle(impl_->process);
    }
    impl_->change(nullptr, true);
    if (impl_->feeder) {
        WaitForSingleObject(impl_->feeder, 5000);
        CloseHandle(impl_->feeder);
    }
    if (impl_->out) CloseHandle(impl_->out);
}

bool child_process::start(const std::vector<std::string>& argv, const std::string& input, std::string& error,
                          bool keep_input_open) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0)) {
        error = "pipe: " + last_error_text();
        for (HANDLE h : {in_read, in_write, out_read, out_write})
            if (h) CloseHandle(h);
        return false;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    const HANDLE parent_err = GetStdHandle(STD_ERROR_HANDLE);
    if (parent_err && parent_err != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), parent_err, GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err;
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + quote_argument(a);
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so it never runs untied.  Out of a job
    // that this process may be in, where that job allows it (before Windows 8
    // a process could be in one job only).
    BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE,
                                  CREATE_SUSPENDED | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info);
    if (!started && GetLastError() == ERROR_ACCESS_DENIED)
        started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                                 &startup, &info);
    std::string why = started ? std::string() : last_error_text();
    if (started && !(children_job() && AssignProcessToJobObject(children_job(), info.hProcess))) {
        why = "cannot tie the worker to this process (job object: " + last_error_text() + ")";
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        started = FALSE;
    }
    if (started) ResumeThread(info.hThread);
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (err) CloseHandle(err);
    if (!started) {
        error = "cannot start " + argv[0] + ": " + why;
        CloseHandle(in_write);
        CloseHandle(out_read);
        return false;
    }
    CloseHandle(info.hThread);
    impl_->process = info.hProcess;
    impl_->out = out_read;
    impl_->in = in_write;
    impl_->queued = input;
    impl_->closing = !keep_input_open;
    impl_->feeder = CreateThread(nullptr, 0, feed_input, impl_.get(), 0, nullptr);
    if (!impl_->feeder) {  // no thread: feed the job here, and nothing after it
        impl_->closing = true;
        feed_input(impl_.get());
    }
    return true;
}

void child_process::send(const std::string& text) {
    if (impl_->feeder) impl_->change(&text, false);
}

void child_process::close_input() { impl_->change(nullptr, true); }

bool child_process::read_some(std::string& out) {
    if (!impl_->out) return false;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &available, nullptr)) break;  // closed
        if (available == 0) return true;
        std::string buffer(available, '\0');
        DWORD n = 0;
        if (!ReadFile(impl_->out, &buffer[0], available, &n, nullptr)) break;
        out.append(buffer.data(), n);
    }
    CloseHandle(impl_->out);
    impl_->out = nullptr;
    return false;
}

bool child_process::output_open() const { return impl_->out != nullptr; }

void child_process::kill() {
    if (impl_->process && !impl_->ended) TerminateProcess(impl_->process, 1);
}

bool child_process::poll_exit(int& status) {
    if (!impl_->process) return false;
    if (impl_->ended) return false;
    if (WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    impl_->ended = true;
    status = static_cast<int>(code);
    return true;
}

void wait_for_output(const std::vector<child_process*>& children, int timeout_ms) {
    // Anonymous pipes cannot be waited on; look at them every few ms.
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
    for (;;) {
        for (auto* c : children) {
            if (!c->impl_->out) continue;
            DWORD available = 0;
            if (!PeekNamedPipe(c->impl_->out, nullptr, 0, nullptr, &available, nullptr) || available > 0) return;
        }
        if (GetTickCount64() >= until) return;
        Sleep(10);
    }
}

std::string self_path() {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    return std::string(self, n);
}

void ignore_broken_pipes() {}

namespace {
// A worker leaves Ctrl-C and Ctrl-Break to its parent, which stops it.
BOOL WINAPI leave_to_parent(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }
}  // namespace

void forget_environment(const std::string& name) {
    // Both copies: the C runtime's (getenv; "NAME=" removes it) and the
    // block children inherit.
    _putenv((name + "=").c_str());
    SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool tie_to_parent(long parent) {
    SetConsoleCtrlHandler(leave_to_parent, TRUE);
    // The parent's job kills this process with it; here only see that it is still there.
    if (parent == 0) return true;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(parent));
    if (!h) return false;
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

}  // namespace prodstation::platform
