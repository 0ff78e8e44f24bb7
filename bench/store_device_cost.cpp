// The production store's cost for one device on one target: reserve a
// number, record the run with its steps and commit the number's final state.
// Shared by store_bench (Linux) and its Windows twin.
#include "store_device_cost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace prodstation::store;
using prodstation::sn_format;
using clock_type = std::chrono::steady_clock;

namespace store_bench {

// Fractional milliseconds, so steps shorter than 1 ms still register; the steady clock keeps
// wall-clock adjustments out of the figures.
double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

namespace {
// Nearest-rank percentile with p from 0 to 1, sorting its own copy so the caller's samples keep
// their order. Adding 0.5 before the cast rounds the index: with 1000 samples, p = 0.99 gives
// 989.51, hence v[989], and p = 0.5 gives v[500], the upper of the two middle values rather than
// their average. v must hold at least one sample.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}
}  // namespace

// Hands ok back so a store call can sit directly inside an if. error is taken by reference, so the
// message printed is the one the call in the first argument has just filled in.
bool check(bool ok, const store_error& error, const char* what) {
    if (!ok) std::fprintf(stderr, "store_bench: %s: %s\n", what, error.message.c_str());
    return ok;
}

// Returns a store with its session already started, or null once the reason is printed; if the
// session fails, the opened store is released on return.
std::unique_ptr<production_store> open_station(const std::string& target, const std::string& station,
                                                 const store_options& options) {
    store_error error;
    auto store = open_store(target, options, error);
    if (!check(store != nullptr, error, "open")) return nullptr;
    session_info session;
    if (!check(store->start_session(station, session, error), error, "session")) return nullptr;
    return store;
}

namespace {
// A burn's record as the station writes it: every item, seven steps.
run_record device_run(int n) {
    run_record run;
    // Ports cycle through 1 to 8: n = 7 gives 8, n = 8 gives 1 again.
    run.port = 1 + n % 8;
    run.chip = "chip" + std::to_string(n);
    run.started = "2024-05-01T10:00:00.000Z";
    run.finished = "2024-05-01T10:00:02.000Z";
    for (auto& item : run.items) item = {true, 288, std::string(64, 'a'), "", ""};
    run.library_version = "1.0.0.0";
    run.prodstation_version = "1.0.0";
    run.operator_name = "bench";
    run.work_order = "WO-1";
    run.passed = true;
    run.outcome = "pass";
    run.message = "done";
    run.ms = 2000;
    for (const char* step : {"read_sn", "key1", "key2", "key3", "chunk1", "chunk2", "sn"})
        run.steps.push_back({step, "ok", 0, 100});
    return run;
}
}  // namespace

bool per_device(const std::string& name, const std::string& target, int devices) {
    auto store = open_station(target, "bench");
    if (!store) return false;
    store_error error;
    pool_info pool;
    if (!check(store->add_pool({"device", 1, 100000000, sn_format::bcd, 16, ""}, pool, error), error, "pool"))
        return false;
    std::vector<double> total, reserve, record;
    for (int n = 0; n < devices + 20; ++n) {
        // Built before the clock starts, so filling the record is not counted as store time.
        const run_record run = device_run(n);
        const auto t0 = clock_type::now();
        reservation r;
        if (!check(store->reserve("device", run.chip, r, error), error, "reserve")) return false;
        const double reserved = ms_since(t0);
        int64_t id = 0;
        if (!check(store->record_run(run, &r, sn_state::burned, id, error), error, "record")) return false;
        const double all = ms_since(t0);
        // These first 20 devices still take numbers and write runs; only their timings are
        // dropped, leaving exactly `devices` samples.
        if (n < 20) continue;  // warm-up
        total.push_back(all);
        reserve.push_back(reserved);
        // The remainder after the reservation, so the two parts add up for one device, though
        // their printed percentiles need not.
        record.push_back(all - reserved);
    }
    std::printf("%-10s per device (%d): median %.2f ms, p99 %.2f ms  (reserve %.2f / %.2f, record %.2f / %.2f)\n",
                name.c_str(), devices, percentile(total, 0.5), percentile(total, 0.99), percentile(reserve, 0.5),
                percentile(reserve, 0.99), percentile(record, 0.5), percentile(record, 0.99));
    return true;
}

}  // namespace store_bench
