// Answers the dashboard's threads share: one computation at a time for each
// question, the clients that ask while it runs wait for its answer, and the
// answer is kept for a time to live counted from when it was ready (counted
// from its start, a computation slower than that time would be made again by
// every client in turn).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace prodstation::web {

template <class Key, class Value, class Clock = std::chrono::steady_clock>
class answer_cache {
public:
    explicit answer_cache(typename Clock::duration time_to_live) : time_to_live_(time_to_live) {}

    // The answer to `key`: the one kept if it is fresh, else the one being
    // computed, else compute(answer)'s own.  compute returns false for a
    // failure: its answer goes to those who waited for it and is not kept, so
    // the next client computes again.  A throw reaches each of them too.
    template <class Compute>
    Value get(const Key& key, Compute&& compute) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (auto it = kept_.begin(); it != kept_.end();)
            it = now - it->second.first < time_to_live_ ? std::next(it) : kept_.erase(it);
        if (const auto found = kept_.find(key); found != kept_.end()) return found->second.second;
        if (const auto running = running_.find(key); running != running_.end()) {
            const std::shared_ptr<flight> f = running->second;
            ++waiting_;
            done_.wait(lock, [&f] { return f->done; });
            --waiting_;
            if (f->thrown) std::rethrow_exception(f->thrown);
            return f->answer;
        }
        const auto f = std::make_shared<flight>();
        running_.emplace(key, f);
        lock.unlock();
        Value answer{};
        bool ok = false;
        std::exception_ptr thrown;
        try {
            ok = compute(answer);
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        running_.erase(key);
        if (ok && !thrown) kept_[key] = {Clock::now(), answer};
        f->answer = answer;
        f->thrown = thrown;
        f->done = true;
        lock.unlock();
        done_.notify_all();
        if (thrown) std::rethrow_exception(thrown);
        return answer;
    }

    // How many clients wait for a computation now.
    size_t waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    struct flight {
        bool done = false;
        Value answer{};
        std::exception_ptr thrown;
    };
    const typename Clock::duration time_to_live_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::map<Key, std::pair<typename Clock::time_point, Value>> kept_;  // by question: when ready, the answer
    std::map<Key, std::shared_ptr<flight>> running_;
    size_t waiting_ = 0;
};

}  // namespace prodstation::web
