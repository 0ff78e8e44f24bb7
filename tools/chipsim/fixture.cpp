/*
 * Simulates operators placing chips in slots and taking them away, and logs what the host does to
 * each chip. Each slot is the driver of its own pseudo-terminal device, whose thread calls
 * on_due() when a deadline passes and after_input() after each read. on_due() swaps the chip model
 * in and out; after_input() reads the model's frame records to tell when a burn starts and ends,
 * which in turn sets when the chip leaves. Slots share only the options, the event log and the
 * count of finished slots, so these must outlive the slots.
 */
#include "fixture.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hex.h"

namespace chipsim {
namespace {

using clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

constexpr clock::time_point NEVER = clock::time_point::max();
constexpr int BURN_ATTEMPTS = 3;  // a step answered "again" this often has failed

// The fail step a command key belongs to ("burnchunk1" -> "chunk1", "burnok" -> "sn").
std::string step_of(const std::string& key) {
    if (key == "burnsn" || key == "burnok") return "sn";
    // Only "burn" is cut off, so "burnkey2" gives "key2", the spelling is_fail_step() accepts.
    if (key.rfind("burnkey", 0) == 0) return key.substr(4);
    if (key.rfind("burnchunk", 0) == 0) return key.substr(4);
    return key;
}

// Creates each parent in turn: "a/b/c" tries "a", "a/b", then "a/b/c". The search starts at 1 to
// step over the leading slash of an absolute path. An empty path creates nothing and fails at the
// stat below.
bool make_dirs(const std::string& path, std::string& error) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        // EEXIST also comes back when a plain file has that name, which is why the finished path
        // is checked once more after the loop.
        if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
        if (at == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace

bool is_fail_step(const std::string& step) {
    for (const char* known : {"key1", "key2", "key3", "chunk1", "chunk2", "sn"})
        if (step == known) return true;
    return false;
}

bytes fixture_identity(uint32_t base, uint32_t slot, uint32_t index) {
    bytes id = {0xC5, 0x1D};
    for (int shift = 24; shift >= 0; shift -= 8) id.push_back(static_cast<uint8_t>(base >> shift));
    // Only the low 16 bits of the slot number fit, so slots 65536 apart share these two bytes.
    id.push_back(static_cast<uint8_t>(slot >> 8));
    id.push_back(static_cast<uint8_t>(slot));
    for (int shift = 24; shift >= 0; shift -= 8) id.push_back(static_cast<uint8_t>(index >> shift));
    // Twelve bytes are filled by now; the zeros bring the identity to 16.
    id.resize(16, 0x00);
    return id;
}

bool fixture_chip_fails(uint32_t index, uint32_t fail_millionths) {
    // A chip is picked when the running total gains a whole unit. At 250000, index 3 gives 0 and
    // index 4 gives 1, so chips 4, 8, 12 are picked. The 64-bit product cannot overflow; index
    // must start at 1, as index - 1 would wrap at 0.
    const uint64_t before = uint64_t{index - 1} * fail_millionths / 1000000;
    const uint64_t with = uint64_t{index} * fail_millionths / 1000000;
    return with > before;
}

uint32_t fixture_empty_jitter(uint32_t slot, uint32_t index, uint32_t jitter_ms) {
    // A plain hash of slot and index with no stored state, so repeated runs get the same delays.
    // The unsigned products are meant to wrap.
    uint32_t h = slot * 2654435761u ^ (index + 1) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The + 1 makes the upper bound reachable: a jitter of 200 takes h % 201, which is 0 to 200.
    return jitter_ms ? h % (jitter_ms + 1) : 0;
}

bytes fixture_noise() { return {'B', 'S', 'N', STATUS_OK, 'G', 'S', 'N', 0x00, 0x5A, 0x5A}; }

bool event_log::open(const std::string& path, std::string& error) {
    // Append mode keeps the events of earlier runs in the file.
    out_.open(path, std::ios::app);
    if (!out_) error = "cannot open " + path + " for the events";
    return static_cast<bool>(out_);
}

void event_log::write(const std::string& line) {
    // The device threads of all slots write here; the lock keeps their lines whole.
    std::lock_guard<std::mutex> lock(mutex_);
    // Without an events path the log is never opened, and events are dropped silently.
    if (!out_.is_open()) return;
    out_ << line << '\n';
    out_.flush();
}

// One slot: empty, then a chip for a while, then empty again, until its last
// chip has left.  Everything here runs on the slot's device thread under the
// device's lock.
class fixture_slot : public chip_driver {
public:
    fixture_slot(uint32_t number, const fixture_options& options, clock::time_point started, event_log& events,
                 std::atomic<uint32_t>& done_slots)
        : number_(number),
          options_(options),
          started_(started),
          events_(events),
          done_slots_(done_slots),
          due_(started + std::chrono::milliseconds(options.empty_ms +
                                                   fixture_empty_jitter(number, 1, options.empty_jitter_ms))),
          noise_due_(options.noise_ms ? started + std::chrono::milliseconds(options.noise_ms) : NEVER) {
        // The driver must be set before the device starts, since its thread consults the driver on
        // every round.
        device_.set_driver(this);
        device_.set_pacing(options.pace);
        device_.set_line_reset(options.line_reset);
        device_.set_forget_parity(options.line_reset);
    }
    // The thread has to end here, while the slot is whole: the members declared after device_ are
    // destroyed before it, and the thread would still call into them.
    ~fixture_slot() override { device_.stop(); }

    pty_device& device() { return device_; }
    uint32_t number() const { return number_; }

    bool present() const override { return state_ == state::present; }

    // The device sleeps until this time, so on_due() must move a deadline it has handled into the
    // future, or the poll loop would spin.
    clock::time_point next_due() const override { return std::min(change_due(), noise_due_); }

    void on_due(chip_model& model, clock::time_point now, bytes& unasked) override {
        if (now >= noise_due_) {
            // Not while a chip is being burned or read for a burn: only the
            // lines of empty slots and of chips done with.
            if (state_ != state::present || burns_ended_ > 0) unasked = fixture_noise();
            // Counted from now and not from the missed deadline, so a late call brings one burst
            // of noise, not several. The deadline moves on even when the noise was held back.
            noise_due_ = now + std::chrono::milliseconds(options_.noise_ms);
        }
        if (now >= change_due()) change(model, now);
    }

    void after_input(chip_model& model, clock::time_point now) override {
        // Any input during a burn, even part of a frame, puts off the moment it counts as
        // abandoned.
        if (burning_) last_input_ = now;
        const auto& frames = model.frames();
        // frames_seen_ persists between calls, so each frame is handled once, however many arrive
        // in one read.
        for (; frames_seen_ < frames.size(); ++frames_seen_) {
            const frame_record& f = frames[frames_seen_];
            if (f.key == "getsn") {
                // Only the first successful answer counts. A brief chip leaves 1 ms after its
                // reply falls due, because the device runs the driver before it sends, and a
                // removal discards replies still waiting: with a delay of 30 ms, the chip goes at
                // 31.
                if (!answered_ && f.reply_status == STATUS_OK) {
                    answered_ = true;
                    write(event("answered", now));
                    // Taken away at once: its reply still goes out first.
                    if (brief_) leave_at_ = now + std::chrono::milliseconds(options_.getsn_delay_ms + 1);
                }
                continue;
            }
            if (!is_command_key(f.key)) continue;  // a malformed frame, ignored by the chip
            if (!burning_) start_burn(now);
            follow_burn(f, now);
        }
        // A burn starts with its first command line, not when its payload has come.
        const std::string incoming = model.receiving();
        // Checked after the loop, so that a finished burn is closed before a half-received command
        // opens the next one.
        if (!burning_ && is_command_key(incoming) && incoming != "getsn") start_burn(now);
    }

private:
    // A fixed leaving time wins over the stay limit. Without one, the limit runs from the last
    // input of an open burn, or else from the placing: with stay_ms 5000 and input last seen at 12
    // s, the chip leaves at 17 s.
    clock::time_point change_due() const {
        if (state_ != state::present) return due_;
        if (leave_at_ != NEVER) return leave_at_;
        // Not burned, or a burn that its host gave up on.
        const auto since = burning_ ? last_input_ : placed_at_;
        return since + std::chrono::milliseconds(options_.stay_ms);
    }

    void change(chip_model& model, clock::time_point now) {
        if (state_ == state::empty) {
            place(model, now);
            return;
        }
        if (state_ != state::present) return;
        json e = event("removed", now);
        // An ended burn decides the reason, even if a second burn is still running when the chip
        // goes.
        e["reason"] = burns_ended_ > 0 ? "burned" : burning_ ? "burn_unfinished" : "never_burned";
        write(e);
        model = chip_model();  // the slot holds nothing now
        if (placed_ < options_.chips) {
            state_ = state::empty;
            // placed_ + 1 is the index of the chip to come, matching the 1 the constructor uses
            // for the first.
            due_ = now + std::chrono::milliseconds(options_.empty_ms +
                                                   fixture_empty_jitter(number_, placed_ + 1, options_.empty_jitter_ms));
            return;
        }
        state_ = state::finished;
        // With no deadline left, a finished slot changes no more, though its noise goes on if
        // enabled.
        due_ = NEVER;
        json d = event("done", now);
        // event() filled in the last chip, but this event concerns the whole slot.
        d["chip"] = nullptr;
        d["index"] = nullptr;
        d["chips"] = placed_;
        write(d);
        // Raised after the event is flushed, so whoever sees done() turn true finds the "done"
        // lines already written.
        ++done_slots_;
    }

    enum class state { empty, present, finished };

    // Fields common to all events, kept in this order by ordered_json. They come from the current
    // members, so "removed" must be written before place() changes them. Time is in milliseconds
    // with microsecond detail: 1234567 us becomes 1234.567.
    json event(const char* name, clock::time_point now) const {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count();
        return json{{"t_ms", static_cast<double>(us) / 1000.0},
                    {"slot", number_},
                    {"chip", to_hex(identity_)},
                    {"index", placed_},
                    {"event", name}};
    }
    void write(const json& e) { events_.write(e.dump()); }

    void place(chip_model& model, clock::time_point now) {
        // Must come first: the identity, both shares and the event use the new index.
        ++placed_;
        identity_ = fixture_identity(options_.identity_base, number_, options_.same_identity ? 0 : placed_);
        // A new model carries nothing over, so the delay and any scripted failure are set again
        // for each chip.
        model = chip_model(identity_);
        if (options_.getsn_delay_ms > 0) model.set_delay("getsn", options_.getsn_delay_ms);
        brief_ = fixture_chip_fails(placed_, options_.brief_millionths);
        // A chip picked for both shares is only brief, since it leaves before a failure could
        // show.
        const bool fails = !brief_ && fixture_chip_fails(placed_, options_.fail_millionths);
        if (fails) script_failure(model);
        state_ = state::present;
        placed_at_ = now;
        leave_at_ = NEVER;
        frames_seen_ = 0;
        answered_ = false;
        burning_ = false;
        burns_ = 0;
        burns_ended_ = 0;
        json e = event("placed", now);
        e["fails"] = fails;
        e["fail_step"] = fails ? json(options_.fail_step) : json(nullptr);
        if (brief_) e["brief"] = true;
        write(e);
    }

    // A key or chunk refused outright; a serial number never taken and then
    // not confirmed.
    void script_failure(chip_model& model) const {
        const std::string& step = options_.fail_step;
        reply_action refused;
        refused.kind = reply_kind::status;
        refused.status = 0x00;
        if (step != "sn") {
            // Turns the step back into its command key, the reverse of step_of(): "chunk1" becomes
            // "burnchunk1".
            model.script("burn" + step, {refused});
            return;
        }
        reply_action again;
        again.kind = reply_kind::status;
        again.status = STATUS_AGAIN;
        // As many refusals as a step gets attempts, so a host that retries to the limit is never
        // accepted.
        model.script("burnsn", std::vector<reply_action>(BURN_ATTEMPTS, again));
        reply_action silent;
        silent.kind = reply_kind::silent;
        model.script("burnok", {silent});
    }

    // Clears what the previous burn on this chip left, so its retries and serial number block are
    // not charged to the new one.
    void start_burn(clock::time_point now) {
        burning_ = true;
        ++burns_;
        last_input_ = now;
        again_key_.clear();
        agains_ = 0;
        sn_block_.clear();
        sn_delivered_ = false;
        json e = event("burn_started", now);
        e["burn"] = burns_;
        write(e);
    }

    // Whether this frame's reply ends the burn, as the library takes it:
    // a key or chunk ends it unless accepted or asked again (three times at
    // most); the serial number ends it when accepted, else the confirmation
    // query that follows does.
    void follow_burn(const frame_record& f, clock::time_point now) {
        const int status = f.reply_status;
        if (f.key == "burnsn") {
            // Kept whatever the status, so a burn that fails at this step still reports the block
            // it was sent. Unless accepted, the burn stays open until "burnok" or the stay limit.
            sn_block_ = f.payload;
            sn_delivered_ = true;
            if (status == STATUS_OK) end_burn(true, f.key, now);
            return;
        }
        if (f.key == "burnok") {
            end_burn(status == STATUS_OK, f.key, now);
            return;
        }
        // The alternative OK counts as success for chunks only.
        const bool chunk = f.key.rfind("burnchunk", 0) == 0;
        if (status == STATUS_OK || (chunk && status == STATUS_OK_ALT)) {
            again_key_.clear();
            agains_ = 0;
            return;
        }
        if (status == STATUS_AGAIN) {
            // Only repeats of the same key add up. The first two "again" answers return below with
            // agains_ at 1 and 2; the third reaches 3 and ends the burn as failed.
            if (f.key != again_key_) agains_ = 0;
            again_key_ = f.key;
            if (++agains_ < BURN_ATTEMPTS) return;
        }
        end_burn(false, f.key, now);
    }

    void end_burn(bool passed, const std::string& key, clock::time_point now) {
        burning_ = false;
        ++burns_ended_;
        json e = event("burn_ended", now);
        e["passed"] = passed;
        e["step"] = step_of(key);
        // Null means no "burnsn" frame arrived, as distinct from one with an empty payload.
        e["sn_block"] = sn_delivered_ ? json(to_hex(sn_block_)) : json(nullptr);
        e["burn"] = burns_;
        write(e);
        // The operator takes the chip once its first burn is over, whatever follows.
        if (leave_at_ == NEVER) leave_at_ = now + std::chrono::milliseconds(options_.dwell_ms);
    }

    const uint32_t number_;
    // Refers to the fixture's own copy, which is declared before slots_ there and so outlives
    // every slot.
    const fixture_options& options_;
    const clock::time_point started_;
    event_log& events_;
    std::atomic<uint32_t>& done_slots_;
    pty_device device_;

    state state_ = state::empty;
    clock::time_point due_;  // while empty: when the next chip is placed
    clock::time_point noise_due_;
    uint32_t placed_ = 0;    // chips placed so far; the present chip's index
    // The present chip.
    bytes identity_;
    // leave_at_ stays NEVER until a first burn ends or a brief chip answers.
    clock::time_point placed_at_{}, leave_at_ = NEVER, last_input_{};
    size_t frames_seen_ = 0;
    bool answered_ = false;
    bool brief_ = false;
    bool burning_ = false;
    // The two counts differ by one while a burn is open and are equal otherwise.
    uint32_t burns_ = 0, burns_ended_ = 0;
    std::string again_key_;
    int agains_ = 0;
    bytes sn_block_;
    bool sn_delivered_ = false;
};

fixture::fixture(const fixture_options& options) : options_(options), started_(clock::now()) {}

fixture::~fixture() { stop(); }

// A failure can leave earlier slots running; stop() or the destructor takes them down.
bool fixture::start(std::string& error) {
    if (!make_dirs(options_.link_dir, error)) return false;
    if (!options_.events_path.empty() && !events_.open(options_.events_path, error)) return false;
    // Set before the slots are built, as each copies it for its deadlines and event times.
    started_ = clock::now();
    for (uint32_t n = 1; n <= options_.slots; ++n)
        slots_.push_back(std::make_unique<fixture_slot>(n, options_, started_, events_, done_slots_));
    for (auto& slot : slots_) {
        if (!slot->device().start(error)) return false;
        if (!slot->device().link(options_.link_dir + "/slot" + std::to_string(slot->number()), error)) return false;
        // Set at the first link, so stop() also cleans up after a start that fails at a later
        // slot.
        linked_ = true;
    }
    return true;
}

// Threads end first, then the links go, then the slots. A second call finds no slots and does
// nothing.
void fixture::stop() {
    for (auto& slot : slots_) slot->device().stop();
    // If no link was made, the paths are left alone, as whatever is there does not come from this
    // run.
    if (linked_)
        for (auto& slot : slots_) ::unlink((options_.link_dir + "/slot" + std::to_string(slot->number())).c_str());
    linked_ = false;
    slots_.clear();
}

std::vector<fixture::slot_info> fixture::slots() const {
    std::vector<slot_info> info;
    for (const auto& slot : slots_)
        info.push_back({slot->number(), slot->device().path(),
                        options_.link_dir + "/slot" + std::to_string(slot->number())});
    return info;
}

}  // namespace chipsim
