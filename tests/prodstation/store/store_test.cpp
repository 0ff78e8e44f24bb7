// The production store: one table of behaviours run against SQLite and
// against a real PostgreSQL server started for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "postgres_server.h"
#include "sql_store.h"
#include "store.h"
#include "temp_folder.h"

using namespace prodstation::store;
using prodstation::sn_format;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using pgtest::shared_server;
using pgtest::shared_server_error;

struct temp_dir : harness::temp_folder {
    temp_dir() : temp_folder("storetest") {}
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs `body` in a child process; its return value is the exit status.
pid_t spawn(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

// Runs `body(i, go, say)` in `processes` child processes at once: each gets
// ready, then waits in go() until all are; say() sends a line back.  Gives
// all the lines; every child must exit 0.
std::string at_once(int processes,
                    const std::function<int(int, const std::function<bool()>&,
                                            const std::function<bool(const std::string&)>&)>& body) {
    int start[2], results[2];
    if (pipe(start) != 0 || pipe(results) != 0) return "pipe failed\n";
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        children.push_back(spawn([&, i] {
            close(start[1]);
            close(results[0]);
            const auto go = [&] {
                char c;
                return read(start[0], &c, 1) == 0;  // all start when the parent closes the pipe
            };
            const auto say = [&](const std::string& line) {
                return write(results[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            };
            return body(i, go, say);
        }));
    }
    close(start[0]);
    close(results[1]);
    close(start[1]);
    const std::string lines = read_all(results[0]);
    close(results[0]);
    for (pid_t child : children) EXPECT_EQ(wait_exit(child), 0);
    return lines;
}

pool_spec definition(const std::string& name, uint64_t first, uint64_t last, sn_format format = sn_format::bcd,
               uint32_t digits = 8, const std::string& prefix = "") {
    pool_spec s;
    s.name = name;
    s.first = first;
    s.last = last;
    s.format = format;
    s.digits = digits;
    s.prefix = prefix;
    return s;
}

std::string digest(char c) { return std::string(64, c); }

run_record make_run(int port, const std::string& chip, const std::string& started, const std::string& finished,
                    bool passed, const std::string& outcome, std::vector<step_record> steps = {}) {
    run_record r;
    r.port = port;
    r.chip = chip;
    r.started = started;
    r.finished = finished;
    r.passed = passed;
    r.outcome = outcome;
    r.exit_code = passed ? 0 : 9;
    r.message = passed ? "done" : "failed";
    r.steps = std::move(steps);
    return r;
}

const std::vector<step_record> passed_steps = {
    {"read_sn", "ok", -1, 12}, {"key1", "ok", 0, 30}, {"chunk1", "ok_alt", 7, 400}, {"sn", "ok", 11, 20}};

class StoreTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (postgres()) {
            auto* server = shared_server();
            ASSERT_TRUE(server) << shared_server_error();
            static int count = 0;
            const std::string name = "store_" + std::to_string(++count);
            std::string error;
            ASSERT_TRUE(server->create_database(name, error)) << error;
            database_ = name;
            target_ = "postgresql:" + server->conninfo(name);
        } else {
            target_ = dir_.path() + "/station.db";
        }
    }

    bool postgres() const { return std::string(GetParam()) == "postgresql"; }

    std::unique_ptr<production_store> open(const store_options& options = {}) {
        store_error error;
        auto store = open_store(target_, options, error);
        EXPECT_TRUE(store) << error.message;
        return store;
    }

    std::unique_ptr<production_store> station(const std::string& name, session_info* info = nullptr) {
        auto store = open();
        if (!store) return nullptr;
        session_info session;
        store_error error;
        EXPECT_TRUE(store->start_session(name, session, error)) << error.message;
        if (info) *info = session;
        return store;
    }

    // The tests' own fixed SQL, straight to the database.
    void raw(const std::string& sql) {
        std::string error;
        if (postgres()) {
            ASSERT_TRUE(shared_server()->exec(database_, sql, error)) << error;
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(target_.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // The database as an older program left it: what each later migration
    // added is taken away again, data kept.
    void roll_back_to(int version) {
        const std::map<int, std::string> undo = {
            {2, "DROP INDEX serials_number_once; DROP INDEX pools_space;"
                " ALTER TABLE serials DROP COLUMN clash; ALTER TABLE serials DROP COLUMN number_space;"},
            {3, "DROP INDEX runs_pool_finished;"},
            {4, "DROP INDEX runs_run_id; ALTER TABLE runs DROP COLUMN run_id;"},
            {5, "DROP TABLE audit; DROP TABLE station_recipes;"},
            {6, "ALTER TABLE serials DROP COLUMN lease_id; DROP TABLE leases;"},
            {7, "DROP TABLE mes_outbox;"},
            {8, "ALTER TABLE runs DROP COLUMN key1_kcv; ALTER TABLE runs DROP COLUMN key1_derivation;"
                " ALTER TABLE runs DROP COLUMN key2_kcv; ALTER TABLE runs DROP COLUMN key2_derivation;"
                " ALTER TABLE runs DROP COLUMN key3_kcv; ALTER TABLE runs DROP COLUMN key3_derivation;"},
            {9, "DROP TABLE pool_counts;"},
            {10, "DROP TABLE kept_ports; DROP TABLE kept_station_devices; DROP TABLE kept_stations;"
                 " DROP TABLE kept_devices; DROP TABLE kept_failures;"}};
        ASSERT_EQ(undo.rbegin()->first, detail::latest_schema_version()) << "a new migration needs its undo here";
        for (auto m = undo.rbegin(); m != undo.rend() && m->first > version; ++m) raw(m->second);
        raw("DELETE FROM schema_version WHERE version > " + std::to_string(version));
    }

    // The store's own connection, for statements of the tests' choosing.
    std::unique_ptr<detail::sql_db> connect() {
        store_error error;
        auto db = postgres() ? detail::open_postgres(shared_server()->conninfo(database_), {}, error)
                             : detail::open_sqlite(target_, {}, error);
        EXPECT_TRUE(db) << error.message;
        return db;
    }

    temp_dir dir_;
    std::string target_, database_;
};

pool_info pool_of(production_store& store, const std::string& name) {
    pool_info info;
    store_error error;
    EXPECT_TRUE(store.get_pool(name, info, error)) << error.message;
    return info;
}

// The pool's counts, which must add up whatever happened.
void expect_counts(const pool_info& p, uint64_t reserved, uint64_t burned, uint64_t void_count, uint64_t released,
                   uint64_t next) {
    EXPECT_EQ(p.reserved, reserved);
    EXPECT_EQ(p.burned, burned);
    EXPECT_EQ(p.void_count, void_count);
    EXPECT_EQ(p.released, released);
    EXPECT_EQ(p.next, next);
    EXPECT_EQ(p.issued, next - p.definition.first);
    EXPECT_EQ(p.reserved + p.burned + p.void_count + p.released + p.leased, p.issued);
    EXPECT_EQ(p.free, p.definition.last + 1 - p.next + p.released);
}

reservation take(production_store& store, const std::string& pool, const std::string& chip = "") {
    reservation r;
    store_error error;
    EXPECT_TRUE(store.reserve(pool, chip, r, error)) << error.message;
    return r;
}

TEST_P(StoreTest, MigratesOnceAndRefusesANewerDatabase) {
    int version = 0;
    {
        auto store = open();
        ASSERT_TRUE(store);
        version = store->schema_version();
        EXPECT_GE(version, 1);
        pool_info p;
        store_error error;
        ASSERT_TRUE(store->add_pool(definition("p", 1, 10), p, error)) << error.message;
    }
    {
        auto store = open();  // opened again: migrated already, data kept
        ASSERT_TRUE(store);
        EXPECT_EQ(store->schema_version(), version);
        EXPECT_EQ(pool_of(*store, "p").definition.last, 10u);
    }
    raw("INSERT INTO schema_version (version, applied) VALUES (" + std::to_string(version + 1) +
        ", '2030-01-01T00:00:00.000Z')");
    store_error error;
    EXPECT_FALSE(open_store(target_, {}, error));
    EXPECT_EQ(error.code, error_code::newer_schema);
    EXPECT_THAT(error.message, HasSubstr("has schema version " + std::to_string(version + 1) +
                                         ", newer than this program's " + std::to_string(version)));
}

TEST_P(StoreTest, PoolsAreCheckedListedAndRetired) {
    auto store = station("s1");
    ASSERT_TRUE(store);
    pool_info p;
    store_error error;
    ASSERT_TRUE(store->add_pool(definition("p", 2024000000000100, 2024000000000199, sn_format::bcd, 16), p, error))
        << error.message;
    EXPECT_EQ(p.definition.first, 2024000000000100u);
    EXPECT_EQ(p.next, p.definition.first);
    expect_counts(p, 0, 0, 0, 0, p.definition.first);
    struct bad_pool {
        pool_spec definition;
        error_code code;
        const char* message;
    };
    const bad_pool bad[] = {
        {definition("", 1, 2), error_code::invalid, "no pool name given"},
        {definition(std::string(65, 'n'), 1, 2), error_code::invalid, "must be 1 to 64 characters"},
        {definition("a\nb", 1, 2), error_code::invalid, "without control characters"},
        {definition("lot\u202Eb", 1, 2), error_code::invalid,
         "pool name 'lot<U+202E>b' must be 1 to 64 characters without control characters or invisible format "
         "characters (it holds U+202E (a text-direction control))"},
        {definition("x", 10, 9), error_code::invalid, "first 10 is above last 9"},
        {definition("x", 0, serial_max + 1, sn_format::hex, 16), error_code::invalid, "are not supported"},
        {definition("x", 1, 2, sn_format::ascii, 0), error_code::invalid, "give 1 to 128 digits"},
        {definition("x", 1, 2, sn_format::hex, 3), error_code::invalid, "hex takes an even count of digits"},
        {definition("x", 1, 10000, sn_format::bcd, 4), error_code::invalid, "last 10000 does not fit in 4 decimal digits"},
        {definition("x", 1, 256, sn_format::hex, 2), error_code::invalid, "last 256 does not fit in 2 hex digits"},
        {definition("x", 1, 2, sn_format::hex, 2, "SN"), error_code::invalid, "only ascii numbers take a prefix"},
        {definition("x", 1, 2, sn_format::ascii, 4, "S\tN"), error_code::invalid, "printable ASCII"},
        {definition("p", 1, 2), error_code::exists, "a pool named p exists"},
        // What the chip receives, whatever the pool: one number, one chip.
        {definition("x", 2024000000000150, 2024000000000250, sn_format::bcd, 16), error_code::invalid,
         "pool x (2024000000000150 to 2024000000000250) overlaps pool p (2024000000000100 to 2024000000000199) in "
         "the same number space (bcd, 16 digits)"},
        {definition("x", 2024000000000199, 2024000000000199, sn_format::bcd, 16), error_code::invalid,
         "overlaps pool p"},
        {definition("x", 1, 2024000000000100, sn_format::bcd, 16), error_code::invalid, "overlaps pool p"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.message);
        store_error e;
        pool_info out;
        EXPECT_FALSE(store->add_pool(b.definition, out, e));
        EXPECT_EQ(e.code, b.code);
        EXPECT_THAT(e.message, HasSubstr(b.message));
    }
    // The edges that do fit.
    ASSERT_TRUE(store->add_pool(definition("q", 0, 9999, sn_format::ascii, 4, "SN-"), p, error)) << error.message;
    // The same values in another number space are other numbers: right next to p, or in another format.
    ASSERT_TRUE(store->add_pool(definition("p2", 2024000000000200, 2024000000000299, sn_format::bcd, 16), p, error))
        << error.message;
    ASSERT_TRUE(store->add_pool(definition("p3", 2024000000000100, 2024000000000199, sn_format::bcd, 18), p, error))
        << error.message;
    ASSERT_TRUE(store->add_pool(definition("p4", 0, 9999, sn_format::ascii, 4, "SM-"), p, error)) << error.message;
    ASSERT_TRUE(store->add_pool(definition("r", 0, serial_max, sn_format::hex, 16), p, error)) << error.message;
    std::vector<pool_info> pools;
    ASSERT_TRUE(store->list_pools(pools, error)) << error.message;
    ASSERT_EQ(pools.size(), 6u);
    EXPECT_EQ(pools[4].definition.name, "q");
    EXPECT_EQ(pools[4].definition.format, sn_format::ascii);
    EXPECT_EQ(pools[4].definition.digits, 4u);
    EXPECT_EQ(pools[4].definition.prefix, "SN-");
    EXPECT_EQ(pools[4].free, 10000u);
    EXPECT_EQ(pools[5].definition.last, serial_max);
    EXPECT_EQ(pools[5].free, serial_max + 1);
    for (const auto& each : pools) EXPECT_TRUE(each.overlaps.empty()) << each.definition.name;

    reservation r = take(*store, "r");
    EXPECT_EQ(r.value, 0u);
    ASSERT_TRUE(store->retire_pool("q", error)) << error.message;
    EXPECT_TRUE(pool_of(*store, "q").retired);
    EXPECT_FALSE(store->reserve("q", "", r, error));
    EXPECT_EQ(error.code, error_code::pool_retired);
    EXPECT_FALSE(store->retire_pool("q", error));
    EXPECT_EQ(error.code, error_code::state);
    // A retired pool's numbers are on chips: no new pool may give them again.
    EXPECT_FALSE(store->add_pool(definition("q2", 9000, 9999, sn_format::ascii, 4, "SN-"), p, error));
    EXPECT_THAT(error.message, HasSubstr("overlaps pool q (SN-0000 to SN-9999, retired)"));
    EXPECT_FALSE(store->retire_pool("none", error));
    EXPECT_EQ(error.code, error_code::not_found);
    EXPECT_FALSE(store->reserve("none", "", r, error));
    EXPECT_EQ(error.code, error_code::not_found);
    EXPECT_THAT(error.message, HasSubstr("no pool named none"));
}

TEST_P(StoreTest, ReservationOrderAndStates) {
    auto store = open();
    ASSERT_TRUE(store);
    pool_info p;
    store_error error;
    ASSERT_TRUE(store->add_pool(definition("p", 1, 5), p, error)) << error.message;
    reservation r;
    EXPECT_FALSE(store->reserve("p", "", r, error));
    EXPECT_EQ(error.code, error_code::no_session);
    session_info session;
    ASSERT_TRUE(store->start_session("s1", session, error)) << error.message;

    const reservation a = take(*store, "p"), b = take(*store, "p"), c = take(*store, "p", "chipX");
    EXPECT_EQ(a.value, 1u);
    EXPECT_EQ(b.value, 2u);
    EXPECT_EQ(c.value, 3u);
    EXPECT_EQ(c.chip, "chipX");
    EXPECT_FALSE(c.reused);
    expect_counts(pool_of(*store, "p"), 3, 0, 0, 0, 4);

    // Released: never sent, so issued again before the next new number.
    ASSERT_TRUE(store->release(b, error)) << error.message;
    expect_counts(pool_of(*store, "p"), 2, 0, 0, 1, 4);
    const reservation b2 = take(*store, "p");
    EXPECT_EQ(b2.value, 2u);
    EXPECT_FALSE(b2.reused);

    // Void (its frame may have reached the chip): that chip, and only that
    // chip, gets it again.
    ASSERT_TRUE(store->mark_void(c, error)) << error.message;
    const reservation c2 = take(*store, "p", "chipX");
    EXPECT_EQ(c2.value, 3u);
    EXPECT_TRUE(c2.reused);
    EXPECT_FALSE(store->reserve("p", "chipX", r, error));
    EXPECT_EQ(error.code, error_code::chip_busy);
    EXPECT_THAT(error.message, HasSubstr("chip chipX holds number 3 of pool p in a reservation still open by station s1"));
    // Burned: a rework gets it again, and releasing the rework gives it back
    // to the chip, not to the pool.
    ASSERT_TRUE(store->mark_burned(c2, error)) << error.message;
    const reservation c3 = take(*store, "p", "chipX");
    EXPECT_EQ(c3.value, 3u);
    ASSERT_TRUE(store->release(c3, error)) << error.message;
    expect_counts(pool_of(*store, "p"), 2, 1, 0, 0, 4);

    ASSERT_TRUE(store->mark_burned(a, error)) << error.message;
    ASSERT_TRUE(store->mark_void(b2, error)) << error.message;
    const reservation d = take(*store, "p"), e = take(*store, "p", "chipY");
    EXPECT_EQ(d.value, 4u);
    EXPECT_EQ(e.value, 5u);
    EXPECT_FALSE(store->reserve("p", "chipZ", r, error));
    EXPECT_EQ(error.code, error_code::pool_empty);
    EXPECT_THAT(error.message, HasSubstr("pool p is empty: all 5 numbers from 1 to 5 are issued and none is released"));
    // chipY's number was never sent: the next chip gets it.
    ASSERT_TRUE(store->release(e, error)) << error.message;
    const reservation z = take(*store, "p", "chipZ");
    EXPECT_EQ(z.value, 5u);
    EXPECT_EQ(z.chip, "chipZ");
    expect_counts(pool_of(*store, "p"), 2, 2, 1, 0, 6);

    // A closed reservation takes no more transitions; nor does an unknown one.
    struct closed_case {
        std::function<bool(const reservation&, store_error&)> act;
        const char* what;
    };
    const closed_case closed[] = {
        {[&](const reservation& x, store_error& err) { return store->mark_burned(x, err); }, "mark_burned"},
        {[&](const reservation& x, store_error& err) { return store->mark_void(x, err); }, "mark_void"},
        {[&](const reservation& x, store_error& err) { return store->release(x, err); }, "release"},
    };
    reservation unknown = a;
    unknown.id = 999999;
    for (const auto& k : closed) {
        SCOPED_TRACE(k.what);
        EXPECT_FALSE(k.act(a, error));
        EXPECT_EQ(error.code, error_code::state);
        EXPECT_THAT(error.message, HasSubstr("number 1 of pool p is not reserved by this session (it is burned)"));
        EXPECT_FALSE(k.act(unknown, error));
        EXPECT_EQ(error.code, error_code::not_found);
    }
    // Another session's reservation is not this session's to close.
    auto other = station("s2");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->mark_burned(d, error));
    EXPECT_EQ(error.code, error_code::state);
    expect_counts(pool_of(*store, "p"), 2, 2, 1, 0, 6);
}

// Several processes, each with its own connection, take numbers from one
// pool at once and close them every way; no number goes to two devices.
TEST_P(StoreTest, ProcessesTakeDistinctNumbersAtOnce) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        pool_info p;
        store_error error;
        ASSERT_TRUE(store->add_pool(definition("p", 1000, 9999), p, error)) << error.message;
    }
    constexpr int processes = 6, each = 40;
    const std::string lines = at_once(processes, [&](int i, const auto& go, const auto& say) {
        store_error error;
        auto store = open_store(target_, {}, error);
        session_info session;
        if (!store || !store->start_session("station" + std::to_string(i), session, error)) return 2;
        if (!go()) return 3;
        for (int n = 0; n < each; ++n) {
            reservation r;
            if (!store->reserve("p", "", r, error)) return 4;
            const int way = (n + i) % 4;
            bool ok;
            const char* state;
            if (way == 0) {
                ok = store->release(r, error), state = "released";
            } else if (way == 1) {
                ok = store->mark_void(r, error), state = "void";
            } else if (way == 2) {
                ok = store->mark_burned(r, error), state = "burned";
            } else {
                int64_t id = 0;
                run_record run = make_run(i, "", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass");
                ok = store->record_run(run, &r, sn_state::burned, id, error), state = "burned";
            }
            if (!ok) return 5;
            if (!say(std::to_string(r.value) + " " + state + "\n")) return 6;
        }
        return 0;
    });

    std::map<std::string, std::multiset<uint64_t>> by_state;
    std::istringstream in(lines);
    uint64_t value;
    std::string state;
    int count = 0;
    while (in >> value >> state) {
        by_state[state].insert(value);
        ++count;
    }
    ASSERT_EQ(count, processes * each);
    std::set<uint64_t> kept;  // burned or void: the device may hold it
    for (const char* s : {"burned", "void"})
        for (uint64_t v : by_state[s]) EXPECT_TRUE(kept.insert(v).second) << "number " << v << " went to two devices";
    auto store = open();
    ASSERT_TRUE(store);
    const pool_info p = pool_of(*store, "p");
    EXPECT_EQ(p.burned, by_state["burned"].size());
    EXPECT_EQ(p.void_count, by_state["void"].size());
    EXPECT_EQ(p.reserved, 0u);
    EXPECT_EQ(p.reserved + p.burned + p.void_count + p.released, p.issued);
    // Released numbers were taken again first, so few new ones were needed.
    EXPECT_EQ(p.issued, kept.size() + p.released);
    EXPECT_LE(p.released, static_cast<uint64_t>(processes));
}

// A station killed with reservations open: when it starts again they become
// void and are never issued again; a live session of the same station keeps its own.
TEST_P(StoreTest, KilledStationsReservationsBecomeVoid) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        pool_info p;
        store_error error;
        ASSERT_TRUE(store->add_pool(definition("p", 1, 8), p, error)) << error.message;
    }
    auto live = station("A");  // the same station's other process, alive throughout
    ASSERT_TRUE(live);
    const reservation kept = take(*live, "p");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t victim = spawn([&] {
        close(ready[0]);
        store_error error;
        auto store = open_store(target_, {}, error);
        session_info session;
        if (!store || !store->start_session("A", session, error)) return 2;
        std::string held;
        for (int n = 0; n < 3; ++n) {
            reservation r;
            if (!store->reserve("p", "chip" + std::to_string(n), r, error)) return 3;
            held += std::to_string(r.value) + " ";
        }
        held += "\n";
        if (write(ready[1], held.data(), held.size()) < 0) return 4;
        for (;;) pause();
    });
    close(ready[1]);
    std::string held;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') held += c;
    close(ready[0]);
    kill(victim, SIGKILL);
    EXPECT_EQ(wait_exit(victim), 128 + SIGKILL);
    std::set<uint64_t> dead;
    std::istringstream in(held);
    for (uint64_t v; in >> v;) dead.insert(v);
    ASSERT_EQ(dead.size(), 3u);
    EXPECT_EQ(pool_of(*live, "p").reserved, 4u);

    // The station starts again.  The server notices a killed client's
    // connection at once, but its end may take a moment: wait for it.
    session_info restarted;
    auto again = station("A", &restarted);
    ASSERT_TRUE(again);
    uint64_t voided = restarted.recovered;
    store_error error;
    const auto t0 = std::chrono::steady_clock::now();
    while (voided < 3 && seconds_since(t0) < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t more = 0;
        ASSERT_TRUE(again->recover("A", false, more, error)) << error.message;
        voided += more;
    }
    EXPECT_EQ(voided, 3u);
    pool_info p = pool_of(*again, "p");
    expect_counts(p, 1, 0, 3, 0, 5);
    // The live session's reservation was not touched, and it can close it.
    ASSERT_TRUE(live->mark_burned(kept, error)) << error.message;
    // Nothing the dead station held is issued to another chip.
    reservation r;
    std::set<uint64_t> issued;
    while (again->reserve("p", "", r, error)) issued.insert(r.value);
    EXPECT_EQ(error.code, error_code::pool_empty);
    EXPECT_EQ(issued, (std::set<uint64_t>{5, 6, 7, 8}));
    // But the chip it was burning gets its own number again.
    const reservation own = take(*again, "p", "chip1");
    EXPECT_TRUE(own.reused);
    EXPECT_TRUE(dead.count(own.value));

    // An operator's forced recovery voids a session that cannot be seen to
    // be dead: here the live one.  Its number then never goes back to the pool.
    const reservation open_one = take(*live, "p", "chip0");
    uint64_t forced = 0;
    ASSERT_TRUE(again->recover("A", true, forced, error)) << error.message;
    EXPECT_EQ(forced, 1u);
    ASSERT_TRUE(live->release(open_one, error)) << error.message;
    p = pool_of(*again, "p");
    EXPECT_EQ(p.released, 0u);
    EXPECT_EQ(p.void_count, 2u);  // chip0's, and chip2's from the killed station
}

// A small known line: two stations, five devices, one rework.
TEST_P(StoreTest, RecordsTraceAndReport) {
    session_info s1_info;
    auto s1 = station("S1", &s1_info);
    auto s2 = station("S2");
    ASSERT_TRUE(s1 && s2);
    pool_info p;
    store_error error;
    ASSERT_TRUE(s1->add_pool(definition("P", 100, 199), p, error)) << error.message;
    ASSERT_TRUE(s1->add_pool(definition("other", 1, 9), p, error)) << error.message;
    int64_t id = 0;
    auto record = [&](production_store& st, run_record run, const std::string& chip_for_pool, sn_state final_state) {
        if (chip_for_pool.empty()) {
            ASSERT_TRUE(st.record_run(run, nullptr, final_state, id, error)) << error.message;
            return;
        }
        const reservation r = take(st, "P", chip_for_pool);
        run.sn_text = "SN" + std::to_string(r.value);
        ASSERT_TRUE(st.record_run(run, &r, final_state, id, error)) << error.message;
    };
    const std::vector<step_record> key2_fails = {{"key1", "ok", 0, 20}, {"key2", "fail", 3, 8000}, {"sn", "not_run", -1, -1}};
    // Every field, to check it comes back as given.
    run_record full = make_run(1, "A", "2024-05-01T10:00:00Z", "2024-05-01T10:00:02.5Z", true, "pass", passed_steps);
    for (int i = 0; i < item_count; ++i) {
        full.items[i].present = i != item_key3;
        full.items[i].length = 100u + static_cast<uint64_t>(i);
        full.items[i].sha256 = digest(static_cast<char>('a' + i));
    }
    full.items[item_chunk1].sha256 = std::string(64, 'D');  // upper case is taken and stored lower
    full.library_version = "1.0.0.7";
    full.prodstation_version = "1.2.0";
    full.operator_name = "Ana O'Neil";  // a quote, to show nothing is pasted into SQL
    full.work_order = "WO-1; DROP TABLE runs";
    full.recipe_name = "board-x";
    full.recipe_version = "3";
    full.recipe_sha256 = digest('9');
    full.library_result = 0;
    full.ms = 2500;
    record(*s1, full, "A", sn_state::burned);
    const int64_t full_id = id;
    record(*s1, make_run(2, "B", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", false, "key", key2_fails), "B",
           sn_state::released);
    record(*s1, make_run(2, "B", "2024-05-01T10:10:00Z", "2024-05-01T10:10:02Z", true, "pass", passed_steps), "B",
           sn_state::burned);
    run_record interrupted = make_run(1, "C", "2024-05-01T10:20:00Z", "2024-05-01T10:20:03Z", false, "worker",
                                      {{"key1", "ok", 0, 20}, {"sn", "interrupted", -1, -1}});
    interrupted.interrupted = true;
    record(*s2, interrupted, "C", sn_state::void_);
    record(*s2, make_run(2, "D", "2024-05-01T10:25:00Z", "2024-05-01T10:26:00Z", false, "key", key2_fails), "D",
           sn_state::released);
    record(*s2, make_run(1, "", "2024-05-01T10:29:59Z", "2024-05-01T10:30:00Z", false, "port"), "", sn_state::burned);

    production_report r;
    ASSERT_TRUE(s1->report({}, r, error)) << error.message;
    EXPECT_EQ(r.runs, 6u);
    EXPECT_EQ(r.devices, 5u);  // A, B, C, D and the run without an identity
    EXPECT_EQ(r.passed, 2u);
    EXPECT_EQ(r.first_pass, 1u);
    EXPECT_DOUBLE_EQ(r.first_pass_yield, 0.2);
    EXPECT_DOUBLE_EQ(r.final_yield, 0.4);
    EXPECT_EQ(r.first_started, "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(r.last_finished, "2024-05-01T10:30:00.000Z");
    EXPECT_DOUBLE_EQ(r.units_per_hour, 4.0);  // 2 passed in half an hour
    EXPECT_DOUBLE_EQ(r.span_seconds, 1800.0);
    // C's run was cut short by the station's stop: counted apart, not as a failure of its step.
    const std::vector<std::pair<std::string, uint64_t>> by_step = {{"key2", 2}, {"none", 1}};
    const std::vector<std::pair<std::string, uint64_t>> by_class = {{"key", 2}, {"port", 1}};
    const std::vector<std::pair<std::string, uint64_t>> interrupted_by_step = {{"sn", 1}};
    auto pairs = [](const std::vector<count_row>& rows) {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (const auto& row : rows) out.emplace_back(row.name, row.count);
        return out;
    };
    EXPECT_EQ(pairs(r.failures_by_step), by_step);
    EXPECT_EQ(pairs(r.failures_by_class), by_class);
    EXPECT_EQ(r.interrupted, 1u);
    EXPECT_EQ(pairs(r.interrupted_by_step), interrupted_by_step);
    ASSERT_EQ(r.ports.size(), 4u);
    const std::tuple<std::string, int, uint64_t, uint64_t> ports[] = {
        {"S1", 1, 1, 1}, {"S1", 2, 2, 1}, {"S2", 1, 2, 0}, {"S2", 2, 1, 0}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(std::make_tuple(r.ports[i].station, r.ports[i].port, r.ports[i].runs, r.ports[i].passed), ports[i]);
        EXPECT_EQ(r.ports[i].interrupted, i == 2 ? 1u : 0u) << i;
    }
    ASSERT_EQ(r.stations.size(), 2u);
    EXPECT_EQ(std::make_tuple(r.stations[0].station, r.stations[0].runs, r.stations[0].passed, r.stations[0].devices),
              std::make_tuple(std::string("S1"), 3ull, 2ull, 2ull));
    EXPECT_EQ(std::make_tuple(r.stations[1].station, r.stations[1].runs, r.stations[1].passed, r.stations[1].devices),
              std::make_tuple(std::string("S2"), 3ull, 0ull, 3ull));

    // Filters: a window that starts after B's first try sees its rework as its first.
    struct filtered {
        run_filter filter;
        uint64_t runs, devices, passed, first_pass;
    };
    const filtered cases[] = {
        {{"", "", "S2", ""}, 3, 3, 0, 0},
        {{"2024-05-01T10:05:00Z", "", "", ""}, 4, 4, 1, 1},
        {{"", "2024-05-01T10:10:02Z", "", ""}, 2, 2, 1, 1},  // until is exclusive
        {{"", "", "", "P"}, 5, 4, 2, 1},
        {{"", "", "", "other"}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.since + " " + c.filter.until + " " + c.filter.station + " " + c.filter.pool);
        ASSERT_TRUE(s1->report(c.filter, r, error)) << error.message;
        EXPECT_EQ(std::make_tuple(r.runs, r.devices, r.passed, r.first_pass),
                  std::make_tuple(c.runs, c.devices, c.passed, c.first_pass));
    }
    EXPECT_FALSE(s1->report({"", "", "", "nope"}, r, error));
    EXPECT_EQ(error.code, error_code::not_found);
    EXPECT_FALSE(s1->report({"yesterday", "", "", ""}, r, error));
    EXPECT_EQ(error.code, error_code::invalid);
    EXPECT_THAT(error.message, HasSubstr("since: time 'yesterday' is not UTC"));

    // Trace by chip and by serial number: every run in order, with its steps.
    std::vector<stored_run> runs;
    ASSERT_TRUE(s2->trace({true, "B"}, runs, error)) << error.message;
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(runs[0].run.passed);
    EXPECT_EQ(runs[0].sn_state, "released");
    EXPECT_TRUE(runs[1].run.passed);
    EXPECT_EQ(runs[1].sn_state, "burned");
    EXPECT_EQ(runs[0].run.sn_value, runs[1].run.sn_value);  // never sent, so B got it again
    ASSERT_EQ(runs[0].run.steps.size(), 3u);
    EXPECT_EQ(runs[0].run.steps[1].step, "key2");
    EXPECT_EQ(runs[0].run.steps[1].outcome, "fail");
    EXPECT_EQ(runs[0].run.steps[1].event, 3);
    EXPECT_EQ(runs[0].run.steps[2].ms, -1);
    const std::string b_sn = runs[1].run.sn_text;
    ASSERT_TRUE(s2->trace({false, b_sn}, runs, error)) << error.message;
    EXPECT_EQ(runs.size(), 2u);
    ASSERT_TRUE(s2->trace({true, "nobody"}, runs, error)) << error.message;
    EXPECT_TRUE(runs.empty());

    passed_info passed;
    ASSERT_TRUE(s2->passed_record("B", passed, error)) << error.message;
    EXPECT_TRUE(passed.passed);
    EXPECT_EQ(passed.station, "S1");
    EXPECT_EQ(passed.sn_text, b_sn);
    ASSERT_TRUE(s2->passed_record("C", passed, error)) << error.message;
    EXPECT_FALSE(passed.passed);

    // Export: one entry per run; the full record comes back field for field.
    ASSERT_TRUE(s2->export_runs({"2024-05-01T10:00:00Z", "", "", ""}, false, runs, error)) << error.message;
    ASSERT_EQ(runs.size(), 6u);
    const stored_run& back = runs[0];
    EXPECT_EQ(back.id, full_id);
    EXPECT_TRUE(back.run.steps.empty());
    EXPECT_EQ(back.station, "S1");
    EXPECT_EQ(back.session, s1_info.id);
    EXPECT_EQ(back.pool, "P");
    EXPECT_EQ(back.sn_state, "burned");
    EXPECT_EQ(back.run.command, "burn");
    EXPECT_EQ(back.run.port, 1);
    EXPECT_EQ(back.run.started, "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(back.run.finished, "2024-05-01T10:00:02.500Z");
    EXPECT_EQ(back.run.chip, "A");
    EXPECT_EQ(back.run.sn_text, "SN100");
    EXPECT_EQ(back.run.sn_value, std::optional<uint64_t>(100));
    for (int i = 0; i < item_count; ++i) {
        SCOPED_TRACE(item_name(i));
        EXPECT_EQ(back.run.items[i].present, i != item_key3);
        if (i == item_key3) continue;
        EXPECT_EQ(back.run.items[i].length, 100u + static_cast<uint64_t>(i));
        EXPECT_EQ(back.run.items[i].sha256, i == item_chunk1 ? std::string(64, 'd') : digest(static_cast<char>('a' + i)));
    }
    EXPECT_EQ(back.run.library_version, "1.0.0.7");
    EXPECT_EQ(back.run.prodstation_version, "1.2.0");
    EXPECT_EQ(back.run.operator_name, "Ana O'Neil");
    EXPECT_EQ(back.run.work_order, "WO-1; DROP TABLE runs");
    EXPECT_EQ(back.run.recipe_name, "board-x");
    EXPECT_EQ(back.run.recipe_version, "3");
    EXPECT_EQ(back.run.recipe_sha256, digest('9'));
    EXPECT_TRUE(back.run.passed);
    EXPECT_EQ(back.run.outcome, "pass");
    EXPECT_EQ(back.run.exit_code, 0);
    EXPECT_EQ(back.run.library_result, std::optional<int>(0));
    EXPECT_EQ(back.run.message, "done");
    EXPECT_FALSE(back.run.interrupted);
    EXPECT_EQ(back.run.ms, 2500);
    EXPECT_TRUE(runs[3].run.interrupted);
    EXPECT_EQ(runs[3].sn_state, "void");
    EXPECT_TRUE(runs[5].pool.empty());  // the run without a number
    EXPECT_FALSE(runs[5].run.sn_value);
    EXPECT_FALSE(runs[5].run.library_result);
    EXPECT_TRUE(runs[5].run.recipe_name.empty());
    ASSERT_TRUE(s2->export_runs({}, true, runs, error)) << error.message;
    EXPECT_EQ(runs[0].run.steps.size(), passed_steps.size());
    expect_counts(pool_of(*s1, "P"), 0, 2, 1, 1, 104);
}

// A record that is refused changes nothing: no run, and the number stays reserved.
// A database from before the rule, with two overlapping pools that gave one
// number to two chips: the upgrade says so and keeps the records, and the
// database then refuses that number in the second pool.
TEST_P(StoreTest, OverlapsFromBeforeAreReportedAndNeverRepeated) {
    {
        auto st = station("S1");
        ASSERT_TRUE(st);
        pool_info p;
        store_error error;
        ASSERT_TRUE(st->add_pool(definition("lot-a", 1, 40, sn_format::bcd, 16), p, error)) << error.message;
        for (int n = 0; n < 12; ++n) ASSERT_TRUE(st->mark_burned(take(*st, "lot-a"), error)) << error.message;
    }
    // The schema as it was: no number space, no rule; lot-b overlaps lot-a
    // and has burned 10 and 11 again, and holds 12 reserved.
    roll_back_to(1);
    raw("INSERT INTO pools (name, first_value, last_value, next_value, format, digits, prefix, created)"
        " VALUES ('lot-b', 10, 50, 13, 'bcd', 16, '', '2024-05-01T10:00:00.000Z');"
        " INSERT INTO pools (name, first_value, last_value, next_value, format, digits, prefix, created)"
        " VALUES ('other', 10, 50, 10, 'hex', 16, '', '2024-05-01T10:00:00.000Z');"
        " INSERT INTO serials (pool_id, value, state, chip, reserved_at, changed_at)"
        " SELECT id, 10, 'burned', 'chipX', '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z' FROM pools"
        " WHERE name = 'lot-b';"
        " INSERT INTO serials (pool_id, value, state, chip, reserved_at, changed_at)"
        " SELECT id, 11, 'burned', 'chipY', '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z' FROM pools"
        " WHERE name = 'lot-b';"
        " INSERT INTO serials (pool_id, value, state, chip, reserved_at, changed_at)"
        " SELECT id, 12, 'released', NULL, '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z' FROM pools"
        " WHERE name = 'lot-b';");
    auto st = station("S1");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->schema_version(), detail::latest_schema_version());
    EXPECT_THAT(st->notice(), HasSubstr("holds pools that overlap in one number space: lot-a and lot-b;"));
    EXPECT_THAT(st->notice(), HasSubstr("10: lot-a burned, lot-b burned; 11: lot-a burned, lot-b burned ("));
    EXPECT_THAT(st->notice(), Not(HasSubstr("12:")));
    EXPECT_THAT(st->notice(), Not(HasSubstr("other and")));
    EXPECT_THAT(st->notice(), Not(HasSubstr("and other")));
    EXPECT_EQ(pool_of(*st, "lot-a").overlaps, std::vector<std::string>{"lot-b"});
    EXPECT_EQ(pool_of(*st, "lot-b").overlaps, std::vector<std::string>{"lot-a"});
    EXPECT_TRUE(pool_of(*st, "other").overlaps.empty());
    // Released 12 and new 13 are burned in lot-a: the database gives neither again.
    store_error error;
    reservation r;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(st->reserve("lot-b", "", r, error));
        EXPECT_EQ(error.code, error_code::exists);
        EXPECT_THAT(error.message, HasSubstr("number 0000000000000012 of pool lot-b is reserved or burned in another "
                                             "pool of the same format, digits and prefix"));
    }
    ASSERT_TRUE(st->retire_pool("lot-b", error)) << error.message;
    // The same values of another format are other numbers; lot-a goes on.
    EXPECT_EQ(take(*st, "other").value, 10u);
    EXPECT_EQ(take(*st, "lot-a").value, 13u);
    {
        auto again = open();  // upgraded once: nothing more to say
        ASSERT_TRUE(again);
        EXPECT_EQ(again->notice(), "");
    }
}

// A session ended under a live station by a forced recovery takes no more
// numbers, and whatever an ended session still holds can be recovered.
// Runs of two stations and two pools over three days, some failed.
void record_days(production_store& s1, production_store& s2) {
    pool_info p;
    store_error error;
    ASSERT_TRUE(s1.add_pool(definition("P", 100, 199), p, error)) << error.message;
    ASSERT_TRUE(s1.add_pool(definition("Q", 1, 99, sn_format::hex), p, error)) << error.message;
    const std::vector<step_record> fails = {{"key1", "ok", 0, 20}, {"key2", "fail", 3, 8000}};
    int n = 0;
    for (const char* day : {"2024-05-01", "2024-05-02", "2024-05-03"})
        for (production_store* st : {&s1, &s2})
            for (const char* pool : {"P", "Q"}) {
                const std::string chip = "chip" + std::to_string(++n), at = std::string(day) + "T10:0";
                const bool passed = n % 3 != 0;
                const reservation r = take(*st, pool, chip);
                run_record run = make_run(n % 2 + 1, chip, at + std::to_string(n % 10) + ":00Z",
                                          at + std::to_string(n % 10) + ":30Z", passed, passed ? "pass" : "key",
                                          passed ? passed_steps : fails);
                run.sn_text = "SN" + std::to_string(r.value);
                int64_t id = 0;
                ASSERT_TRUE(st->record_run(run, &r, passed ? sn_state::burned : sn_state::released, id, error))
                    << error.message;
            }
}

// Every question with a time window searches an index for it instead of
// reading every run (a small table: PostgreSQL is told not to read whole
// tables where it has a choice).
TEST_P(StoreTest, WindowedQuestionsSearchAnIndex) {
    auto s1 = station("S1");
    auto s2 = station("S2");
    ASSERT_TRUE(s1 && s2);
    record_days(*s1, *s2);
    auto db = connect();
    ASSERT_TRUE(db);
    store_error error;
    if (postgres()) {
        ASSERT_TRUE(db->exec("SET enable_seqscan = off", {}, nullptr, error)) << error.message;
    }
    const run_filter windows[] = {{"2024-05-02T00:00:00Z", "", "", ""},
                                  {"", "2024-05-02T00:00:00Z", "", ""},
                                  {"2024-05-02T00:00:00Z", "2024-05-03T00:00:00Z", "", ""},
                                  {"2024-05-02T00:00:00Z", "2024-05-03T00:00:00Z", "S1", ""},
                                  {"2024-05-02T00:00:00Z", "", "", "Q"},
                                  {"2024-05-02T00:00:00Z", "", "S2", "P"}};
    using detail::report_figure;
    const std::pair<const char*, std::function<std::string(const std::string&)>> questions[] = {
        {"report ports", [](const std::string& w) { return detail::report_sql(report_figure::ports, w); }},
        {"report stations", [](const std::string& w) { return detail::report_sql(report_figure::stations, w); }},
        {"report devices", [](const std::string& w) { return detail::report_sql(report_figure::devices, w); }},
        {"report failures", [](const std::string& w) { return detail::report_sql(report_figure::failures, w); }},
        {"export", detail::export_runs_sql},
        {"runs by hour", detail::hours_sql},
        {"latest failures", [](const std::string& w) { return detail::latest_failures_sql(w, 20, detail::latest_schema_version()); }}};
    for (const run_filter& f : windows)
        for (const auto& [name, statement] : questions) {
            detail::run_where where;
            ASSERT_TRUE(detail::run_filter_sql(f, where, error)) << error.message;
            const std::string sql = statement(where.sql);
            const std::string about = std::string(name) + " since '" + f.since + "' until '" + f.until +
                                      "' station '" + f.station + "' pool '" + f.pool + "'";
            detail::sql_rows plan;
            ASSERT_TRUE(db->exec((postgres() ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + sql, where.params, &plan, error))
                << error.message;
            std::string text;
            bool searched = false;
            for (size_t i = 0; i < plan.size(); ++i) {
                const std::string line = plan.text(i, postgres() ? 0 : 3);
                text += line + "\n";
                if (postgres()) {
                    EXPECT_THAT(line, Not(HasSubstr("Seq Scan"))) << about;
                    searched = searched || (line.find("Index Cond") != std::string::npos &&
                                            line.find("finished") != std::string::npos);
                } else {
                    for (const char* table : {"SCAN r", "SCAN st", "SCAN p"})
                        EXPECT_FALSE(line == table || line.rfind(std::string(table) + " ", 0) == 0) << about;
                    searched = searched || (line.rfind("SEARCH r USING ", 0) == 0 &&
                                            line.find("INDEX runs_") != std::string::npos);
                }
            }
            EXPECT_TRUE(searched) << about << "\n" << text;
        }
    // The export's steps, a batch of runs at a time, search the steps' key.
    std::vector<detail::sql_param> ids(detail::export_batch, detail::null_param());
    ids[0] = detail::int_param(1);
    ids[1] = detail::int_param(3);
    detail::sql_rows plan;
    ASSERT_TRUE(db->exec((postgres() ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + detail::export_steps_sql(), ids, &plan,
                         error))
        << error.message;
    std::string text;
    for (size_t i = 0; i < plan.size(); ++i) text += plan.text(i, postgres() ? 0 : 3) + "\n";
    EXPECT_THAT(text, Not(HasSubstr(postgres() ? "Seq Scan" : "SCAN st")));
    EXPECT_THAT(text, HasSubstr(postgres() ? "Index Cond: (run_id = ANY" : "SEARCH st USING INDEX sqlite_autoindex_run_steps_1 (run_id=?)"));
}

// The dashboard's figures, counted by the database.
TEST_P(StoreTest, RunsByHourAndTheLatestFailures) {
    auto s1 = station("S1");
    auto s2 = station("S2");
    ASSERT_TRUE(s1 && s2);
    record_days(*s1, *s2);
    store_error error;
    std::vector<hour_row> hours;
    ASSERT_TRUE(s1->runs_by_hour({}, hours, error)) << error.message;
    std::ostringstream text;
    for (const hour_row& h : hours) text << h.hour << " " << h.runs << " " << h.passed << " " << h.interrupted << "\n";
    EXPECT_EQ(text.str(),
              "2024-05-01T10:00:00.000Z 4 3 0\n2024-05-02T10:00:00.000Z 4 3 0\n2024-05-03T10:00:00.000Z 4 2 0\n");
    const std::pair<run_filter, std::string> cases[] = {
        {{}, "chip9 key2 key, chip12 key2 key, chip6 key2 key, "},
        {{"", "", "S1", ""}, "chip9 key2 key, chip6 key2 key, "},
        {{"", "2024-05-02T00:00:00Z", "", ""}, "chip3 key2 key, "}};
    for (const auto& [filter, expected] : cases) {
        std::vector<failed_run> failed;
        ASSERT_TRUE(s1->latest_failures(filter, 3, failed, error)) << error.message;
        std::string got;
        for (const failed_run& f : failed) got += f.run.run.chip + " " + f.step + " " + f.run.run.outcome + ", ";
        EXPECT_EQ(got, expected) << filter.station << filter.until;
    }
}

// An export longer than a batch: every run once, in order, each with its
// own steps; a reader that stops ends it, and the store answers on.
TEST_P(StoreTest, ExportHandsOverRunsAsItReadsThem) {
    session_info session;
    auto s = station("S", &session);
    ASSERT_TRUE(s);
    const int count = static_cast<int>(detail::export_batch) * 2 + 7;
    // Ids given out of time order, so that batches in time order hold ids apart.
    raw("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO runs (id, station, session_id, command, port, started, finished, chip, passed, outcome,"
        " exit_code, message, interrupted, ms) SELECT i, 'S', " + std::to_string(session.id) +
        ", 'burn', 1, '2024-05-01T10:' || CASE WHEN i % 2 = 0 THEN '00' ELSE '30' END || ':00.000Z',"
        " '2024-05-01T11:00:00.000Z', 'chip' || i, 1, 'pass', 0, 'done', 0, 10 FROM n");
    raw("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO run_steps (run_id, seq, step, outcome, event, ms) SELECT i, k.seq, 'step' || k.seq || '-' || i,"
        " 'ok', NULL, i FROM n CROSS JOIN (SELECT 0 AS seq UNION ALL SELECT 1 UNION ALL SELECT 2) k WHERE i % 5 <> 0"
        " OR k.seq = 0");
    store_error error;
    std::vector<int64_t> order;
    bool steps_right = true;
    ASSERT_TRUE(s->export_each({}, true,
                               [&](const stored_run& run) {
                                   order.push_back(run.id);
                                   const size_t want = run.id % 5 == 0 ? 1 : 3;
                                   steps_right = steps_right && run.run.steps.size() == want;
                                   for (size_t k = 0; k < run.run.steps.size(); ++k)
                                       steps_right = steps_right && run.run.steps[k].step ==
                                                                        "step" + std::to_string(k) + "-" +
                                                                            std::to_string(run.id);
                                   return true;
                               },
                               error))
        << error.message;
    std::vector<int64_t> expected;
    for (int i = 2; i <= count; i += 2) expected.push_back(i);
    for (int i = 1; i <= count; i += 2) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(steps_right);
    size_t seen = 0;
    EXPECT_FALSE(s->export_each({}, false, [&](const stored_run&) { return ++seen < 300; }, error));
    EXPECT_EQ(error.code, error_code::none) << error.message;
    EXPECT_EQ(seen, 300u);
    production_report report;
    ASSERT_TRUE(s->report({"2024-01-01T00:00:00Z", "", "", ""}, report, error)) << error.message;
    EXPECT_EQ(report.runs, static_cast<uint64_t>(count));
}

// Every figure of a report, as text to compare.
std::string report_text(production_store& st, const run_filter& f) {
    production_report r;
    store_error error;
    EXPECT_TRUE(st.report(f, r, error)) << error.message;
    std::ostringstream out;
    out << r.runs << " " << r.devices << " " << r.passed << " " << r.first_pass << " " << r.interrupted << " "
        << r.first_started << " " << r.last_finished << " " << r.units_per_hour << "\n";
    for (const auto* rows : {&r.failures_by_step, &r.failures_by_class, &r.interrupted_by_step})
        for (const count_row& c : *rows) out << c.name << "=" << c.count << " ";
    for (const port_row& p : r.ports)
        out << p.station << p.port << ":" << p.runs << "/" << p.passed << "/" << p.interrupted << " ";
    for (const station_row& s : r.stations) out << s.station << ":" << s.runs << "/" << s.passed << "/" << s.devices << " ";
    return out.str();
}

// The whole history's report, kept as runs are recorded, is the one counted
// from every run: reworks on another station, runs without a chip, a run
// recorded after a later one of its device, interrupted runs.
TEST_P(StoreTest, TheWholeHistorysReportIsKeptAsRunsAreRecorded) {
    auto s1 = station("S1");
    auto s2 = station("S2");
    ASSERT_TRUE(s1 && s2);
    record_days(*s1, *s2);
    const std::vector<step_record> cut = {{"key1", "ok", 0, 20}, {"chunk1", "interrupted", 7, 100}};
    const std::vector<step_record> no_step = {{"read_sn", "ok", -1, 12}};
    struct late_run {
        production_store* station;
        run_record run;
    };
    run_record interrupted = make_run(2, "chip20", "2024-05-04T09:00:00Z", "2024-05-04T09:00:10Z", false, "stop", cut);
    interrupted.interrupted = true;
    const late_run runs[] = {
        {s2.get(), make_run(1, "chip1", "2024-05-04T08:00:00Z", "2024-05-04T08:01:00Z", true, "pass", passed_steps)},
        {s1.get(), make_run(3, "", "2024-05-04T08:00:00Z", "2024-05-04T08:00:05Z", false, "port", no_step)},
        {s1.get(), make_run(3, "", "2024-05-04T08:02:00Z", "2024-05-04T08:02:05Z", true, "pass")},
        // Started before chip3's failed first run: it becomes the first, and it passed.
        {s2.get(), make_run(2, "chip3", "2024-04-30T10:00:00Z", "2024-04-30T10:00:30Z", true, "pass", passed_steps)},
        {s1.get(), interrupted},
        {s2.get(), make_run(2, "chip21", "2024-05-04T09:10:00Z", "2024-05-04T09:10:10Z", false, "key",
                            {{"key1", "fail", 0, 20}, {"key2", "fail", 1, 20}})},
    };
    store_error error;
    for (const late_run& r : runs) {
        int64_t id = 0;
        ASSERT_TRUE(r.station->record_run(r.run, nullptr, sn_state::burned, id, error)) << error.message;
    }
    const std::string counted = report_text(*s1, {"1970-01-01T00:00:00Z", "", "", ""});
    EXPECT_THAT(counted, StartsWith("18 16 10 10 1 "));  // 18 runs of 16 devices: the windows agree with it
    EXPECT_EQ(report_text(*s1, {}), counted);
}

// The report and the export read a database of the older schema the same
// before its upgrade (read only) and after it.
TEST_P(StoreTest, UpgradeKeepsRunsAndTheirReport) {
    {
        auto s1 = station("S1");
        auto s2 = station("S2");
        ASSERT_TRUE(s1 && s2);
        record_days(*s1, *s2);
    }
    auto read = [&](production_store& st) {
        std::ostringstream out;
        store_error error;
        for (const run_filter& f : {run_filter{}, run_filter{"2024-05-02T00:00:00Z", "2024-05-03T00:00:00Z", "", ""},
                                    run_filter{"", "", "S2", "Q"}}) {
            out << report_text(st, f);
            std::vector<stored_run> runs;
            EXPECT_TRUE(st.export_runs(f, true, runs, error)) << error.message;
            for (const stored_run& s : runs)
                out << "\n" << s.id << " " << s.run.chip << " " << s.pool << " " << s.sn_state << " " << s.run.sn_text
                    << " " << s.run.finished << " " << s.run.steps.size();
            out << "\n";
        }
        return out.str();
    };
    roll_back_to(2);
    store_options read_only;
    read_only.read_only = true;
    auto old = open(read_only);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->schema_version(), 2);
    const std::string before = read(*old);
    EXPECT_THAT(before, HasSubstr("\n12 "));  // every run is there to compare
    old.reset();
    auto upgraded = open();
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(upgraded->schema_version(), detail::latest_schema_version());
    // The upgrade's writes are not left in SQLite's log for every later open to read through.
    if (!postgres()) {
        EXPECT_EQ(std::filesystem::file_size(target_ + "-wal"), 0u);
    }
    EXPECT_EQ(read(*upgraded), before);
    // The older runs got run ids of their own, one each.
    std::vector<stored_run> runs;
    store_error error;
    ASSERT_TRUE(upgraded->export_runs({}, false, runs, error)) << error.message;
    std::set<std::string> ids;
    for (const stored_run& s : runs) {
        EXPECT_THAT(s.run.run_id, ::testing::MatchesRegex("[0-9a-f]{32}"));
        ids.insert(s.run.run_id);
    }
    EXPECT_EQ(ids.size(), runs.size());
}

// A record written again under its run id (its answer lost with the
// connection) is the run written before: nothing changes, on both backends.
TEST_P(StoreTest, ARecordWrittenTwiceIsOneRun) {
    auto st = station("S1");
    ASSERT_TRUE(st);
    pool_info p;
    store_error error;
    ASSERT_TRUE(st->add_pool(definition("P", 1, 9), p, error)) << error.message;
    const reservation r = take(*st, "P", "chipA");
    run_record pooled = make_run(1, "chipA", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass", passed_steps);
    pooled.run_id = new_run_id();
    run_record plain = make_run(2, "chipB", "2024-05-01T10:00:00Z", "2024-05-01T10:00:02Z", false, "key");
    plain.run_id = new_run_id();
    ASSERT_THAT(pooled.run_id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    ASSERT_NE(pooled.run_id, plain.run_id);
    int64_t first = 0, again = 0, plain_first = 0, plain_again = 0;
    ASSERT_TRUE(st->record_run(pooled, &r, sn_state::burned, first, error)) << error.message;
    ASSERT_TRUE(st->record_run(pooled, &r, sn_state::burned, again, error)) << error.message;
    EXPECT_EQ(again, first);
    ASSERT_TRUE(st->record_run(plain, nullptr, sn_state::void_, plain_first, error)) << error.message;
    ASSERT_TRUE(st->record_run(plain, nullptr, sn_state::void_, plain_again, error)) << error.message;
    EXPECT_EQ(plain_again, plain_first);
    // In upper case it is the same id.
    run_record shouted = plain;
    for (char& c : shouted.run_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(st->record_run(shouted, nullptr, sn_state::void_, plain_again, error)) << error.message;
    EXPECT_EQ(plain_again, plain_first);
    // From another session of the station (a station that reconnected) too.
    auto reopened = station("S1");
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(reopened->record_run(pooled, &r, sn_state::burned, again, error)) << error.message;
    EXPECT_EQ(again, first);
    std::vector<stored_run> runs;
    ASSERT_TRUE(st->export_runs({}, true, runs, error)) << error.message;
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].id, first);
    EXPECT_EQ(runs[0].run.run_id, pooled.run_id);
    EXPECT_EQ(runs[0].run.steps.size(), passed_steps.size());
    EXPECT_EQ(runs[1].run.run_id, plain.run_id);
    expect_counts(pool_of(*st, "P"), 0, 1, 0, 0, 2);
    // A run given no id gets one.
    int64_t unnamed = 0;
    ASSERT_TRUE(st->record_run(make_run(3, "chipC", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", false, "key"),
                               nullptr, sn_state::void_, unnamed, error))
        << error.message;
    ASSERT_TRUE(st->trace({true, "chipC"}, runs, error)) << error.message;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0].run.run_id, ::testing::MatchesRegex("[0-9a-f]{32}"));
}

// Pools' counts, kept from the upgrade on, are what counting every number
// gives: filled for the numbers from before, then moved with each change.
TEST_P(StoreTest, KeptPoolCountsAreTheFullCount) {
    auto a = station("A");
    ASSERT_TRUE(a);
    store_error error;
    pool_info p;
    ASSERT_TRUE(a->add_pool(definition("p", 1, 100), p, error)) << error.message;
    ASSERT_TRUE(a->add_pool(definition("q", 1, 100, sn_format::hex, 4), p, error)) << error.message;
    ASSERT_TRUE(a->add_pool(definition("empty", 200, 300), p, error)) << error.message;
    // Every state, in both pools: reserved, burned, void, released, and a
    // chip's own number taken again.
    auto every_state = [&](production_store& st, const std::string& chips) {
        for (const char* pool : {"p", "q"}) {
            const reservation burned = take(st, pool, chips + "b"), voided = take(st, pool, chips + "v"),
                              released = take(st, pool);
            take(st, pool);
            ASSERT_TRUE(st.mark_burned(burned, error)) << error.message;
            ASSERT_TRUE(st.mark_void(voided, error)) << error.message;
            ASSERT_TRUE(st.release(released, error)) << error.message;
            take(st, pool, chips + "v");
        }
    };
    every_state(*a, "a");
    auto listed = [&](production_store& st) {
        std::vector<pool_info> pools;
        EXPECT_TRUE(st.list_pools(pools, error)) << error.message;
        std::ostringstream out;
        for (const pool_info& each : pools)
            out << each.definition.name << " " << each.reserved << " " << each.burned << " " << each.void_count << " "
                << each.released << " " << each.free << "\n";
        return out.str();
    };
    const std::string expected = "empty 0 0 0 0 101\np 2 1 0 1 97\nq 2 1 0 1 97\n";
    EXPECT_EQ(listed(*a), expected);
    a.reset();  // its session ends: its reservations become void
    const std::string ended = "empty 0 0 0 0 101\np 0 1 2 1 97\nq 0 1 2 1 97\n";

    roll_back_to(7);
    store_options read_only;
    read_only.read_only = true;
    auto old = open(read_only);
    ASSERT_TRUE(old);
    EXPECT_EQ(listed(*old), ended);
    old.reset();
    auto b = station("B");
    ASSERT_TRUE(b);
    EXPECT_EQ(listed(*b), ended);
    // And after the upgrade, each change moves them; a killed station's
    // numbers, made void by recovery, too.
    every_state(*b, "b");
    auto c = station("C");
    ASSERT_TRUE(c);
    take(*c, "q");
    raw("UPDATE sessions SET ended = '2024-05-01T10:00:00.000Z', end_reason = 'forced' WHERE station = 'C'");
    uint64_t voided = 0;
    ASSERT_TRUE(b->recover("C", false, voided, error)) << error.message;
    EXPECT_EQ(voided, 1u);
    const std::string now = listed(*b);
    EXPECT_EQ(now, "empty 0 0 0 0 101\np 2 2 2 1 94\nq 2 2 3 0 93\n");  // C took the released one
    roll_back_to(7);
    old = open(read_only);
    ASSERT_TRUE(old);
    EXPECT_EQ(listed(*old), now);
}

// An upgrade is bounded by the hour, not by one call's bound: here it waits
// for a table another connection holds locked longer than that.
TEST_P(StoreTest, AnUpgradeMayTakeLongerThanOneCall) {
    if (!postgres()) GTEST_SKIP() << "SQLite bounds no statement";
    {
        auto s = station("S1");
        ASSERT_TRUE(s);
    }
    roll_back_to(6);
    auto holder = connect();
    ASSERT_TRUE(holder);
    store_error error;
    ASSERT_TRUE(holder->begin(true, error) && holder->exec("LOCK TABLE runs IN ACCESS EXCLUSIVE MODE", {}, nullptr, error))
        << error.message;
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        store_error ignored;
        holder->commit(ignored);
    });
    store_options bounded;
    bounded.statement_timeout_s = 1;
    auto upgraded = open_store(target_, bounded, error);
    release.join();
    ASSERT_TRUE(upgraded) << error.message;
    EXPECT_EQ(upgraded->schema_version(), detail::latest_schema_version());
}

TEST_P(StoreTest, AnEndedSessionTakesNoNumbers) {
    auto live = station("A");
    auto operator_store = station("ops");
    ASSERT_TRUE(live && operator_store);
    pool_info p;
    store_error error;
    ASSERT_TRUE(live->add_pool(definition("p", 1, 10), p, error)) << error.message;
    const reservation sent = take(*live, "p", "chip1");
    uint64_t voided = 0;
    ASSERT_TRUE(operator_store->recover("A", true, voided, error)) << error.message;
    EXPECT_EQ(voided, 1u);
    reservation r;
    std::vector<reservation> many;
    EXPECT_FALSE(live->reserve("p", "chip2", r, error));
    EXPECT_EQ(error.code, error_code::session_ended);
    EXPECT_THAT(error.message, HasSubstr("the session of station A was ended at "));
    EXPECT_THAT(error.message, HasSubstr("(forced, by pool recover --force): it takes no more numbers"));
    EXPECT_FALSE(live->reserve_many("p", 2, many, error));
    EXPECT_EQ(error.code, error_code::session_ended);
    // The device in flight is still recorded: its number stays on its chip.
    int64_t id = 0;
    ASSERT_TRUE(live->record_run(make_run(1, "chip1", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass"),
                                 &sent, sn_state::burned, id, error))
        << error.message;
    expect_counts(pool_of(*live, "p"), 0, 1, 0, 0, 2);

    // A reservation an ended session holds (as an older program left it
    // after a forced end) is made void by the next recovery.
    session_info second;
    auto older = station("A", &second);
    ASSERT_TRUE(older);
    take(*older, "p", "chip3");
    raw("UPDATE sessions SET ended = '2024-05-01T10:00:00.000Z', end_reason = 'forced' WHERE id = " +
        std::to_string(second.id));
    ASSERT_TRUE(operator_store->recover("A", false, voided, error)) << error.message;
    EXPECT_EQ(voided, 1u);
    expect_counts(pool_of(*live, "p"), 0, 1, 1, 0, 3);
    // And a station that starts again is not held up by either.
    session_info restarted;
    auto again = station("A", &restarted);
    ASSERT_TRUE(again);
    EXPECT_EQ(take(*again, "p", "chip3").value, 2u);  // its own number, void, taken again for its chip
}

// A run with a record for the MES is queued in its station's outbox in the
// same transaction: none without the other.  Each station's entries come
// oldest first; a delivered or rejected one comes no more, and the status
// says what waits and since when.
TEST_P(StoreTest, TheOutboxHoldsEachStationsRecordsForTheMesInOrder) {
    auto a = station("A");
    auto b = station("B");
    ASSERT_TRUE(a && b);
    store_error error;
    int64_t id = 0;
    std::vector<int64_t> runs;
    for (int i = 0; i < 3; ++i) {
        run_record run = make_run(1, "chip" + std::to_string(i), "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z",
                                  true, "pass");
        run.run_id = std::string(31, 'a') + std::to_string(i);
        run.outbox = "{\"n\":" + std::to_string(i) + "}";
        ASSERT_TRUE(a->record_run(run, nullptr, sn_state::burned, id, error)) << error.message;
        runs.push_back(id);
        // Written again (its answer lost): the same run, queued once.
        ASSERT_TRUE(a->record_run(run, nullptr, sn_state::burned, id, error)) << error.message;
        EXPECT_EQ(id, runs.back());
    }
    run_record other = make_run(2, "chipB", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass");
    other.outbox = "{}";
    ASSERT_TRUE(b->record_run(other, nullptr, sn_state::burned, id, error)) << error.message;
    // Without a record for the MES a run is no entry.
    ASSERT_TRUE(a->record_run(make_run(3, "plain", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass"),
                              nullptr, sn_state::burned, id, error))
        << error.message;

    std::vector<outbox_entry> due;
    ASSERT_TRUE(a->outbox_pending("A", 10, due, error)) << error.message;
    ASSERT_EQ(due.size(), 3u);
    for (size_t i = 0; i < due.size(); ++i) {
        EXPECT_EQ(due[i].run, runs[i]);
        EXPECT_EQ(due[i].payload, "{\"n\":" + std::to_string(i) + "}");
        EXPECT_EQ(due[i].key, std::string(31, 'a') + std::to_string(i)) << "the MES knows a record by its run id";
    }
    ASSERT_TRUE(a->outbox_failed(due[0].id, "HTTP 500", error)) << error.message;
    ASSERT_TRUE(a->outbox_done(due[0].id, true, "", error)) << error.message;
    ASSERT_TRUE(a->outbox_failed(due[1].id, "no answer from the MES", error)) << error.message;
    ASSERT_TRUE(a->outbox_done(due[2].id, false, "HTTP 422", error)) << error.message;
    ASSERT_TRUE(a->outbox_pending("A", 10, due, error)) << error.message;
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].run, runs[1]);
    EXPECT_EQ(due[0].attempts, 1u);

    std::vector<outbox_station> status;
    store_options reading;
    reading.read_only = true;
    ASSERT_TRUE(open(reading)->outbox_status(status, error)) << error.message;
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].station, "A");
    EXPECT_EQ(status[0].pending, 1u);
    EXPECT_EQ(status[0].delivered, 1u);
    EXPECT_EQ(status[0].rejected, 1u);
    EXPECT_EQ(status[0].oldest_run, runs[1]);
    EXPECT_EQ(status[0].oldest_key, due[0].key);
    EXPECT_EQ(status[0].last_error, "no answer from the MES");
    EXPECT_FALSE(status[0].oldest_created.empty());
    EXPECT_EQ(status[1].station, "B");
    EXPECT_EQ(status[1].pending, 1u);

    // An entry that cannot be queued takes its run with it.
    raw("DROP TABLE mes_outbox");
    run_record lost = make_run(4, "chipX", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass");
    lost.outbox = "{}";
    EXPECT_FALSE(a->record_run(lost, nullptr, sn_state::burned, id, error));
    std::vector<stored_run> traced;
    ASSERT_TRUE(a->trace({true, "chipX"}, traced, error)) << error.message;
    EXPECT_TRUE(traced.empty());
}

// Two gangs at once on a pool too small for both: one takes all it needs,
// the other nothing.
TEST_P(StoreTest, AGangsNumbersAreTakenAllOrNone) {
    store_error error;
    {
        auto st = station("setup");
        ASSERT_TRUE(st);
        pool_info p;
        ASSERT_TRUE(st->add_pool(definition("p", 1, 10), p, error)) << error.message;
        ASSERT_TRUE(st->mark_burned(take(*st, "p", "chipR"), error)) << error.message;  // back later for rework
        ASSERT_TRUE(st->release(take(*st, "p"), error)) << error.message;              // 2 is issued again first
    }
    const std::string lines = at_once(2, [&](int i, const auto& go, const auto& say) {
        store_error e;
        auto store = open_store(target_, {}, e);
        session_info session;
        if (!store || !store->start_session("gang" + std::to_string(i), session, e)) return 2;
        if (!go()) return 3;  // both at once
        std::vector<reservation> held;
        std::string line;
        if (store->reserve_many("p", 5, held, e)) {
            for (const auto& r : held) line += std::to_string(r.value) + " ";
        } else {
            line = e.code == error_code::pool_empty ? "empty: " + e.message : "error: " + e.message;
        }
        // Its session ends with the process: what it holds becomes void.
        return say(line + "\n") ? 0 : 4;
    });
    EXPECT_THAT(lines, HasSubstr("2 3 4 5 6 \n"));
    EXPECT_THAT(lines, HasSubstr("empty: pool p has 4 number(s) left, not enough for 5\n"));

    // A held number goes to its chip, or the chip's own number is taken again
    // and the held one goes back.
    auto st = station("gang0");
    ASSERT_TRUE(st);
    std::vector<reservation> held;
    ASSERT_TRUE(st->reserve_many("p", 2, held, error)) << error.message;
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].value, 7u);
    reservation mine, own;
    ASSERT_TRUE(st->claim(held[0], "chipA", mine, error)) << error.message;
    EXPECT_EQ(mine.value, 7u);
    EXPECT_EQ(mine.chip, "chipA");
    EXPECT_FALSE(st->claim(held[0], "chipB", mine, error));
    EXPECT_EQ(error.code, error_code::state);
    ASSERT_TRUE(st->claim(held[1], "chipR", own, error)) << error.message;
    EXPECT_TRUE(own.reused);
    EXPECT_EQ(own.value, 1u);
    expect_counts(pool_of(*st, "p"), 2, 0, 5, 1, 9);
    EXPECT_FALSE(st->reserve_many("p", 4, held, error));
    EXPECT_EQ(error.code, error_code::pool_empty);
    EXPECT_THAT(error.message, HasSubstr("pool p has 3 number(s) left, not enough for 4"));
    EXPECT_TRUE(held.empty());
    expect_counts(pool_of(*st, "p"), 2, 0, 5, 1, 9);
}

TEST_P(StoreTest, BadRecordsChangeNothing) {
    auto st = station("S1");
    auto other = station("S2");
    ASSERT_TRUE(st && other);
    pool_info p;
    store_error error;
    ASSERT_TRUE(st->add_pool(definition("P", 1, 9), p, error)) << error.message;
    const reservation r = take(*st, "P", "chipA");
    const reservation theirs = take(*other, "P");
    const run_record good = make_run(1, "chipA", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass");
    struct bad_record {
        std::function<void(run_record&)> change;
        const reservation* r;
        sn_state final_state;
        error_code code;
        const char* message;
    };
    const bad_record bad[] = {
        {[](run_record& x) { x.started = "2024-05-01 10:00:00"; }, &r, sn_state::burned, error_code::invalid,
         "the start time: time '2024-05-01 10:00:00' is not UTC"},
        {[](run_record& x) { x.finished = "2024-02-30T10:00:00Z"; }, &r, sn_state::burned, error_code::invalid,
         "is not a valid date and time"},
        {[](run_record& x) { x.finished = "2024-05-01T09:59:59Z"; }, &r, sn_state::burned, error_code::invalid,
         "before it started"},
        {[](run_record& x) { x.items[item_key1] = {true, 16, "abc", "", ""}; }, &r, sn_state::burned,
         error_code::invalid, "key1 SHA-256 'abc' is not 64 hex digits"},
        {[](run_record& x) { x.items[item_key2] = {true, 16, std::string(64, 'a'), "0123456789abcdef", "kdf"}; }, &r,
         sn_state::burned, error_code::invalid, "key2: a derived key has a check value and no SHA-256"},
        {[](run_record& x) { x.outcome = ""; }, &r, sn_state::burned, error_code::invalid, "no outcome class given"},
        {[](run_record& x) { x.steps = {{"", "ok", 0, 1}}; }, &r, sn_state::burned, error_code::invalid,
         "no step name given"},
        {[](run_record& x) { x.chip = "chipB"; }, &r, sn_state::burned, error_code::invalid,
         "the run's chip chipB is not chip chipA"},
        {[](run_record& x) { x.sn_value = 7; }, &r, sn_state::burned, error_code::invalid,
         "the run's serial number 7 is not the reserved 1"},
        {[](run_record& x) { x.run_id = "0123456789abcdef0123456789abcdeg"; }, &r, sn_state::burned,
         error_code::invalid, "the run id '0123456789abcdef0123456789abcdeg' is not 32 hex digits"},
        {[](run_record& x) { x.run_id = "0123"; }, &r, sn_state::burned, error_code::invalid,
         "is not 32 hex digits"},
        {[](run_record&) {}, &r, sn_state::released, error_code::invalid, "a passed run's number is burned"},
        {[](run_record&) {}, &theirs, sn_state::burned, error_code::state, "is not reserved by this session"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.message);
        run_record run = good;
        b.change(run);
        int64_t id = 0;
        EXPECT_FALSE(st->record_run(run, b.r, b.final_state, id, error));
        EXPECT_EQ(error.code, b.code);
        EXPECT_THAT(error.message, HasSubstr(b.message));
    }
    std::vector<stored_run> runs;
    ASSERT_TRUE(st->export_runs({}, false, runs, error)) << error.message;
    EXPECT_TRUE(runs.empty());
    expect_counts(pool_of(*st, "P"), 2, 0, 0, 0, 3);
    // The good one goes in, once.
    int64_t id = 0;
    ASSERT_TRUE(st->record_run(good, &r, sn_state::burned, id, error)) << error.message;
    EXPECT_FALSE(st->record_run(good, &r, sn_state::burned, id, error));
    EXPECT_EQ(error.code, error_code::state);
    expect_counts(pool_of(*st, "P"), 1, 1, 0, 0, 3);
}

std::vector<std::string> audit_actions(production_store& store) {
    std::vector<audit_row> rows;
    store_error error;
    EXPECT_TRUE(store.list_audit(rows, error)) << error.message;
    std::vector<std::string> actions;
    for (const auto& row : rows) actions.push_back(row.action);
    return actions;
}

// Every change of the line's configuration leaves one row, chained to the
// row before; a row changed behind the store's back is found.
store_options leasing(uint64_t size, uint64_t low) {
    store_options options;
    options.lease_size = size;
    options.lease_low = low;
    return options;
}

// A station with a lease and one without take numbers at once: the leased
// station's come from its leases only, the other's never do.
TEST_P(StoreTest, ALeasesNumbersGoToItsStationOnly) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        pool_info p;
        store_error error;
        ASSERT_TRUE(store->add_pool(definition("p", 1, 9999), p, error)) << error.message;
    }
    constexpr int each = 40;
    const std::string lines = at_once(2, [&](int i, const auto& go, const auto& say) {
        store_error error;
        auto store = open_store(target_, i == 0 ? leasing(8, 3) : store_options{}, error);
        session_info session;
        if (!store || !store->start_session(i == 0 ? "leased" : "other", session, error)) return 2;
        if (!go()) return 3;
        for (int n = 0; n < each; ++n) {
            std::vector<reservation> gang;
            if (!store->reserve_many("p", 2, gang, error)) return 4;
            // One of each pair is never sent: released numbers come back to the same station.
            if (!store->mark_burned(gang[0], error) || !store->release(gang[1], error)) return 5;
            if (!say(std::to_string(i) + " " + std::to_string(gang[0].value) + "\n")) return 6;
        }
        // The leased station stops here without returning its lease.
        if (i == 0) _exit(0);
        return 0;
    });

    auto store = open();
    ASSERT_TRUE(store);
    std::vector<audit_row> trail;
    store_error error;
    ASSERT_TRUE(store->list_audit(trail, error)) << error.message;
    std::vector<std::pair<uint64_t, uint64_t>> leased;
    for (const audit_row& row : trail)
        if (row.action == "lease taken") {
            const auto detail = nlohmann::json::parse(row.detail);
            EXPECT_EQ(detail["station"], "leased");
            leased.emplace_back(std::stoull(detail["first"].get<std::string>()),
                                std::stoull(detail["last"].get<std::string>()));
        }
    EXPECT_GE(leased.size(), 5u);  // 40 numbers kept from leases of 8
    const auto in_lease = [&](uint64_t v) {
        return std::any_of(leased.begin(), leased.end(), [&](const auto& l) { return l.first <= v && v <= l.second; });
    };
    std::set<uint64_t> burned;
    std::istringstream in(lines);
    int who;
    uint64_t value;
    while (in >> who >> value) {
        EXPECT_TRUE(burned.insert(value).second) << "number " << value << " went to two devices";
        EXPECT_EQ(in_lease(value), who == 0) << "number " << value << " of station " << who;
    }
    EXPECT_EQ(burned.size(), 2u * each);
    const pool_info p = pool_of(*store, "p");
    EXPECT_EQ(p.burned, 2u * each);
    EXPECT_EQ(p.reserved + p.burned + p.void_count + p.released + p.leased, p.issued);
    ASSERT_FALSE(p.leases.empty());  // the last ones still open
    uint64_t unused = 0;
    for (const lease_info& l : p.leases) {
        EXPECT_EQ(l.station, "leased");
        unused += l.unused();
    }
    EXPECT_EQ(p.leased, unused);
}

// A lease its station never returned, expired: recovered, its numbers
// (unused and released alike) are void and go to no other chip; a lease
// returned at a clean stop leaves its unused ones void too.
TEST_P(StoreTest, AnExpiredLeaseRecoveredLeavesItsNumbersVoid) {
    auto admin = open();
    ASSERT_TRUE(admin);
    pool_info p;
    store_error error;
    ASSERT_TRUE(admin->add_pool(definition("p", 1, 12), p, error)) << error.message;
    auto a = open(leasing(5, 0));
    ASSERT_TRUE(a);
    session_info session;
    ASSERT_TRUE(a->start_session("A", session, error)) << error.message;
    const reservation burned = take(*a, "p", "chip1");
    const reservation unsent = take(*a, "p", "chip2");
    EXPECT_EQ(burned.value, 1u);
    EXPECT_EQ(unsent.value, 2u);
    ASSERT_TRUE(a->mark_burned(burned, error)) << error.message;
    ASSERT_TRUE(a->release(unsent, error)) << error.message;
    p = pool_of(*admin, "p");
    expect_counts(p, 0, 1, 0, 1, 6);
    EXPECT_EQ(p.leased, 3u);
    ASSERT_EQ(p.leases.size(), 1u);
    EXPECT_EQ(p.leases[0].station, "A");
    EXPECT_EQ(p.leases[0].first, 1u);
    EXPECT_EQ(p.leases[0].last, 5u);

    // Not expired, its station alive: a recovery leaves it.
    uint64_t voided = 0;
    ASSERT_TRUE(admin->recover("A", false, voided, error)) << error.message;
    EXPECT_EQ(voided, 0u);
    raw("UPDATE leases SET expires_at = '2000-01-01T00:00:00.000Z'");
    ASSERT_TRUE(admin->recover("A", false, voided, error)) << error.message;
    EXPECT_EQ(voided, 4u);  // 3, 4, 5 unused and 2 released
    p = pool_of(*admin, "p");
    expect_counts(p, 0, 1, 4, 0, 6);
    EXPECT_TRUE(p.leases.empty());

    // No other station gets them, and A itself takes a new lease.
    auto b = station("B");
    ASSERT_TRUE(b);
    EXPECT_EQ(take(*b, "p").value, 6u);
    EXPECT_EQ(take(*a, "p", "chip3").value, 7u);
    // A clean stop returns A's lease (7..11): 8..11 void, none issued again.
    ASSERT_TRUE(a->end_session(error)) << error.message;
    std::set<uint64_t> issued;
    reservation r;
    while (b->reserve("p", "", r, error)) issued.insert(r.value);
    EXPECT_EQ(error.code, error_code::pool_empty);
    EXPECT_EQ(issued, std::set<uint64_t>{12});
    p = pool_of(*admin, "p");
    EXPECT_EQ(p.void_count, 9u);  // 2..5, 7 (reserved at the stop) and 8..11
    EXPECT_TRUE(p.leases.empty());

    std::vector<audit_row> trail;
    ASSERT_TRUE(admin->list_audit(trail, error)) << error.message;
    std::vector<std::string> leases;
    for (const audit_row& row : trail)
        if (row.action.rfind("lease ", 0) == 0) leases.push_back(row.action);
    EXPECT_EQ(leases, (std::vector<std::string>{"lease taken", "lease recovered", "lease taken", "lease returned"}));
}

// Runs a station kept in its journal while the database was away, sent
// later: each number of the station's (its dead session's, its leases' never
// taken from the database) ends as the run left it; any other is refused.
TEST_P(StoreTest, KeptRunsCloseTheStationsOwnNumbersOnly) {
    auto admin = open();
    ASSERT_TRUE(admin);
    pool_info p;
    store_error error;
    ASSERT_TRUE(admin->add_pool(definition("p", 1, 20), p, error)) << error.message;
    const auto leased_station = [&](const std::string& name) {
        auto st = open(leasing(5, 0));
        session_info session;
        EXPECT_TRUE(st && st->start_session(name, session, error)) << error.message;
        return st;
    };
    auto gone = leased_station("A");
    ASSERT_TRUE(gone);
    EXPECT_EQ(take(*gone, "p", "chip1").value, 1u);  // its lease 1..5
    // Its station is down: recovered, 1 and the lease's unused 2..5 are void.
    uint64_t voided = 0;
    ASSERT_TRUE(admin->recover("A", true, voided, error)) << error.message;
    EXPECT_EQ(voided, 5u);
    auto a = leased_station("A");
    auto b = leased_station("B");
    ASSERT_TRUE(a && b);
    const reservation held = take(*a, "p", "chip6");  // A's lease 6..10
    EXPECT_EQ(take(*b, "p", "chipB").value, 11u);   // B's lease 11..15
    p = pool_of(*admin, "p");
    ASSERT_EQ(p.leases.size(), 2u);
    const lease_info& lease = p.leases[0];
    EXPECT_EQ(held.lease, lease.id);
    EXPECT_EQ(std::make_tuple(lease.station, lease.first, lease.last, lease.next),
              std::make_tuple(std::string("A"), uint64_t{6}, uint64_t{10}, uint64_t{7}));
    EXPECT_FALSE(lease.expires.empty());

    const auto kept = [&](uint64_t value, const std::string& chip) {
        run_record run = make_run(1, chip, "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass", passed_steps);
        run.run_id = new_run_id();
        run.sn_value = value;
        return run;
    };
    const auto runs = [&] {
        std::vector<stored_run> out;
        EXPECT_TRUE(admin->export_runs({}, false, out, error)) << error.message;
        return out.size();
    };
    struct kept_case {
        uint64_t value;
        const char* chip;
        const char* why;
    };
    const kept_case accepted[] = {
        {1, "chip1", "reserved by its dead session, made void by the recovery"},
        {8, "chip8", "of its open lease, never taken from the database (7 skipped)"},
        {3, "chip3", "of its recovered lease, never taken (2 skipped)"},
    };
    run_record last;
    int64_t row = 0;
    for (const kept_case& c : accepted) {
        last = kept(c.value, c.chip);
        ASSERT_TRUE(a->record_kept_run(last, "p", sn_state::burned, row, error)) << c.why << ": " << error.message;
        std::vector<stored_run> traced;
        ASSERT_TRUE(admin->trace({true, c.chip}, traced, error)) << error.message;
        ASSERT_EQ(traced.size(), 1u) << c.why;
        EXPECT_EQ(traced[0].sn_state, "burned") << c.why;
        EXPECT_EQ(traced[0].station, "A") << c.why;
        EXPECT_EQ(traced[0].run.sn_value, c.value) << c.why;
    }
    // Sent twice, it is one run.
    int64_t again = 0;
    ASSERT_TRUE(a->record_kept_run(last, "p", sn_state::burned, again, error)) << error.message;
    EXPECT_EQ(again, row);
    EXPECT_EQ(runs(), 3u);
    // Burned 1, 3, 8; void 2 and 7 (skipped), 4 and 5 (unused, lease ended);
    // reserved 6 and 11; leased 9, 10 (A) and 12..15 (B).
    p = pool_of(*admin, "p");
    expect_counts(p, 2, 3, 4, 0, 16);
    EXPECT_EQ(p.leased, 6u);
    EXPECT_EQ(p.leases[0].next, 9u);
    EXPECT_EQ(take(*a, "p").value, 9u);  // 7 and 8 never again

    const kept_case refused[] = {
        {13, "chipX", "of station B's lease"},
        {11, "chipB", "reserved by station B"},
        {20, "chipX", "in no lease and never reserved"},
        {1, "chipZ", "burned for another chip"},
    };
    for (const kept_case& c : refused) {
        EXPECT_FALSE(a->record_kept_run(kept(c.value, c.chip), "p", sn_state::burned, row, error)) << c.why;
        EXPECT_EQ(error.code, error_code::state) << c.why << ": " << error.message;
    }
    EXPECT_EQ(runs(), 3u);
    expect_counts(pool_of(*admin, "p"), 3, 3, 4, 0, 16);
}

TEST_P(StoreTest, ChangesLeaveAChainedAuditTrail) {
    store_options who;
    who.operator_name = "ann";
    who.station = "desk";
    auto admin = open(who);
    ASSERT_TRUE(admin);
    pool_info p;
    store_error error;
    ASSERT_TRUE(admin->add_pool(definition("P", 1, 99), p, error)) << error.message;
    ASSERT_TRUE(admin->add_pool(definition("Q", 100, 199), p, error)) << error.message;
    EXPECT_FALSE(admin->add_pool(definition("R", 50, 150), p, error));  // overlaps: nothing changed, no row
    ASSERT_TRUE(admin->retire_pool("Q", error)) << error.message;
    EXPECT_FALSE(admin->retire_pool("Q", error));
    uint64_t voided = 0;
    ASSERT_TRUE(admin->recover("S1", true, voided, error)) << error.message;

    auto s1 = station("S1");
    ASSERT_TRUE(s1);
    run_record run = make_run(1, "chipA", "2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z", true, "pass", passed_steps);
    run.recipe_name = "board";
    run.recipe_sha256 = digest('a');
    int64_t id = 0;
    reservation r = take(*s1, "P", "chipA");
    ASSERT_TRUE(s1->record_run(run, &r, sn_state::burned, id, error)) << error.message;  // recipe first used
    run.chip = "chipB";
    r = take(*s1, "P", "chipB");
    ASSERT_TRUE(s1->record_run(run, &r, sn_state::burned, id, error)) << error.message;  // the same recipe
    run.chip = "chipA";
    r = take(*s1, "P", "chipA");
    ASSERT_TRUE(s1->record_run(run, &r, sn_state::burned, id, error)) << error.message;  // chipA again: rework
    run.command = "read-sn";
    ASSERT_TRUE(s1->record_run(run, nullptr, sn_state::burned, id, error)) << error.message;  // only read
    auto s2 = station("S2");
    ASSERT_TRUE(s2);
    run.command = "burn";
    run.chip = "chipC";
    ASSERT_TRUE(s2->record_run(run, nullptr, sn_state::burned, id, error)) << error.message;  // new to S2

    std::vector<audit_row> rows;
    ASSERT_TRUE(admin->list_audit(rows, error)) << error.message;
    EXPECT_EQ(audit_actions(*admin),
              (std::vector<std::string>{"pool add", "pool add", "pool retire", "pool recover", "recipe first used",
                                        "rework", "recipe first used"}));
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].operator_name, "ann");
    EXPECT_EQ(rows[0].station, "desk");
    EXPECT_FALSE(rows[0].host.empty());
    EXPECT_FALSE(rows[0].os_user.empty());
    EXPECT_EQ(rows[0].db_user.empty(), !postgres());
    EXPECT_THAT(rows[0].detail, HasSubstr(R"("pool":"P")"));
    EXPECT_THAT(rows[3].detail, HasSubstr(R"("force":true)"));
    EXPECT_THAT(rows[5].detail, HasSubstr(R"("chip":"chipA")"));
    EXPECT_EQ(rows[5].station, "S1");
    EXPECT_EQ(rows[6].station, "S2");
    EXPECT_EQ(rows[0].prev_hash, std::string(64, '0'));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, static_cast<int64_t>(i + 1));
        EXPECT_EQ(rows[i].hash, audit_hash(rows[i]));
        if (i) {
            EXPECT_EQ(rows[i].prev_hash, rows[i - 1].hash);
        }
    }
    audit_verdict verdict;
    ASSERT_TRUE(admin->verify_audit(verdict, error)) << error.message;
    EXPECT_EQ(verdict.first_bad, 0);
    EXPECT_EQ(verdict.rows, 7u);

    // The database itself refuses to change a row, whoever asks.
    auto db = connect();
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->exec("UPDATE audit SET operator_name = 'bob' WHERE id = 2", {}, nullptr, error));
    EXPECT_FALSE(db->exec("DELETE FROM audit WHERE id = 7", {}, nullptr, error));
    ASSERT_TRUE(admin->verify_audit(verdict, error)) << error.message;
    EXPECT_EQ(verdict.first_bad, 0);
    // Past the guard, a changed row, a row whose hash was made to fit, and a
    // removed row are each found where the chain breaks.
    raw(postgres() ? "ALTER TABLE audit DISABLE TRIGGER USER" : "DROP TRIGGER audit_no_update; DROP TRIGGER audit_no_delete");
    raw("UPDATE audit SET operator_name = 'bob' WHERE id = 2");
    ASSERT_TRUE(admin->verify_audit(verdict, error)) << error.message;
    EXPECT_EQ(verdict.first_bad, 2);
    EXPECT_EQ(verdict.rows, 1u);
    EXPECT_THAT(verdict.why, HasSubstr("does not match its hash"));
    rows[1].operator_name = "bob";
    raw("UPDATE audit SET hash = '" + audit_hash(rows[1]) + "' WHERE id = 2");
    ASSERT_TRUE(admin->verify_audit(verdict, error)) << error.message;
    EXPECT_EQ(verdict.first_bad, 3);
    raw("UPDATE audit SET hash = '" + rows[1].hash + "', operator_name = 'ann' WHERE id = 2; DELETE FROM audit WHERE id = 5");
    ASSERT_TRUE(admin->verify_audit(verdict, error)) << error.message;
    EXPECT_EQ(verdict.first_bad, 6);
    EXPECT_THAT(verdict.why, HasSubstr("removed"));
}

// Writers at once append one chain: no row is lost and none forks it.
TEST_P(StoreTest, ConcurrentWritersKeepOneChain) {
    ASSERT_TRUE(open());  // made before the writers race
    constexpr int processes = 4, each = 10;
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i)
        children.push_back(spawn([&, i] {
            close(start[1]);
            store_error error;
            auto store = open_store(target_, {}, error);
            if (!store) return 2;
            char go;
            if (read(start[0], &go, 1) != 0) return 3;
            uint64_t voided = 0;
            for (int n = 0; n < each; ++n)
                if (!store->recover("S" + std::to_string(i), false, voided, error)) return 4;
            return 0;
        }));
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) EXPECT_EQ(wait_exit(child), 0);
    auto store = open();
    ASSERT_TRUE(store);
    audit_verdict verdict;
    store_error error;
    ASSERT_TRUE(store->verify_audit(verdict, error)) << error.message;
    EXPECT_EQ(verdict.first_bad, 0) << verdict.why;
    EXPECT_EQ(verdict.rows, static_cast<uint64_t>(processes * each));
}

INSTANTIATE_TEST_SUITE_P(, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(StoreTargets, PasswordsAreMasked) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://line:s3cret@db1:5432/production", "postgresql://line:***@db1:5432/production"},
        {"postgres://line:p%40ss@db1/production?sslmode=require", "postgres://line:***@db1/production?sslmode=require"},
        {"postgresql://line@db1/production?password=s3cret&sslmode=require",
         "postgresql://line@db1/production?password=***&sslmode=require"},
        {"postgresql://line:pa/s@s@db1/production", "postgresql://line:***@db1/production"},
        {"postgresql://db1/production", "postgresql://db1/production"},
        {"postgresql://line:s3cret@db1:5432,db2:5432/production?target_session_attrs=read-write",
         "postgresql://line:***@db1:5432,db2:5432/production?target_session_attrs=read-write"},
        {"postgresql:host=db1,db2 port=5432,5433 password=s3cret target_session_attrs=read-write",
         "postgresql:host=db1,db2 port=5432,5433 password=*** target_session_attrs=read-write"},
        {"postgresql:host=db1 password=s3cret dbname=production", "postgresql:host=db1 password=*** dbname=production"},
        {"postgresql:host=db1 password = 'a b\\' c' dbname=x", "postgresql:host=db1 password = *** dbname=x"},
        {"postgresql:password=s3cret", "postgresql:password=***"},
        {"postgresql:host=db1 dbname=production", "postgresql:host=db1 dbname=production"},
        {"/var/lib/station/password=1.db", "/var/lib/station/password=1.db"},
    };
    for (const auto& [target, masked] : cases) EXPECT_EQ(mask_password(target), masked) << target;
}

TEST(StoreTargets, UtcTimes) {
    const std::pair<const char*, const char*> good[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000Z"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
        {"2024-02-29T23:59:59.123456789Z", "2024-02-29T23:59:59.123Z"},
    };
    for (const auto& [text, stored] : good) {
        std::string out, error;
        EXPECT_TRUE(normalize_utc(text, out, error)) << text << ": " << error;
        EXPECT_EQ(out, stored);
    }
    for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01T10:00:00+02:00", "2023-02-29T10:00:00Z",
                            "2024-13-01T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z",
                            "2024-05-01T10:00:00ZZ"}) {
        std::string out, error;
        EXPECT_FALSE(normalize_utc(bad, out, error)) << bad;
        EXPECT_THAT(error, HasSubstr(std::string("time '") + bad + "'"));
    }
}

TEST(StoreSqlite, UnusableFilesAreRefused) {
    temp_dir dir;
    const std::string text = dir.path() + "/notes.txt";
    FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("this is not a database, just some text long enough to fill a header page of a file\n", f);
    std::fclose(f);
    struct row {
        std::string target;
        bool read_only;
        std::string message;
    } rows[] = {
        {dir.path() + "/missing/station.db", false,
         "cannot open the SQLite database " + dir.path() + "/missing/station.db: there is no folder " + dir.path() +
             "/missing"},
        {dir.path() + "/missing/station.db", true, "there is no folder " + dir.path() + "/missing"},
        {text + "/station.db", false, text + " is not a folder"},
        {dir.path(), false, dir.path() + " is a folder, not a database file"},
        {dir.path(), true, dir.path() + " is a folder, not a database file"},
        {dir.path() + "/none.db", true, "there is no database " + dir.path() + "/none.db (a station makes it on first use)"},
        {text, false, text + " is not an SQLite database"},
        {text, true, text + " is not an SQLite database"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target + (r.read_only ? " (read)" : " (write)"));
        store_options options;
        options.read_only = r.read_only;
        store_error error;
        EXPECT_FALSE(open_store(r.target, options, error));
        EXPECT_EQ(error.code, error_code::unavailable);
        EXPECT_THAT(error.message, HasSubstr(r.message));
    }
}

// Runs `body` in a child as user nobody when this runs as root (root may
// read and write anything), else as this user after `lock_down` took this
// user's own write access away; the child's exit status.
int as_reader(const std::function<void()>& lock_down, const std::function<int()>& body) {
    if (geteuid() != 0) lock_down();
    return wait_exit(spawn([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
        return body();
    }));
}

// A quality engineer who may only read the station's database still reports,
// lists and traces; opened to write, it says why it cannot.
TEST(StoreSqlite, ReadersNeedOnlyReadAccess) {
    temp_dir dir;
    const std::string db = dir.path() + "/station.db";
    {
        store_error error;
        auto store = open_store(db, {}, error);
        ASSERT_TRUE(store) << error.message;
        session_info session;
        pool_info p;
        ASSERT_TRUE(store->start_session("S1", session, error)) << error.message;
        ASSERT_TRUE(store->add_pool(definition("P", 1, 9), p, error)) << error.message;
        reservation r;
        ASSERT_TRUE(store->reserve("P", "chipA", r, error)) << error.message;
        int64_t id = 0;
        ASSERT_TRUE(store->record_run(make_run(1, "chipA", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass"),
                                      &r, sn_state::burned, id, error))
            << error.message;
    }
    // The write-ahead log's files stay when the last station closes.
    ASSERT_TRUE(std::filesystem::exists(db + "-shm"));
    ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const auto lock_down = [&] {
        for (const std::string& file : {db, db + "-shm", db + "-wal"}) chmod(file.c_str(), 0444);
        chmod(dir.path().c_str(), 0555);
    };
    const int read = as_reader(lock_down, [&] {
        store_options options;
        options.read_only = true;
        store_error error;
        auto store = open_store(db, options, error);
        if (!store) return std::fprintf(stderr, "%s\n", error.message.c_str()), 10;
        std::vector<pool_info> pools;
        std::vector<stored_run> runs;
        production_report report;
        if (!store->list_pools(pools, error) || pools.size() != 1 || pools[0].burned != 1) return 11;
        if (!store->trace({true, "chipA"}, runs, error) || runs.size() != 1) return 12;
        if (!store->report({}, report, error) || report.passed != 1) return 13;
        if (!store->export_runs({}, true, runs, error) || runs.size() != 1) return 14;
        session_info session;
        if (store->start_session("S2", session, error) || error.message.find("opened for reading only") == std::string::npos)
            return 15;
        // Opened to write, it says what is missing.
        if (open_store(db, {}, error)) return 16;
        if (error.message.find("may not write " + db + " (commands that only read, such as report, need not)") ==
            std::string::npos)
            return std::fprintf(stderr, "%s\n", error.message.c_str()), 17;
        return 0;
    });
    EXPECT_EQ(read, 0);

    // Without the log's files, and no right to make them: it says so.
    chmod(dir.path().c_str(), 0755);
    for (const std::string& file : {db + "-shm", db + "-wal"}) std::filesystem::remove(file);
    const int missing = as_reader(lock_down, [&] {
        store_options options;
        options.read_only = true;
        store_error error;
        if (open_store(db, options, error)) return 20;
        if (error.message.find("reading it needs its files " + db + "-wal and " + db + "-shm, which are missing") ==
            std::string::npos)
            return std::fprintf(stderr, "%s\n", error.message.c_str()), 21;
        return 0;
    });
    EXPECT_EQ(missing, 0);
    chmod(dir.path().c_str(), 0755);
}

// A database on a read-only mount: a station is told so, a reader reads.
// Needs a mount namespace of its own (root); skipped where there is none.
TEST(StoreSqlite, AReadOnlyMountIsNamed) {
    temp_dir dir;
    const std::string source = dir.path() + "/source", mounted = dir.path() + "/ro";
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(mounted);
    {
        store_error error;
        auto store = open_store(source + "/station.db", {}, error);
        ASSERT_TRUE(store) << error.message;
    }
    const int status = wait_exit(spawn([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, mounted.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 77;
        store_error error;
        if (open_store(mounted + "/station.db", {}, error)) return 10;
        if (error.message.find(mounted + "/station.db is on a read-only file system") == std::string::npos)
            return std::fprintf(stderr, "%s\n", error.message.c_str()), 11;
        if (open_store(mounted + "/new.db", {}, error)) return 12;
        if (error.message.find(mounted + " is on a read-only file system") == std::string::npos)
            return std::fprintf(stderr, "%s\n", error.message.c_str()), 13;
        store_options options;
        options.read_only = true;
        auto reader = open_store(mounted + "/station.db", options, error);
        if (!reader) return std::fprintf(stderr, "%s\n", error.message.c_str()), 14;
        return 0;
    }));
    if (status == 77) GTEST_SKIP() << "no mount namespace here (needs root): the read-only mount is not shown";
    EXPECT_EQ(status, 0);
}

// A TCP port that takes connections and never answers, like a server that hangs.
struct silent_listener {
    int fd = -1;
    int port = 0;
    silent_listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    ~silent_listener() { close(fd); }
};

TEST(StorePostgres, UnreachableServersFailInBoundedTime) {
    temp_dir dir;
    silent_listener silent;
    ASSERT_GT(silent.port, 0);
    const std::string p = std::to_string(silent.port);
    struct unreachable {
        std::string target;
        const char* message;
        double at_least_s, at_most_s;
    };
    const unreachable cases[] = {
        {"postgresql:host=" + dir.path() + " dbname=x", "cannot connect to PostgreSQL at postgresql:host=", 0, 3},
        {"postgresql://line:s3cret@127.0.0.1:" + p + "/x?connect_timeout=2",
         "cannot connect to PostgreSQL at postgresql://line:***@127.0.0.1", 1.5, 8},
        {"postgresql:host=127.0.0.1 port=" + p + " password=s3cret connect_timeout=2",
         "cannot connect to PostgreSQL at postgresql:host=127.0.0.1 port=", 1.5, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        store_error error;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(open_store(c.target, {}, error));
        const double took = seconds_since(t0);
        EXPECT_EQ(error.code, error_code::unavailable);
        EXPECT_THAT(error.message, HasSubstr(c.message));
        EXPECT_THAT(error.message, StartsWith("production database " + mask_password(c.target) + ": "));
        EXPECT_THAT(error.message, Not(HasSubstr("s3cret")));
        EXPECT_GE(took, c.at_least_s);
        EXPECT_LE(took, c.at_most_s);
    }
}

// A role that may only read the line's database reports, lists and traces
// when opened read-only; opened to write, it is told what was refused.
TEST(StorePostgres, AReaderRoleReads) {
    auto* server = shared_server();
    ASSERT_TRUE(server) << shared_server_error();
    std::string error;
    ASSERT_TRUE(server->create_database("reader_line", error)) << error;
    const std::string target = "postgresql:" + server->conninfo("reader_line");
    {
        store_error e;
        auto st = open_store(target, {}, e);
        ASSERT_TRUE(st) << e.message;
        session_info session;
        pool_info p;
        ASSERT_TRUE(st->start_session("S1", session, e)) << e.message;
        ASSERT_TRUE(st->add_pool(definition("P", 1, 9), p, e)) << e.message;
        ASSERT_TRUE(st->mark_burned(take(*st, "P", "chipA"), e)) << e.message;
    }
    ASSERT_TRUE(server->exec("reader_line",
                             "CREATE ROLE quality LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA public TO quality",
                             error))
        << error;
    const std::string as_quality = target + " user=quality";  // the last user= is the one libpq takes
    store_options options;
    options.read_only = true;
    store_error e;
    auto reader = open_store(as_quality, options, e);
    ASSERT_TRUE(reader) << e.message;
    EXPECT_EQ(pool_of(*reader, "P").burned, 1u);
    production_report report;
    EXPECT_TRUE(reader->report({}, report, e)) << e.message;
    session_info session;
    EXPECT_FALSE(reader->start_session("S2", session, e));
    EXPECT_THAT(e.message, HasSubstr("opened for reading only"));
    // Opened to write, a current schema needs no upgrade; each write is refused.
    auto writer = open_store(as_quality, {}, e);
    ASSERT_TRUE(writer) << e.message;
    EXPECT_FALSE(writer->start_session("S2", session, e));
    EXPECT_EQ(e.code, error_code::denied);
    EXPECT_THAT(e.message, HasSubstr("permission denied"));
}

// The line's roles as the README sets them up: each command as each role
// does what the role may and refuses the rest, naming the role it needs and
// changing nothing.
TEST(StorePostgres, EachRoleDoesWhatItMay) {
    auto* server = shared_server();
    ASSERT_TRUE(server) << shared_server_error();
    std::string error;
    ASSERT_TRUE(server->create_database("roles_line", error)) << error;
    const std::string target = "postgresql:" + server->conninfo("roles_line");
    store_error e;
    {
        auto owner = open_store(target, {}, e);  // made by the owner, before the roles
        ASSERT_TRUE(owner) << e.message;
    }
    ASSERT_TRUE(server->exec("roles_line", roles_sql(), error)) << error;
    ASSERT_TRUE(server->exec("roles_line",
                             "CREATE ROLE alice LOGIN IN ROLE prodstation_admin;"
                             " CREATE ROLE station1 LOGIN IN ROLE prodstation_station;"
                             " CREATE ROLE quality1 LOGIN IN ROLE prodstation_reader",
                             error))
        << error;
    const auto as = [&](const std::string& user) { return target + " user=" + user; };
    {
        auto admin = open_store(as("alice"), {}, e);
        ASSERT_TRUE(admin) << e.message;
        pool_info p;
        ASSERT_TRUE(admin->add_pool(definition("P", 1, 999), p, e)) << e.message;
    }
    int serial = 0;
    using op = std::function<bool(production_store&, store_error&)>;
    const auto burn = [](production_store& s, store_error& err) {
        session_info session;
        reservation r;
        int64_t id = 0;
        run_record run = make_run(1, "", "2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z", true, "pass");
        run.recipe_sha256 = digest('b');
        run.outbox = "{}";  // and delivers it to the MES
        std::vector<outbox_entry> due;
        return s.start_session("S1", session, err) && s.reserve("P", "", r, err) &&
               s.record_run(run, &r, sn_state::burned, id, err) && s.outbox_pending("S1", 1, due, err) &&
               !due.empty() && s.outbox_failed(due.back().id, "HTTP 503", err) &&
               s.outbox_done(due.back().id, true, "", err) && s.end_session(err);
    };
    const std::vector<std::tuple<std::string, bool, op>> commands = {
        {"pool add", false,
         [&](production_store& s, store_error& err) {
             pool_info p;
             const uint64_t first = 1000 + 10 * static_cast<uint64_t>(++serial);
             return s.add_pool(definition("A" + std::to_string(serial), first, first + 9), p, err);
         }},
        {"pool retire", false,
         [&](production_store& s, store_error& err) {
             pool_info p;
             const std::string name = "R" + std::to_string(++serial);
             const uint64_t first = 5000 + 10 * static_cast<uint64_t>(serial);
             // Added by the administrator, retired by the role under test.
             auto admin = open_store(as("alice"), {}, err);
             if (!admin || !admin->add_pool(definition(name, first, first + 9), p, err)) return false;
             return s.retire_pool(name, err);
         }},
        {"pool recover", false,
         [](production_store& s, store_error& err) {
             uint64_t voided = 0;
             return s.recover("S9", true, voided, err);
         }},
        {"burn", false, burn},
        {"burn from a lease", false, burn},  // opened with a lease policy below
        {"report", true,
         [](production_store& s, store_error& err) {
             production_report report;
             return s.report({}, report, err);
         }},
        {"audit", true,
         [](production_store& s, store_error& err) {
             std::vector<audit_row> rows;
             return s.list_audit(rows, err);
         }},
        {"audit verify", true,
         [](production_store& s, store_error& err) {
             audit_verdict v;
             return s.verify_audit(v, err) && v.first_bad == 0;
         }},
    };
    // Who may: the role needed for each command, and each role's rights.
    const std::map<std::string, std::string> needs = {
        {"pool add", "prodstation_admin"},   {"pool retire", "prodstation_admin"}, {"pool recover", "prodstation_admin"},
        {"burn", "prodstation_station"},     {"report", ""},                       {"audit", ""},
        {"audit verify", ""},                {"burn from a lease", "prodstation_station"}};
    const std::map<std::string, std::set<std::string>> may = {
        {"alice", {"pool add", "pool retire", "pool recover", "burn", "burn from a lease", "report", "audit",
                   "audit verify"}},
        {"station1", {"burn", "burn from a lease", "report", "audit", "audit verify"}},
        {"quality1", {"report", "audit", "audit verify"}}};
    for (const auto& [user, allowed] : may) {
        for (const auto& [name, reads, action] : commands) {
            SCOPED_TRACE(user + " runs " + name);
            store_options options;
            options.read_only = reads;
            if (name == "burn from a lease") options.lease_size = 4;
            auto before = open_store(target, {}, e);
            ASSERT_TRUE(before) << e.message;
            std::vector<audit_row> trail_before;
            std::vector<pool_info> pools_before;
            ASSERT_TRUE(before->list_audit(trail_before, e) && before->list_pools(pools_before, e)) << e.message;
            auto store = open_store(as(user), options, e);
            ASSERT_TRUE(store) << e.message;
            store_error err;
            const bool done = action(*store, err);
            if (allowed.count(name)) {
                EXPECT_TRUE(done) << err.message;
                continue;
            }
            EXPECT_FALSE(done);
            EXPECT_EQ(err.code, error_code::denied) << err.message;
            EXPECT_THAT(err.message, HasSubstr(needs.at(name)));
            EXPECT_THAT(err.message, HasSubstr("nothing was changed"));
            std::vector<audit_row> trail_after;
            std::vector<pool_info> pools_after;
            ASSERT_TRUE(before->list_audit(trail_after, e) && before->list_pools(pools_after, e)) << e.message;
            // The pool added to be retired is the administrator's row.
            EXPECT_EQ(trail_after.size(), trail_before.size() + (name == "pool retire"));
            size_t retired_before = 0, retired_after = 0;
            for (const auto& p : pools_before) retired_before += p.retired;
            for (const auto& p : pools_after) retired_after += p.retired;
            EXPECT_EQ(pools_after.size(), pools_before.size() + (name == "pool retire"));  // the one added to retire
            EXPECT_EQ(retired_after, retired_before);
        }
    }

    // A station adds to the audit trail and can neither change nor remove it.
    auto station = detail::open_postgres(server->conninfo("roles_line") + " user=station1", {}, e);
    ASSERT_TRUE(station) << e.message;
    EXPECT_FALSE(station->exec("UPDATE audit SET operator_name = 'x'", {}, nullptr, e));
    EXPECT_EQ(e.code, error_code::denied) << e.message;
    EXPECT_FALSE(station->exec("DELETE FROM audit", {}, nullptr, e));
    EXPECT_EQ(e.code, error_code::denied) << e.message;
    EXPECT_FALSE(station->exec("TRUNCATE audit", {}, nullptr, e));
    EXPECT_EQ(e.code, error_code::denied) << e.message;

    // An older schema (from before the audit trail, the leases, the outbox to the MES and the
    // derived keys' check values): only the administrator upgrades it, and the station says so.
    const int latest = detail::latest_schema_version();
    ASSERT_TRUE(server->exec("roles_line",
                             "ALTER TABLE runs DROP COLUMN key1_kcv, DROP COLUMN key1_derivation, DROP COLUMN key2_kcv,"
                             " DROP COLUMN key2_derivation, DROP COLUMN key3_kcv, DROP COLUMN key3_derivation;"
                             " DROP TABLE kept_ports; DROP TABLE kept_station_devices; DROP TABLE kept_stations;"
                             " DROP TABLE kept_devices; DROP TABLE kept_failures;"
                             " DROP TABLE pool_counts; DROP TABLE mes_outbox; ALTER TABLE serials DROP COLUMN lease_id; DROP TABLE leases; DROP TABLE station_recipes;"
                             " DROP TABLE audit; DELETE FROM schema_version WHERE version > 4",
                             error))
        << error;
    EXPECT_FALSE(open_store(as("station1"), {}, e));
    EXPECT_EQ(e.code, error_code::denied) << e.message;
    EXPECT_THAT(e.message, HasSubstr("has schema version 4 and this prodstation needs " +
                                     std::to_string(latest)));
    EXPECT_THAT(e.message, HasSubstr("prodstation_admin"));
    // The administrator's upgrade makes what the administrator's role owns;
    // the roles' SQL run again gives the station its rights on it.
    {
        auto admin = open_store(as("alice"), {}, e);
        ASSERT_TRUE(admin) << e.message;
        EXPECT_EQ(admin->schema_version(), latest);
    }
    auto owner = detail::open_postgres(server->conninfo("roles_line"), {}, e);
    ASSERT_TRUE(owner) << e.message;
    detail::sql_rows rows;
    ASSERT_TRUE(owner->exec("SELECT tableowner FROM pg_tables WHERE tablename IN ('audit', 'leases', 'mes_outbox')", {}, &rows, e))
        << e.message;
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows.text(i, 0), "prodstation_admin");
    ASSERT_TRUE(server->exec("roles_line", roles_sql(), error)) << error;
    auto again = open_store(as("station1"), {}, e);
    ASSERT_TRUE(again) << e.message;
    store_error err;
    EXPECT_TRUE(std::get<2>(commands[3])(*again, err)) << err.message;  // a burn
}

// The server goes away, or stops answering, under an open store: each call
// fails with its words, within a bound.
TEST(StorePostgres, ServerLostMidUse) {
    pgtest::postgres_server server;
    std::string message;
    ASSERT_TRUE(server.start(message)) << message;
    ASSERT_TRUE(server.create_database("line", message)) << message;
    const std::string target = "postgresql:" + server.conninfo("line");
    store_options options;
    options.statement_timeout_s = 2;
    store_error error;
    auto store = open_store(target, options, error);
    ASSERT_TRUE(store) << error.message;
    session_info session;
    pool_info p;
    ASSERT_TRUE(store->start_session("S1", session, error)) << error.message;
    ASSERT_TRUE(store->add_pool(definition("P", 1, 9), p, error)) << error.message;
    const reservation r = take(*store, "P");

    // Stopped.
    ASSERT_TRUE(server.stop(message)) << message;
    auto t0 = std::chrono::steady_clock::now();
    reservation more;
    EXPECT_FALSE(store->reserve("P", "", more, error));
    EXPECT_EQ(error.code, error_code::lost);
    EXPECT_THAT(error.message, HasSubstr("taking a number of pool P: the connection to PostgreSQL at postgresql:host="));
    int64_t id = 0;
    EXPECT_FALSE(store->record_run(make_run(1, "", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass"), &r,
                                   sn_state::burned, id, error));
    EXPECT_EQ(error.code, error_code::lost);
    EXPECT_LE(seconds_since(t0), 2);
    store.reset();

    // Frozen: the connection stays open but nothing answers.
    ASSERT_TRUE(server.restart(message)) << message;
    store = open_store(target, options, error);
    ASSERT_TRUE(store) << error.message;
    server.freeze();
    t0 = std::chrono::steady_clock::now();
    pool_info info;
    EXPECT_FALSE(store->get_pool("P", info, error));
    const double took = seconds_since(t0);
    server.thaw();
    EXPECT_EQ(error.code, error_code::lost);
    EXPECT_THAT(error.message, HasSubstr("did not answer within 7 s; the connection is closed"));
    EXPECT_GE(took, 6);
    EXPECT_LE(took, 12);
    EXPECT_FALSE(store->get_pool("P", info, error));
    EXPECT_EQ(error.code, error_code::lost);
    EXPECT_THAT(error.message, HasSubstr("is lost"));
}

}  // namespace

namespace {

// The store's connection cut by the server (as a failover cuts it): the
// store connects again and holds its session again; what calls whose answers
// were lost left reserved is settled, and a record is written again as one
// run.  A session ended meanwhile is said to be.
TEST(StorePostgres, AStoreConnectsAgainAndSettlesWhatLostAnswersLeft) {
    auto* server = shared_server();
    ASSERT_TRUE(server) << shared_server_error();
    std::string message;
    ASSERT_TRUE(server->create_database("reconnect", message)) << message;
    const std::string target = "postgresql:" + server->conninfo("reconnect");
    auto cut = [&] {
        std::string error;
        ASSERT_TRUE(server->exec("postgres",
                                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'reconnect'"
                                 " AND application_name = 'prodstation'",
                                 error))
            << error;
    };
    store_error error;
    auto store = open_store(target, {}, error);
    ASSERT_TRUE(store) << error.message;
    session_info session;
    pool_info p;
    ASSERT_TRUE(store->start_session("S1", session, error)) << error.message;
    ASSERT_TRUE(store->add_pool(definition("P", 1, 20), p, error)) << error.message;
    // chipA's own number, burned before.
    const reservation own = take(*store, "P", "chipA");
    int64_t row = 0;
    ASSERT_TRUE(store->mark_burned(own, error)) << error.message;

    // What the station knows of, and what lost answers left.
    const reservation kept = take(*store, "P", "chipK");
    const reservation lost_reserve = take(*store, "P", "chipL");
    const reservation lost_own = take(*store, "P", "chipA");
    ASSERT_TRUE(lost_own.reused);
    std::vector<reservation> gang;
    ASSERT_TRUE(store->reserve_many("P", 3, gang, error)) << error.message;
    reservation claimed;
    ASSERT_TRUE(store->claim(gang[0], "chipG", claimed, error)) << error.message;  // its answer lost too
    run_record run = make_run(1, "chipK", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", true, "pass");
    run.run_id = new_run_id();
    run.sn_text = std::to_string(kept.value);

    cut();
    EXPECT_FALSE(store->record_run(run, &kept, sn_state::burned, row, error));
    EXPECT_EQ(error.code, error_code::lost);
    std::string notice;
    ASSERT_TRUE(store->reconnect(notice, error)) << error.message;
    EXPECT_EQ(notice, "") << "the same server, no further back";
    std::vector<reservation> open;
    uint64_t released = 0;
    ASSERT_TRUE(store->settle({kept, gang[0], gang[1], gang[2]}, open, released, error)) << error.message;
    EXPECT_EQ(released, 3u);  // lost_reserve, lost_own and the claimed gang[0]
    std::set<int64_t> still;
    for (const auto& r : open) still.insert(r.id);
    EXPECT_EQ(still, (std::set<int64_t>{kept.id, gang[1].id, gang[2].id}));
    ASSERT_TRUE(store->record_run(run, &kept, sn_state::burned, row, error)) << error.message;

    // Committed, its answer lost: written again, it is the same run.
    cut();
    int64_t again = 0;
    EXPECT_FALSE(store->record_run(run, &kept, sn_state::burned, again, error));
    ASSERT_TRUE(store->reconnect(notice, error)) << error.message;
    ASSERT_TRUE(store->record_run(run, &kept, sn_state::burned, again, error)) << error.message;
    EXPECT_EQ(again, row);
    bool there = false;
    ASSERT_TRUE(store->has_run(run.run_id, there, error)) << error.message;
    EXPECT_TRUE(there);
    ASSERT_TRUE(store->has_run(new_run_id(), there, error)) << error.message;
    EXPECT_FALSE(there);
    std::vector<stored_run> runs;
    ASSERT_TRUE(store->trace({true, "chipK"}, runs, error)) << error.message;
    EXPECT_EQ(runs.size(), 1u);
    // chipA's number is its own and burned again; 3 and 4 are free to issue; 5 and 6 still held.
    const pool_info after = pool_of(*store, "P");
    expect_counts(after, 2, 2, 0, 2, 7);

    // Cut, and its session ended by a recovery meanwhile: it takes no more numbers.
    cut();
    auto ops = open_store(target, {}, error);
    ASSERT_TRUE(ops) << error.message;
    uint64_t voided = 0;
    ASSERT_TRUE(ops->recover("S1", false, voided, error)) << error.message;
    EXPECT_EQ(voided, 2u);
    EXPECT_FALSE(store->reconnect(notice, error));
    EXPECT_EQ(error.code, error_code::session_ended);
    EXPECT_THAT(error.message, HasSubstr("while its connection was lost"));
}

// Without synchronous replication a standby may lag: promoted after the
// primary crashed, it lacks what the primary had committed.  The store
// connecting again says the database moved back in time (behind where its
// last record left the server), and the run it wrote is not there.
TEST(StorePostgres, AServerThatMovedBackInTimeIsNoticed) {
    pgtest::postgres_server primary, standby;
    std::string message;
    ASSERT_TRUE(pgtest::start_synchronous_pair(primary, standby, "line", message)) << message;
    // The URI form of a two-host target: "host=A,B port=P,Q ..." as query parameters.
    std::string target = "postgresql:///line?";
    std::istringstream pairs(pgtest::postgres_server::conninfo(primary, standby, "line"));
    for (std::string pair; pairs >> pair;)
        if (pair.rfind("dbname=", 0) != 0) target += (target.back() == '?' ? "" : "&") + pair;
    store_error error;
    auto store = open_store(target, {}, error);
    ASSERT_TRUE(store) << error.message;
    session_info session;
    ASSERT_TRUE(store->start_session("S1", session, error)) << error.message;
    // The standby falls behind from here: replication is asynchronous, then stopped.
    ASSERT_TRUE(primary.exec("postgres", "ALTER SYSTEM SET synchronous_standby_names = ''", message)) << message;
    ASSERT_TRUE(primary.exec("postgres", "SELECT pg_reload_conf()", message)) << message;
    ASSERT_TRUE(standby.stop(message)) << message;
    // Far more history than the promotion writes.
    ASSERT_TRUE(primary.exec("line", "CREATE TABLE filler AS SELECT g, repeat('x', 100) AS t FROM generate_series(1, 50000) g",
                             message))
        << message;
    run_record run = make_run(1, "chipA", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z", false, "key");
    run.run_id = new_run_id();
    int64_t row = 0;
    ASSERT_TRUE(store->record_run(run, nullptr, sn_state::void_, row, error)) << error.message;

    ASSERT_TRUE(primary.crash(message)) << message;
    ASSERT_TRUE(standby.restart(message)) << message;
    ASSERT_TRUE(standby.promote(message)) << message;
    bool there = true;
    EXPECT_FALSE(store->has_run(run.run_id, there, error));
    EXPECT_EQ(error.code, error_code::lost);
    std::string notice;
    ASSERT_TRUE(store->reconnect(notice, error)) << error.message;
    EXPECT_THAT(notice, HasSubstr("is on timeline 2, not 1 as before: a standby was promoted"));
    EXPECT_THAT(notice, HasSubstr("the database moved back in time: its WAL position"));
    ASSERT_TRUE(store->has_run(run.run_id, there, error)) << error.message;
    EXPECT_FALSE(there);
}

}  // namespace
