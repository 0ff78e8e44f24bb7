/*
 * Turns the production database's answers for one time window into the JSON object that the
 * dashboard serves as its history. A request enters at view, which picks the window and asks the
 * cache. On a miss, make takes the store's lock, opens a connection if there is none, and has
 * history_json put the questions and build the answer. A database failure becomes an object with
 * an "error" member instead, and a lost connection is dropped so that a later make opens another.
 */
#include "history.h"

#include "views/rate.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "plain_text.h"
#include "views/store_tables.h"

namespace prodstation::web {

namespace {

constexpr int64_t hour_ms = 3600 * 1000;

// Rounds down to the whole hour, also before 1970, where % gives a negative remainder: for -1 the
// inner sum is 3599999, so the result is -3600000 and not 0.
int64_t floor_hour(int64_t ms) { return ms - ((ms % hour_ms) + hour_ms) % hour_ms; }

nlohmann::json counts(const std::vector<store::count_row>& rows) {
    // Made an array up front, so that no rows give [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rows) out.push_back({{"name", r.name}, {"count", r.count}});
    return out;
}

// Both ends are included, and an hour without a row still gets a bar, so the bars are evenly
// spaced. The keys must be whole hours in ms, or the lookup misses them. A first hour after the
// last one gives [].
nlohmann::json hours_json(const std::map<int64_t, store::hour_row>& by_hour, int64_t first_hour, int64_t last_hour) {
    nlohmann::json out = nlohmann::json::array();
    for (int64_t at = first_hour; at <= last_hour; at += hour_ms) {
        const auto found = by_hour.find(at);
        const store::hour_row h = found == by_hour.end() ? store::hour_row{} : found->second;
        // Failed runs are what is left after the passed and the interrupted: 10 runs with 7 passed
        // and 1 interrupted give 2 failed and a yield of 0.7. An hour without runs gets 0.0, which
        // avoids dividing by zero.
        out.push_back({{"hour", store::utc_text(at)},
                       {"runs", h.runs},
                       {"passed", h.passed},
                       {"failed", h.runs - h.passed - h.interrupted},
                       {"interrupted", h.interrupted},
                       {"yield", h.runs ? static_cast<double>(h.passed) / static_cast<double>(h.runs) : 0.0}});
    }
    return out;
}

}  // namespace

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// `out` is assigned only at the end, once all the questions have succeeded, so a failure leaves it
// as it was.
bool history_json(store::production_store& s, const std::string& since_utc, int64_t now, nlohmann::json& out,
                  store::store_error& error) {
    const bool rolling = since_utc.empty();
    store::run_filter filter;
    filter.since = rolling ? store::utc_text(now - history_default_window_ms) : since_utc;
    int64_t since_ms = 0;
    if (!store::utc_ms(filter.since, since_ms)) {
        error = {store::error_code::invalid, "the window's start " + filter.since + " is not a UTC time"};
        return false;
    }
    // Every figure is counted by the database: only groups and the few
    // latest failures come back, however many runs the window holds.
    store::production_report r;
    std::vector<store::hour_row> hours;
    std::vector<store::failed_run> failed;
    std::vector<store::outbox_station> outboxes;
    // The chain stops at the first question that fails, so `error` holds that one's reason.
    if (!s.report(filter, r, error) || !s.runs_by_hour(filter, hours, error) ||
        !s.latest_failures(filter, history_latest_failures, failed, error) || !s.outbox_status(outboxes, error))
        return false;
    nlohmann::json latest = nlohmann::json::array();
    for (const auto& f : failed) {
        const store::stored_run& run = f.run;
        latest.push_back({{"run", run.id},
                          {"finished", run.run.finished},
                          {"station", visible_text(run.station)},
                          {"port", run.run.port},
                          {"chip", visible_text(run.run.chip)},
                          {"sn", visible_text(run.run.sn_text)},
                          {"step", f.step},
                          {"class", run.run.outcome},
                          {"message", visible_text(run.run.message)}});
    }

    // One bar an hour from the window's start (or, for a window given, its
    // first run) to now, the newest week at the most.
    std::map<int64_t, store::hour_row> by_hour;
    for (const auto& h : hours) {
        int64_t at = 0;
        if (store::utc_ms(h.hour, at)) by_hour[at] = h;
    }
    int64_t last_hour = floor_hour(now), first_hour = floor_hour(since_ms);
    // begin() and rbegin() may not be read on an empty map. A run stamped later than this
    // machine's current hour moves the end on, so its bar is still shown.
    if (!by_hour.empty()) {
        last_hour = std::max(last_hour, by_hour.rbegin()->first);
        // A rolling window keeps its empty leading hours: at 10:30 it runs from 10:00 yesterday to
        // 10:00 today, 25 bars. A given window skips them.
        if (!rolling) first_hour = std::max(first_hour, by_hour.begin()->first);
    }
    const int64_t most = static_cast<int64_t>(history_most_hours);
    // Both ends count, so a distance of 167 hours is already 168 bars and stays; from 168 on, the
    // start moves to 167 hours before the end. Only the bars are cut: the totals still cover the
    // whole window.
    if ((last_hour - first_hour) / hour_ms >= most) first_hour = last_hour - (most - 1) * hour_ms;

    // No rate over runs too close together to tell one (null: the page says so).
    const nlohmann::json units_per_hour =
        rate_is_known(r.span_seconds) ? nlohmann::json(r.units_per_hour) : nlohmann::json(nullptr);
    nlohmann::json ports = nlohmann::json::array(), stations = nlohmann::json::array();
    for (const auto& p : r.ports)
        ports.push_back({{"station", visible_text(p.station)},
                         {"port", p.port},
                         {"runs", p.runs},
                         {"passed", p.passed},
                         {"interrupted", p.interrupted}});
    for (const auto& st : r.stations)
        stations.push_back(
            {{"station", visible_text(st.station)}, {"runs", st.runs}, {"passed", st.passed}, {"devices", st.devices}});
    // What each station still owes the MES, whatever the window.
    nlohmann::json mes = nlohmann::json::array();
    for (const auto& o : outboxes) {
        nlohmann::json j = outbox_json(o);
        j["station"] = visible_text(o.station);
        if (j["oldest"].is_object()) {
            j["oldest"]["queued"] = o.oldest_created;  // UTC: the page shows it in its own time
            j["oldest"]["last_error"] = o.last_error.empty() ? nlohmann::json(nullptr) : nlohmann::json(visible_text(o.last_error));
        }
        mes.push_back(j);
    }
    out = {{"since", filter.since},
           {"until", store::utc_text(now)},
           {"rolling", rolling},
           {"totals",
            {{"runs", r.runs},
             {"devices", r.devices},
             {"passed", r.passed},
             {"first_pass", r.first_pass},
             {"final_yield", r.final_yield},
             {"first_pass_yield", r.first_pass_yield},
             {"interrupted", r.interrupted},
             {"units_per_hour", units_per_hour}}},
           {"stations", stations},
           {"ports", ports},
           {"hours", hours_json(by_hour, first_hour, last_hour)},
           {"failures_by_step", counts(r.failures_by_step)},
           {"failures_by_class", counts(r.failures_by_class)},
           {"interrupted_by_step", counts(r.interrupted_by_step)},
           {"latest_failures", latest},
           {"mes", mes}};
    return true;
}

history_source::history_source(std::string target, std::string since_utc,
                               std::unique_ptr<store::production_store> store)
    : target_(std::move(target)), since_(std::move(since_utc)), store_(std::move(store)) {}

// With both windows empty the key stays "", so a rolling window shares one cache entry, and its
// start is worked out from the clock when the view is made.
nlohmann::json history_source::view(const std::string& since_utc) {
    const std::string& since = since_utc.empty() ? since_ : since_utc;
    return views_.get(since, [this, &since](nlohmann::json& view) { return make(since, view); });
}

// The lock is held through opening and all the questions, as the store serves one thread at a
// time. The result tells the cache whether the view may be kept.
bool history_source::make(const std::string& since, nlohmann::json& view) {
    std::lock_guard<std::mutex> lock(store_mutex_);
    store::store_error error;
    if (!store_) {
        store::store_options options;
        options.read_only = true;  // it only reads
        store_ = store::open_store(target_, options, error);
        if (!store_) {
            view = {{"error", error.message}};  // it names the database
            return false;
        }
    }
    if (history_json(*store_, since, now_ms(), view, error)) return true;
    // Other errors, such as a bad window start, say nothing against the connection, so it stays
    // open.
    if (error.code == store::error_code::lost || error.code == store::error_code::unavailable) store_.reset();
    view = {{"error", store::about_database(target_, error.message)}};
    return false;
}

}  // namespace prodstation::web
