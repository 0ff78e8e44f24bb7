// A simulated fixture: slots, each a pseudo-terminal, where chips are placed,
// burned by a station and taken away again over time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chip_model.h"
#include "pty_device.h"

namespace chipsim {

struct fixture_options {
    uint32_t slots = 1;
    std::string link_dir;
    uint32_t chips = 10;  // per slot
    uint32_t dwell_ms = 1000;  // a chip stays this long after its burn ended
    uint32_t empty_ms = 500;   // a slot stays empty this long before the next chip
    uint32_t empty_jitter_ms = 0;  // plus up to this much, different for each chip
    uint32_t stay_ms = 5000;   // a chip that is not burned leaves after this long
    uint32_t fail_millionths = 0;  // the share of failing chips
    // The share of chips taken away again as soon as they answered their
    // first getsn, never to be burned.
    uint32_t brief_millionths = 0;
    uint32_t getsn_delay_ms = 0;  // every chip answers getsn this much later
    uint32_t noise_ms = 0;        // stray bytes on each line this often, but while a burn runs (0: none)
    std::string fail_step = "chunk1";
    bool same_identity = false;
    uint32_t identity_base = 0;
    bool pace = false;
    bool line_reset = false;  // each slot's line back to 9600 baud when the host lets go (a Wine host)
    std::string events_path;
};

// The steps a chip can be scripted to fail at.
bool is_fail_step(const std::string& step);

// What getsn answers: C5 1D, base (4 bytes), slot (2), chip index (4; 0 for
// chips that cannot be told apart), 00 00 00 00; numbers big-endian.
bytes fixture_identity(uint32_t base, uint32_t slot, uint32_t index);

// Whether chip `index` (from 1) is one of a share: of every n chips exactly
// floor(n * share) are, spread evenly.  Failing and brief chips are chosen so.
bool fixture_chip_fails(uint32_t index, uint32_t fail_millionths);

// How much longer than --empty-ms a slot stays empty before chip `index`:
// 0 to jitter_ms, spread over the slots and chips, the same in every run.
uint32_t fixture_empty_jitter(uint32_t slot, uint32_t index, uint32_t jitter_ms);

// The stray bytes of --noise-ms: a late reply to a burn command, then the
// start of a getsn reply that failed.
bytes fixture_noise();

// The --events file: one JSON line per event, flushed as it is written.
class event_log {
public:
    bool open(const std::string& path, std::string& error);
    void write(const std::string& line);

private:
    std::mutex mutex_;
    std::ofstream out_;
};

class fixture_slot;

class fixture {
public:
    explicit fixture(const fixture_options& options);
    ~fixture();

    // Creates the link directory, the slots' devices and their links.
    bool start(std::string& error);
    // Stops every slot and removes the links.
    void stop();

    struct slot_info {
        uint32_t slot;
        std::string device, link;
    };
    std::vector<slot_info> slots() const;

    // Every slot's last chip has left.
    bool done() const { return done_slots_.load() == options_.slots; }

private:
    fixture_options options_;
    std::chrono::steady_clock::time_point started_;
    event_log events_;
    std::atomic<uint32_t> done_slots_{0};
    std::vector<std::unique_ptr<fixture_slot>> slots_;
    bool linked_ = false;
};

}  // namespace chipsim
