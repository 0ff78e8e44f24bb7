// What the line benchmarks share: a child program whose output lines are
// stamped as they come, statistics, the recipe of the paced fixture's job, a
// fixture's events read back per chip, and the fixture's own ideal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace line_bench {

using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

constexpr double MS_PER_BYTE = 11.0 * 1000.0 / 115200.0;  // 115200 baud, 11 bits a byte
// "\ngetsn 16\n" and its reply: the length's 16 bytes after a 4-byte header.
constexpr double GETSN_MS = (10 + 16 + 4) * MS_PER_BYTE;

double ms_between(clock_type::time_point a, clock_type::time_point b);

struct stats {
    size_t n = 0;
    double median = 0, p90 = 0, p99 = 0, worst = 0, mean = 0;
};
stats stats_of(std::vector<double> v);
json stats_json(const stats& s);

// A program in a process group of its own; its standard output read line by
// line as it comes, each line stamped with when it came.
class child {
public:
    ~child();
    bool start(const std::vector<std::string>& argv, const std::string& err_path);
    // The exit status, or -1 when it was killed after `timeout`.
    int wait(std::chrono::seconds timeout);
    bool running();
    // To the program alone, not its group: its own children are left to
    // learn of it as they would.
    void signal(int number);

    struct line {
        clock_type::time_point at;
        std::string text;
    };
    std::vector<line> lines();
    clock_type::time_point started() const { return started_; }
    clock_type::time_point ended() const { return ended_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<line> lines_;
    clock_type::time_point started_, ended_;
};

// Runs a program to its end (60 s at most); its exit status, -1 when it did not end.
int run_to_end(const std::vector<std::string>& argv, const std::string& err_path);
std::string file_text(const std::string& path);
std::string sha256_hex(const std::string& data);

// A benchmark's command line, one option after another.
class arguments {
public:
    arguments(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool next();  // moves to the next option; false after the last
    const std::string& name() const { return name_; }
    // The option's value, taken: a whole number within [low, high], or any text.
    bool number(int low, int high, int& out);
    bool text(std::string& out);

private:
    int argc_, at_ = 0;
    char** argv_;
    std::string name_;
};

// The options both benchmarks take: the fixture's slots, chips and timings,
// the job's chunk 2, where the files go and how the results are shown.
struct common_options {
    explicit common_options(int default_slots) : slots(default_slots) {}
    int slots, chips = 20, dwell_ms = 1000, empty_ms = 1000, chunk2_bytes = 4096;
    bool keep = false, json_out = false;
    std::string dir = "/tmp";
    // Takes the option `args` is at when it is one of these (`ok`: its value was good).
    bool take(arguments& args, bool& ok);
};
constexpr const char* COMMON_SYNOPSIS = "[--slots N] [--chips C] [--dwell-ms D] [--empty-ms E] [--chunk2-bytes B]";

// The usage message, then 2: the exit status for bad options.
int usage(const char* program, const char* why, const char* synopsis);

// A new folder DIR/PREFIX_XXXXXX for a run's files.
class run_folder {
public:
    bool make(const std::string& dir, const std::string& prefix);
    const std::string& path() const { return path_; }
    // Removes the folder unless `keep` or the run failed (rc != 0), when it
    // says where it is; returns rc.
    int finish(int rc, bool keep) const;

private:
    std::string prefix_, path_;
};

// The bench job's recipe in `dir` (its items beside it, pool "bench"), each
// port a number and its device (none: the number is a COM port); false with
// `error` when it cannot be written.
bool write_recipe(const std::string& dir, const std::string& file, int chunk2_bytes,
                  const std::vector<std::pair<int, std::string>>& ports, std::string& error);

// Starts `chipsim --fixture` with these arguments after the program and
// waits until it has printed a line per slot.
bool start_fixture(child& fixture, const std::vector<std::string>& argv, size_t slots, const std::string& err_path,
                   std::string& error);

// Everything a fixture said about one chip, in its milliseconds.
struct chip_times {
    int slot = 0, index = 0;
    std::string chip;  // its identity, in hex
    double placed = NAN, answered = NAN, burn_started = NAN, burn_ended = NAN, removed = NAN;
    bool passed = false;       // its first burn's end
    bool last_passed = false;  // its last burn's end
    // Every serial-number payload its ended burns delivered, hex, in order: the
    // last is what it holds.
    std::vector<std::string> blocks;
    int burns = 0;
    std::string removed_why;
};
// Per chip in (slot, index) order; false when the file cannot be read.
bool read_fixture_events(const std::string& path, std::vector<chip_times>& chips);

// The fixture's own span for one slot with a station that reacts at once:
// each chip read the moment it is placed (one getsn exchange), its burn
// started at the reply, and the chip's going costing nothing, as the
// fixture places the next one on its own clock; the slot's burns as measured.
double ideal_slot_ms(int chips, int dwell_ms, int empty_ms, double burns_ms);

}  // namespace line_bench
