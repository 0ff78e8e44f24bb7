// The loops both backends share, over the primitives that
// serial_port_win32.cpp and serial_port_posix.cpp provide.
#include "serial/serial_port.h"
#include "serial/port_time.h"

namespace {
const port_time* test_time = nullptr;  // never set inside the library
}  // namespace

void set_port_time(const port_time* time) { test_time = time; }

uint32_t serial_port::limit_clock_ms() { return test_time ? test_time->now_ms(test_time->context) : clock_ms(); }

// Starting at 12300 with a limit of 8 gives 9 * 1000 - 300 = 8700 ms. The sum is 64-bit so that
// the largest limit cannot overflow.
whole_second_limit::whole_second_limit(uint32_t start_ms, int32_t limit_seconds)
    : last_ms_(start_ms),
      give_up_after_ms_((int64_t{limit_seconds} + 1) * 1000 - static_cast<int64_t>(start_ms % 1000)) {}

uint32_t whole_second_limit::ms_left(uint32_t now_ms) {
    // Unsigned subtraction survives a wrap: from 0xFFFFFFF0 to 0x10 adds 32 ms.
    elapsed_ms_ += static_cast<uint32_t>(now_ms - last_ms_);
    last_ms_ = now_ms;
    if (elapsed_ms_ >= give_up_after_ms_) return 0;
    const int64_t left = give_up_after_ms_ - elapsed_ms_;
    return left > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(left);
}

int32_t serial_port::is_open() const { return opened != 0 && handle != no_handle ? 1 : 0; }

int32_t serial_port::write(const uint8_t* bytes, int32_t length) {
    if (!is_open() || length <= 0 || bytes == nullptr) return 0;
    int32_t sent = 0;
    while (sent < length && write_byte(bytes[sent])) ++sent;
    return sent;
}

int32_t serial_port::read(uint8_t* buffer, int32_t max) {
    if (!is_open() || max <= 0 || buffer == nullptr) return 0;
    return read_queued(buffer, max);
}

int32_t serial_port::read_exact(uint8_t* buffer, int32_t count, int32_t limit_seconds) {
    if (!is_open()) return 0;
    whole_second_limit limit(limit_clock_ms(), limit_seconds);
    int32_t received = 0;
    for (;;) {
        // Reading before looking at the clock takes bytes that came during the last wait, even if
        // the limit has passed meanwhile. A count of 0 succeeds at once, as read returns 0 for it.
        received += read(buffer + received, count - received);
        if (received >= count) break;
        const uint32_t left = limit.ms_left(limit_clock_ms());
        if (left == 0) break;
        const uint32_t wait = left < 1000 ? left : 1000;
        // An early return from the wait is harmless, since the loop reads and checks the limit
        // again; false ends the exchange without waiting out the rest. With a test time in, only
        // this real wait is changed by wait_ms, while the limit follows now_ms.
        if (!wait_for_input(test_time ? test_time->wait_ms(test_time->context, wait) : wait)) break;
    }
    return received == count ? 1 : 0;
}
