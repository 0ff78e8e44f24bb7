// The chip model behind a pseudo-terminal: the host opens the device end as
// its serial port; this side answers from a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chip_model.h"

namespace chipsim {

// Changes the chip over time, as a fixture places and removes chips.  Its
// calls come from the device thread, under the device's lock.
class chip_driver {
public:
    virtual ~chip_driver() = default;
    // Whether a chip is on the line; without one the line's bytes are dropped unanswered.
    virtual bool present() const = 0;
    // After the chip took bytes from the line; its frames so far are in model.frames().
    virtual void after_input(chip_model& model, std::chrono::steady_clock::time_point now) = 0;
    // When the next timed change falls due; time_point::max() for none.
    virtual std::chrono::steady_clock::time_point next_due() const = 0;
    // At next_due(): makes the change, such as a fresh chip in model; bytes
    // put in `unasked` go onto the line now (noise).
    virtual void on_due(chip_model& model, std::chrono::steady_clock::time_point now, bytes& unasked) = 0;
};

class pty_device {
public:
    pty_device() = default;
    pty_device(const pty_device&) = delete;
    pty_device& operator=(const pty_device&) = delete;
    ~pty_device() { stop(); }

    // Opens the pseudo-terminal in raw mode and starts serving.
    bool start(std::string& error);
    void stop();

    // The device end, for example /dev/pts/7.
    const std::string& path() const { return path_; }
    // Makes link_path a symbolic link to the device end, replacing a link.
    bool link(const std::string& link_path, std::string& error) const;

    // Reads the line at 115200 baud, 11 bits per byte, as a real line would.
    void set_pacing(bool on) { pacing_ = on; }
    // Drops the line back to raw 9600 baud when the host lets go, so that a
    // Wine host's next configuration is a real change (see settle_line).  A
    // native host needs no such reset, and a quick reopen could meet it
    // between its configuration and its read-back.
    void set_line_reset(bool on) { line_reset_ = on; }
    // With the reset on, also forgets the host's parity check once the host
    // sends its first bytes (see forget_parity_check): for a fixture's slot,
    // whose station reopens at once.  A single device leaves the line as the
    // host set it while the host holds it: a Wine host that ends at once
    // after its last close was seen hanging at its exit when the line changed
    // under it.
    void set_forget_parity(bool on) { forget_parity_ = on; }
    // Sends bytes to the host now, unasked (line noise, a stray reply).
    void inject(const bytes& data);
    // Bytes sent unasked shortly after each open by the host, as a chip that
    // prints a banner at reset would: noise before the first command.
    void set_noise_on_open(const bytes& data) { noise_on_open_ = data; }

    // Runs f on the model under the device's lock.
    template <typename F>
    auto with_model(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(model_);
    }
    std::vector<frame_record> frames();
    bool wait_for_frames(size_t count, std::chrono::milliseconds timeout);
    // Waits until every reply queued so far has gone onto the line (or was
    // lost with the host's end closed).
    bool wait_for_replies_sent(std::chrono::milliseconds timeout);

    // The host's opens and closes of the device end, as the device sees them.
    int host_opens();
    int host_closes();
    // Wait until the device has seen that many opens (closes) of its end.
    bool wait_for_host_opens(int count, std::chrono::milliseconds timeout);
    bool wait_for_host_closes(int count, std::chrono::milliseconds timeout);
    std::chrono::steady_clock::time_point last_close();

    // Stops the device thread between two looks at the line until resume(),
    // so that what hosts do meanwhile is seen at once, as a busy chip sees it.
    void pause();
    void resume();

    // Set before start(); the driver outlives the serving.
    void set_driver(chip_driver* driver) { driver_ = driver; }

    // Called (from the device thread, without the lock) after the chip's
    // holdings change.
    void on_change(std::function<void()> callback) { on_change_ = std::move(callback); }

private:
    struct pending_reply {
        bytes data;
        std::chrono::steady_clock::time_point due;
        size_t sent = 0;  // bytes the line has taken
    };

    void serve();
    int wait_ms();
    void queue_reply(bytes data, std::chrono::steady_clock::time_point due);
    void send_due();
    void wake();
    struct input {
        uint8_t bytes[4096];
        size_t size = 0;
        bool absent = false;  // no chip on the line: the bytes are dropped
    };
    bool take_input(std::chrono::steady_clock::time_point now);
    bool read_input(input& in);
    void feed(const input& in, std::chrono::steady_clock::time_point now);
    void run_driver();
    void hold_device_end();
    void release_device_end();
    bool held_by_others();
    void follow_opens();
    void host_arrived();
    void host_left(bool opened_again);
    bool events_waiting() const;
    void discard_input();
    line_snapshot snapshot() const;
    void settle_line() const;
    void forget_parity_check();

    int master_ = -1;
    int wake_ = -1;  // an eventfd: stop and inject wake the device thread
    int held_end_ = -1;  // this side's own open of the device end
    int watch_ = -1;     // inotify, for the opens and closes of the device end
    int watch_id_ = -1;
    uint32_t others_ = 0;  // opens of the device end by others
    std::string path_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> pacing_{false};
    std::atomic<bool> line_reset_{true};
    std::atomic<bool> forget_parity_{false};
    std::atomic<bool> parity_checked_{false};  // the host's INPCK, once the line forgot it

    std::mutex mutex_;
    std::condition_variable changed_;
    chip_model model_;
    std::vector<pending_reply> pending_;  // by due time
    bool output_blocked_ = false;          // the first due reply waits for room on the line
    bool host_connected_ = false;
    int opens_ = 0;
    int closes_ = 0;
    std::chrono::steady_clock::time_point last_close_{};
    std::chrono::steady_clock::time_point line_free_at_{};
    bool pause_asked_ = false, paused_ = false;
    // A scripted stall: the line is not read until stall_end_ or the host's close.
    bool stalled_ = false;
    std::chrono::steady_clock::time_point stall_end_{};
    std::function<void()> on_change_;
    chip_driver* driver_ = nullptr;
    bytes noise_on_open_;
};

}  // namespace chipsim
