/*
 * Sends one station's queued records to the MES from a thread of its own. serve() takes batches
 * from the store's outbox, posts the entries one after another, marks those the MES took or
 * rejected, and backs off when the MES or the database fails. start() launches that thread, wake()
 * and wait_delivered() cut its idle rest short, and the destructor ends and joins it. The mutex
 * guards the flags, rounds, reports, progress and client pointer both sides use; database calls
 * and posts run without holding it.
 */
#include "mes/mes_delivery.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/interrupts.h"
#include "store.h"

namespace prodstation {

namespace {
using clock = std::chrono::steady_clock;
constexpr double first_wait_s = 0.25;
constexpr double idle_look_s = 2;  // another program of the station may queue too
// The most entries asked of the outbox in one look.
constexpr size_t batch = 32;
}  // namespace

struct mes_delivery::impl {
    impl(std::string t, std::string s, mes_url u, mes_settings m)
        : target(std::move(t)), station(std::move(s)), url(std::move(u)), settings(std::move(m)) {}

    // Constant after construction, so these are read from both threads without the mutex.
    const std::string target, station;
    const mes_url url;
    const mes_settings settings;

    mutable std::mutex mutex;
    // `changed` wakes the sending thread from rest(); `idle` wakes the callers of
    // wait_delivered().
    std::condition_variable changed, idle;
    bool ending = false, woken = false;
    // wait_delivered's rounds: the latest asked for, and the latest that found nothing due.
    uint64_t asked = 0, found_none = 0;
    std::vector<mes_report> reports;
    mes_progress progress;
    mes_client* sending = nullptr;  // the thread's client, to stop a send when the station stops
    std::thread thread;

    // Waits `seconds`, or less when `wakes` and a record was queued; false once ending.
    bool rest(double seconds, bool wakes) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ending || (wakes && woken); });
        // Cleared only after the wait, so a wake() that came while the thread was busy makes its
        // next idle rest return at once. One used up by a backoff loses nothing: the loop looks at
        // the outbox next anyway.
        woken = false;
        return !ending;
    }
    bool ended() {
        std::lock_guard<std::mutex> lock(mutex);
        return ending;
    }
    void report(mes_report r) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(std::move(r));
    }

    void note_backlog(store::production_store& db) {
        std::vector<store::outbox_station> all;
        store::store_error e;
        // When the status cannot be read, the last known backlog stays.
        if (!db.outbox_status(all, e)) return;
        std::lock_guard<std::mutex> lock(mutex);
        // A station with nothing queued may be missing from the list, so zero is set before the
        // search.
        progress.backlog = 0;
        progress.oldest_created.clear();
        for (const auto& s : all)
            if (s.station == station) {
                progress.backlog = s.pending;
                progress.oldest_created = s.oldest_created;
            }
    }

    // Reports only a change: ten failed tries in a row give one `failing` report, and the next
    // answer gives one `answering`. The lock is released before report(), which takes the same
    // mutex.
    void failing(bool now, const std::string& why) {
        bool was;
        {
            std::lock_guard<std::mutex> lock(mutex);
            was = progress.failing;
            progress.failing = now;
        }
        if (was != now) report({now ? mes_report::kind::failing : mes_report::kind::answering, 0, "", 0, why});
    }

    void serve() {
        std::unique_ptr<store::production_store> db;
        mes_client client(url, settings);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The station may have ended before the client was made known; the destructor then
            // found nothing to stop, so the thread must leave by itself.
            if (ending) return;
            sending = &client;
        }
        // Declared after `client` and so destroyed before it: the pointer is cleared under the
        // mutex while the client still exists, and the destructor cannot stop a dead one.
        struct forget {
            impl& i;
            ~forget() {
                std::lock_guard<std::mutex> lock(i.mutex);
                i.sending = nullptr;
            }
        } forgotten{*this};
        double wait = first_wait_s;
        // Returns the current wait and doubles the next: 0.25, 0.5, 1, 2 seconds and so on, up to
        // retry_max_s. Database and MES failures share this wait.
        const auto backoff = [&] {
            const double w = wait;
            wait = std::min(wait * 2, settings.retry_max_s);
            return w;
        };
        while (!ended()) {
            store::store_error e;
            if (!db) db = store::open_store(target, {}, e);
            std::vector<store::outbox_entry> due;
            uint64_t round;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Read before the outbox is looked at: a request that comes later may concern a
                // record this look misses, so it must wait for the next round.
                round = asked;
            }
            if (!db || !db->outbox_pending(station, batch, due, e)) {
                // The database's trouble is the station's to tell; try again later.
                db.reset();
                // A newly queued record does not shorten a backoff; only the station's end does.
                rest(backoff(), false);
                continue;
            }
            if (due.empty()) {
                note_backlog(*db);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    found_none = round;
                }
                idle.notify_all();
                rest(idle_look_s, true);
                continue;
            }
            for (const auto& entry : due) {
                if (ended()) return;
                nlohmann::json body = nlohmann::json::parse(entry.payload, nullptr, false);
                // A payload that does not parse, or is no object, goes out as an object holding
                // only run_id.
                if (!body.is_object()) body = nlohmann::json::object();
                body["run_id"] = entry.key;
                const mes_answer a = client.post(entry.key, body.dump());
                if (a.what == mes_answer::kind::failed) {
                    db->outbox_failed(entry.id, a.why, e);
                    failing(true, a.why);
                    note_backlog(*db);
                    rest(backoff(), false);
                    break;  // this one again first: the order holds
                }
                // A rejection also shows that the MES answers, so it resets the wait as well.
                wait = first_wait_s;
                failing(false, "");
                const bool taken = a.what == mes_answer::kind::taken;
                // Not marked (the database went): it is sent again, and the MES knows it by its key.
                if (!db->outbox_done(entry.id, taken, a.why, e)) {
                    db.reset();
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // A rejected record was marked done too, so it does not block those behind it.
                    ++(taken ? progress.delivered : progress.rejected);
                }
                if (!taken) report({mes_report::kind::rejected, entry.run, entry.key, a.status, a.why});
            }
            if (db) note_backlog(*db);
        }
    }
};

mes_delivery::mes_delivery(std::string target, std::string station, mes_url url, mes_settings settings)
    : impl_(std::make_unique<impl>(std::move(target), std::move(station), std::move(url), std::move(settings))) {}

mes_delivery::~mes_delivery() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->ending = true;
        // An MES that does not answer never holds up the station's stop: the record stays queued.
        if (impl_->sending) impl_->sending->stop();
    }
    impl_->changed.notify_all();
    // Not joinable when start() was never called.
    if (impl_->thread.joinable()) impl_->thread.join();
}

// To be called once: assigning over a running std::thread ends the program.
void mes_delivery::start() {
    impl_->thread = platform::thread_without_interrupts([this] { impl_->serve(); });
}

void mes_delivery::wake() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex, so it cannot slip in between rest()'s check and its sleep and be
        // missed.
        impl_->woken = true;
    }
    impl_->changed.notify_all();
}

// True only when a look begun after this call found nothing due. On a timeout or the station's end
// it is false, and `waiting` is the backlog as last known.
bool mes_delivery::wait_delivered(double seconds, uint64_t& waiting) {
    {
        std::unique_lock<std::mutex> lock(impl_->mutex);
        // With `asked` at 4 this call waits for round 5; a look that began as round 4 does not
        // satisfy it.
        const uint64_t round = ++impl_->asked;
        impl_->woken = true;
        impl_->changed.notify_all();
        impl_->idle.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return impl_->found_none >= round || impl_->ending; });
        waiting = 0;
        if (impl_->found_none >= round) return true;
    }
    // The thread may not have looked yet: the outbox itself says.
    store::store_error e;
    // Opens a store of its own, as the other one belongs to the sending thread. The lock was
    // released above because note_backlog() and progress() take it.
    if (auto db = store::open_store(impl_->target, {}, e)) impl_->note_backlog(*db);
    waiting = progress().backlog;
    return false;
}

std::vector<mes_report> mes_delivery::take_reports() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<mes_report> out;
    // The swap empties the list, so each report is handed out once.
    out.swap(impl_->reports);
    return out;
}

mes_progress mes_delivery::progress() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->progress;
}

}  // namespace prodstation
