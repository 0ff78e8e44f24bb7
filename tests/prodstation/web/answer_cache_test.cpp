// The dashboard's shared answers: one computation for the clients that ask
// while it runs, kept from when it is ready, and a failure never kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "answer_cache.h"

namespace {

using prodstation::web::answer_cache;

// A clock the test moves: the time to live is checked without waiting it out.
struct test_clock {
    using duration = std::chrono::milliseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<test_clock>;
    static constexpr bool is_steady = true;
    static inline std::atomic<rep> ms{0};
    static time_point now() { return time_point(duration(ms.load())); }
};

// Waits for what another thread makes true; a generous limit keeps a fault from hanging the test.
template <class Done>
bool comes(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A computation that blocks until the test releases it.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return open; });
    }
};

TEST(AnswerCache, ClientsDuringOneSlowComputationAllGetItsAnswer) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a failed computation" : "a computation that succeeds");
        answer_cache<std::string, std::string> cache(std::chrono::hours(1));
        gate slow;
        std::atomic<int> computed{0};
        constexpr int clients = 5;
        std::vector<std::string> answers(clients);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                answers[i] = cache.get("24h", [&](std::string& answer) {
                    answer = "view " + std::to_string(++computed);
                    slow.pass();
                    return !fails;
                });
            });
        ASSERT_TRUE(comes([&] { return computed.load() == 1 && cache.waiting() == clients - 1; }))
            << computed << " computations, " << cache.waiting() << " waiting";
        slow.release();
        for (auto& t : threads) t.join();
        EXPECT_EQ(computed.load(), 1);
        for (const auto& a : answers) EXPECT_EQ(a, "view 1");
        // The next client: the kept answer, or after a failure a computation of its own.
        const auto next = cache.get("24h", [&](std::string& answer) {
            answer = "view " + std::to_string(++computed);
            return true;
        });
        EXPECT_EQ(next, fails ? "view 2" : "view 1");
    }
}

TEST(AnswerCache, AnswerIsKeptForItsTimeToLiveFromWhenItWasReady) {
    answer_cache<std::string, int, test_clock> cache(std::chrono::seconds(2));
    test_clock::ms = 0;
    int computed = 0;
    const auto compute = [&](int& answer) {
        answer = ++computed;
        test_clock::ms += 5000;  // slower than the time to live
        return true;
    };
    EXPECT_EQ(cache.get("24h", compute), 1);  // ready at 5 s
    test_clock::ms = 6999;
    EXPECT_EQ(cache.get("24h", compute), 1);
    EXPECT_EQ(cache.get("7d", compute), 2);  // another question is computed on its own
    test_clock::ms = 7000;
    EXPECT_EQ(cache.get("24h", compute), 3);
}

TEST(AnswerCache, ThrowReachesEveryWaiterAndIsNotKept) {
    answer_cache<std::string, int> cache(std::chrono::hours(1));
    gate slow;
    std::atomic<int> computed{0}, thrown{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            try {
                cache.get("24h", [&](int&) -> bool {
                    ++computed;
                    slow.pass();
                    throw std::runtime_error("database gone");
                });
            } catch (const std::runtime_error&) {
                ++thrown;
            }
        });
    ASSERT_TRUE(comes([&] { return computed.load() == 1 && cache.waiting() == 2; }));
    slow.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(thrown.load(), 3);
    EXPECT_EQ(cache.get("24h",
                        [](int& answer) {
                            answer = 7;
                            return true;
                        }),
              7);
}

}  // namespace
