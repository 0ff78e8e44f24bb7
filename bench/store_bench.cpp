// What the production store adds to each device, per backend: reserve a
// number, record the run with its steps and commit the number's final state;
// and how fast 8 processes, each with its own connection, take numbers from
// one pool at once (and that no number is taken twice).  SQLite in a
// temporary file, PostgreSQL on a server started here (fsync on, as shipped).
//
//     store_bench [devices] [numbers per process] [store_bench_win.exe ...]
//
// Each Windows twin given is run under Wine (the build tree's prefix) on a
// database of its own, SQLite and the same server over TCP, beside the
// Linux figures over TCP: the difference is what Wine adds.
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

#include "harness.h"
#include "postgres_server.h"
#include "store_device_cost.h"

using namespace prodstation::store;
using prodstation::sn_format;
using clock_type = std::chrono::steady_clock;

namespace {

using namespace store_bench;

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

// The twin's per-device line, under Wine in the build tree's prefix.
bool under_wine(const std::string& exe, const std::string& target, int devices, const std::string& name) {
    auto& prefix = harness::wine_prefix::instance();
    std::string error;
    if (!prefix.ensure(error)) {
        std::fprintf(stderr, "store_bench: %s\n", error.c_str());
        return false;
    }
    const auto r = harness::run_process({"wine", exe, target, std::to_string(devices), name}, prefix.environment(),
                                        std::chrono::seconds(900));
    for (const auto& line : r.lines) std::printf("%s\n", line.c_str());
    std::fprintf(stderr, "%s", r.errors.c_str());
    return r.exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int devices = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int each = argc > 2 ? std::atoi(argv[2]) : 500;
    char pattern[] = "/tmp/storebench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    pgtest::postgres_server server;
    std::string message;
    // Twins under Wine reach it over TCP.
    if (!server.start(message, {argc > 3, false}) || !server.create_database("device", message) ||
        !server.create_database("rate", message)) {
        std::fprintf(stderr, "store_bench: PostgreSQL: %s\n", message.c_str());
        return 1;
    }
    bool ok = per_device("sqlite", dir + "/device.db", devices) &&
              per_device("postgresql", "postgresql:" + server.conninfo("device"), devices) &&
              allocation_rate("sqlite", dir + "/rate.db", 8, each) &&
              allocation_rate("postgresql", "postgresql:" + server.conninfo("rate"), 8, each);
    if (ok && argc > 3) ok = server.create_database("tcp", message) &&
                             per_device("pg-tcp", "postgresql:" + server.tcp_conninfo("tcp"), devices);
    const harness::target wine{"wine", "", true};
    for (int i = 3; ok && i < argc; ++i) {
        const std::string n = std::to_string(i);
        ok = server.create_database("wine" + n, message) &&
             under_wine(argv[i], wine.path(dir + "/wine" + n + ".db"), devices, "wine sqlite") &&
             under_wine(argv[i], "postgresql:" + server.tcp_conninfo("wine" + n), devices, "wine pg-tcp");
    }
    if (!message.empty()) std::fprintf(stderr, "store_bench: PostgreSQL: %s\n", message.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
