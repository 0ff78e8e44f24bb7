// The production store: one table of behaviours run against SQLite and
// against a real PostgreSQL server started for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "postgres_server.h"
#include "store.h"

using namespace prodstation::store;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Shared by the PostgreSQL tests: null until a start succeeds. A start that fails leaves its
// reason in server_error for the tests to show.
pgtest::postgres_server* server_instance = nullptr;
std::string server_error;

// One server per test process, started when a test first needs it.
pgtest::postgres_server* shared_server() {
    // Both conditions matter: a server that runs is handed out again, and once server_error holds
    // text no second start is tried. The tests that follow then fail at once with the same reason
    // instead of repeating a slow start.
    if (!server_instance && server_error.empty()) {
        auto* s = new pgtest::postgres_server;
        if (s->start(server_error))
            server_instance = s;
        else
            delete s;
    }
    return server_instance;
}

class server_environment : public ::testing::Environment {
public:
    // Runs after the last test of the process. When no PostgreSQL test ran the pointer is still
    // null, and deleting null does nothing.
    void TearDown() override {
        delete server_instance;
        server_instance = nullptr;
    }
};
// The initialiser registers the environment before main runs. GoogleTest owns the object from then
// on and deletes it itself, so nothing here may delete it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new server_environment);

// A directory that lives as long as the object and goes with all its contents, so tests that run
// side by side or one after another don't meet each other's files.
struct temp_dir {
    std::string path;
    temp_dir() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/storetest-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~temp_dir() {
        // The overload with an error code doesn't report a failed removal by throwing; an
        // exception leaving a destructor would end the whole test process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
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

// Builds a pool description in one expression, which lets the tests write tables of them. Both
// first and last belong to the pool: 1 to 5 is five numbers. Without further arguments the format
// is bcd with 8 digits and no prefix.
pool_spec spec(const std::string& name, uint64_t first, uint64_t last, sn_format format = sn_format::bcd,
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

// Runs each test body once per backend, named by the string parameter. SetUp gives every test an
// empty database of its own and leaves its address in target_, so the bodies can use the same pool
// names without clashing and needn't know which backend they run on.
class StoreTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (postgres()) {
            auto* server = shared_server();
            // A fatal failure in SetUp keeps GoogleTest from running the test body, so a body can
            // rely on target_ being set.
            ASSERT_TRUE(server) << server_error;
            // Static, because the server outlives the fixture: the count goes on through the
            // process and gives store_1, store_2 and so on, never a name that an earlier test has
            // already used there.
            static int count = 0;
            const std::string name = "store_" + std::to_string(++count);
            std::string error;
            ASSERT_TRUE(server->create_database(name, error)) << error;
            database_ = name;
            target_ = "postgresql:" + server->conninfo(name);
        } else {
            // The directory is new, so no file exists at this path yet and the first open has to
            // create the database.
            target_ = dir_.path + "/station.db";
        }
    }

    bool postgres() const { return std::string(GetParam()) == "postgresql"; }

    // ASSERT macros need a function that returns void, so a failure is only recorded here and the
    // caller gets a null pointer. Callers check it before they use the store.
    std::unique_ptr<production_store> open(const store_options& options = {}) {
        store_error error;
        auto store = open_store(target_, options, error);
        EXPECT_TRUE(store) << error.message;
        return store;
    }

    // Opens a store and starts a session under the given name. Each call makes a store of its own
    // on the same target_, so two calls stand for two stations working on one database.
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
            // In a helper, ASSERT returns from the helper alone: the calling test is marked as
            // failed but carries on with its next line.
            ASSERT_TRUE(shared_server()->exec(database_, sql, error)) << error;
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(target_.c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        // Expected, not asserted, so that the message and the connection below are released after
        // a failed statement too. The message stays null on success, which sqlite3_free accepts.
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    // Made for both backends, though only SQLite keeps a file in it. The stores are locals of the
    // test bodies, so they are closed before the fixture and this directory are destroyed.
    temp_dir dir_;
    std::string target_, database_;
};

// Reads the pool afresh from the store. On failure the test is marked as failed and goes on with a
// default pool_info.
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
    // New numbers are handed out upwards from first, so next alone tells how many were issued:
    // first 1 and next 4 means three.
    EXPECT_EQ(p.issued, next - p.spec.first);
    // An issued number is in exactly one of the four states. A transition that lost a number or
    // counted it twice would break this sum.
    EXPECT_EQ(p.reserved + p.burned + p.void_count + p.released, p.issued);
    // Free are the numbers never issued plus those given back. With last 5, next 4 and one
    // released, 5 + 1 - 4 + 1 = 3: the numbers 4 and 5 and the released one.
    EXPECT_EQ(p.free, p.spec.last + 1 - p.next + p.released);
}

// Reserves the next number where success is expected. An empty chip reserves without naming one,
// so the number is tied to no chip if it turns void later.
reservation take(production_store& store, const std::string& pool, const std::string& chip = "") {
    reservation r;
    store_error error;
    EXPECT_TRUE(store.reserve(pool, chip, r, error)) << error.message;
    return r;
}

TEST_P(StoreTest, MigratesOnceAndRefusesANewerDatabase) {
    int version = 0;
    {
        // The block destroys this store before the next one opens, so the second block sees only
        // what reached the database.
        auto store = open();
        ASSERT_TRUE(store);
        version = store->schema_version();
        EXPECT_GE(version, 1);
        pool_info p;
        store_error error;
        ASSERT_TRUE(store->add_pool(spec("p", 1, 10), p, error)) << error.message;
    }
    {
        auto store = open();  // opened again: migrated already, data kept
        ASSERT_TRUE(store);
        EXPECT_EQ(store->schema_version(), version);
        EXPECT_EQ(pool_of(*store, "p").spec.last, 10u);
    }
    // Plants a version one above the program's own, as a later program would have left it: 4 if
    // this one reports 3. Opening must now fail instead of working on tables it doesn't know.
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
    // Sixteen decimal digits need far more than 32 bits, so a backend that narrowed the value
    // would fail the comparison below.
    ASSERT_TRUE(store->add_pool(spec("p", 2024000000000100, 2024000000000199, sn_format::bcd, 16), p, error))
        << error.message;
    EXPECT_EQ(p.spec.first, 2024000000000100u);
    EXPECT_EQ(p.next, p.spec.first);
    // In a new pool next equals first and nothing is issued, which makes free 199 + 1 - 100 = 100,
    // counting by the last three digits.
    expect_counts(p, 0, 0, 0, 0, p.spec.first);
    struct bad_pool {
        pool_spec spec;
        error_code code;
        const char* message;
    };
    // Each row breaks one rule and keeps the others, so the message shows which check refused it.
    // The size rows sit one past the limit: 10000 needs a fifth decimal digit, as four end at
    // 9999, and 256 needs a third hex digit, as two end at 255. The last row is a valid pool whose
    // name is taken.
    const bad_pool bad[] = {
        {spec("", 1, 2), error_code::invalid, "no pool name given"},
        {spec(std::string(65, 'n'), 1, 2), error_code::invalid, "must be 1 to 64 characters"},
        {spec("a\nb", 1, 2), error_code::invalid, "without control characters"},
        {spec("x", 10, 9), error_code::invalid, "first 10 is above last 9"},
        {spec("x", 0, serial_max + 1, sn_format::hex, 16), error_code::invalid, "are not supported"},
        {spec("x", 1, 2, sn_format::ascii, 0), error_code::invalid, "give 1 to 128 digits"},
        {spec("x", 1, 2, sn_format::hex, 3), error_code::invalid, "hex takes an even count of digits"},
        {spec("x", 1, 10000, sn_format::bcd, 4), error_code::invalid, "last 10000 does not fit in 4 decimal digits"},
        {spec("x", 1, 256, sn_format::hex, 2), error_code::invalid, "last 256 does not fit in 2 hex digits"},
        {spec("x", 1, 2, sn_format::hex, 2, "SN"), error_code::invalid, "only ascii numbers take a prefix"},
        {spec("x", 1, 2, sn_format::ascii, 4, "S\tN"), error_code::invalid, "printable ASCII"},
        {spec("p", 1, 2), error_code::exists, "a pool named p exists"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.message);
        store_error e;
        pool_info out;
        EXPECT_FALSE(store->add_pool(b.spec, out, e));
        EXPECT_EQ(e.code, b.code);
        EXPECT_THAT(e.message, HasSubstr(b.message));
    }
    // The edges that do fit.
    ASSERT_TRUE(store->add_pool(spec("q", 0, 9999, sn_format::ascii, 4, "SN-"), p, error)) << error.message;
    ASSERT_TRUE(store->add_pool(spec("r", 0, serial_max, sn_format::hex, 16), p, error)) << error.message;
    std::vector<pool_info> pools;
    ASSERT_TRUE(store->list_pools(pools, error)) << error.message;
    // Exactly p, q and r: the refused pools left nothing behind.
    ASSERT_EQ(pools.size(), 3u);
    EXPECT_EQ(pools[1].spec.name, "q");
    EXPECT_EQ(pools[1].spec.format, sn_format::ascii);
    EXPECT_EQ(pools[1].spec.digits, 4u);
    EXPECT_EQ(pools[1].spec.prefix, "SN-");
    EXPECT_EQ(pools[1].free, 10000u);
    EXPECT_EQ(pools[2].spec.last, serial_max);
    EXPECT_EQ(pools[2].free, serial_max + 1);

    // Zero is a serial number like any other here, so a value of 0 must not be read as "no
    // reservation".
    reservation r = take(*store, "r");
    EXPECT_EQ(r.value, 0u);
    ASSERT_TRUE(store->retire_pool("q", error)) << error.message;
    EXPECT_TRUE(pool_of(*store, "q").retired);
    // Refused although all 10000 numbers of q are free: retirement is what counts, not the stock.
    EXPECT_FALSE(store->reserve("q", "", r, error));
    EXPECT_EQ(error.code, error_code::pool_retired);
    EXPECT_FALSE(store->retire_pool("q", error));
    EXPECT_EQ(error.code, error_code::state);
    EXPECT_FALSE(store->retire_pool("none", error));
    EXPECT_EQ(error.code, error_code::not_found);
    EXPECT_FALSE(store->reserve("none", "", r, error));
    EXPECT_EQ(error.code, error_code::not_found);
    EXPECT_THAT(error.message, HasSubstr("no pool named none"));
}

TEST_P(StoreTest, ReservationOrderAndStates) {
    // Opened without a session on purpose: the first reserve must fail with no_session and use up
    // no number, as the value 1 below confirms.
    auto store = open();
    ASSERT_TRUE(store);
    pool_info p;
    store_error error;
    ASSERT_TRUE(store->add_pool(spec("p", 1, 5), p, error)) << error.message;
    reservation r;
    EXPECT_FALSE(store->reserve("p", "", r, error));
    EXPECT_EQ(error.code, error_code::no_session);
    session_info session;
    ASSERT_TRUE(store->start_session("s1", session, error)) << error.message;

    // Declarators in one declaration are evaluated from left to right, so a, b and c get their
    // numbers in this order.
    const reservation a = take(*store, "p"), b = take(*store, "p"), c = take(*store, "p", "chipX");
    EXPECT_EQ(a.value, 1u);
    EXPECT_EQ(b.value, 2u);
    EXPECT_EQ(c.value, 3u);
    EXPECT_EQ(c.chip, "chipX");
    EXPECT_FALSE(c.reused);
    expect_counts(pool_of(*store, "p"), 3, 0, 0, 0, 4);

    // Released: never sent, so issued again before the next new number.
    ASSERT_TRUE(store->release(b, error)) << error.message;
    // Releasing moves 2 from reserved to released but leaves next at 4; the number counts as
    // issued still.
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
    // c2 is open, so chipX already holds a number. A second reservation for it is refused instead
    // of giving one chip two numbers.
    EXPECT_FALSE(store->reserve("p", "chipX", r, error));
    EXPECT_EQ(error.code, error_code::chip_busy);
    EXPECT_THAT(error.message, HasSubstr("chip chipX holds number 3 of pool p in a reservation still open by station s1"));
    // Burned: a rework gets it again, and releasing the rework gives it back
    // to the chip, not to the pool.
    ASSERT_TRUE(store->mark_burned(c2, error)) << error.message;
    const reservation c3 = take(*store, "p", "chipX");
    EXPECT_EQ(c3.value, 3u);
    ASSERT_TRUE(store->release(c3, error)) << error.message;
    // Reserved are 1 and 2. Number 3 counts as burned again, not as released, so no other chip can
    // be given it.
    expect_counts(pool_of(*store, "p"), 2, 1, 0, 0, 4);

    ASSERT_TRUE(store->mark_burned(a, error)) << error.message;
    ASSERT_TRUE(store->mark_void(b2, error)) << error.message;
    // Number 2 is void but was reserved without a chip, so it goes to nobody: these two get the
    // new numbers 4 and 5.
    const reservation d = take(*store, "p"), e = take(*store, "p", "chipY");
    EXPECT_EQ(d.value, 4u);
    EXPECT_EQ(e.value, 5u);
    // next is now 6, one past last, and nothing is released. The void number 2 doesn't help chipZ,
    // as it may already be in another chip.
    EXPECT_FALSE(store->reserve("p", "chipZ", r, error));
    EXPECT_EQ(error.code, error_code::pool_empty);
    EXPECT_THAT(error.message, HasSubstr("pool p is empty: all 5 numbers from 1 to 5 are issued and none is released"));
    // chipY's number was never sent: the next chip gets it.
    ASSERT_TRUE(store->release(e, error)) << error.message;
    const reservation z = take(*store, "p", "chipZ");
    EXPECT_EQ(z.value, 5u);
    EXPECT_EQ(z.chip, "chipZ");
    // All five are accounted for: 4 and 5 reserved, 1 and 3 burned, 2 void, so free is 5 + 1 - 6 +
    // 0 = 0.
    expect_counts(pool_of(*store, "p"), 2, 2, 1, 0, 6);

    // A closed reservation takes no more transitions; nor does an unknown one.
    struct closed_case {
        std::function<bool(const reservation&, store_error&)> act;
        const char* what;
    };
    // The three transitions in one shape, so that the loop holds each to the same two refusals.
    const closed_case closed[] = {
        {[&](const reservation& x, store_error& err) { return store->mark_burned(x, err); }, "mark_burned"},
        {[&](const reservation& x, store_error& err) { return store->mark_void(x, err); }, "mark_void"},
        {[&](const reservation& x, store_error& err) { return store->release(x, err); }, "release"},
    };
    // Differs from a in its id alone. The answer not_found instead of state shows that the store
    // looks a reservation up by id, not by pool and number.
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
    // d is open, but s1 holds it. The refusal must leave it reserved, which the unchanged counts
    // below confirm.
    EXPECT_FALSE(other->mark_burned(d, error));
    EXPECT_EQ(error.code, error_code::state);
    expect_counts(pool_of(*store, "p"), 2, 2, 1, 0, 6);
}

// The parameter itself becomes the end of the test name, as in
// StoreTest.ReservationOrderAndStates/sqlite, so a filter can pick one backend. GoogleTest accepts
// only letters, digits and underscores there, and each name once.
INSTANTIATE_TEST_SUITE_P(, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
