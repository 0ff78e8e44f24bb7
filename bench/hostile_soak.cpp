// Hostile-device soak: random burns against a simulated chip that answers
// badly (again, alternative and unknown statuses, silence, short and
// mislettered replies, delays near the limits, late replies, noise on open,
// stalls, the device vanishing mid-frame), each judged against a model of the
// burn rules written here from the documented tables, never from the
// library's source.  Then 1000 init/deinit cycles, watched for leaks.
//
//   hostile_soak [--target linux|win64|win32] [--minutes M] [--burns N]
//                [--workers W] [--seed S] [--cycles C] [--only SEED]
//
// A program, not a test: it runs for minutes and prints a reproduction
// (scripted replies and host steps) for every burn it finds wrong.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hex.h"
#include "host/pattern.h"

namespace {

using chipsim::bytes;
using clock_type = std::chrono::steady_clock;

// ------------------------------------------------------------ the model

// Event codes and results of the burn, as the host sees them.
enum : int {
    EV_KEY1_OK = 0, EV_KEY1_FAIL, EV_KEY2_OK, EV_KEY2_FAIL, EV_KEY3_OK, EV_KEY3_FAIL,
    EV_CHUNK1_OK, EV_CHUNK1_OK_ALT, EV_CHUNK1_FAIL, EV_CHUNK2_OK, EV_CHUNK2_OK_ALT, EV_CHUNK2_FAIL,
    EV_SN_OK, EV_SN_FAIL
};
constexpr uint8_t ST_OK = 0xAA, ST_ALT = 0xBB, ST_AGAIN = 0xCC;
constexpr int ATTEMPTS = 3;
constexpr uint32_t SN_FRAME_MAX = 512;
constexpr uint32_t CHUNK2_REGION_MIN = 19824;

// Seeds of the host's data, one per item (as the scripted host makes them).
enum : uint32_t { SEED_KEY1 = 1, SEED_KEY2, SEED_KEY3, SEED_CHUNK1, SEED_CHUNK2, SEED_SN };

// One scripted answer of the chip to one command.
struct action {
    enum kind_t { status, normal, silent, short_reply, wrong, blank00, blankff, stall } kind = normal;
    uint8_t code = ST_OK;   // for status
    uint32_t amount = 0;    // short: bytes cut; stall: ms (0 = until the host closes)
    uint32_t delay_ms = 0;  // the reply leaves this much later

    std::string text() const {
        std::string t;
        char buf[32];
        switch (kind) {
            case status:
                if (code == ST_OK) t = "ok";
                else if (code == ST_ALT) t = "alt";
                else if (code == ST_AGAIN) t = "again";
                else {
                    std::snprintf(buf, sizeof buf, "status:0x%02x", code);
                    t = buf;
                }
                break;
            case normal: t = "normal"; break;
            case silent: t = "silent"; break;
            case short_reply: t = "short:" + std::to_string(amount); break;
            case wrong: t = "wrong"; break;
            case blank00: t = "blank00"; break;
            case blankff: t = "blankff"; break;
            case stall: t = amount ? "stall:" + std::to_string(amount) : "stall"; break;
        }
        if (delay_ms) t += "@" + std::to_string(delay_ms);
        return t;
    }
};

// Reply limits in seconds, by command.
int limit_of(const std::string& key) {
    if (key == "getsn") return 1;
    if (key == "burnok") return 4;
    if (key.rfind("burnchunk", 0) == 0) return 30;
    return 8;  // burnkey, burnsn
}

// A reply counts as in time when it leaves this much before the limit, and
// as missed when it leaves this much after the limit's last second.
constexpr uint32_t INSIDE_MARGIN_MS = 450, OUTSIDE_MARGIN_MS = 450;

// What one exchange gives the caller, and how long its wait takes.
struct exchange_outcome {
    int result = -1;          // 0, 1, -1, -2 (the protocol operation's result)
    long long min_ms = 0;     // the wait, from the last byte sent
    long long max_ms = 0;
    bool chip_burns = false;  // the chip takes the data
    bool frame_seen = true;   // the chip completes the frame (not stalled)
    bool stalls_forever = false;
};

int map_status(const std::string& key, uint8_t code) {
    if (code == ST_OK) return 0;
    if (key.rfind("burnchunk", 0) == 0 && code == ST_ALT) return 1;
    if (code == ST_AGAIN && key != "getsn" && key != "burnok") return -2;
    return -1;
}

// sn_held: whether the chip holds a serial number (burnok's normal answer).
exchange_outcome outcome_of(const std::string& key, const action& a, bool sn_held) {
    exchange_outcome o;
    const long long limit_ms = 1000LL * limit_of(key);
    const auto missing = [&] {
        o.result = -1;
        o.min_ms = limit_ms;
        o.max_ms = limit_ms + 1000;
    };
    if (a.kind == action::stall) {
        missing();
        o.min_ms = 0;  // a full line may end the write early
        o.frame_seen = false;
        o.stalls_forever = a.amount == 0;
        return o;
    }
    if (a.kind == action::silent) {
        missing();
        return o;
    }
    uint8_t code = ST_OK;  // the chip's own answer: the host's digests are right
    if (key == "burnok" && !sn_held) code = 0xE0;
    if (a.kind == action::status) code = a.code;
    o.chip_burns = (code == ST_OK || code == ST_ALT) && key != "getsn" && key != "burnok";
    const bool late = a.delay_ms >= limit_ms + 1000 + OUTSIDE_MARGIN_MS;
    if (late || a.kind == action::short_reply) {
        missing();
        if (!late) o.min_ms = std::max<long long>(limit_ms, a.delay_ms);
        return o;
    }
    o.min_ms = a.delay_ms;
    o.max_ms = a.delay_ms + 300;
    if (a.kind == action::wrong || a.kind == action::blank00 || a.kind == action::blankff) o.result = -1;
    else o.result = map_status(key, code);
    return o;
}

struct burn_case {
    // Items: a length of 0 leaves the item out.
    uint32_t key[3] = {0, 0, 0};
    uint32_t chunk1 = 0, chunk2 = 0;
    uint32_t sn = 0, aux_b = 0, aux_a = 0;
    bool no_sn_pointer = false;
    enum entry_t { normal_entry, before_init, null_params } entry = normal_entry;
    std::map<std::string, std::vector<action>> script;  // by command key
    uint32_t readsn_len = 0;  // a serial-number read before the burn
    bytes noise;              // sent unasked after the open
    bool unplug = false;      // the chip vanishes during the burn
    size_t unplug_after_frames = 0;
    uint32_t unplug_extra_ms = 0;

    std::string burn_step() const {
        if (entry == null_params) return "burn-null";
        std::string s = "burn:";
        const char* names[3] = {"key1", "key2", "key3"};
        for (int i = 0; i < 3; ++i)
            if (key[i]) s += std::string(names[i]) + "=" + std::to_string(key[i]) + ",";
        if (chunk1) s += "chunk1=" + std::to_string(chunk1) + ",";
        if (chunk2) s += "chunk2=" + std::to_string(chunk2) + ",";
        if (no_sn_pointer) s += "nosn,";
        s += "b=" + std::to_string(aux_b) + ",sn=" + std::to_string(sn) + ",a=" + std::to_string(aux_a);
        return s;
    }
    std::vector<std::string> steps() const {
        std::vector<std::string> st;
        if (entry == before_init) st.push_back(burn_step());
        st.push_back("init:{com}");
        if (!noise.empty()) st.push_back("sleep:600");  // the noise lands before the first command
        if (readsn_len) st.push_back("readsn:" + std::to_string(readsn_len));
        if (entry != before_init) st.push_back(burn_step());
        st.push_back("deinit");
        return st;
    }
};

uint64_t decimal_digits(uint64_t v) {
    uint64_t d = 1;
    while (v >= 10) v /= 10, ++d;
    return d;
}

// The burnsn frame: "\nburnsn B S A\n" and the payload.
uint64_t sn_frame_size(const burn_case& c) {
    return 2 + 6 + 3 + decimal_digits(c.aux_b) + decimal_digits(c.sn) + decimal_digits(c.aux_a) +
           uint64_t{c.aux_b} + c.sn + c.aux_a;
}

struct prediction {
    int rc = 0;
    std::vector<int> events;
    std::vector<std::string> commands;  // frames the chip completes
    std::vector<std::pair<std::string, size_t>> exchanges;  // command key, index among its actions
    long long min_ms = 0, max_ms = 0;   // of the burn call
    bool confirmed_by_a_lie = false;  // burnok ok from a chip holding no serial number
    int readsn_rc = 0;
    long long readsn_min_ms = 0, readsn_max_ms = 0;
};

// The burn rules: entry checks; keys 1-3, chunks 1-2, each only when given,
// up to three attempts while the chip asks again, stop at the first failure;
// the serial number up to three attempts; burnok once when it was not taken.
prediction predict(const burn_case& c) {
    prediction p;
    std::map<std::string, size_t> used;
    bool sn_held = false, dead = false;
    // Per command: one 10 ms pause (when paused) and the frame's own time.
    auto run = [&](const std::string& key, const std::string& command, bool pause, uint64_t frame_bytes) {
        const auto& list = c.script.count(key) ? c.script.at(key) : std::vector<action>{};
        const size_t n = used[key]++;
        const action a = n < list.size() ? list[n] : action{};
        exchange_outcome o;
        if (dead) {  // the chip no longer reads: the frame may not even fit on the line
            o = outcome_of(key, action{action::silent}, sn_held);
            o.frame_seen = false;
            o.min_ms = 0;
        } else {
            o = outcome_of(key, a, sn_held);
        }
        if (o.frame_seen) p.commands.push_back(command);
        p.exchanges.push_back({key, n});
        if (o.chip_burns && key == "burnsn") sn_held = true;
        if (o.stalls_forever) dead = true;
        p.min_ms += o.min_ms + (pause ? 10 : 0);
        p.max_ms += o.max_ms + (pause ? 30 : 0) + 150 + static_cast<long long>(frame_bytes / 10);  // 100 us a byte
        return o.result;
    };

    if (c.readsn_len) {
        const auto& list = c.script.count("getsn") ? c.script.at("getsn") : std::vector<action>{};
        const action a = list.empty() ? action{} : list[0];
        used["getsn"] = 1;
        const exchange_outcome o = outcome_of("getsn", a, false);
        p.readsn_rc = o.result == 0 ? 0 : -3;
        p.readsn_min_ms = o.min_ms;
        p.readsn_max_ms = o.max_ms + 150;
        if (o.stalls_forever) dead = true;
    }
    if (c.entry == burn_case::before_init) return p.rc = -1, p;
    if (c.entry == burn_case::null_params) return p.rc = -2, p;
    if (c.no_sn_pointer || c.sn == 0 || sn_frame_size(c) > SN_FRAME_MAX) return p.rc = -3, p;

    for (int i = 0; i < 3; ++i) {
        if (!c.key[i]) continue;
        const std::string key = "burnkey" + std::to_string(i + 1);
        const std::string command = "burnkey " + std::to_string(i + 1) + " " + std::to_string(c.key[i]);
        int r = -2;
        for (int attempt = 0; attempt < ATTEMPTS && r == -2; ++attempt) r = run(key, command, true, c.key[i] + 16);
        if (r != 0) {
            p.events.push_back(EV_KEY1_FAIL + 2 * i);
            return p.rc = -1 - i, p;
        }
        p.events.push_back(EV_KEY1_OK + 2 * i);
    }
    for (int i = 0; i < 2; ++i) {
        const uint32_t len = i == 0 ? c.chunk1 : c.chunk2;
        if (!len) continue;
        const int ev_ok = i == 0 ? EV_CHUNK1_OK : EV_CHUNK2_OK;
        if (i == 0 && len != 288) {  // refused before anything is sent
            p.events.push_back(ev_ok + 2);
            return p.rc = -4, p;
        }
        const uint32_t region = i == 0 ? 288 : std::max(len, CHUNK2_REGION_MIN);
        const std::string key = "burnchunk" + std::to_string(i + 1);
        const std::string command = "burnchunk " + std::to_string(i + 1) + " " + std::to_string(region + 32);
        int r = -2;
        for (int attempt = 0; attempt < ATTEMPTS && r == -2; ++attempt) r = run(key, command, true, region + 50);
        if (r != 0 && r != 1) {
            p.events.push_back(ev_ok + 2);
            return p.rc = -4 - i, p;
        }
        p.events.push_back(ev_ok + r);
    }
    const std::string sn_command =
        "burnsn " + std::to_string(c.aux_b) + " " + std::to_string(c.sn) + " " + std::to_string(c.aux_a);
    int r = -2;
    for (int attempt = 0; attempt < ATTEMPTS && r == -2; ++attempt) r = run("burnsn", sn_command, true, sn_frame_size(c));
    if (r == 0) {
        p.events.push_back(EV_SN_OK);
        return p.rc = 0, p;
    }
    const bool held_before_burnok = sn_held;
    if (run("burnok", "burnok", false, 8) == 0) {
        p.confirmed_by_a_lie = !held_before_burnok;
        p.events.push_back(EV_SN_OK);
        return p.rc = 0, p;
    }
    p.events.push_back(EV_SN_FAIL);
    return p.rc = -6, p;
}

// ------------------------------------------------------------ random cases

struct generator {
    std::mt19937_64 rng;
    explicit generator(uint64_t seed) : rng(seed) {}

    uint32_t uniform(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    // Actions that wait out a limit are kept rare on long limits, so that a
    // few thousand burns fit in half an hour.
    action one(const std::string& key) {
        const int limit = limit_of(key);
        const double slow = limit == 1 ? 0.18 : limit == 4 ? 0.10 : limit == 8 ? 0.05 : 0.012;
        action a;
        if (chance(slow)) {
            switch (uniform(0, 4)) {
                case 0:
                case 4: a.kind = action::silent; break;
                case 1: a.kind = action::short_reply; a.amount = uniform(1, 4); break;
                case 2:  // in time, just
                    a.kind = chance(0.5) ? action::normal : action::status;
                    a.code = pick_status(key);
                    a.delay_ms = limit * 1000 - INSIDE_MARGIN_MS - uniform(0, 150);
                    break;
                default:
                    a.kind = action::stall;
                    a.amount = chance(0.5) ? 0 : uniform(200, limit * 1000 - 600);
                    break;
            }
            return a;
        }
        const uint32_t roll = uniform(0, 99);
        if (roll < 10) {
            a.kind = action::normal;
        } else if (roll < 88) {
            a.kind = action::status;
            a.code = pick_status(key);
        } else if (roll < 93) {
            a.kind = action::wrong;
        } else if (key == "getsn" && roll < 97) {
            a.kind = chance(0.5) ? action::blank00 : action::blankff;
        } else {
            a.kind = action::status;
            a.code = static_cast<uint8_t>(uniform(0, 255));
        }
        // A burnok answered ok for a serial number never taken is a chip
        // that lies; mostly it answers from what it holds.
        if (key == "burnok" && a.kind == action::status && a.code == ST_OK && chance(0.8)) a.kind = action::normal;
        if (chance(0.2)) a.delay_ms = uniform(1, 300);
        return a;
    }

    uint8_t pick_status(const std::string& key) {
        const uint32_t roll = uniform(0, 99);
        if (key == "getsn") return roll < 85 ? ST_OK : roll < 92 ? ST_AGAIN : static_cast<uint8_t>(uniform(0, 255));
        if (roll < 55) return ST_OK;
        if (roll < 80) return ST_AGAIN;
        if (roll < 90) return ST_ALT;
        return static_cast<uint8_t>(uniform(0, 255));
    }

    burn_case make() {
        burn_case c;
        for (auto& k : c.key)
            if (chance(0.5)) k = chance(0.8) ? uniform(1, 64) : uniform(65, 4096);
        if (chance(0.35)) c.chunk1 = chance(0.93) ? 288 : (chance(0.5) ? 287 : 289);
        if (chance(0.3)) c.chunk2 = chance(0.7) ? uniform(1, CHUNK2_REGION_MIN) : uniform(CHUNK2_REGION_MIN, 30000);
        c.sn = uniform(1, 64);
        if (chance(0.5)) c.aux_b = uniform(0, 200);
        if (chance(0.5)) c.aux_a = uniform(0, 200);
        if (chance(0.03)) c.sn = uniform(300, 495);  // near the 512-byte frame, on either side
        const uint32_t entry_roll = uniform(0, 99);
        if (entry_roll < 2) c.entry = burn_case::before_init;
        else if (entry_roll < 4) c.entry = burn_case::null_params;
        else if (entry_roll < 6) c.no_sn_pointer = true;
        else if (entry_roll < 8) c.sn = 0;
        if (chance(0.2)) c.readsn_len = chance(0.8) ? uniform(1, 64) : uniform(65, 999);
        if (chance(0.1)) {
            c.noise.resize(uniform(1, 12));
            for (auto& b : c.noise) b = static_cast<uint8_t>(uniform(0, 255));
            if (chance(0.5) && c.noise.size() >= 4) {  // noise that looks like a reply
                c.noise[0] = 'B', c.noise[1] = 'S', c.noise[2] = 'N', c.noise[3] = ST_OK;
            }
        }
        // Three actions per command key; a late reply only on the exchange
        // that the model says is the last one of the process.
        for (const char* key : {"getsn", "burnkey1", "burnkey2", "burnkey3", "burnchunk1", "burnchunk2", "burnsn"})
            for (int i = 0; i < ATTEMPTS; ++i) c.script[key].push_back(one(key));
        c.script["burnok"].push_back(one("burnok"));
        place_late_reply(c);
        if (chance(0.04)) {
            c.unplug = true;
            c.unplug_after_frames = uniform(0, 3);
            c.unplug_extra_ms = uniform(0, 40);
        }
        return c;
    }

    // Puts a too-late reply on the last exchange, sometimes: nothing follows
    // it that could take its bytes for its own reply.
    void place_late_reply(burn_case& c) {
        if (!chance(0.03)) return;
        const prediction p = predict(c);
        if (p.exchanges.empty()) return;
        const auto [key, index] = p.exchanges.back();
        if (key.rfind("burnchunk", 0) == 0) return;  // no 30 s waits for this
        action& a = c.script[key][index];
        const action before = a;
        const int limit = limit_of(key);
        a.kind = action::status;
        a.code = pick_status(key);
        a.delay_ms = (limit + 1) * 1000 + OUTSIDE_MARGIN_MS + uniform(0, 200);
        // A missed reply may lead to more commands (burnok after burnsn):
        // then it is not the last exchange any more.
        if (predict(c).exchanges != p.exchanges) a = before;
    }
};

// ------------------------------------------------------------ one run

struct verdict {
    bool ok = true;
    std::vector<std::string> problems;
    void fail(const std::string& why) {
        ok = false;
        problems.push_back(why);
    }
};

std::string join_ints(const std::vector<int>& v) {
    std::string s;
    for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return "[" + s + "]";
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " | ") + x;
    return "[" + s + "]";
}

std::string expected_sn_hex(uint32_t len) {
    bytes sn = chipsim::chip_model::default_serial_number();
    sn.resize(std::max<size_t>(len, sn.size()), 0x5A);
    sn.resize(len);
    return to_hex(sn);
}

// Whether the chip holds the item that event ev says was burned.
bool holds(const chipsim::holdings& h, const burn_case& c, int ev) {
    if (ev == EV_KEY1_OK || ev == EV_KEY2_OK || ev == EV_KEY3_OK) {
        const int i = ev / 2;
        auto it = h.keys.find(i + 1);
        return it != h.keys.end() && it->second == test_pattern(SEED_KEY1 + i, c.key[i]);
    }
    if (ev == EV_CHUNK1_OK || ev == EV_CHUNK1_OK_ALT) {
        auto it = h.chunks.find(1);
        return it != h.chunks.end() && it->second == test_pattern(SEED_CHUNK1, c.chunk1);
    }
    if (ev == EV_CHUNK2_OK || ev == EV_CHUNK2_OK_ALT) {
        bytes region = test_pattern(SEED_CHUNK2, c.chunk2);
        region.resize(std::max(c.chunk2, CHUNK2_REGION_MIN), 0x00);
        auto it = h.chunks.find(2);
        return it != h.chunks.end() && it->second == region;
    }
    if (ev == EV_SN_OK) {
        return h.sn_burned && h.sn_block == test_pattern(SEED_SN, c.aux_b + c.sn + c.aux_a) &&
               h.sn_counts == std::array<uint32_t, 3>{c.aux_b, c.sn, c.aux_a};
    }
    return true;
}

// Events the host may see when the chip vanishes: a run of successes in the
// burn's order, then at most one failure or the serial number's end.
bool well_formed_events(const burn_case& c, const std::vector<int>& ev, int rc) {
    struct step {
        int ok, fail, rc;
    };
    std::vector<step> steps;
    for (int i = 0; i < 3; ++i)
        if (c.key[i]) steps.push_back({EV_KEY1_OK + 2 * i, EV_KEY1_FAIL + 2 * i, -1 - i});
    if (c.chunk1) steps.push_back({EV_CHUNK1_OK, EV_CHUNK1_FAIL, -4});
    if (c.chunk2) steps.push_back({EV_CHUNK2_OK, EV_CHUNK2_FAIL, -5});
    steps.push_back({EV_SN_OK, EV_SN_FAIL, -6});
    for (size_t i = 0; i < ev.size() && i < steps.size(); ++i) {
        const step& s = steps[i];
        const bool chunk = s.ok == EV_CHUNK1_OK || s.ok == EV_CHUNK2_OK;
        const bool last = i + 1 == ev.size();
        if (ev[i] == s.ok || (chunk && ev[i] == s.ok + 1)) {
            if (s.ok == EV_SN_OK) return last && rc == 0;
            continue;
        }
        return ev[i] == s.fail && last && rc == s.rc;
    }
    return false;  // every burn past its entry checks ends with an event
}

struct run_record {
    burn_case c;
    uint64_t seed = 0;
    verdict v;
    long long burn_ms = 0;
    long long unplug_to_return_ms = -1;
    long long unplug_cpu_ms = 0;
    std::vector<std::string> host_lines;
};

long long since_ms(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

run_record run_case(const harness::target& t, uint64_t seed) {
    run_record rec;
    rec.seed = seed;
    generator g(seed);
    rec.c = g.make();
    const burn_case& c = rec.c;
    const prediction p = predict(c);

    harness::bound_device bound(t);
    if (!bound.ok()) {
        rec.v.fail("no device: " + bound.error());
        return rec;
    }
    for (const auto& [key, list] : c.script) {
        std::vector<chipsim::reply_action> parsed;
        std::string error;
        std::string text;
        for (const auto& a : list) text += (text.empty() ? "" : ",") + a.text();
        if (!chipsim::parse_actions(text, parsed, error)) {
            rec.v.fail("bad script " + key + "=" + text + ": " + error);
            return rec;
        }
        bound.device().with_model([&](chipsim::chip_model& m) { m.script(key, parsed); });
    }
    if (!c.noise.empty()) bound.device().set_noise_on_open(c.noise);

    // Worst case of the whole process: the burn, a read, the host's start.
    const long long bound_ms = p.max_ms + p.readsn_max_ms + (c.unplug ? 80000 : 40000);
    harness::process_result r;
    std::atomic<bool> done{false};
    clock_type::time_point unplugged_at{};
    std::thread unplugger;
    if (c.unplug) {
        unplugger = std::thread([&] {
            // Once the host holds the port (a host that opened after the chip
            // vanished could meet another chip on the same pseudo-terminal
            // number), after n frames of the burn, a moment into the next one.
            while (!done && bound.device().host_opens() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const size_t before = c.readsn_len ? 1 : 0;
            while (!done && !bound.device().wait_for_frames(before + c.unplug_after_frames, std::chrono::milliseconds(50))) {
            }
            if (done) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.unplug_extra_ms));
            unplugged_at = clock_type::now();
            bound.device().stop();
        });
    }
    r = bound.run("dll_host", c.steps(), std::chrono::seconds(bound_ms / 1000 + 1));
    done = true;
    if (unplugger.joinable()) unplugger.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the last bytes reach the chip
    rec.host_lines = r.lines;

    verdict& v = rec.v;
    if (r.timed_out) v.fail("host did not end within " + std::to_string(bound_ms) + " ms (hang)");
    if (r.exit_code != 0) v.fail("host exit code " + std::to_string(r.exit_code) + " " + r.errors.substr(0, 300));
    const auto steps = harness::step_lines(r);
    const auto ev = harness::events(r);
    const harness::step_line* burn = nullptr;
    const harness::step_line* readsn = nullptr;
    for (const auto& s : steps) {
        if (s.name == "burn" || s.name == "burn-null") burn = &s;
        if (s.name == "readsn") readsn = &s;
    }
    if (!burn) {
        v.fail("no burn result");
        return rec;
    }
    rec.burn_ms = burn->ms;
    const auto held = bound.device().with_model([](chipsim::chip_model& m) { return m.held(); });
    const bool unplug_fired = c.unplug && unplugged_at != clock_type::time_point{};

    // Never a success the chip does not bear out, whatever happened.
    for (int e : ev)
        if (!(e == EV_SN_OK && p.confirmed_by_a_lie) && !holds(held, c, e))
            v.fail("event " + std::to_string(e) + " but the chip does not hold the item");

    if (unplug_fired) {
        for (const auto& s : steps)
            if (s.name == "init" && s.rc != 0) v.fail("the chip vanished before the host's open was done");
        rec.unplug_to_return_ms = since_ms(unplugged_at, r.ended);
        rec.unplug_cpu_ms = burn->cpu_ms;
        if (!well_formed_events(c, ev, static_cast<int>(burn->rc)) && !(ev.empty() && burn->rc == p.rc))
            v.fail("unplugged: events " + join_ints(ev) + " with result " + std::to_string(burn->rc) +
                   " break the burn order");
        // With the chip gone nothing answers: the exchange in flight ends at
        // its limit at the latest, and only burnok may follow it.
        const long long longest = 1000LL * ((c.chunk1 == 288 || c.chunk2) ? 31 : 9);
        const long long allowed = longest + 5000 + (t.under_wine ? 8000 : 4000);
        if (rec.unplug_to_return_ms > allowed)
            v.fail("unplugged: host took " + std::to_string(rec.unplug_to_return_ms) + " ms to end, allowed " +
                   std::to_string(allowed));
        return rec;
    }

    if (burn->rc != p.rc) v.fail("burn result " + std::to_string(burn->rc) + ", expected " + std::to_string(p.rc));
    if (ev != p.events) v.fail("events " + join_ints(ev) + ", expected " + join_ints(p.events));
    std::vector<std::string> commands;
    for (const auto& f : bound.device().frames()) commands.push_back(f.command);
    std::vector<std::string> expected_commands;
    if (c.readsn_len) {
        const auto& a = c.script.at("getsn")[0];
        if (a.kind != action::stall) expected_commands.push_back("getsn " + std::to_string(c.readsn_len));
    }
    expected_commands.insert(expected_commands.end(), p.commands.begin(), p.commands.end());
    if (commands != expected_commands) v.fail("commands " + join(commands) + ", expected " + join(expected_commands));
    // Wall time of the call: the waits plus the frames' own time on the line.
    const long long slack_low = 150, slack_high = 2500 + (t.under_wine ? 3000 : 0);
    if (burn->ms + slack_low < p.min_ms)
        v.fail("burn took " + std::to_string(burn->ms) + " ms, expected at least " + std::to_string(p.min_ms));
    if (burn->ms > p.max_ms + slack_high)
        v.fail("burn took " + std::to_string(burn->ms) + " ms, expected at most " + std::to_string(p.max_ms));
    if (c.readsn_len) {
        if (!readsn) {
            v.fail("no readsn result");
        } else {
            if (readsn->rc != p.readsn_rc)
                v.fail("readsn " + std::to_string(readsn->rc) + ", expected " + std::to_string(p.readsn_rc));
            if (readsn->rc == 0 && readsn->data != expected_sn_hex(c.readsn_len)) v.fail("readsn data differs");
            if (readsn->ms + slack_low < p.readsn_min_ms || readsn->ms > p.readsn_max_ms + slack_high)
                v.fail("readsn took " + std::to_string(readsn->ms) + " ms, expected " +
                       std::to_string(p.readsn_min_ms) + ".." + std::to_string(p.readsn_max_ms));
        }
    }
    return rec;
}

std::string reproduction(const harness::target& t, const run_record& rec) {
    std::ostringstream out;
    out << "  reproduce: hostile_soak --target " << t.name << " --only " << rec.seed << "\n  by hand:   chipsim --link /tmp/comX";
    for (const auto& [key, list] : rec.c.script) {
        std::string text;
        for (const auto& a : list) text += (text.empty() ? "" : ",") + a.text();
        out << " --reply " << key << "=" << text;
    }
    if (!rec.c.noise.empty()) out << " --noise-on-open " << to_hex(rec.c.noise);
    out << "\n             dll_host";
    for (const auto& s : rec.c.steps()) out << " " << s;
    if (rec.c.unplug)
        out << "\n             (the chip stops after " << rec.c.unplug_after_frames << " burn frames + "
            << rec.c.unplug_extra_ms << " ms)";
    out << "\n";
    return out.str();
}

// ------------------------------------------------------------ leaks

struct process_sample {
    long fds = -1, rss_kb = -1;
};

// The process whose environment carries marker.
process_sample sample_marked(const std::string& marker) {
    process_sample s;
    DIR* proc = opendir("/proc");
    if (!proc) return s;
    for (dirent* e; (e = readdir(proc)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        std::ifstream env(dir + "/environ", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        if (text.find(marker) == std::string::npos) continue;
        std::ifstream cmd(dir + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (cmdline.find("dll_host") == std::string::npos) continue;
        long fds = 0;
        if (DIR* fd_dir = opendir((dir + "/fd").c_str())) {
            for (dirent* f; (f = readdir(fd_dir)) != nullptr;)
                if (f->d_name[0] != '.') ++fds;
            closedir(fd_dir);
        }
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
        s.fds = std::max(s.fds, fds);
    }
    closedir(proc);
    return s;
}

bool leak_check(const harness::target& t, int cycles) {
    harness::bound_device bound(t);
    if (!bound.ok()) {
        std::printf("leak check: no device: %s\n", bound.error().c_str());
        return false;
    }
    const std::string marker = "HOSTILE_SOAK_MARK=" + std::to_string(getpid()) + "_" + t.name;
    // Each read marks a moment for the sampler: the host then sleeps with the port open.
    std::vector<std::string> steps = {"init:{com}", "readsn:16", "sleep:3000", "deinit"};
    // The simulated chip puts its line back to 9600 baud a moment after each
    // close; a reopen within that moment can find its settings changed
    // under it, which no real port does.  So each cycle leaves it that moment.
    for (int i = 0; i < cycles; ++i) {
        steps.push_back("init:{com}");
        steps.push_back("deinit");
        steps.push_back("sleep:25");
    }
    steps.insert(steps.end(), {"init:{com}", "readsn:17", "sleep:3000", "deinit"});
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    if (t.under_wine) {
        argv.push_back("wine");
        env = harness::wine_prefix::instance().environment();
    } else {
        env["PRODUCTION_COM" + std::to_string(bound.com())] = bound.device().path();
    }
    env[marker.substr(0, marker.find('='))] = marker.substr(marker.find('=') + 1);
    argv.push_back(t.program("dll_host"));
    for (auto s : steps) {
        const auto at = s.find("{com}");
        if (at != std::string::npos) s.replace(at, 5, std::to_string(bound.com()));
        argv.push_back(s);
    }
    harness::process_result r;
    std::atomic<bool> finished{false};
    std::thread runner([&] {
        r = harness::run_process(argv, env, std::chrono::seconds(900));
        finished = true;
    });
    process_sample first, last;
    for (size_t frame = 1; frame <= 2; ++frame) {
        while (!finished && !bound.device().wait_for_frames(frame, std::chrono::milliseconds(100))) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        (frame == 1 ? first : last) = sample_marked(marker);
    }
    runner.join();
    int inits_ok = 0, inits = 0;
    std::string failed_inits;
    for (const auto& s : harness::step_lines(r)) {
        if (s.name != "init") continue;
        ++inits;
        if (s.rc == 0) ++inits_ok;
        else failed_inits += " #" + std::to_string(inits) + "=" + std::to_string(s.rc);
    }
    if (!failed_inits.empty()) std::printf("leak check %s: failed inits:%s\n", t.name.c_str(), failed_inits.c_str());
    const int opens = bound.device().host_opens(), closes = bound.device().host_closes();
    const bool fd_ok = first.fds >= 0 && last.fds >= 0 && last.fds <= first.fds;
    const bool rss_ok = first.rss_kb >= 0 && last.rss_kb >= 0 && last.rss_kb <= first.rss_kb + 4096;
    const bool ok = r.exit_code == 0 && inits_ok == cycles + 2 && inits == cycles + 2 && fd_ok && rss_ok;
    std::printf("leak check %s: %d init/deinit cycles, inits ok %d/%d, device saw %d opens %d closes; host fds %ld -> %ld, "
                "rss %ld -> %ld kB: %s\n",
                t.name.c_str(), cycles, inits_ok, inits, opens, closes, first.fds, last.fds, first.rss_kb, last.rss_kb,
                ok ? "ok" : "LEAK OR FAILURE");
    return ok;
}

// ------------------------------------------------------------ main

int usage() {
    std::fprintf(stderr,
                 "usage: hostile_soak [--target linux|win64|win32] [--minutes M] [--burns N] [--workers W] "
                 "[--seed S] [--cycles C] [--only SEED]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string target_name = "linux";
    double minutes = 10;
    long burns = 1000000;
    int workers = 2, cycles = 1000;
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007ull;
    long long only = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (a != "--target" && (end == value.c_str() || *end != '\0' || number < 0)) return usage();
        if (a == "--target") target_name = value;
        else if (a == "--minutes") minutes = number;
        else if (a == "--burns") burns = static_cast<long>(number);
        else if (a == "--workers") workers = std::max(1, static_cast<int>(number));
        else if (a == "--seed") seed = static_cast<uint64_t>(number);
        else if (a == "--cycles") cycles = static_cast<int>(number);
        else if (a == "--only") only = static_cast<long long>(number);
        else return usage();
    }
    const harness::target t = harness::find_target(target_name);
    std::string why;
    if (t.name.empty() || !harness::target_built(t, why)) {
        std::fprintf(stderr, "hostile_soak: target %s not available: %s\n", target_name.c_str(), why.c_str());
        return 2;
    }
    if (t.under_wine && !harness::wine_prefix::instance().ensure(why)) {
        std::fprintf(stderr, "hostile_soak: %s\n", why.c_str());
        return 2;
    }

    std::mutex out_mutex;
    std::atomic<long> next{0}, done{0}, failed{0}, unplugs{0};
    std::map<int, long> rc_counts;
    long long worst_unplug_ms = -1, worst_unplug_cpu_ms = 0;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(static_cast<long long>(minutes * 60000));
    auto work = [&] {
        for (;;) {
            const long n = next++;
            if (only >= 0 ? n > 0 : (n >= burns || clock_type::now() >= deadline)) return;
            const uint64_t case_seed = only >= 0 ? static_cast<uint64_t>(only) : seed * 1000003ull + static_cast<uint64_t>(n);
            const run_record rec = run_case(t, case_seed);
            std::lock_guard<std::mutex> lock(out_mutex);
            ++done;
            const auto steps = harness::step_lines(harness::process_result{0, false, rec.host_lines, {}, {}});
            for (const auto& s : steps)
                if (s.name == "burn" || s.name == "burn-null") ++rc_counts[static_cast<int>(s.rc)];
            if (rec.unplug_to_return_ms >= 0) {
                ++unplugs;
                worst_unplug_ms = std::max(worst_unplug_ms, rec.unplug_to_return_ms);
                worst_unplug_cpu_ms = std::max(worst_unplug_cpu_ms, rec.unplug_cpu_ms);
            }
            if (!rec.v.ok) {
                ++failed;
                std::printf("FAIL %s seed %llu (burn %lld ms):\n", t.name.c_str(), static_cast<unsigned long long>(rec.seed),
                            rec.burn_ms);
                for (const auto& p : rec.v.problems) std::printf("  - %s\n", p.c_str());
                std::printf("%s", reproduction(t, rec).c_str());
                for (const auto& line : rec.host_lines) std::printf("  host: %s\n", line.substr(0, 160).c_str());
                std::fflush(stdout);
            }
            if (done % 50 == 0) {
                std::printf("%s: %ld burns, %ld failed\n", t.name.c_str(), done.load(), failed.load());
                std::fflush(stdout);
            }
        }
    };
    std::printf("%s: seed %llu, %d workers, %.1f minutes\n", t.name.c_str(), static_cast<unsigned long long>(seed), workers,
                minutes);
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; ++i) pool.emplace_back(work);
    for (auto& th : pool) th.join();
    std::printf("%s: %ld burns, %ld failed, %ld unplugged (slowest end after unplug %lld ms, most CPU in such a burn "
                "%lld ms); results:",
                t.name.c_str(), done.load(), failed.load(), unplugs.load(), worst_unplug_ms, worst_unplug_cpu_ms);
    for (const auto& [rc, count] : rc_counts) std::printf(" %d:%ld", rc, count);
    std::printf("\n");
    bool leaks_ok = true;
    if (cycles > 0 && only < 0) leaks_ok = leak_check(t, cycles);
    return failed == 0 && leaks_ok ? 0 : 1;
}
