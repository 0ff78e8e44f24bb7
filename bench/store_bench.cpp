// What the production store adds to each device, per backend: reserve a
// number, record the run with its steps and commit the number's final state;
// and how fast 8 processes, each with its own connection, take numbers from
// one pool at once (and that no number is taken twice).  SQLite in a
// temporary file, PostgreSQL on a server started here (fsync on, as shipped).
//
//     store_bench [devices] [numbers per process]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "postgres_server.h"
#include "store.h"

using namespace prodstation::store;
using prodstation::sn_format;
using clock_type = std::chrono::steady_clock;

namespace {

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

bool check(bool ok, const store_error& error, const char* what) {
    if (!ok) std::fprintf(stderr, "store_bench: %s: %s\n", what, error.message.c_str());
    return ok;
}

std::unique_ptr<production_store> open_station(const std::string& target, const std::string& station) {
    store_error error;
    auto store = open_store(target, {}, error);
    if (!check(store != nullptr, error, "open")) return nullptr;
    session_info session;
    if (!check(store->start_session(station, session, error), error, "session")) return nullptr;
    return store;
}

// A burn's record as the station writes it: every item, seven steps.
run_record device_run(int n) {
    run_record run;
    run.port = 1 + n % 8;
    run.chip = "chip" + std::to_string(n);
    run.started = "2024-05-01T10:00:00.000Z";
    run.finished = "2024-05-01T10:00:02.000Z";
    for (auto& item : run.items) item = {true, 288, std::string(64, 'a')};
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

bool per_device(const std::string& name, const std::string& target, int devices) {
    auto store = open_station(target, "bench");
    if (!store) return false;
    store_error error;
    pool_info pool;
    if (!check(store->add_pool({"device", 1, 100000000, sn_format::bcd, 16, ""}, pool, error), error, "pool"))
        return false;
    std::vector<double> total, reserve, record;
    for (int n = 0; n < devices + 20; ++n) {
        const run_record run = device_run(n);
        const auto t0 = clock_type::now();
        reservation r;
        if (!check(store->reserve("device", run.chip, r, error), error, "reserve")) return false;
        const double reserved = ms_since(t0);
        int64_t id = 0;
        if (!check(store->record_run(run, &r, sn_state::burned, id, error), error, "record")) return false;
        const double all = ms_since(t0);
        if (n < 20) continue;  // warm-up
        total.push_back(all);
        reserve.push_back(reserved);
        record.push_back(all - reserved);
    }
    std::printf("%-10s per device (%d): median %.2f ms, p99 %.2f ms  (reserve %.2f / %.2f, record %.2f / %.2f)\n",
                name.c_str(), devices, percentile(total, 0.5), percentile(total, 0.99), percentile(reserve, 0.5),
                percentile(reserve, 0.99), percentile(record, 0.5), percentile(record, 0.99));
    return true;
}

bool allocation_rate(const std::string& name, const std::string& target, int processes, int each) {
    {
        auto store = open_station(target, "setup");
        if (!store) return false;
        store_error error;
        pool_info pool;
        if (!check(store->add_pool({"rate", 1, 100000000, sn_format::bcd, 16, ""}, pool, error), error, "pool"))
            return false;
    }
    int ready[2], go[2], out[2];
    if (pipe(ready) || pipe(go) || pipe(out)) return false;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(out[0]);
            close(ready[0]);
            auto store = open_station(target, "station" + std::to_string(i));
            if (!store) _exit(2);
            if (write(ready[1], "r", 1) != 1) _exit(3);
            char byte;
            if (read(go[0], &byte, 1) != 0) _exit(3);
            std::string values;
            store_error error;
            for (int n = 0; n < each; ++n) {
                reservation r;
                if (!check(store->reserve("rate", "", r, error), error, "reserve")) _exit(4);
                values += std::to_string(r.value) + "\n";
            }
            if (write(out[1], values.data(), values.size()) != static_cast<ssize_t>(values.size())) _exit(5);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    close(out[1]);
    char byte;
    for (int i = 0; i < processes; ++i)
        if (read(ready[0], &byte, 1) != 1) return false;  // every process connected
    const auto t0 = clock_type::now();
    close(go[1]);
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    const double elapsed = ms_since(t0);
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::istringstream in(all);
    std::set<uint64_t> distinct;
    size_t taken = 0;
    for (uint64_t v; in >> v; ++taken) distinct.insert(v);
    std::printf("%-10s %d processes x %d numbers: %.0f allocations/s, %zu duplicates%s\n", name.c_str(), processes,
                each, static_cast<double>(taken) * 1000.0 / elapsed, taken - distinct.size(),
                ok && taken == static_cast<size_t>(processes * each) ? "" : " (A PROCESS FAILED)");
    return ok && taken == distinct.size();
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int each = argc > 2 ? std::atoi(argv[2]) : 500;
    char pattern[] = "/tmp/storebench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    pgtest::postgres_server server;
    std::string message;
    if (!server.start(message) || !server.create_database("device", message) ||
        !server.create_database("rate", message)) {
        std::fprintf(stderr, "store_bench: PostgreSQL: %s\n", message.c_str());
        return 1;
    }
    bool ok = per_device("sqlite", dir + "/device.db", devices) &&
              per_device("postgresql", "postgresql:" + server.conninfo("device"), devices) &&
              allocation_rate("sqlite", dir + "/rate.db", 8, each) &&
              allocation_rate("postgresql", "postgresql:" + server.conninfo("rate"), 8, each);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
