// prodstation's station and gang processes: what the display draws, how the
// host and its workers end together, and how a port is burned again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <sstream>
#include <stdexcept>

#include "gang.h"
#include "library_loader.h"
#include "progress.h"
#include "pty_device.h"
#include "station.h"

using namespace prodstation;
using namespace std::chrono_literals;

namespace {

using steady = std::chrono::steady_clock;

// Holds no single quote, so the test below can wrap it in single quotes for the shell's echo.
const char* const pass_result =
    R"({"type":"result","command":"burn","port":0,"class":"pass","result":0,"message":"PASS","steps":[{"step":"key1","outcome":"ok","ms":5,"event":0},{"step":"sn","outcome":"ok","ms":4,"event":12}],"ms":9})";

// Records the states the gang shows its observer.
struct recorder : gang_observer {
    std::vector<port_state> at_start;
    // Copies the states, so the test can examine them after run_gang has returned.
    void on_start(const std::vector<port_state>& ports) override { at_start = ports; }
};

TEST(Display, EveryPortsClockStartsWithTheGang) {
    recorder seen;
    const auto before = steady::now();
    // Each worker is a shell that echoes a finished result and exits, so ports 3 and 4 need no
    // device.
    run_gang({3, 4}, {step_id::key1, step_id::sn}, [](int) {
        return worker_launch{{"/bin/sh", "-c", std::string("echo '") + pass_result + "'"}, "", 5};
    }, seen, 20);
    const auto after = steady::now();
    ASSERT_EQ(seen.at_start.size(), 2u);
    // The two readings taken around the call bracket each start time; a time point left at its
    // default would fall before the first.
    for (const auto& p : seen.at_start) {
        EXPECT_GE(p.started, before) << "COM" << p.port;
        EXPECT_LE(p.started, after) << "COM" << p.port;
        EXPECT_EQ(p.last_mark, p.started) << "COM" << p.port;
    }
}

// A simulated chip in this process, bound as COM<port> for the library loaded here.
struct local_chip {
    chipsim::pty_device device;
    explicit local_chip(int port) {
        std::string error;
        // An ASSERT_ macro cannot be used in a constructor, so a failed start is recorded and
        // construction goes on.
        EXPECT_TRUE(device.start(error)) << error;
        // The final 1 overwrites an earlier value: each row of the test below starts a new chip on
        // port 41, whose path must replace the last one's.
        setenv(("PRODUCTION_COM" + std::to_string(port)).c_str(), device.path().c_str(), 1);
    }
};

burn_job small_job(int port) {
    burn_job job;
    job.port = port;
    // Index 0 here is key 1 on the chip, where the test looks it up with keys.at(1).
    job.key[0] = {0x5a, 0xa5};
    // The block's size must match the lengths below: 2 serial number bytes, then 32 zero bytes, 34
    // in all.
    job.sn_block = bytes(2 + 32, 0);
    job.sn_block[0] = 0x42;
    job.sn_block[1] = 0x43;
    job.sn_len = 2;
    job.sn_after = 32;
    return job;
}

TEST(Callback, AThrowingSinkNeverUnwindsThroughTheLibrary) {
    production_library lib;
    std::string error;
    ASSERT_TRUE(lib.load(PRODUCTION_LIBRARY, error)) << error;
    struct row {
        const char* name;
        void (*raise)();
        const char* why;
    } rows[] = {
        {"runtime_error", [] { throw std::runtime_error("sink broke"); }, "sink broke"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"not an exception", [] { throw 7; }, "unknown exception"},
    };
    for (const auto& r : rows) {
        local_chip chip(41);
        int calls = 0;
        // Counts before throwing, so calls that fail are counted too.
        const line_sink sink = [&](const nlohmann::json&) {
            ++calls;
            r.raise();
        };
        device_result result;
        EXPECT_NO_THROW(result = run_burn(lib.api(), small_job(41), sink)) << r.name;
        // Two calls, one for each item burned, show that the first throw does not stop later
        // events from reaching the sink.
        EXPECT_EQ(calls, 2) << r.name;
        // The device was burned in full, and the result says what was not reported.
        EXPECT_EQ(result.code, exit_code::pass) << r.name << ": " << result.message;
        // Both failures are counted but only the first is quoted; the thrown int has no what(), so
        // its row expects "(first: event 0, unknown exception)".
        EXPECT_NE(result.message.find("2 progress event(s) could not be reported (first: event 0, " +
                                      std::string(r.why) + ")"),
                  std::string::npos)
            << r.name << ": " << result.message;
        // Checks what the chip itself holds, so a pass does not rest on the reported result alone.
        chip.device.with_model([&](const chipsim::chip_model& m) {
            EXPECT_EQ(m.held().keys.at(1), (bytes{0x5a, 0xa5})) << r.name;
            EXPECT_TRUE(m.held().sn_burned) << r.name;
        });
    }
}

}  // namespace
