// One table of device scenarios, run against libproduction.so and against
// both production.dll builds under Wine, through a host that loads the
// library at run time.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <thread>

#include "harness.h"
#include "hex.h"
#include "production.h"
#include "host/pattern.h"

using harness::bound_device;
using harness::process_result;
using harness::step_line;
using chipsim::bytes;

namespace {

enum seed : uint32_t { KEY1 = 1, KEY2, KEY3, CHUNK1, CHUNK2, SN };

bytes sha256_of(const bytes& data) {
    bytes digest(32);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string DEFAULT_SN = "101112131415161718191a1b1c1d1e1f";
const std::string REFERENCE_BURN = "burn:key1=16,key2=16,key3=16,chunk1=288,chunk2=100,b=0,sn=16,a=32";

struct run_view {
    const process_result& result;
    std::vector<step_line> steps;
    std::vector<chipsim::frame_record> frames;

    std::vector<long long> rcs() const {
        std::vector<long long> out;
        for (const auto& s : steps) out.push_back(s.rc);
        return out;
    }
    const step_line& step(const std::string& name, int nth = 0) const {
        for (const auto& s : steps)
            if (s.name == name && nth-- == 0) return s;
        static const step_line none{"<missing>", 99, 0, 0, ""};
        return none;
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& f : frames) out.push_back(f.command);
        return out;
    }
};

struct scenario {
    std::string name;
    std::vector<std::pair<std::string, std::string>> replies;  // command key, actions
    std::vector<std::string> steps;
    std::function<void(const run_view&)> check;
    // Prepares the device beyond its scripted replies.
    std::function<void(chipsim::pty_device&)> prepare = nullptr;
};

using strings = std::vector<std::string>;
using codes = std::vector<int>;
using results = std::vector<long long>;

std::vector<scenario> read_scenarios() {
    std::vector<scenario> table = {
        {"reads_the_serial_number_on_a_line_set_up_as_specified",
         {},
         {"init:{com}", "readsn:16", "deinit"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0, 0}));
             EXPECT_EQ(v.step("readsn").data, DEFAULT_SN);
             ASSERT_EQ(v.commands(), strings{"getsn 16"});
             const auto& line = v.frames[0].line;
             ASSERT_TRUE(line.valid);
             EXPECT_EQ(line.speed, 115200u);
             EXPECT_FALSE(line.two_stop_bits);
             EXPECT_TRUE(line.parity_checked);
             EXPECT_TRUE(line.raw);
         }},
        {"long_serial_number_goes_out_whole",
         {},
         {"init:{com}", "readsn:1000"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0}));
             EXPECT_EQ(v.commands(), strings{"getsn 1000"});
             std::string padded = DEFAULT_SN;  // the simulated chip pads past its 16 bytes with 0x5a
             for (int i = 16; i < 1000; ++i) padded += "5a";
             EXPECT_EQ(v.step("readsn").data, padded);
         }},
        {"late_reply_to_an_earlier_command_is_discarded",
         {{"getsn", "delay:2600"}},
         {"init:{com}", "readsn:16", "sleep:2000", "readsn:16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -3, 0, 0}));
             EXPECT_EQ(v.step("readsn", 1).data, DEFAULT_SN);
         }},
        {"reply_within_the_limit_is_taken",
         {{"getsn", "delay:300"}},
         {"init:{com}", "readsn:16"},
         [](const run_view& v) { EXPECT_EQ(v.rcs(), (results{0, 0})); }},
        {"noise_before_the_command_is_discarded",
         {},
         {"init:{com}", "sleep:400", "readsn:16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0, 0}));
             EXPECT_EQ(v.step("readsn").data, DEFAULT_SN);
         },
         [](chipsim::pty_device& device) { device.set_noise_on_open({'G', 'S', 'N', 0xAA, 0xFF, 0xFF, 0x00, 0x12}); }},
        {"port_without_a_device_does_not_open",
         {},
         {"init:250", "readsn:16", "deinit"},
         [](const run_view& v) { EXPECT_EQ(v.rcs(), (results{-2, -1, 0})); }},
        {"calls_before_init_are_refused",
         {},
         {"readsn-null", "readsn:16", "deinit", "burn-null"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{-1, -1, 0, -1}));
             EXPECT_TRUE(v.frames.empty());
         }},
        {"null_buffer_and_zero_length_are_refused",
         {},
         {"init:{com}", "readsn-null", "readsn:0"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -2, -2}));
             EXPECT_TRUE(v.frames.empty());
         }},
        {"second_init_keeps_the_first_port_and_callback",
         {},
         {"init:{com}:a", "init:250:b", "burn:sn=16", "readsn:16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0, 0, 0}));
             EXPECT_EQ(harness::events(v.result, 'a'), codes{BURN_EV_SN_OK});
             EXPECT_TRUE(harness::events(v.result, 'b').empty());
         }},
        {"port_reopens_after_deinit",
         {},
         {"init:{com}", "deinit", "sleep:300", "init:{com}", "readsn:16"},
         [](const run_view& v) { EXPECT_EQ(v.rcs(), (results{0, 0, 0, 0, 0})); }},
    };

    // A device that answers wrongly: -3 within the time limit, never a hang.
    struct fault {
        std::string name, actions;
        bool waits_for_limit;
    };
    for (const fault& f : {fault{"silence", "silent", true}, fault{"reply_two_bytes_short", "short:2", true},
                           fault{"wrong_letters", "wrong", false}, fault{"status_again", "status:0xCC", false},
                           fault{"status_zero", "status:0x00", false}, fault{"blank_ff", "blankff", false}}) {
        table.push_back({"getsn_fault_" + f.name,
                         {{"getsn", f.actions}},
                         {"init:{com}", "readsn:16"},
                         [f](const run_view& v) {
                             EXPECT_EQ(v.rcs(), (results{0, -3}));
                             if (f.waits_for_limit) {
                                 EXPECT_GE(v.step("readsn").ms, 950);
                                 EXPECT_LE(v.step("readsn").ms, 4000);
                             } else {
                                 EXPECT_LT(v.step("readsn").ms, 950);
                             }
                         }});
    }
    table.push_back({"getsn_blank_zero_leaves_the_zeros_in_the_buffer",
                     {{"getsn", "blank00"}},
                     {"init:{com}", "readsn:16"},
                     [](const run_view& v) {
                         EXPECT_EQ(v.rcs(), (results{0, -3}));
                         EXPECT_EQ(v.step("readsn").data, std::string(32, '0'));
                     }});
    return table;
}

std::vector<scenario> burn_scenarios() {
    return {
        {"reference_burn_sends_every_frame_byte_exact",
         {},
         {"init:{com}", REFERENCE_BURN},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0}));
             EXPECT_EQ(harness::events(v.result),
                       (codes{BURN_EV_KEY1_OK, BURN_EV_KEY2_OK, BURN_EV_KEY3_OK, BURN_EV_CHUNK1_OK, BURN_EV_CHUNK2_OK,
                              BURN_EV_SN_OK}));
             ASSERT_EQ(v.commands(), (strings{"burnkey 1 16", "burnkey 2 16", "burnkey 3 16", "burnchunk 1 320",
                                              "burnchunk 2 19856", "burnsn 0 16 32"}));
             EXPECT_EQ(v.frames[1].payload, test_pattern(KEY2, 16));  // "\nburnkey 2 16\n" + 16 = 30 bytes
             const bytes chunk1 = test_pattern(CHUNK1, 288);
             EXPECT_EQ(v.frames[3].payload, concat(chunk1, sha256_of(chunk1)));
             bytes region2 = test_pattern(CHUNK2, 100);
             region2.resize(19824, 0x00);
             EXPECT_EQ(v.frames[4].payload, concat(region2, sha256_of(region2)));
             EXPECT_EQ(v.frames[5].payload, test_pattern(SN, 48));
         }},
        {"chunk2_at_and_past_the_region_size_has_no_fill",
         {},
         {"init:{com}", "burn:chunk2=19824,sn=8", "burn:chunk2=19825,sn=8"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0, 0}));
             ASSERT_EQ(v.commands(), (strings{"burnchunk 2 19856", "burnsn 0 8 0", "burnchunk 2 19857", "burnsn 0 8 0"}));
             const bytes exact = test_pattern(CHUNK2, 19824), longer = test_pattern(CHUNK2, 19825);
             EXPECT_EQ(v.frames[0].payload, concat(exact, sha256_of(exact)));
             EXPECT_EQ(v.frames[2].payload, concat(longer, sha256_of(longer)));
         }},
        {"serial_number_alone_sends_only_burnsn",
         {},
         {"init:{com}", "burn:sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0}));
             EXPECT_EQ(harness::events(v.result), codes{BURN_EV_SN_OK});
             EXPECT_EQ(v.commands(), strings{"burnsn 0 16 0"});
         }},
        {"key_retried_while_the_device_asks_again",
         {{"burnkey2", "again,again,ok"}},
         {"init:{com}", "burn:key1=16,key2=16,sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0}));
             EXPECT_EQ(harness::events(v.result), (codes{BURN_EV_KEY1_OK, BURN_EV_KEY2_OK, BURN_EV_SN_OK}));
             EXPECT_EQ(v.commands(), (strings{"burnkey 1 16", "burnkey 2 16", "burnkey 2 16", "burnkey 2 16", "burnsn 0 16 0"}));
             // Three 10 ms pauses come before the three key-2 commands.
             const auto t = harness::event_times(v.result);
             ASSERT_EQ(t.size(), 3u);
             EXPECT_GE(t[1] - t[0], 28);
         }},
        {"key_asked_again_three_times_fails_the_burn",
         {{"burnkey2", "again,again,again"}},
         {"init:{com}", "burn:key1=16,key2=16,chunk1=288,sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -2}));
             EXPECT_EQ(harness::events(v.result), (codes{BURN_EV_KEY1_OK, BURN_EV_KEY2_FAIL}));
             EXPECT_EQ(v.commands(), (strings{"burnkey 1 16", "burnkey 2 16", "burnkey 2 16", "burnkey 2 16"}));
         }},
        {"key_failure_is_not_retried",
         {{"burnkey3", "status:0x00"}},
         {"init:{com}", "burn:key3=8,sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -3}));
             EXPECT_EQ(harness::events(v.result), codes{BURN_EV_KEY3_FAIL});
             EXPECT_EQ(v.commands(), strings{"burnkey 3 8"});
         }},
        {"second_success_outcome_of_chunks_continues",
         {{"burnchunk1", "alt"}, {"burnchunk2", "again,alt"}},
         {"init:{com}", "burn:chunk1=288,chunk2=100,sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0}));
             EXPECT_EQ(harness::events(v.result), (codes{BURN_EV_CHUNK1_OK_ALT, BURN_EV_CHUNK2_OK_ALT, BURN_EV_SN_OK}));
         }},
        {"chunk1_of_the_wrong_size_fails_without_sending",
         {},
         {"init:{com}", "burn:key1=16,chunk1=287,sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -4}));
             EXPECT_EQ(harness::events(v.result), (codes{BURN_EV_KEY1_OK, BURN_EV_CHUNK1_FAIL}));
             EXPECT_EQ(v.commands(), strings{"burnkey 1 16"});
         }},
        {"chunk2_silence_fails_after_its_limit",
         {{"burnchunk2", "silent"}},
         {"init:{com}", "burn:chunk2=10,sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -5}));
             EXPECT_EQ(harness::events(v.result), codes{BURN_EV_CHUNK2_FAIL});
             // Generous above: the Win32 wait spins, and a busy machine stretches
             // a Wine host's time; the whole-second rule has its own exact table.
             EXPECT_GE(v.step("burn").ms, 29900);
             EXPECT_LE(v.step("burn").ms, 36000);
         }},
        {"chunk2_the_line_stops_taking_fails_after_one_byte_wait_and_the_port_recovers",
         // 256 KiB is far more than the pseudo-terminal holds: once it is full,
         // the next byte waits its 1000 ms and the write stops there.
         {{"burnchunk2", "stall:9000"}},
         {"init:{com}", "burn:chunk2=262144,sn=16", "sleep:9000", "readsn:16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -5, 0, 0}));
             EXPECT_EQ(harness::events(v.result), codes{BURN_EV_CHUNK2_FAIL});
             // Not before the byte wait; long before the device reads again
             // and far short of the 30 s reply limit.
             EXPECT_GE(v.step("burn").ms, 990);
             EXPECT_LE(v.step("burn").ms, 7000);
             EXPECT_EQ(v.step("readsn").data, DEFAULT_SN);
             EXPECT_EQ(v.commands(), strings{"getsn 16"});  // the cut-off chunk frame is no frame
         }},
        {"unrecognised_serial_number_status_is_confirmed_by_burnok",
         {{"burnsn", "status:0x55"}, {"burnok", "ok"}},
         {"init:{com}", "burn:sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0}));
             EXPECT_EQ(harness::events(v.result), codes{BURN_EV_SN_OK});
             EXPECT_EQ(v.commands(), (strings{"burnsn 0 16 0", "burnok"}));
         }},
        {"serial_number_neither_accepted_nor_confirmed",
         {{"burnsn", "again,again,again"}, {"burnok", "silent"}},
         {"init:{com}", "burn:sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -6}));
             EXPECT_EQ(harness::events(v.result), codes{BURN_EV_SN_FAIL});
             EXPECT_EQ(v.commands(), (strings{"burnsn 0 16 0", "burnsn 0 16 0", "burnsn 0 16 0", "burnok"}));
             EXPECT_GE(v.step("burn").ms, 3950);
             EXPECT_LE(v.step("burn").ms, 8000);
         }},
        {"burnok_again_is_a_failure",
         {{"burnsn", "silent"}, {"burnok", "again"}},
         {"init:{com}", "burn:sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -6}));
             EXPECT_EQ(harness::events(v.result), codes{BURN_EV_SN_FAIL});
         }},
        {"entry_checks_report_no_event_and_send_nothing",
         {},
         {"init:{com}", "burn-null", "burn:nosn,sn=16,key1=16", "burn:sn=0,key1=16", "burn:key1=16,sn=500", "burn:b=100,sn=300,a=94",
          "burn:key1=16,sn=4294967295,b=1"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, -2, -3, -3, -3, -3, -3}));
             EXPECT_TRUE(harness::events(v.result).empty());
             EXPECT_TRUE(v.frames.empty());
         }},
        {"largest_serial_number_frame_that_fits_is_sent",
         {},
         {"init:{com}", "burn:b=100,sn=300,a=93"},  // 19 bytes of text + 493 = 512
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0}));
             ASSERT_EQ(v.commands(), strings{"burnsn 100 300 93"});
             EXPECT_EQ(v.frames[0].payload, test_pattern(SN, 493));
         }},
        {"without_a_callback_the_burn_runs_silently",
         {},
         {"init:{com}:none", "burn:key1=16,sn=16"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0}));
             EXPECT_TRUE(harness::events(v.result).empty());
             EXPECT_EQ(v.commands(), (strings{"burnkey 1 16", "burnsn 0 16 0"}));
         }},
    };
}

std::vector<scenario> sign_scenarios() {
    return {
        {"signs_and_zero_fills_to_the_capacity",
         {},
         {"sign:16:100", "sign:16:48", "sign:16:47", "sign:0:32", "sign-null", "sign-wrap"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0, -2, 0, -1, -2}));
             const bytes data = test_pattern(SN, 16);
             bytes expected = concat(data, sha256_of(data));
             expected.resize(100, 0x00);
             EXPECT_EQ(v.steps[0].data, to_hex(expected) + "ee");
             EXPECT_NE(v.result.lines[0].find("out_len=48"), std::string::npos);
             EXPECT_EQ(v.steps[2].data, std::string(2 * 48, 'e'));  // untouched, guard byte included
             EXPECT_NE(v.result.lines[2].find("out_len=47"), std::string::npos);
             EXPECT_EQ(v.steps[3].data, to_hex(sha256_of({})) + "ee");
         }},
        {"signs_in_place_and_over_overlapping_data",
         {},
         {"sign-overlap:16:100:0", "sign-overlap:16:48:0", "sign-overlap:40:80:7", "sign-overlap:40:80:-7"},
         [](const run_view& v) {
             EXPECT_EQ(v.rcs(), (results{0, 0, 0, 0}));
             const auto signed_block = [](uint32_t len, size_t capacity) {
                 const bytes data = test_pattern(SN, len);
                 bytes block = concat(data, sha256_of(data));
                 block.resize(capacity, 0x00);
                 return to_hex(block) + "ee";
             };
             EXPECT_EQ(v.steps[0].data, signed_block(16, 100));
             EXPECT_EQ(v.steps[1].data, signed_block(16, 48));
             EXPECT_EQ(v.steps[2].data, signed_block(40, 80));  // data starts inside out
             EXPECT_EQ(v.steps[3].data, signed_block(40, 80));  // data starts before out
             for (size_t i = 0; i < v.result.lines.size(); ++i)
                 EXPECT_NE(v.result.lines[i].find(i < 2 ? "out_len=48" : "out_len=72"), std::string::npos);
         }},
    };
}

// ---------------------------------------------------------------- runner

struct case_param {
    std::string target;
    scenario s;
};

class device_scenario : public testing::TestWithParam<case_param> {};

TEST_P(device_scenario, runs) {
    const auto& param = GetParam();
    const harness::target t = harness::find_target(param.target);
    std::string why;
    ASSERT_TRUE(harness::target_built(t, why)) << why;
    bound_device bound(t);
    ASSERT_TRUE(bound.ok()) << bound.error();
    for (const auto& [key, actions] : param.s.replies) {
        std::vector<chipsim::reply_action> parsed;
        ASSERT_TRUE(chipsim::parse_actions(actions, parsed, why)) << why;
        bound.device().with_model([&](chipsim::chip_model& m) { m.script(key, parsed); });
    }
    if (param.s.prepare) param.s.prepare(bound.device());
    const process_result r = bound.run("dll_host", param.s.steps);
    if (r.timed_out) {
        // What the host said before it stopped tells a hang in a step from one at its exit.
        for (const auto& line : r.lines) std::cerr << "  host: " << line.substr(0, 200) << "\n";
        FAIL() << "the host did not end; its errors: " << r.errors;
    }
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the device take the last bytes
    run_view view{r, harness::step_lines(r), bound.device().frames()};
    param.s.check(view);
    if (testing::Test::HasFailure())
        for (const auto& line : r.lines) std::cerr << "  host: " << line.substr(0, 200) << "\n";
}

class per_target : public testing::TestWithParam<std::string> {};

TEST_P(per_target, unload_closes_a_port_left_open) {
    const harness::target t = harness::find_target(GetParam());
    std::string why;
    ASSERT_TRUE(harness::target_built(t, why)) << why;
    bound_device bound(t);
    ASSERT_TRUE(bound.ok()) << bound.error();
    const process_result r = bound.run("dll_host", {"init:{com}", "readsn:16", "unload", "sleep:2500"});
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    // The device saw the close while the host was still running, after unload.
    EXPECT_EQ(bound.device().host_closes(), 1);
    const auto closed = bound.device().last_close();
    EXPECT_LT(closed, r.ended - std::chrono::milliseconds(1500));
}

std::vector<case_param> all_cases() {
    std::vector<case_param> cases;
    for (const auto& t : harness::all_targets())
        for (const auto& table : {read_scenarios(), burn_scenarios(), sign_scenarios()})
            for (const auto& s : table) cases.push_back({t.name, s});
    return cases;
}

void PrintTo(const case_param& p, std::ostream* os) { *os << p.s.name << " on " << p.target; }

INSTANTIATE_TEST_SUITE_P(library, per_target, testing::ValuesIn(harness::target_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(library, device_scenario, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<case_param>& info) {
                             return info.param.s.name + "_" + info.param.target;
                         });

}  // namespace
