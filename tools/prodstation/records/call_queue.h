// Calls run one after another on a thread of their own, so that a loop that
// must keep answering (workers, keys, signals, the screen) never waits on
// what they wait on: a production database that does not answer, say.  A
// call's follow-up runs back on the owner's thread, when it takes them.
#pragma once

#include <functional>
#include <memory>

namespace prodstation {

class call_queue {
public:
    call_queue();
    // Runs what is queued to its end, then stops the thread.
    ~call_queue();
    call_queue(const call_queue&) = delete;
    call_queue& operator=(const call_queue&) = delete;

    // Queues `call`; `then` runs on the owner's thread, in take_done(), once
    // `call` returned.  Never blocks.
    void post(std::function<void()> call, std::function<void()> then = {});
    // Runs the follow-ups of the calls done since the last take, in order;
    // never blocks.
    void take_done();
    // Calls posted whose follow-up has not run yet.
    size_t open() const;
    // How long the oldest call not yet done has waited (queued or running),
    // in seconds; 0 when every call is done.
    double waiting_seconds() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace prodstation
