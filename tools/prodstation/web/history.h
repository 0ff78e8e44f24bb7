// The line's view from the production database, for the dashboard: every
// station's ports, runs by hour, the failure Pareto and the latest failures.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "answer_cache.h"
#include "store.h"

namespace prodstation::web {

constexpr int64_t history_default_window_ms = 24 * 3600 * 1000;
constexpr size_t history_latest_failures = 20;
constexpr size_t history_most_hours = 168;  // a week of bars at the most

// The view of the runs that finished from `since_utc` (the store's UTC form;
// empty: the last 24 hours) until `now_ms` (ms since 1970).  False with the
// store's error when a question failed.
bool history_json(store::production_store& s, const std::string& since_utc, int64_t now_ms, nlohmann::json& out,
                  store::store_error& error);

// Milliseconds since 1970, now.
int64_t now_ms();

// The history view for the dashboard's threads.  One store is one connection
// for one thread, so this owns one and lets one question at a time use it.
// A window's view is made once for all who ask while it is made and kept for
// 2 s from when it is ready, so many browsers cost the database one question
// a couple of seconds for each window they ask for.  A failed view is not
// kept, and a lost connection is opened again at the next request.
class history_source {
public:
    // `store` is open on `target` already, so a bad target is told before
    // anything is served.
    history_source(std::string target, std::string since_utc, std::unique_ptr<store::production_store> store);
    // The view from `since_utc` (empty: the window it was made with), or
    // {"error": words} when the database failed.
    nlohmann::json view(const std::string& since_utc = "");

private:
    bool make(const std::string& since, nlohmann::json& view);

    std::mutex store_mutex_;
    std::string target_, since_;
    std::unique_ptr<store::production_store> store_;
    answer_cache<std::string, nlohmann::json> views_{std::chrono::seconds(2)};  // by window
};

}  // namespace prodstation::web
