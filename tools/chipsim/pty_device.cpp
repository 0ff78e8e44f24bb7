#include "pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace chipsim {
namespace {

using clock = std::chrono::steady_clock;

constexpr double LINE_SECONDS_PER_BYTE = 11.0 / 115200.0;  // start, 8 data, parity, stop
constexpr auto LONGEST_WAIT = std::chrono::milliseconds(60000);
constexpr auto CLOSED_POLL = std::chrono::milliseconds(5);
constexpr auto NOISE_AFTER_OPEN = std::chrono::milliseconds(100);
constexpr uint32_t OPENS_AND_CLOSES = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

uint32_t baud_of(speed_t speed) {
    switch (speed) {
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        default: return 0;
    }
}

}  // namespace

bool pty_device::start(std::string& error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[256] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        stop();
        return false;
    }
    path_ = name;

    // Start raw, as a serial line would: no echo, no line editing, no
    // XON/XOFF, so every byte reaches the other end unchanged.
    const int device = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (device < 0 || tcgetattr(device, &line) != 0) {
        error = std::string("cannot configure ") + name + ": " + std::strerror(errno);
        if (device >= 0) ::close(device);
        stop();
        return false;
    }
    cfmakeraw(&line);
    tcsetattr(device, TCSANOW, &line);
    ::close(device);
    hold_device_end();

    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        error = std::string("cannot create an event: ") + std::strerror(errno);
        stop();
        return false;
    }
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void pty_device::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        pause_asked_ = false;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    for (int* fd : {&master_, &wake_, &held_end_, &watch_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool pty_device::link(const std::string& link_path, std::string& error) const {
    const std::string temporary = link_path + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(path_.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link_path.c_str()) != 0) {
        error = "cannot link " + link_path + " to " + path_ + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void pty_device::inject(const bytes& data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_reply(data, clock::now());
    }
    wake();
}

// In the order they fall due; one due at the same time as another goes after it.
void pty_device::queue_reply(bytes data, clock::time_point due) {
    const auto at = std::upper_bound(pending_.begin(), pending_.end(), due,
                                     [](clock::time_point t, const pending_reply& p) { return t < p.due; });
    pending_.insert(at, pending_reply{std::move(data), due});
}

std::vector<frame_record> pty_device::frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_.frames();
}

bool pty_device::wait_for_frames(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return model_.frames().size() >= count; });
}

bool pty_device::wait_for_replies_sent(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pending_.empty(); });
}

int pty_device::host_opens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

int pty_device::host_closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
}

bool pty_device::wait_for_host_opens(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return opens_ >= count; });
}

bool pty_device::wait_for_host_closes(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closes_ >= count; });
}

std::chrono::steady_clock::time_point pty_device::last_close() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_close_;
}

// Linux refuses (EINVAL) a request that leaves a pseudo-terminal's settings
// as they are while asking for parity, which it cannot carry; a host that
// reopens the port and configures the same line again (Wine sets parity in a
// call of its own) would then fail where a real UART takes it.  So the line
// drops back to raw 9600 baud without parity checking when the host lets go,
// and the next configuration is a real change again.  This runs whenever
// no host holds the port, since a quick open and close can fall between two
// polls.
void pty_device::settle_line() const {
    if (!line_reset_) return;
    termios line{};
    if (tcgetattr(master_, &line) != 0) return;
    if (cfgetospeed(&line) == B9600 && (line.c_iflag & INPCK) == 0) return;
    cfmakeraw(&line);
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    tcsetattr(master_, TCSANOW, &line);
}

// The same refusal meets a host that opens the port again at once, before
// the reset at its close: the line still checks parity from the host before.
// So, with the reset on, the line forgets INPCK once the host has set it up
// and sent its first bytes (it is done with the line's settings then), and
// remembers it for this host's snapshots.
void pty_device::forget_parity_check() {
    termios line{};
    if (tcgetattr(master_, &line) != 0 || (line.c_iflag & INPCK) == 0) return;
    parity_checked_ = true;
    line.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    tcsetattr(master_, TCSANOW, &line);
}

line_snapshot pty_device::snapshot() const {
    // On Linux the controlling side reports the device side's settings.
    line_snapshot snap;
    termios line{};
    if (tcgetattr(master_, &line) != 0) return snap;
    snap.valid = true;
    snap.speed = baud_of(cfgetospeed(&line));
    snap.two_stop_bits = (line.c_cflag & CSTOPB) != 0;
    snap.parity_checked = (line.c_iflag & INPCK) != 0 || parity_checked_;
    snap.raw = (line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 && (line.c_oflag & OPOST) == 0 &&
               (line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP)) == 0;
    return snap;
}

bool pty_device::take_input(clock::time_point now) {
    input in;
    if (!read_input(in)) return false;
    feed(in, now);
    return true;
}

bool pty_device::read_input(input& in) {
    in.absent = false;
    if (driver_ != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        in.absent = !driver_->present();
    }
    // With no chip on the line nothing reads at the line rate: the bytes are gone.
    const size_t wanted = pacing_ && !in.absent ? 32 : sizeof in.bytes;
    const ssize_t n = ::read(master_, in.bytes, wanted);
    in.size = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0;  // not on EAGAIN, or EIO once the host has closed its end
}

void pty_device::feed(const input& in, clock::time_point now) {
    if (in.absent) return;
    const uint8_t* buffer = in.bytes;
    const ssize_t n = static_cast<ssize_t>(in.size);

    if (pacing_) {
        // The bytes arrive when the line has carried them.
        const auto line_time = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) * LINE_SECONDS_PER_BYTE));
        // Keep the line's own clock while bytes keep coming, so that the
        // lateness of each sleep does not add up over a long frame.
        if (line_free_at_ + std::chrono::milliseconds(2) < now) line_free_at_ = now;
        line_free_at_ += line_time;
        std::this_thread::sleep_until(line_free_at_);
    }

    const line_snapshot line = snapshot();
    if (line_reset_ && forget_parity_) forget_parity_check();
    std::vector<reply> replies;
    bool holdings_changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t before = model_.changes();
        model_.set_line(line);
        model_.receive(buffer, static_cast<size_t>(n), replies);
        const auto at = clock::now();
        for (auto& r : replies) queue_reply(std::move(r.data), at + std::chrono::milliseconds(r.delay_ms));
        holdings_changed = model_.changes() != before;
        if (driver_ != nullptr) driver_->after_input(model_, at);
        uint32_t stall_ms = 0;
        if (model_.take_stall(stall_ms)) {
            stalled_ = true;
            stall_end_ = stall_ms ? at + std::chrono::milliseconds(stall_ms) : clock::time_point::max();
        }
    }
    changed_.notify_all();
    if (holdings_changed && on_change_) on_change_();
}

// This side keeps the device end open too, so that it can lift the
// exclusive flag (TIOCEXCL) that a host's open sets: a host killed with the
// port open leaves the flag behind, and every later open but root's fails.
// Holding it hides the host's close from the line (no hang-up while any
// holder is left), so the host's opens and closes are followed by inotify.
// Without inotify this side lets go, and the hang-up tells of the close.
void pty_device::hold_device_end() {
    if (held_end_ < 0) held_end_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held_end_ >= 0) ioctl(held_end_, TIOCNXCL);  // no other holds it now
    if (watch_ < 0) watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch_id_ = held_end_ >= 0 && watch_ >= 0 ? inotify_add_watch(watch_, path_.c_str(), OPENS_AND_CLOSES) : -1;
    if (watch_id_ < 0) release_device_end();
}

void pty_device::release_device_end() {
    for (int* fd : {&held_end_, &watch_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    watch_id_ = -1;
}

// Whether another process holds the device end.  This side lets go of its
// own for a moment, as the line hangs up exactly when no other holds it.
// The exclusive flag must be lifted for that moment, or the reopen would be
// refused; it is set again only when a holder is left.
bool pty_device::held_by_others() {
    int exclusive = 0;
    ioctl(held_end_, TIOCGEXCL, &exclusive);
    ioctl(held_end_, TIOCNXCL);
    inotify_rm_watch(watch_, watch_id_);  // this side's own close and open are no host's
    ::close(held_end_);
    pollfd line{master_, 0, 0};
    poll(&line, 1, 0);
    const bool held = (line.revents & POLLHUP) == 0;
    held_end_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held_end_ >= 0 && held && exclusive) ioctl(held_end_, TIOCEXCL);
    watch_id_ = held_end_ >= 0 ? inotify_add_watch(watch_, path_.c_str(), OPENS_AND_CLOSES) : -1;
    if (watch_id_ < 0) release_device_end();  // a host took the port exclusively in that moment
    return held;
}

// Counts the opens and closes of others.  The kernel folds an event into an
// identical one not yet read, so after any close the count is checked.
void pty_device::follow_opens() {
    bool closed = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch_, buffer, sizeof buffer)) > 0;) {
        std::vector<uint32_t> masks;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            masks.push_back(event->mask);
        }
        for (size_t i = 0; i < masks.size(); ++i) {
            if ((masks[i] & IN_OPEN) && others_++ == 0 && !host_connected_) host_arrived();
            if (masks[i] & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_Q_OVERFLOW)) {
                closed = true;
                const bool opened_again =
                    std::any_of(masks.begin() + static_cast<std::ptrdiff_t>(i) + 1, masks.end(),
                                [](uint32_t m) { return (m & IN_OPEN) != 0; });
                if (others_ > 0 && --others_ == 0 && host_connected_) host_left(opened_again);
            }
        }
    }
    if (!closed) return;
    if (held_by_others()) {
        others_ = std::max(others_, 1u);
        if (!host_connected_) host_arrived();
    } else {
        others_ = 0;
        if (host_connected_) host_left(false);
    }
}

void pty_device::host_arrived() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++opens_;
        host_connected_ = true;
        if (!noise_on_open_.empty()) queue_reply(noise_on_open_, clock::now() + NOISE_AFTER_OPEN);
    }
    changed_.notify_all();
}

// Whether the device end has opens or closes this side has not read yet.
bool pty_device::events_waiting() const {
    int queued = 0;
    return watch_ >= 0 && ioctl(watch_, FIONREAD, &queued) == 0 && queued > 0;
}

// The host let go.  What it sent before is taken, as far as a stall lets the
// chip read; a stall ends with its host, and the frame the host left
// unfinished is dropped, so the next host starts afresh.  A next host may
// have opened the port and written before this side saw the close (a
// station hands the port on at once): from the moment its open is known to
// be waiting, what the line holds may be its frame, so the chip drops the
// unfinished one first and the bytes go to the next host's frame.
void pty_device::host_left(bool opened_again) {
    auto drop_frame = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        model_.reset();
    };
    bool next_host = opened_again || events_waiting();
    if (next_host) drop_frame();
    for (input in; !next_host && !stalled_ && read_input(in);) {
        // Read before the look: with no open waiting then, they were the last host's.
        next_host = events_waiting();
        if (next_host) drop_frame();
        feed(in, clock::now());
    }
    if (stalled_) {
        stalled_ = false;
        discard_input();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!next_host) model_.reset();
        ++closes_;
        last_close_ = clock::now();
        host_connected_ = false;
    }
    changed_.notify_all();
    parity_checked_ = false;
    settle_line();
    if (held_end_ < 0) hold_device_end();  // again, once no host holds the port
}

// What the host sent while the chip was not reading is lost, as is the
// frame it was in: the chip comes back as from a reset.
void pty_device::discard_input() {
    tcflush(master_, TCIFLUSH);  // at one moment: what the host sends next is kept
    std::lock_guard<std::mutex> lock(mutex_);
    model_.reset();
}

// Until the next reply falls due or a stall ends; -1 when nothing is timed.
// Replies are in the order they fall due.
int pty_device::wait_ms() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = clock::time_point::max();
    // A reply the line does not take yet waits for room, not for a time.
    if (!pending_.empty() && !output_blocked_) next = pending_.front().due;
    if (stalled_) next = std::min(next, stall_end_);
    if (driver_ != nullptr) next = std::min(next, driver_->next_due());
    const auto now = clock::now();
    // Without inotify nothing tells of an open but the hang-up's end: look again soon.
    if (!host_connected_ && watch_ < 0) next = std::min(next, now + CLOSED_POLL);
    if (next == clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up, so the poll never ends just before the time and spins.
    return static_cast<int>(std::min(std::chrono::ceil<std::chrono::milliseconds>(next - now), LONGEST_WAIT).count());
}

void pty_device::pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    pause_asked_ = true;
    wake();
    changed_.wait(lock, [&] { return paused_ || !running_; });
}

void pty_device::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pause_asked_ = false;
    }
    changed_.notify_all();
}

void pty_device::serve() {
    while (running_) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            paused_ = pause_asked_;
            if (paused_) changed_.notify_all();
            changed_.wait(lock, [&] { return !pause_asked_ || !running_; });
            paused_ = false;
        }
        // A stalled chip does not read; the poll still reports the host's close.
        const short events = static_cast<short>((stalled_ ? 0 : POLLIN) | (output_blocked_ ? POLLOUT : 0));
        pollfd fds[3] = {{master_, events, 0}, {wake_, POLLIN, 0}, {watch_, POLLIN, 0}};
        const int ready = poll(fds, 3, wait_ms());
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            const ssize_t n = ::read(wake_, &count, sizeof count);
            (void)n;
        }
        const bool hung_up = ready > 0 && (fds[0].revents & POLLHUP) != 0;
        if (stalled_ && clock::now() >= stall_end_) {
            stalled_ = false;
            discard_input();
        }

        const bool input = ready > 0 && (fds[0].revents & POLLIN) != 0;
        if (watch_ >= 0) {
            if (fds[2].revents & POLLIN) follow_opens();
            // Input tells of a host whose open fell into a check of held_by_others.
            if (input && !host_connected_) {
                others_ = std::max(others_, 1u);
                host_arrived();
            }
        } else {
            // Input beside the hang-up: a host came and went between two looks.
            if (hung_up && !host_connected_ && input) host_arrived();
            if (hung_up && host_connected_) host_left(false);
            if (!hung_up && !host_connected_) host_arrived();
        }

        if (input && host_connected_) take_input(clock::now());

        run_driver();
        send_due();
        if (hung_up && watch_ < 0) {
            // Nothing to wait on while no host holds the port: the poll
            // reports the hang-up at once.
            settle_line();
            std::this_thread::sleep_for(CLOSED_POLL);
        }
    }
}

void pty_device::run_driver() {
    if (driver_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = clock::now();
        if (now < driver_->next_due()) return;
        const bool was_present = driver_->present();
        bytes unasked;
        driver_->on_due(model_, now, unasked);
        if (!unasked.empty()) queue_reply(std::move(unasked), now);
        if (was_present && !driver_->present()) {
            // A chip taken away answers nothing more, not even the rest of a reply.
            pending_.clear();
            output_blocked_ = false;
        }
    }
    changed_.notify_all();
}

// Writes the replies that are due, in order, as far as the line takes them;
// the rest of one stays first in line until the host has read enough.
void pty_device::send_due() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock::now();
    output_blocked_ = false;
    while (!pending_.empty() && pending_.front().due <= now) {
        pending_reply& p = pending_.front();
        // With the host's end closed the reply is lost, as on a real line.
        if (host_connected_) {
            const ssize_t written = ::write(master_, p.data.data() + p.sent, p.data.size() - p.sent);
            if (written < 0 && errno == EAGAIN) {
                output_blocked_ = true;
                return;
            }
            if (written > 0) p.sent += static_cast<size_t>(written);
            if (written > 0 && p.sent < p.data.size()) continue;  // the next write tells whether there is room
        }
        pending_.erase(pending_.begin());
        changed_.notify_all();
    }
}

void pty_device::wake() {
    const uint64_t one = 1;
    const ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
}

}  // namespace chipsim
