// The serial port's own edge cases, run on the POSIX backend and on the
// Win32 backend under Wine, through a probe program that drives one port.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "harness.h"

namespace {

using results = std::vector<long long>;

// One scenario: the probe runs the steps in order against one port while the test may send bytes
// from the device side, then check looks at both ends.
struct port_case {
    std::string name;
    // Commands for the probe, with arguments after colons. Each gives one output line, sleeps
    // included, so a step's index here is also its index in check.
    std::vector<std::string> steps;
    std::function<void(const std::vector<harness::step_line>&, chipsim::pty_device&)> check;
    std::vector<chipsim::bytes> inject = {};  // sent to the host 150 ms apart, starting 150 ms after it opens
};

// Puts the return codes in one list, so a single comparison also catches a missing or extra step.
results rcs(const std::vector<harness::step_line>& steps) {
    results out;
    for (const auto& s : steps) out.push_back(s.rc);
    return out;
}

const std::vector<port_case> port_cases = {
    {"missing_device_leaves_the_port_closed",
     {"open:250", "is_open", "purge", "write:41", "read:4", "read-exact:4:1", "close", "close"},
     [](const auto& steps, chipsim::pty_device&) {
         // With nothing open, each operation returns 0 except close, which succeeds even when
         // repeated.
         EXPECT_EQ(rcs(steps), (results{0, 0, 0, 0, 0, 0, 1, 1}));
         // The read has a limit of 1 s, but a closed port must fail without waiting for it.
         EXPECT_LT(steps[5].ms, 500);
     }},
    {"open_twice_keeps_the_first_open",
     {"open:{com}", "open:{com}", "is_open", "sleep:200", "close", "is_open", "close"},
     [](const auto& steps, chipsim::pty_device& device) {
         // The second open returns 1 yet the device sees a single open, so one close is enough to
         // leave the port closed.
         EXPECT_EQ(rcs(steps), (results{1, 1, 1, 0, 1, 0, 1}));
         EXPECT_EQ(device.host_opens(), 1);
     }},
    {"writes_send_exactly_what_was_asked_on_a_configured_line",
     {"open:{com}", "write-len:0", "write-len:-1", "write:0a676574736e20340a", "sleep:200", "close", "write:41"},
     [](const auto& steps, chipsim::pty_device& device) {
         // The hex is a newline, the seven characters of "getsn 4" and a newline, hence 9. Lengths
         // 0 and -1 return 0 and send nothing, so one frame arrives.
         EXPECT_EQ(rcs(steps), (results{1, 0, 0, 9, 0, 1, 0}));
         const auto frames = device.frames();
         ASSERT_EQ(frames.size(), 1u);
         EXPECT_EQ(frames[0].command, "getsn 4");
         EXPECT_EQ(frames[0].line.speed, 115200u);
         EXPECT_FALSE(frames[0].line.two_stop_bits);
         EXPECT_TRUE(frames[0].line.parity_checked);
         EXPECT_TRUE(frames[0].line.raw);
     }},
    {"two_stop_bits_on_request",
     {"open:{com}:2", "write:0a6275726e6f6b0a", "sleep:200"},
     [](const auto&, chipsim::pty_device& device) {
         const auto frames = device.frames();
         ASSERT_EQ(frames.size(), 1u);
         EXPECT_TRUE(frames[0].line.two_stop_bits);
     }},
    {"read_takes_only_what_is_queued",
     {"open:{com}", "read:4", "sleep:700", "read:4", "read:100", "read:100"},
     [](const auto& steps, chipsim::pty_device&) {
         // The first read comes before the bytes are sent and returns 0 at once. After the sleep
         // ten are queued: 4 are taken, then the 6 left although 100 were asked for, then none.
         EXPECT_EQ(rcs(steps), (results{1, 0, 0, 4, 6, 0}));
         EXPECT_LT(steps[1].ms, 200);
         EXPECT_EQ(steps[3].data, "00010203");
         EXPECT_EQ(steps[4].data, "040506070809");
     },
     {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}},
    {"read_exact_collects_bytes_as_they_arrive",
     {"open:{com}", "read-exact:10:2"},
     [](const auto& steps, chipsim::pty_device&) {
         // Five bytes arrive about 150 ms after the open and five more 150 ms later. The call must
         // join them and return on the tenth, well before its 2 s limit.
         EXPECT_EQ(rcs(steps), (results{1, 1}));
         EXPECT_EQ(steps[1].data, "0a0b0c0d0e0f10111213");
         EXPECT_LT(steps[1].ms, 1500);
     },
     {{10, 11, 12, 13, 14}, {15, 16, 17, 18, 19}}},
    {"read_exact_on_a_silent_line_gives_up_after_its_limit",
     {"open:{com}", "read-exact:4:1"},
     [](const auto& steps, chipsim::pty_device&) {
         EXPECT_EQ(rcs(steps), (results{1, 0}));
         EXPECT_GE(steps[1].ms, 990);
         EXPECT_LE(steps[1].ms, 4000);
     }},
    {"purge_discards_what_arrived",
     {"open:{com}", "sleep:700", "purge", "read:100"},
     [](const auto& steps, chipsim::pty_device&) { EXPECT_EQ(rcs(steps), (results{1, 0, 1, 0})); },
     {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
};

struct case_param {
    std::string target;
    port_case c;
};

class serial_port_case : public testing::TestWithParam<case_param> {};

TEST_P(serial_port_case, runs) {
    const auto& param = GetParam();
    const harness::target t = harness::find_target(param.target);
    std::string why;
    ASSERT_TRUE(harness::target_built(t, why)) << why;
    harness::bound_device bound(t);
    ASSERT_TRUE(bound.ok()) << bound.error();
    // Runs beside the probe because bound.run returns only when the probe has ended, and the bytes
    // have to arrive while the port is open.
    std::thread beside([&] {
        if (param.c.inject.empty()) return;
        auto& device = bound.device();
        device.wait_for_host_opens(1, std::chrono::seconds(6));
        for (const auto& bytes : param.c.inject) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            device.inject(bytes);
        }
    });
    const auto r = bound.run("port_probe", param.c.steps);
    // Must come before the assertion below: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the whole program. The thread also uses bound by
    // reference.
    beside.join();
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    const auto steps = harness::step_lines(r);
    param.c.check(steps, bound.device());
    if (HasFailure())
        for (const auto& line : r.lines) std::cerr << "  probe: " << line << "\n";
}

// Pairs every target with every case, so a new entry in port_cases runs on all backends without
// further registration.
std::vector<case_param> all_cases() {
    std::vector<case_param> cases;
    for (const auto& t : harness::all_targets())
        for (const auto& c : port_cases) cases.push_back({t.name, c});
    return cases;
}

// Found by GoogleTest through the parameter's namespace; without it a failure would print the
// parameter as raw bytes.
void PrintTo(const case_param& p, std::ostream* os) { *os << p.c.name << " on " << p.target; }

INSTANTIATE_TEST_SUITE_P(serial_port, serial_port_case, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<case_param>& info) {
                             // Test names must be unique and hold only letters, digits and
                             // underscores, so case and target names are bound by that too.
                             return info.param.c.name + "_" + info.param.target;
                         });

}  // namespace
