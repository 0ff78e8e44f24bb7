// prodstation's station and gang processes: what the display draws, how the
// host and its workers end together, and how a port is burned again.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "gang.h"
#include "progress.h"

using namespace prodstation;
using namespace std::chrono_literals;

namespace {

using steady = std::chrono::steady_clock;

const char* const pass_result =
    R"({"type":"result","command":"burn","port":0,"class":"pass","result":0,"message":"PASS","steps":[{"step":"key1","outcome":"ok","ms":5,"event":0},{"step":"sn","outcome":"ok","ms":4,"event":12}],"ms":9})";

// Records the states the gang shows its observer.
struct recorder : gang_observer {
    std::vector<port_state> at_start;
    void on_start(const std::vector<port_state>& ports) override { at_start = ports; }
};

TEST(Display, EveryPortsClockStartsWithTheGang) {
    recorder seen;
    const auto before = steady::now();
    run_gang({3, 4}, {step_id::key1, step_id::sn}, [](int) {
        return worker_launch{{"/bin/sh", "-c", std::string("echo '") + pass_result + "'"}, "", 5};
    }, seen, 20);
    const auto after = steady::now();
    ASSERT_EQ(seen.at_start.size(), 2u);
    for (const auto& p : seen.at_start) {
        EXPECT_GE(p.started, before) << "COM" << p.port;
        EXPECT_LE(p.started, after) << "COM" << p.port;
        EXPECT_EQ(p.last_mark, p.started) << "COM" << p.port;
    }
}

}  // namespace
