/*
 * Drives a headless Chromium over its debugging protocol, through a pair of pipes and without a
 * network port. start() launches the browser, opens a page and attaches a session to it;
 * navigating, evaluating and taking screenshots all go through call(), which writes one request
 * and reads messages until the answer with the same id arrives. Events that come in between go to
 * note_event(), which collects the page's errors, so these are gathered only while a call is
 * waiting. The destructor asks the browser to close, then kills its whole process group and reaps
 * it.
 */
#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever. Past the deadline the
// result is 0, which makes poll look once and return.
int remaining_ms(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `fd` to have input; false at the deadline.
bool readable(int fd, clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The time left is worked out anew on each round, so interruptions by signals can't
        // stretch the wait. A closed pipe also counts as readable; the read that follows then
        // finds the end.
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
    }
}

// A pipe may take only part of the data, so this goes on from where the last write stopped. An
// interrupted write is tried again; any other failure, such as a browser that is gone, gives
// false.
bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Collects six bits per character and puts out a byte as soon as eight are there. "TQ==" gives 19
// and 16, together 1232 in twelve bits; shifted right by 4 that is 77, the letter M, and the four
// bits left over are dropped. Padding, line breaks and other foreign characters are skipped, not
// reported.
std::string base64_decode(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool on_path(const std::string& name, std::string& path) {
    // A name with a slash is a path already and isn't searched for, as in a shell.
    if (name.find('/') != std::string::npos) {
        path = name;
        return executable(name);
    }
    const char* env = std::getenv("PATH");
    std::stringstream dirs(env ? env : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        if (executable(dir + "/" + name)) {
            path = dir + "/" + name;
            return true;
        }
    }
    return false;
}

// Starts the browser in a process group of its own, its output into
// `log_path`, with `to` as its descriptor 3 and `from` as 4 and no other
// descriptor of ours (a server's listening socket must not live on in it).
pid_t spawn_browser(const std::vector<std::string>& argv, const std::string& log_path, int to, int from,
                    std::string& error) {
    // posix_spawn wants pointers to writable characters, so they lead into this copy, which has to
    // stay unchanged until the spawn is done.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    // Moved above 4 first, so that one dup2 cannot overwrite the other's source.
    const int to_high = ::fcntl(to, F_DUPFD_CLOEXEC, 5), from_high = ::fcntl(from, F_DUPFD_CLOEXEC, 5);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The pipes are close-on-exec, but dup2 clears that flag on its target, so exactly the copies
    // at 3 and 4 survive into the browser.
    posix_spawn_file_actions_adddup2(&actions, to_high, 3);
    posix_spawn_file_actions_adddup2(&actions, from_high, 4);
    // Takes effect after the dup2 actions, as file actions run in the order they were added.
    // Placed earlier, it would close to_high and from_high before they were copied.
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and start() ignores SIGPIPE in this process.
    // Without the reset the browser would inherit that.
    for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_high);
    ::close(from_high);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

// True once the process has ended, within the timeout; it is left
// unreaped, so its group id still names its group.
bool ended(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        // Zeroed, because with WNOHANG waitid also returns 0 when nothing has ended yet. Only
        // si_pid then tells the two cases apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// ------------------------------------------------------------------ chromium

bool find_chromium(std::string& path, std::string& error) {
    // An explicit choice is binding: if it can't be run the search fails instead of quietly taking
    // another browser. An empty value counts as not set.
    if (const char* chosen = std::getenv("CHROMIUM"); chosen && *chosen) {
        if (on_path(chosen, path)) return true;
        error = std::string("CHROMIUM=") + chosen + " is not a program here";
        return false;
    }
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"})
        if (on_path(name, path)) return true;
    error = "no Chromium found: install Debian's chromium (scripts/install-deps.sh does) or set CHROMIUM to the browser";
    return false;
}

chromium::~chromium() {
    if (to_browser_ >= 0) {
        nlohmann::json ignored;
        std::string error;
        // Sent to the browser, not to the page's session. The outcome is ignored, since the kill
        // below follows either way.
        call("Browser.close", nlohmann::json::object(), ignored, error, false);
        // Gives the browser up to five seconds to shut down by itself. It isn't reaped here, so
        // its id still names the group when the kill comes.
        if (pid_ > 0) ended(pid_, std::chrono::seconds(5));
    }
    if (pid_ > 0) {
        // The renderers and helpers too, whether or not the browser ended.
        ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (to_browser_ >= 0) ::close(to_browser_);
    if (from_browser_ >= 0) ::close(from_browser_);
}

bool chromium::start(std::string& error, int width, int height) {
    std::string program;
    if (!find_chromium(program, error)) return false;
    // A write to a browser that died must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    root_folder_ = temp_folder("chromium-test");
    // The folder holds the profile and the log, so every run starts with a fresh profile and
    // shares none with a browser the user has open.
    if (!root_folder_.ok()) {
        error = root_folder_.error();
        return false;
    }
    root_ = root_folder_.path();
    const std::string profile = root_ + "/profile";
    ::mkdir(profile.c_str(), 0700);

    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv = {program,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + profile,
                                     "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                     "--remote-debugging-pipe"};
    // Chromium's sandbox refuses root; a user's run keeps it.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    if (!trusted_keys_.empty()) {
        std::string keys;
        // The option takes a single list: keys a and b become "a,b".
        for (const auto& k : trusted_keys_) keys += (keys.empty() ? "" : ",") + k;
        argv.push_back("--ignore-certificate-errors-spki-list=" + keys);
    }
    argv.push_back("about:blank");
    // The protocol: the browser reads descriptor 3 and writes 4.
    pid_ = spawn_browser(argv, root_ + "/chromium.log", to[0], from[1], error);
    ::close(to[0]);
    ::close(from[1]);
    // Ours are the write end of one pipe and the read end of the other. The browser's ends are
    // closed in this process by now; if from[1] stayed open here, a browser that died would never
    // show as end of input. Both are stored before the check of pid_, so the destructor closes
    // them after a failed start too.
    to_browser_ = to[1];
    from_browser_ = from[0];
    if (pid_ < 0) return false;

    nlohmann::json result;
    // The first exchange, so it also shows whether the browser came up at all. No page session
    // exists yet, hence the false at the end; the log goes into the error, as it usually holds the
    // real reason.
    if (!call("Target.createTarget", {{"url", "about:blank"}}, result, error, false)) {
        error = "Chromium (" + program + ") did not answer: " + error + "\n" + log_tail();
        return false;
    }
    const std::string target = result.value("targetId", "");
    // With flatten, messages of the page travel over the same pipes and are told apart by a
    // sessionId. The calls after this one carry it.
    if (!call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, result, error, false)) return false;
    session_ = result.value("sessionId", "");
    // The page reports exceptions and log entries only once these domains are enabled, so this
    // comes before any navigation. The fixed size and scale keep screenshots alike from one
    // machine to another.
    return call("Page.enable", nlohmann::json::object(), result, error) &&
           call("Runtime.enable", nlohmann::json::object(), result, error) &&
           call("Log.enable", nlohmann::json::object(), result, error) &&
           call("Emulation.setDeviceMetricsOverride",
                {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, result, error);
}

bool chromium::next_message(nlohmann::json& message, clock::time_point deadline, std::string& error) {
    for (;;) {
        // A zero byte ends each message. One read may bring half a message or several, so buffer_
        // keeps the rest between calls: from "A", zero, "B" this call returns A and leaves B to be
        // completed.
        const auto end = buffer_.find('\0');
        if (end != std::string::npos) {
            // Parsed without exceptions: bad text gives a discarded value. It is taken off the
            // buffer before the check, so the next call doesn't stumble over it again.
            message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
            buffer_.erase(0, end + 1);
            if (message.is_discarded()) {
                error = "the browser sent a message that is not JSON";
                return false;
            }
            return true;
        }
        if (!readable(from_browser_, deadline)) {
            error = "no answer from the browser in time";
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "the browser closed its end of the protocol (it ended?)";
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

// Turns three kinds of event into lines of page_errors_: exceptions nobody caught, error entries
// of the browser's log, and the page's own console.error calls. Other events are dropped.
void chromium::note_event(const nlohmann::json& m) {
    const std::string method = m.value("method", "");
    const nlohmann::json params = m.value("params", nlohmann::json::object());
    if (method == "Runtime.exceptionThrown") {
        const auto& d = params.value("exceptionDetails", nlohmann::json::object());
        std::string words = d.value("text", "exception");
        if (d.contains("exception")) words += " " + d["exception"].value("description", "");
        page_errors_.push_back(words);
    } else if (method == "Log.entryAdded") {
        const auto& e = params.value("entry", nlohmann::json::object());
        // A view the station does not serve answers 404: the network's errors are the page's to handle.
        if (e.value("level", "") == "error" && e.value("source", "") != "network")
            page_errors_.push_back(e.value("source", "") + ": " + e.value("text", "") + " " + e.value("url", ""));
    } else if (method == "Runtime.consoleAPICalled" && params.value("type", "") == "error") {
        page_errors_.push_back("console.error: " + params.dump());
    }
}

bool chromium::call(const std::string& method, const nlohmann::json& params, nlohmann::json& result,
                    std::string& error, bool in_page) {
    if (to_browser_ < 0) {
        error = "the browser is not running";
        return false;
    }
    // A number is never used twice in one browser's life, so an answer can be matched to its
    // request without doubt.
    const int id = next_id_++;
    nlohmann::json request = {{"id", id}, {"method", method}, {"params", params}};
    if (in_page) request["sessionId"] = session_;
    // The zero byte ends the request. None can occur inside it, as dump() escapes control
    // characters.
    if (!write_all(to_browser_, request.dump() + std::string(1, '\0'))) {
        error = "the browser does not take the request " + method + " (it ended?)";
        return false;
    }
    // One deadline for the whole call: a page that keeps sending events can't put it off.
    const auto deadline = clock::now() + std::chrono::seconds(30);
    for (;;) {
        nlohmann::json m;
        if (!next_message(m, deadline, error)) {
            error = method + ": " + error;
            return false;
        }
        // A message without an id is an event, not an answer.
        if (!m.contains("id")) {
            note_event(m);
            continue;
        }
        // An answer to an earlier call that gave up at its deadline may still arrive; it is passed
        // over.
        if (m["id"] != id) continue;
        if (m.contains("error")) {
            error = method + ": " + m["error"].dump();
            return false;
        }
        result = m.value("result", nlohmann::json::object());
        return true;
    }
}

bool chromium::navigate(const std::string& url, std::string& error, const std::string& lands_at) {
    nlohmann::json result;
    if (!call("Page.navigate", {{"url", url}}, result, error)) return false;
    if (result.contains("errorText")) {
        error = "loading " + url + ": " + result["errorText"].get<std::string>();
        return false;
    }
    // Page.navigate answers before the page has finished loading, so the load is awaited here. The
    // address is checked as well, because the old page may still be there and complete. lands_at
    // is for an address that redirects elsewhere; dump() turns the text into a quoted literal that
    // JavaScript can read.
    return wait_for("document.readyState === 'complete' && location.href.startsWith(" +
                        nlohmann::json(lands_at.empty() ? url : lands_at).dump() + ")",
                    std::chrono::seconds(15), error);
}

bool chromium::evaluate(const std::string& expression, nlohmann::json& value, std::string& error) {
    nlohmann::json result;
    // awaitPromise makes the browser answer with what a promise settles to, and returnByValue
    // sends the value itself as JSON, not a handle to an object in the page.
    if (!call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, result,
              error))
        return false;
    if (result.contains("exceptionDetails")) {
        const auto& d = result["exceptionDetails"];
        error = "the page threw: " + (d.contains("exception") ? d["exception"].value("description", d.dump()) : d.dump());
        return false;
    }
    // An expression that gives undefined has no value in the answer and comes out as null.
    value = result.contains("result") ? result["result"].value("value", nlohmann::json()) : nlohmann::json();
    return true;
}

bool chromium::wait_for(const std::string& expression, std::chrono::milliseconds timeout, std::string& error) {
    const auto deadline = clock::now() + timeout;
    nlohmann::json value;
    std::string last;
    for (;;) {
        // An evaluation that fails is no reason to stop, since the page may just be changing; its
        // error is kept for the message at the deadline. The expression is tried at least once,
        // even with a timeout of zero.
        if (evaluate(expression, value, last)) {
            // Only a real true ends the wait. A 1 or a non-empty string, true enough for
            // JavaScript, doesn't, so expressions must end in a comparison or the like.
            if (value == true) return true;
            last = "it gave " + value.dump();
        }
        if (clock::now() >= deadline) {
            error = "waited " + std::to_string(timeout.count()) + " ms for " + expression + ": " + last;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool chromium::screenshot(const std::string& png_path, std::string& error) {
    nlohmann::json result;
    if (!call("Page.captureScreenshot", {{"format", "png"}}, result, error)) return false;
    std::ofstream out(png_path, std::ios::binary | std::ios::trunc);
    // The protocol carries the image as base64 text within JSON, so it is decoded to bytes, and
    // the file is opened as binary to keep them unchanged.
    out << base64_decode(result.value("data", ""));
    if (!out) {
        error = "cannot write " + png_path;
        return false;
    }
    return true;
}

std::string chromium::log_tail() const {
    std::ifstream in(root_ + "/chromium.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the last 3000 bytes, where the reason for a failed start is likely to stand. A log
    // that doesn't exist reads as empty.
    if (all.size() > 3000) all = "..." + all.substr(all.size() - 3000);
    return "browser output:\n" + all;
}

}  // namespace harness
