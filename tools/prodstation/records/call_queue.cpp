/*
 * Runs posted calls in order on one worker thread and hands their follow-ups back to the owner. An
 * entry goes from waiting, through serve(), to done, where take_done() picks it up. The mutex
 * guards both queues and the running state, and is released while a call runs, so post() does not
 * wait for it.
 */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/interrupts.h"
#include "records/call_queue.h"

namespace prodstation {

namespace {
using clock = std::chrono::steady_clock;

struct queued {
    std::function<void()> call, then;
    clock::time_point posted;
};
}  // namespace

struct call_queue::impl {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<queued> waiting;  // not yet run
    std::deque<queued> done;     // run, their follow-up not yet taken
    clock::time_point running_since{};  // posted time of the call in progress
    bool running = false, ending = false;
    size_t open = 0;  // posted, follow-up not yet run: touched by the owner only
    std::thread thread;

    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return ending || !waiting.empty(); });
            // Tested after the wait, so an ending queue still runs everything posted before the
            // thread returns.
            if (waiting.empty()) return;
            queued q = std::move(waiting.front());
            waiting.pop_front();
            running = true;
            running_since = q.posted;
            lock.unlock();
            q.call();
            // Whatever the call captured is freed here, on this thread and outside the lock,
            // before the owner can see the entry.
            q.call = nullptr;
            lock.lock();
            running = false;
            done.push_back(std::move(q));
        }
    }
};

call_queue::call_queue() : impl_(std::make_unique<impl>()) {
    // A stop request goes to the owner's loop, and never cuts a database call short.
    impl_->thread = platform::thread_without_interrupts([this] { impl_->serve(); });
}

call_queue::~call_queue() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->ending = true;
    }
    impl_->wake.notify_one();
    impl_->thread.join();
}

void call_queue::post(std::function<void()> call, std::function<void()> then) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->waiting.push_back({std::move(call), std::move(then), clock::now()});
    }
    ++impl_->open;
    impl_->wake.notify_one();
}

void call_queue::take_done() {
    // The follow-ups run from a local queue without the lock, so they may post new calls
    // themselves.
    std::deque<queued> done;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        done.swap(impl_->done);
    }
    for (auto& q : done) {
        --impl_->open;
        if (q.then) q.then();
    }
}

size_t call_queue::open() const { return impl_->open; }

double call_queue::waiting_seconds() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    clock::time_point oldest{};
    // The running call was posted before any that wait, so its time is the oldest.
    if (impl_->running) oldest = impl_->running_since;
    else if (!impl_->waiting.empty()) oldest = impl_->waiting.front().posted;
    else return 0;
    return std::chrono::duration<double>(clock::now() - oldest).count();
}

}  // namespace prodstation
