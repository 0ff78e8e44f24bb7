// The reference burn (three 16-byte keys, chunk 1 of 288 bytes, chunk 2 of
// 100 bytes, a serial number with counts 0, 16, 32) against a simulated chip
// that reads at the line rate, on each target.  Prints the wall time over the
// line-rate limit and the CPU time the host spent.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// About 95.5 microseconds a byte, so 1000 frame bytes add roughly 95 ms to the limit.
constexpr double SECONDS_PER_BYTE = 11.0 / 115200.0;
// One 10 ms pause for each of the six burn commands: three keys, two chunks and the serial number.
// Adding or dropping an item in the burn step means changing the 6 too.
constexpr double PAUSES_S = 6 * 0.010;
constexpr int RUNS = 3;

struct measurement {
    double wall_s = 0, limit_s = 0, cpu_ms = 0, wait_wall_s = 0, wait_cpu_ms = 0;
    size_t frame_bytes = 0;
    bool ok = false;
};

// Binds a new simulated device for each call. On failure it prints the reason to stderr and
// returns with ok still false, so the caller must check ok before using the figures.
measurement burn_once(const harness::target& t) {
    measurement m;
    harness::bound_device bound(t);
    if (!bound.ok()) {
        std::fprintf(stderr, "%s: %s\n", t.name.c_str(), bound.error().c_str());
        return m;
    }
    bound.device().set_pacing(true);
    std::vector<chipsim::reply_action> silent;
    std::string error;
    chipsim::parse_actions("silent", silent, error);
    // With no answer to getsn, the later readsn step waits out its limit, which shows what waiting
    // alone costs in CPU time.
    bound.device().with_model([&](chipsim::chip_model& chip) { chip.script("getsn", silent); });
    const auto r = bound.run("dll_host", {"init:{com}", "burn:key1=16,key2=16,key3=16,chunk1=288,chunk2=100,b=0,sn=16,a=32",
                                          "readsn:16", "deinit"});
    const auto steps = harness::step_lines(r);
    // Results are indexed by step order: 0 init, 1 burn, 2 readsn, 3 deinit. The readsn result is
    // not checked, since the silent chip makes that step fail.
    if (r.exit_code != 0 || steps.size() != 4 || steps[1].rc != 0) {
        std::fprintf(stderr, "%s: burn failed (exit %d)\n%s\n", t.name.c_str(), r.exit_code, r.errors.c_str());
        return m;
    }
    // The prefix test leaves out getsn. The 2 counts the newlines around the command: "burnsn 0 16
    // 32" has 14 characters and 48 payload bytes, giving 64.
    for (const auto& f : bound.device().frames())
        if (f.command.rfind("burn", 0) == 0) m.frame_bytes += 2 + f.command.size() + f.payload.size();
    m.limit_s = static_cast<double>(m.frame_bytes) * SECONDS_PER_BYTE + PAUSES_S;
    m.wall_s = static_cast<double>(steps[1].ms) / 1000.0;
    m.cpu_ms = static_cast<double>(steps[1].cpu_ms);
    m.wait_wall_s = static_cast<double>(steps[2].ms) / 1000.0;  // a silent getsn: all waiting
    m.wait_cpu_ms = static_cast<double>(steps[2].cpu_ms);
    m.ok = true;
    return m;
}

}  // namespace

int main() {
    std::printf("%-6s %11s %9s %9s %7s %9s   %s\n", "target", "frame bytes", "limit s", "wall s", "ratio", "cpu ms",
                "silent getsn: wall s, cpu ms");
    int failures = 0;
    for (const auto& t : harness::all_targets()) {
        std::string why;
        if (!harness::target_built(t, why)) {
            std::printf("%-6s skipped: %s\n", t.name.c_str(), why.c_str());
            continue;
        }
        std::vector<measurement> runs;
        for (int i = 0; i < RUNS; ++i) {
            const measurement m = burn_once(t);
            if (!m.ok) {
                // One failed run ends this target's series and makes the exit code 1, though
                // earlier good runs are still reported.
                ++failures;
                break;
            }
            runs.push_back(m);
        }
        if (runs.empty()) continue;
        std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.wall_s < b.wall_s; });
        // Three runs give index 1, the middle one; two give the slower. The whole row comes from
        // that single run.
        const measurement& median = runs[runs.size() / 2];
        std::printf("%-6s %11zu %9.3f %9.3f %7.3f %9.0f   %.2f, %.0f\n", t.name.c_str(), median.frame_bytes,
                    median.limit_s, median.wall_s, median.wall_s / median.limit_s, median.cpu_ms, median.wait_wall_s,
                    median.wait_cpu_ms);
    }
    return failures == 0 ? 0 : 1;
}
