// The protocol operations in-process, against the chip model on a
// pseudo-terminal: reply mapping, the reply limits on the port's own time,
// and sizes that must be refused.  The port's own cases are in
// serial/serial_line_test.cpp.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "protocol/protocol.h"
#include "pty_port.h"
#include "serial/port_time.h"

namespace {

// The port's time for read_exact while it lives: it leaps over each wait,
// so a silent device's limit passes at once.  At act_at_ms it stops for act,
// which makes the device send and waits until it has; the real wait then
// ends at once on the bytes.
class leaping_time {
public:
    explicit leaping_time(uint32_t act_at_ms = 0, std::function<void()> act = nullptr)
        : act_at_ms_(act_at_ms), act_(std::move(act)) {
        set_port_time(&time_);
    }
    ~leaping_time() { set_port_time(nullptr); }
    uint32_t elapsed_ms() const { return elapsed_ms_; }

private:
    static uint32_t now(void* self) { return static_cast<leaping_time*>(self)->elapsed_ms_; }
    static uint32_t wait(void* self, uint32_t wanted_ms) { return static_cast<leaping_time*>(self)->leap(wanted_ms); }
    uint32_t leap(uint32_t wanted_ms) {
        if (act_ && elapsed_ms_ + wanted_ms >= act_at_ms_) {
            elapsed_ms_ = act_at_ms_;
            const auto act = std::move(act_);
            act_ = nullptr;
            act();
            return wanted_ms;
        }
        elapsed_ms_ += wanted_ms;
        return 0;  // nothing is coming: no need to wait for real
    }

    uint32_t elapsed_ms_ = 0;  // at a whole second: a limit of T passes at exactly T + 1 s
    uint32_t act_at_ms_;
    std::function<void()> act_;
    port_time time_{now, wait, this};
};

class protocol : public pty_port {
protected:
    void script(const std::string& key, const std::string& actions) {
        std::vector<chipsim::reply_action> parsed;
        std::string error;
        ASSERT_TRUE(chipsim::parse_actions(actions, parsed, error)) << error;
        device.with_model([&](chipsim::chip_model& m) { m.script(key, parsed); });
    }
    size_t frames_seen() {
        device.wait_for_frames(1, std::chrono::milliseconds(100));
        return device.frames().size();
    }
};

struct reply_case {
    std::string command_key;
    std::string actions;
    int32_t expected;
    bool waits_out_the_limit = false;  // on the port's leaping time, then
};

TEST_F(protocol, each_command_maps_its_reply_status) {
    const uint8_t key[16] = {1, 2, 3};
    const uint8_t chunk[288] = {7};
    std::map<std::string, std::function<int32_t()>> send = {
        {"burnkey2", [&] { return cmd_burn_key(port, 2, key, sizeof key); }},
        {"burnsn", [&] { return cmd_burn_sn(port, key, 16, 0, 0); }},
        {"burnok", [&] { return cmd_burn_ok(port); }},
        {"burnchunk1", [&] { return cmd_burn_chunk(port, 1, chunk, sizeof chunk); }},
    };
    const reply_case cases[] = {
        {"burnkey2", "ok", 0},         {"burnkey2", "again", -2},     {"burnkey2", "alt", -1},
        {"burnkey2", "status:0x00", -1}, {"burnkey2", "wrong", -1},   {"burnkey2", "short:1", -1, true},
        {"burnsn", "ok", 0},           {"burnsn", "again", -2},       {"burnsn", "alt", -1},
        {"burnsn", "wrong", -1},       {"burnok", "ok", 0},           {"burnok", "again", -1},
        {"burnok", "alt", -1},         {"burnok", "wrong", -1},       {"burnchunk1", "ok", 0},
        {"burnchunk1", "alt", 1},      {"burnchunk1", "again", -2},   {"burnchunk1", "status:0x00", -1},
        {"burnchunk1", "wrong", -1},
    };
    for (const auto& c : cases) {
        script(c.command_key, c.actions);
        if (!c.waits_out_the_limit) {
            EXPECT_EQ(send[c.command_key](), c.expected) << c.command_key << " answered " << c.actions;
            continue;
        }
        // What the device does send is on the line before the port's time leaps.
        const size_t frames = device.frames().size() + 1;
        leaping_time time(0, [&] {
            EXPECT_TRUE(device.wait_for_frames(frames, std::chrono::seconds(10)));
            EXPECT_TRUE(device.wait_for_replies_sent(std::chrono::seconds(10)));
        });
        EXPECT_EQ(send[c.command_key](), c.expected) << c.command_key << " answered " << c.actions;
        EXPECT_GT(time.elapsed_ms(), uint32_t{BURN_LIMIT_S} * 1000) << c.command_key << " answered " << c.actions;
    }
}

// Each reply limit on the port's own time: silence fails the command after
// more than T and at most T + 1 seconds, and a reply later than T seconds but
// within the limit is taken.  One real-time case per limit runs on every
// build in the library's table.
TEST_F(protocol, each_reply_limit_passes_after_more_than_its_seconds) {
    const uint8_t key[16] = {1, 2, 3};
    const uint8_t chunk[288] = {7};
    uint8_t sn[8] = {};
    const chipsim::bytes burn_ok = {'B', 'S', 'N', REPLY_OK};
    const chipsim::bytes sn_reply = {'G', 'S', 'N', REPLY_OK, 1, 2, 3, 4, 5, 6, 7, 8};
    struct limit_case {
        const char* command_key;
        int32_t limit_s;
        std::function<int32_t()> send;
        const chipsim::bytes& reply;
    };
    const limit_case cases[] = {
        {"getsn", GETSN_LIMIT_S, [&] { return cmd_get_sn(port, sn, sizeof sn); }, sn_reply},
        {"burnkey1", BURN_LIMIT_S, [&] { return cmd_burn_key(port, 1, key, sizeof key); }, burn_ok},
        {"burnsn", BURN_LIMIT_S, [&] { return cmd_burn_sn(port, key, 16, 0, 0); }, burn_ok},
        {"burnok", BURNOK_LIMIT_S, [&] { return cmd_burn_ok(port); }, burn_ok},
        {"burnchunk1", BURNCHUNK_LIMIT_S, [&] { return cmd_burn_chunk(port, 1, chunk, sizeof chunk); }, burn_ok},
        {"burnchunk2", BURNCHUNK_LIMIT_S, [&] { return cmd_burn_chunk(port, 2, chunk, 100); }, burn_ok},
    };
    for (const auto& c : cases) {
        const uint32_t limit_ms = static_cast<uint32_t>(c.limit_s) * 1000;
        script(c.command_key, "silent");
        {
            leaping_time time;
            EXPECT_EQ(c.send(), CMD_FAILED) << c.command_key;
            EXPECT_GT(time.elapsed_ms(), limit_ms) << c.command_key;
            EXPECT_LE(time.elapsed_ms(), limit_ms + 1000) << c.command_key;
        }
        script(c.command_key, "silent");
        {
            leaping_time time(limit_ms + 500, [&] {
                device.inject(c.reply);
                EXPECT_TRUE(device.wait_for_replies_sent(std::chrono::seconds(10)));
            });
            EXPECT_EQ(c.send(), CMD_ACCEPTED) << c.command_key << ": a reply " << limit_ms + 500 << " ms in";
            EXPECT_EQ(time.elapsed_ms(), limit_ms + 500) << c.command_key;
        }
    }
}

TEST_F(protocol, sizes_that_would_wrap_or_overflow_are_refused_before_sending) {
    const uint8_t byte = 0;  // never read: each call must refuse on the length alone
    EXPECT_EQ(cmd_get_sn(port, const_cast<uint8_t*>(&byte), 0xFFFFFFFDu), -1);
    EXPECT_EQ(cmd_burn_key(port, 1, &byte, 0xFFFFFFF0u), -1);
    EXPECT_EQ(cmd_burn_key(port, 1, &byte, 0x7FFFFFC0u), -1);
    EXPECT_EQ(cmd_burn_sn(port, &byte, 0xFFFFFFFFu, 1, 16), -1);  // the sum wraps to 16
    EXPECT_EQ(cmd_burn_sn(port, &byte, 300, 100, 94), -1);         // 513 bytes with its text
    EXPECT_EQ(cmd_burn_chunk(port, 2, &byte, 0xFFFFFF80u), -1);
    EXPECT_EQ(cmd_burn_chunk(port, 1, &byte, 287), -1);
    EXPECT_EQ(cmd_burn_chunk(port, 1, &byte, 289), -1);
    EXPECT_EQ(cmd_burn_chunk(port, 3, &byte, 288), -1);
    EXPECT_EQ(cmd_burn_chunk(port, 2, nullptr, 100), -1);
    EXPECT_EQ(frames_seen(), 0u);
    EXPECT_FALSE(burn_sn_frame_fits(0xFFFFFFFFu, 1, 16));
    EXPECT_TRUE(burn_sn_frame_fits(300, 100, 93));
}

TEST_F(protocol, getsn_reply_with_one_differing_byte_is_a_serial_number) {
    device.with_model([](chipsim::chip_model& m) { m.set_serial_number({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}); });
    uint8_t sn[8] = {};
    EXPECT_EQ(cmd_get_sn(port, sn, sizeof sn), 0);
    EXPECT_EQ(sn[3], 0xFE);
    script("getsn", "blankff");
    EXPECT_EQ(cmd_get_sn(port, sn, sizeof sn), -1);
}

}  // namespace
