/*
 * Starts helper programs, times what they print, turns samples into statistics and prepares the
 * files a benchmark run needs. A child is started first; from then on a reader thread appends
 * stamped lines under a mutex while the caller polls, and wait() joins that thread, so the lines
 * are complete once it returns. The fixture is such a child, and start_fixture counts its lines to
 * know when it is up. Its event file is folded afterwards into one record per chip, whose times
 * can be set against the ideal computed at the end.
 */
#include "line_common.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace line_bench {

double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes its own copy because it sorts; the median, percentiles and worst all read from sorted
// order. Without samples everything stays zero, which also avoids dividing by n. With an even
// count the median is the mean of the two middle values.
stats stats_of(std::vector<double> v) {
    stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    // Nearest rank, with no interpolation: for 20 samples p90 gives ceil(18) - 1 = index 17, and
    // p99 gives ceil(19.8) - 1 = index 19, the largest. The min keeps the index inside the vector.
    auto at = [&](double p) {
        return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())) - 1))];
    };
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.p90 = at(0.9);
    s.p99 = at(0.99);
    s.worst = v.back();
    for (double x : v) s.mean += x;
    s.mean /= static_cast<double>(v.size());
    return s;
}

json stats_json(const stats& s) {
    return {{"n", s.n}, {"median", s.median}, {"p90", s.p90}, {"p99", s.p99}, {"worst", s.worst}, {"mean", s.mean}};
}

// ------------------------------------------------------------ processes

child::~child() {
    // The group is killed before the join: the reader ends only when the pipe's write end is
    // closed everywhere, including in programs the child started itself.
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
}

// True means only that the fork worked. When the program cannot be executed, the forked process
// exits with 127, which wait() then returns.
bool child::start(const std::vector<std::string>& argv, const std::string& err_path) {
    int out[2];
    if (::pipe(out) != 0) return false;
    started_ = clock_type::now();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::close(out[0]);
        // The pointers refer to the strings in argv, which stay alive until execvp replaces the
        // process; the closing null is what marks the end of the list.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());  // "wine" by its name
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    const int fd = out[0];
    reader_ = std::thread([this, fd] {
        // Holds a line that has not ended yet. If one read brings "ab" and the next "c\nd\n", then
        // "abc" and "d" are both stamped with the second read's time.
        std::string pending;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            const auto now = clock_type::now();
            pending.append(buffer, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                lines_.push_back({now, pending.substr(0, eol)});
                pending.erase(0, eol + 1);
            }
        }
        ::close(fd);
    });
    return true;
}

// Polls every 20 ms, so the end can be noticed that much late. A death by signal gives 128 plus
// its number, so SIGKILL (9) reads as 137. On a timeout the whole group is killed, and ended_ is
// not set.
int child::wait(std::chrono::seconds timeout) {
    const auto until = clock_type::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (clock_type::now() > until) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
            if (reader_.joinable()) reader_.join();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    // Joined before the end is stamped, so ended_ also covers the time until the output has
    // closed.
    if (reader_.joinable()) reader_.join();
    ended_ = clock_type::now();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool child::running() {
    if (reaped_) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void child::signal(int number) {
    // The pid must be a real one: kill with -1 would reach every process the user may signal, and
    // a reaped pid may already belong to another program.
    if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

std::vector<child::line> child::lines() {
    // The copy is made under the lock, so a caller can walk it while the reader keeps appending.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// The result is -1 both when the program could not be started and when it was killed at the limit.
int run_to_end(const std::vector<std::string>& argv, const std::string& err_path) {
    child c;
    if (!c.start(argv, err_path)) return -1;
    return c.wait(std::chrono::seconds(60));
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool arguments::next() {
    // at_ starts at 0, the program's name, so the first call lands on argv[1].
    if (++at_ >= argc_) return false;
    name_ = argv_[at_];
    return true;
}

bool arguments::number(int low, int high, int& out) {
    if (at_ + 1 >= argc_) return false;
    const char* text = argv_[++at_];
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // The whole text must be a number: "12x" stops at the x and an empty value has no digits, so
    // both are refused. out is left as it was on failure.
    if (end == text || *end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

bool arguments::text(std::string& out) {
    if (at_ + 1 >= argc_) return false;
    out = argv_[++at_];
    return true;
}

// The return value says whether the option was known, ok whether its value was good, so a caller
// has to look at both: "--slots 65" returns true with ok false.
bool common_options::take(arguments& args, bool& ok) {
    const std::string& a = args.name();
    ok = true;
    if (a == "--slots") ok = args.number(1, 64, slots);
    else if (a == "--chips") ok = args.number(2, 100000, chips);
    else if (a == "--dwell-ms") ok = args.number(0, 600000, dwell_ms);
    else if (a == "--empty-ms") ok = args.number(0, 600000, empty_ms);
    else if (a == "--chunk2-bytes") ok = args.number(1, 1 << 20, chunk2_bytes);
    else if (a == "--dir") ok = args.text(dir);
    else if (a == "--keep") keep = true;
    else if (a == "--json") json_out = true;
    else return false;
    return true;
}

int usage(const char* program, const char* why, const char* synopsis) {
    // The padded empty string is as wide as the program's name, which lines the second row of
    // options up under the first.
    std::fprintf(stderr, "%s: %s\nusage: %s %s\n       %*s %s [--dir DIR] [--keep] [--json]\n", program, why, program,
                 COMMON_SYNOPSIS, static_cast<int>(std::strlen(program)), "", synopsis);
    return 2;
}

bool run_folder::make(const std::string& dir, const std::string& prefix) {
    prefix_ = prefix;
    std::string pattern = dir + "/" + prefix + "_XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "%s: cannot make a folder in %s: %s\n", prefix.c_str(), dir.c_str(), std::strerror(errno));
        return false;
    }
    // mkdtemp has replaced the X's in place, so pattern now holds the real folder's name.
    path_ = pattern;
    return true;
}

int run_folder::finish(int rc, bool keep) const {
    // Flushed first so that results on standard output come out before the note on standard error.
    std::fflush(stdout);
    std::error_code ec;
    if (keep || rc != 0) std::fprintf(stderr, "%s: its files are in %s\n", prefix_.c_str(), path_.c_str());
    else std::filesystem::remove_all(path_, ec);
    return rc;
}

// ------------------------------------------------------------ the line

std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

bool write_recipe(const std::string& dir, const std::string& file, int chunk2_bytes,
                  const std::vector<std::pair<int, std::string>>& ports, std::string& error) {
    const std::string key1(16, 'k'), chunk1(288, 'c'), chunk2(static_cast<size_t>(chunk2_bytes), 'd');
    std::ostringstream r;
    r << "name = \"line-bench\"\nversion = \"1\"\nread_length = 16\n";
    // The map yields its items in name order: chunk1, chunk2, key1. Each hash is taken from the
    // data in memory, not from the file.
    for (const auto& [item, data] : std::map<std::string, std::string>{{"key1", key1}, {"chunk1", chunk1}, {"chunk2", chunk2}}) {
        const std::string path = dir + "/" + item + ".bin";
        // The temporary stream closes at the end of this statement, so the file is fully written
        // before its permissions change.
        std::ofstream(path, std::ios::binary) << data;
        // The station takes a secret only when it is its owner's alone.
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     ignored);
        r << "[items." << item << "]\nfile = \"" << item << ".bin\"\nsha256 = \"" << sha256_hex(data) << "\"\n";
    }
    r << "[serial]\npool = \"bench\"\n";
    for (const auto& [number, device] : ports) {
        r << "[[ports]]\nnumber = " << number << "\n";
        if (!device.empty()) r << "device = \"" << device << "\"\n";
    }
    std::ofstream(dir + "/" + file) << r.str();
    // Reading the recipe back catches a failed open as well as a short write, since the stream's
    // own state is not looked at.
    if (file_text(dir + "/" + file) == r.str()) return true;
    error = "cannot write the recipe " + file + " in " + dir;
    return false;
}

bool start_fixture(child& fixture, const std::vector<std::string>& argv, size_t slots, const std::string& err_path,
                   std::string& error) {
    if (!fixture.start(argv, err_path)) {
        error = "cannot start chipsim";
        return false;
    }
    for (const auto until = clock_type::now() + std::chrono::seconds(10); fixture.lines().size() < slots;) {
        // A fixture that has died ends the wait at once instead of using up the 10 seconds; what
        // it wrote to its error file goes into the message.
        if (clock_type::now() > until || !fixture.running()) {
            error = "the fixture did not come up: " + file_text(err_path);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool read_fixture_events(const std::string& path, std::vector<chip_times>& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::map<std::pair<int, int>, chip_times> chips;
    for (std::string text; std::getline(in, text);) {
        json e = json::parse(text, nullptr, false);
        // With exceptions off, a broken line parses to a discarded value, which is no object, and
        // is skipped. So are events without a numeric index.
        if (!e.is_object() || !e["index"].is_number()) continue;
        chip_times& c = chips[{e["slot"].get<int>(), e["index"].get<int>()}];
        c.slot = e["slot"].get<int>();
        c.index = e["index"].get<int>();
        c.chip = e.value("chip", "");
        const std::string event = e.value("event", "");
        const double t = e.value("t_ms", NAN);
        // The first of each times the chip; a chip burned again shows in `burns`.
        auto first = [t](double& slot) {
            if (std::isnan(slot)) slot = t;
        };
        if (event == "placed") {
            first(c.placed);
        } else if (event == "answered") {
            first(c.answered);
        } else if (event == "burn_started") {
            first(c.burn_started);
            ++c.burns;
        } else if (event == "burn_ended") {
            // Must come before burn_ended is set, as NAN there marks the first end. A chip that
            // fails and then passes on a second burn gets passed = false, last_passed = true,
            // burns = 2 and the first burn's times.
            if (std::isnan(c.burn_ended)) c.passed = e.value("passed", false);
            first(c.burn_ended);
            c.last_passed = e.value("passed", false);
            if (e["sn_block"].is_string()) c.blocks.push_back(e["sn_block"].get<std::string>());
        } else if (event == "removed") {
            first(c.removed);
            c.removed_why = e.value("reason", "");
        }
    }
    out.clear();
    // The map's key is (slot, index), so walking it gives the promised order without a sort.
    for (auto& [key, c] : chips) out.push_back(c);
    return true;
}

double ideal_slot_ms(int chips, int dwell_ms, int empty_ms, double burns_ms) {
    // There is one empty gap fewer than chips. For 20 chips with 1000 ms dwell and 1000 ms empty:
    // 20 * 1002.86 + 19 * 1000, about 39057 ms, plus the burns.
    return chips * (GETSN_MS + dwell_ms) + burns_ms + (chips - 1) * static_cast<double>(empty_ms);
}

}  // namespace line_bench
