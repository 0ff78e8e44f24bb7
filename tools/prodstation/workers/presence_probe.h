// Whether a chip sits in a slot, asked quickly: the worker sends getsn itself
// on the library's own serial line and protocol code and waits a short
// window for the answer, where the library's read of an empty slot waits out
// its whole-second limit.  Only a slot that answers is then read by the
// library, which gives the chip's identity as always.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "serial/serial_port.h"

namespace prodstation {

enum class probe_answer {
    answered,  // a whole getsn reply with a serial number: a chip is there
    silent,    // nothing came in the window
    garbage,   // bytes, but no reply a chip gives getsn (noise, a late reply to something else)
    no_port,   // the port did not open, or took no question
};

class presence_probe {
public:
    presence_probe(int port, uint32_t sn_length, int window_ms);
    presence_probe(const presence_probe&) = delete;
    presence_probe& operator=(const presence_probe&) = delete;

    // One question.  The port stays open between questions, so that a reply
    // that comes after its window is still seen at the next; `chip` is the
    // identity (hex) the answer carried.
    probe_answer ask(std::string& chip);
    // Closes the port for the library.  After an answer, first waits until
    // no reply to an earlier question can still be on its way (a chip slower
    // than the window answers every one), so none lands in the library's
    // next exchange.
    void let_go();

private:
    using clock = std::chrono::steady_clock;

    void take_arrived();
    bool find_reply(std::string& chip);
    // Waits for input until `until`; false then, or when the device has gone.
    bool wait_until(clock::time_point until);
    // Sends getsn and collects what comes until a reply is whole or `until`.
    bool send_question();
    void collect_until(clock::time_point until, std::string& chip, bool& found);

    int port_;
    uint32_t sn_length_;
    std::chrono::milliseconds window_;
    serial_port line_;
    std::vector<uint8_t> received_;  // not yet taken as a reply
    bool answered_ = false;          // the last question was answered
    bool late_ = false;              // a reply came after its question's window
    clock::time_point answered_at_{}, asked_at_{};
};

}  // namespace prodstation
