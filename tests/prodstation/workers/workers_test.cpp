// The workers without a device: a burn's result in words and class, the
// worker protocol's lines, and gang supervision with stand-in workers.
#include <gtest/gtest.h>

#include "workers/gang.h"
#include "workers/protocol.h"
#include "workers/result.h"

using namespace prodstation;

namespace {

// Table-driven: a row passes when the exit code matches and each listed fragment occurs somewhere
// in the message, so wording between the fragments can change freely without touching the table.
TEST(Words, BurnResultsAreClassedAndExplained) {
    // Builds a burn that stops at the given step, with an accepted key 1 in front. For key1 itself
    // the list then holds that step twice, first ok and then failed, and the description has to
    // follow the failed entry.
    auto fail_at = [](step_id step, int event, int64_t ms) {
        return std::vector<step_outcome>{{step_id::key1, step_status::ok, 5, 0}, {step, step_status::fail, ms, event}};
    };
    // The result number alone does not settle the class. -1 with no steps is an entry check, since
    // nothing went out, while -1 with a failed key 1 step is a key failure; the list of steps
    // decides between them.
    struct row {
        int result;
        std::vector<step_outcome> steps;
        exit_code code;
        std::vector<const char*> words;
    } rows[] = {
        {0, {{step_id::sn, step_status::ok, 3, 12}}, exit_code::pass, {"PASS"}},
        {-3, {}, exit_code::entry_check, {"entry check", "result -3", "nothing was sent"}},
        {-1, {}, exit_code::entry_check, {"port is not open"}},
        {-2, fail_at(step_id::key2, 3, 40), exit_code::key,
         {"key 2 failed", "result -2", "event 3", "refused it or asked for it again three times"}},
        {-1, fail_at(step_id::key1, 1, 8012), exit_code::key, {"key 1 failed", "no valid reply within the 8 s limit"}},
        {-5, fail_at(step_id::chunk2, 11, 30050), exit_code::chunk, {"chunk 2 failed", "30 s limit"}},
        {-4, fail_at(step_id::chunk1, 8, 20), exit_code::chunk, {"chunk 1 failed", "result -4"}},
        {-6, fail_at(step_id::sn, 13, 60), exit_code::sn, {"serial number failed", "burnok", "refused"}},
    };
    for (const auto& r : rows) {
        const failure f = describe_burn(r.result, r.steps);
        EXPECT_EQ(f.code, r.code) << r.result << ": " << f.message;
        for (const char* w : r.words) EXPECT_NE(f.message.find(w), std::string::npos) << f.message;
    }
    // With -1 the read is classed as an entry check, whereas the -3 rows below are classed as a
    // failed read.
    EXPECT_EQ(describe_read_sn(-1, 16).code, exit_code::entry_check);
    // The library gives -3 for no reply, a wrong one and a blank serial number;
    // the time and what it left in the buffer tell them apart.
    struct read_row {
        // Milliseconds the call took; -1 stands for a time that is not known, and the message then
        // has to list the possible causes instead of choosing one. Known times are printed in
        // seconds: 20 becomes 0.02 s and 1504 becomes 1.5 s.
        int64_t ms;
        // The buffer as it stands after the call. All 00 or all ff is reported as blank, while the
        // contents of read_sn_buffer must not be, so the time then decides between a bad answer
        // and no complete one.
        bytes sn;
        const char* words;
    } reads[] = {
        {20, bytes(4, 0x00), "the device answered with a blank serial number (all 00), which counts as none"},
        {20, bytes(4, 0xFF), "blank serial number (all ff)"},
        {20, read_sn_buffer(4), "after 0.02 s, well within its 1 s limit): the device answered, but not with a valid"},
        {1504, read_sn_buffer(4), "after 1.5 s): no complete reply within its 1 s limit"},
        {-1, read_sn_buffer(4), "no valid reply within 1 s (no answer, a wrong answer, or a blank"},
    };
    for (const auto& r : reads) {
        const failure f = describe_read_sn(-3, 4, r.ms, r.sn);
        EXPECT_EQ(f.code, exit_code::read_sn);
        EXPECT_NE(f.message.find(r.words), std::string::npos) << f.message;
    }
}

// Records what the gang reports.
struct recorder : gang_observer {
    // Ports in the order they finished, which can differ from the order of the results run_gang
    // returns.
    std::vector<int> done_order;
    int events = 0;
    void on_event(const port_state&, const nlohmann::json&) override { ++events; }
    void on_done(const port_state& p) override { done_order.push_back(p.port); }
};

// Round trip per message type: text is decoded, its type is turned back into the name, and a
// message built from that type must encode to the same JSON plus a newline.
TEST(WorkerProtocol, LinesAreReadByTheirTypeAndAnythingElseIsIgnored) {
    for (const char* name : {"waiting", "port", "ready", "event", "result", "removed", "go", "refuse", "start"}) {
        nlohmann::json line;
        // The carriage return at the end checks that a line ending in CR LF still decodes once its
        // newline has been removed.
        ASSERT_TRUE(decode_line(std::string(R"({"type":")") + name + R"(","port":2})" + "\r", line)) << name;
        EXPECT_STREQ(message_type_name(message_type_of(line)), name);
        EXPECT_EQ(encode_line(message(message_type_of(line), {{"port", 2}})), line.dump() + "\n") << name;
    }
    nlohmann::json line;
    // Two levels of refusal: text that is not a JSON object fails to decode, while an object whose
    // type is missing, not a string or not in the list decodes and is classed as unknown.
    EXPECT_FALSE(decode_line("not json", line));
    EXPECT_FALSE(decode_line("[1,2]", line));
    for (const char* text : {R"({"type":"summary"})", R"({"type":7})", R"({"port":1})"}) {
        ASSERT_TRUE(decode_line(text, line)) << text;
        EXPECT_EQ(message_type_of(line), message_type::unknown) << text;
    }
}

TEST(Gang, CrashingAndHangingWorkersFailOnlyTheirOwnPort) {
    // The canned lines all say port 0 although the workers run as ports 3 to 7. The results must
    // carry the port that was launched, not the one a line claims.
    const std::string event = R"({"type":"event","port":0,"step":"key1","outcome":"ok","ms":5,"event":0})";
    const std::string sn_event = R"({"type":"event","port":0,"step":"sn","outcome":"ok","ms":4,"event":12})";
    const std::string result =
        R"({"type":"result","command":"burn","port":0,"class":"pass","result":0,"message":"PASS","steps":[{"step":"key1","outcome":"ok","ms":5,"event":0},{"step":"sn","outcome":"ok","ms":4,"event":12}],"ms":9})";
    // Port to shell script and deadline in seconds. The two sleeping workers have short deadlines
    // of their own, 1.0 and 0.5; the others end by themselves and pass 0.
    const std::map<int, std::pair<std::string, double>> workers = {
        {3, {"echo 'not json'; echo '" + event + "'; echo '" + result + "'", 0}},
        {4, {"echo '" + event + "'; exit 3", 0}},              // crashes after key 1
        {5, {"echo '" + event + "'; exec sleep 60", 1.0}},     // hangs in the serial number
        {6, {"cat >/dev/null; echo '" + result + "'", 0}},     // reads its job first, like the real one
        {7, {"echo '" + event + "'; echo '" + sn_event + "'; exec sleep 60", 0.5}},  // done, but never says so
    };
    // A job longer than a pipe holds: a worker that never reads it does not hold the gang up.
    burn_job big;
    // Port 6 alone drains its input. Ports 3 and 4 may exit with the job unread, so a write to a
    // closed pipe must not bring the gang down, and 5 and 7 sleep with it still pending.
    big.chunk2 = bytes(35000, 0x6a);
    recorder seen;
    const auto start = std::chrono::steady_clock::now();
    // Results come back in the order of the port list, so index 0 is port 3 and index 4 is port 7.
    // The step list tells the gang what to expect, which lets it report a step no worker line
    // mentioned.
    const auto results = run_gang({3, 4, 5, 6, 7}, {step_id::key1, step_id::sn}, [&](int port) {
        const auto& w = workers.at(port);
        return worker_launch{{"/bin/sh", "-c", w.first}, big, w.second};
    }, seen, 20);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_GE(took, 1.0);   // the hung worker had its full deadline
    EXPECT_LT(took, 15.0);  // and not the 60 s it wanted
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].code, exit_code::pass);
    EXPECT_EQ(results[0].port, 3);
    EXPECT_EQ(results[3].code, exit_code::pass);
    EXPECT_EQ(results[1].code, exit_code::worker);
    EXPECT_NE(results[1].message.find("exit status 3"), std::string::npos) << results[1].message;
    EXPECT_EQ(results[2].code, exit_code::worker);
    EXPECT_NE(results[2].message.find("deadline of 1 s"), std::string::npos) << results[2].message;
    // Ports 4 and 5 both reported key 1 and then stopped. The reported step keeps its ok, and the
    // serial number, which never got an event, is marked interrupted rather than failed.
    for (int i : {1, 2}) {
        EXPECT_EQ(results[i].steps[0].outcome, step_status::ok);
        EXPECT_EQ(results[i].steps[1].outcome, step_status::interrupted);
    }
    // Stopped after its serial number was accepted: the deadline, not the device.
    EXPECT_EQ(results[4].code, exit_code::worker);
    EXPECT_NE(results[4].message.find("deadline of 0.5 s; its worker was stopped after every step had reported"),
              std::string::npos)
        << results[4].message;
    ASSERT_EQ(seen.done_order.size(), 5u);
    EXPECT_EQ(seen.done_order.back(), 5);  // the others did not wait for it
    // One event each from ports 3, 4 and 5, none from 6 and two from 7. The line that is not JSON
    // and the result lines are not counted.
    EXPECT_EQ(seen.events, 5);
    // A mix of passed and failed ports gives the gang code, while a single port hands its own code
    // through.
    EXPECT_EQ(gang_exit_code(results), exit_code::gang);
    EXPECT_EQ(gang_exit_code({results[0]}), exit_code::pass);
    EXPECT_EQ(gang_exit_code({results[2]}), exit_code::worker);
}

// A program that does not exist must come back as a worker failure in the results, naming the port
// as COM7, and not as an exception or a missing entry.
TEST(Gang, AWorkerThatCannotStartFailsItsPort) {
    recorder seen;
    const auto results = run_gang({7}, {step_id::sn}, [](int) {
        return worker_launch{{"/nonexistent/prodstation", "worker"}, burn_job{}, 5};
    }, seen);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, exit_code::worker);
    EXPECT_NE(results[0].message.find("COM7"), std::string::npos) << results[0].message;
}

}  // namespace
