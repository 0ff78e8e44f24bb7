// The store's logic, once for both backends: migrations, pools, the station
// session, reservations and their states, records and the questions.
#include <algorithm>
#include <map>
#include <set>

#include "plain_text.h"
#include "sql.h"

namespace prodstation::store::detail {

namespace {

constexpr size_t name_max = 64;
constexpr size_t text_max = 1024;
constexpr size_t message_max = 4096;
constexpr uint32_t digits_max = 128;

// A transaction that rolls back unless committed.
class transaction {
public:
    explicit transaction(sql_db& db) : db_(db) {}
    ~transaction() {
        if (open_) db_.rollback();
    }
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    bool begin(bool write, store_error& error) { return open_ = db_.begin(write, error); }
    bool commit(store_error& error) {
        open_ = false;
        return db_.commit(error);
    }

private:
    sql_db& db_;
    bool open_ = false;
};

// What a text holds that it must not, for a message; empty when nothing.
std::string hidden_in(const std::string& text) {
    std::string why;
    return plain_text(text, why) ? std::string() : " (it holds " + why + ")";
}

bool check_name(const std::string& what, const std::string& value, store_error& error) {
    if (value.empty()) return fail(error, error_code::invalid, "no " + what + " given");
    const std::string hidden = hidden_in(value);
    if (value.size() > name_max || !hidden.empty())
        return fail(error, error_code::invalid,
                    what + " '" + visible_text(value) + "' must be 1 to " + std::to_string(name_max) +
                        " characters without control characters or invisible format characters" + hidden);
    return true;
}

bool check_text(const std::string& what, const std::string& value, size_t max, store_error& error) {
    const std::string hidden = hidden_in(value);
    if (value.size() > max || !hidden.empty())
        return fail(error, error_code::invalid,
                    what + " must be at most " + std::to_string(max) +
                        " characters without control characters or invisible format characters" + hidden);
    return true;
}

bool check_sha256(const std::string& what, std::string& digest, store_error& error) {
    bool ok = digest.size() == 64;
    for (char& c : digest) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    return ok || fail(error, error_code::invalid, what + " SHA-256 '" + digest + "' is not 64 hex digits");
}

bool check_time(const std::string& what, const std::string& text, std::string& out, store_error& error) {
    std::string why;
    if (normalize_utc(text, out, why)) return true;
    return fail(error, error_code::invalid, what + ": " + why);
}

// Prefixes what the call was doing to a backend's message.
bool during(store_error& error, const std::string& what) {
    error.message = what + ": " + error.message;
    return false;
}

// The largest value that `digits` digits of the format hold.
uint64_t digits_capacity(sn_format format, uint32_t digits) {
    const uint64_t base = format == sn_format::hex ? 16 : 10;
    uint64_t max = 0;
    for (uint32_t i = 0; i < digits; ++i) {
        if (max > (serial_max - (base - 1)) / base) return serial_max;
        max = max * base + (base - 1);
    }
    return max;
}

bool check_pool(const pool_spec& definition, store_error& error) {
    if (!check_name("pool name", definition.name, error)) return false;
    if (definition.first > definition.last)
        return fail(error, error_code::invalid,
                    "pool " + definition.name + ": first " + std::to_string(definition.first) + " is above last " +
                        std::to_string(definition.last));
    if (definition.last > serial_max)
        return fail(error, error_code::invalid,
                    "pool " + definition.name + ": numbers above " + std::to_string(serial_max) + " are not supported");
    const char* format = sn_format_name(definition.format);
    if (definition.digits < 1 || definition.digits > digits_max)
        return fail(error, error_code::invalid,
                    "pool " + definition.name + ": give 1 to " + std::to_string(digits_max) + " digits");
    if (definition.format != sn_format::ascii && definition.digits % 2 != 0)
        return fail(error, error_code::invalid,
                    "pool " + definition.name + ": " + format + " takes an even count of digits (two a byte), not " +
                        std::to_string(definition.digits));
    if (definition.last > digits_capacity(definition.format, definition.digits))
        return fail(error, error_code::invalid,
                    "pool " + definition.name + ": last " + std::to_string(definition.last) + " does not fit in " +
                        std::to_string(definition.digits) + (definition.format == sn_format::hex ? " hex" : " decimal") +
                        " digits");
    if (!definition.prefix.empty() && definition.format != sn_format::ascii)
        return fail(error, error_code::invalid, "pool " + definition.name + ": only ascii numbers take a prefix");
    for (const unsigned char c : definition.prefix)
        if (c < 0x20 || c > 0x7e)
            return fail(error, error_code::invalid, "pool " + definition.name + ": the prefix must be printable ASCII");
    if (definition.prefix.size() > name_max)
        return fail(error, error_code::invalid,
                    "pool " + definition.name + ": the prefix is longer than " + std::to_string(name_max) + " characters");
    return true;
}

sql_param value_param(uint64_t v) { return int_param(static_cast<int64_t>(v)); }
uint64_t value_of(const sql_rows& rows, size_t r, size_t c) { return static_cast<uint64_t>(rows.integer(r, c)); }

// Over pools p.
constexpr const char* pool_columns =
    "p.id, p.name, p.first_value, p.last_value, p.next_value, p.format, p.digits, p.prefix, p.retired, p.created";

// Pools a and b (not the same) whose ranges meet in one number space.
constexpr const char* overlap_join =
    " JOIN pools b ON a.id <> b.id AND a.format = b.format AND a.digits = b.digits AND a.prefix = b.prefix"
    " AND a.first_value <= b.last_value AND b.first_value <= a.last_value";

// The number space of a pool as serials.number_space keeps it.
std::string number_space(const pool_spec& d) {
    return std::string(sn_format_name(d.format)) + ":" + std::to_string(d.digits) + ":" + d.prefix;
}

// A number as the pool writes it: hex digits, or decimal after the prefix.
std::string number_text(const pool_spec& d, uint64_t value) {
    std::string digits;
    const uint64_t base = d.format == sn_format::hex ? 16 : 10;
    do {
        digits.insert(digits.begin(), "0123456789ABCDEF"[value % base]);
        value /= base;
    } while (value);
    if (digits.size() < d.digits) digits.insert(0, d.digits - digits.size(), '0');
    return d.prefix + digits;
}

std::string range_text(const pool_spec& d) { return number_text(d, d.first) + " to " + number_text(d, d.last); }

// A write refused because the number is reserved or burned in another pool
// of its number space (pools that overlap from before the rule).
bool number_given_elsewhere(store_error& error, const std::string& number) {
    if (error.code != error_code::exists ||
        (error.message.find("number_space") == std::string::npos &&
         error.message.find("serials_number_once") == std::string::npos))
        return false;
    fail(error, error_code::exists,
         number + " is reserved or burned in another pool of the same format, digits and prefix (the pools "
                  "overlap): it is never given to a second chip; retire the pool");
    return true;
}

void read_pool(const sql_rows& rows, size_t r, pool_info& p) {
    p.definition.name = rows.text(r, 1);
    p.definition.first = value_of(rows, r, 2);
    p.definition.last = value_of(rows, r, 3);
    p.next = value_of(rows, r, 4);
    sn_format_from_name(rows.text(r, 5), p.definition.format);
    p.definition.digits = static_cast<uint32_t>(rows.integer(r, 6));
    p.definition.prefix = rows.text(r, 7);
    p.retired = rows.integer(r, 8) != 0;
    p.created = rows.text(r, 9);
}

// The run columns in the order of read_run.
constexpr const char* run_columns =
    "r.id, r.station, r.session_id, p.name, r.sn_state, r.command, r.port, r.started, r.finished, r.chip, r.sn_text, "
    "r.sn_value, r.key1_len, r.key1_sha256, r.key2_len, r.key2_sha256, r.key3_len, r.key3_sha256, r.chunk1_len, "
    "r.chunk1_sha256, r.chunk2_len, r.chunk2_sha256, r.sn_block_len, r.sn_block_sha256, r.library_version, "
    "r.prodstation_version, r.operator_name, r.work_order, r.recipe_name, r.recipe_version, r.recipe_sha256, "
    "r.passed, r.outcome, r.exit_code, r.library_result, r.message, r.interrupted, r.ms";

void read_run(const sql_rows& rows, size_t r, stored_run& s) {
    size_t c = 0;
    s.id = rows.integer(r, c++);
    s.station = rows.text(r, c++);
    s.session = rows.integer(r, c++);
    s.pool = rows.text(r, c++);
    s.sn_state = rows.text(r, c++);
    run_record& run = s.run;
    run.command = rows.text(r, c++);
    run.port = static_cast<int>(rows.integer(r, c++));
    run.started = rows.text(r, c++);
    run.finished = rows.text(r, c++);
    run.chip = rows.text(r, c++);
    run.sn_text = rows.text(r, c++);
    if (!rows.null(r, c)) run.sn_value = value_of(rows, r, c);
    ++c;
    for (auto& item : run.items) {
        item.present = !rows.null(r, c);
        item.length = value_of(rows, r, c++);
        item.sha256 = rows.text(r, c++);
    }
    for (std::string* text : {&run.library_version, &run.prodstation_version, &run.operator_name, &run.work_order,
                              &run.recipe_name, &run.recipe_version, &run.recipe_sha256})
        *text = rows.text(r, c++);
    run.passed = rows.integer(r, c++) != 0;
    run.outcome = rows.text(r, c++);
    run.exit_code = static_cast<int>(rows.integer(r, c++));
    if (!rows.null(r, c)) run.library_result = static_cast<int>(rows.integer(r, c));
    ++c;
    run.message = rows.text(r, c++);
    run.interrupted = rows.integer(r, c++) != 0;
    run.ms = rows.integer(r, c++);
}

// The WHERE clause of a run filter over runs r joined with pools p, with
// its parameters from ?1 on.
constexpr const char* filter_clause =
    " WHERE (?1 IS NULL OR r.finished >= ?1) AND (?2 IS NULL OR r.finished < ?2)"
    " AND (?3 IS NULL OR r.station = ?3) AND (?4 IS NULL OR p.name = ?4)";

template <typename Row, typename Key>
Row& row_for(std::vector<Row>& rows, std::map<Key, size_t>& index, const Key& key) {
    auto found = index.find(key);
    if (found != index.end()) return rows[found->second];
    index.emplace(key, rows.size());
    rows.emplace_back();
    return rows.back();
}

void sort_counts(std::map<std::string, uint64_t>& counts, std::vector<count_row>& out) {
    for (const auto& [name, count] : counts) out.push_back({name, count});
    std::stable_sort(out.begin(), out.end(), [](const count_row& a, const count_row& b) { return a.count > b.count; });
}

class sql_store final : public production_store {
public:
    explicit sql_store(std::unique_ptr<sql_db> db) : db_(std::move(db)) {}
    ~sql_store() override {
        store_error ignored;
        end_session(ignored);
    }

    bool migrate(bool read_only, store_error& error) {
        read_only_ = read_only;
        transaction tx(*db_);
        sql_rows rows;
        if (read_only) {
            // Read as it is: an older schema answers every question too.
            if (!tx.begin(false, error) || !db_->exec("SELECT MAX(version) FROM schema_version", {}, &rows, error))
                return fail(error, error.code == error_code::database ? error_code::unavailable : error.code,
                            "reading the schema version of " + db_->where() + ": " + error.message +
                                (error.code == error_code::database
                                     ? " (is it a production database? a station makes one on first use)"
                                     : ""));
            version_ = static_cast<int>(rows.integer(0, 0));
            if (version_ > latest_schema_version())
                return fail(error, error_code::newer_schema,
                            "the database " + db_->where() + " has schema version " + std::to_string(version_) +
                                ", newer than this program's " + std::to_string(latest_schema_version()) +
                                "; use the prodstation that upgraded it, or a newer one");
            return true;
        }
        if (!tx.begin(true, error) || !db_->lock_schema(error) ||
            !db_->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied TEXT NOT NULL)",
                       {}, nullptr, error) ||
            !db_->exec("SELECT MAX(version) FROM schema_version", {}, &rows, error))
            return during(error, "reading the schema version");
        const int current = static_cast<int>(rows.integer(0, 0));
        const int latest = latest_schema_version();
        if (current > latest)
            return fail(error, error_code::newer_schema,
                        "the database " + db_->where() + " has schema version " + std::to_string(current) +
                            ", newer than this program's " + std::to_string(latest) +
                            "; use the prodstation that upgraded it, or a newer one");
        for (const migration& m : migrations()) {
            if (m.version <= current) continue;
            for (const char* statement : m.statements)
                if (!db_->exec(statement, {}, nullptr, error))
                    return during(error, "upgrading to schema version " + std::to_string(m.version));
            if (!db_->exec("INSERT INTO schema_version (version, applied) VALUES (?1, ?2)",
                           {int_param(m.version), text_param(utc_now())}, nullptr, error))
                return during(error, "upgrading the schema");
        }
        if (current < 2 && !note_overlaps(error)) return during(error, "upgrading the schema");
        if (!tx.commit(error)) return during(error, "upgrading the schema");
        version_ = latest;
        return true;
    }

    const char* backend() const override { return db_->backend(); }
    const std::string& where() const override { return db_->where(); }
    int schema_version() const override { return version_; }
    const std::string& notice() const override { return notice_; }

    // ------------------------------------------------------------ pools

    bool add_pool(const pool_spec& definition, pool_info& out, store_error& error) override {
        error = {};
        if (!check_pool(definition, error)) return false;
        transaction tx(*db_);
        sql_rows rows;
        // The schema lock orders the pools added at once, so two that overlap
        // cannot both pass the check.
        if (!need_writes(error) || !tx.begin(true, error) || !db_->lock_schema(error) ||
            !db_->exec("SELECT id FROM pools WHERE name = ?1", {text_param(definition.name)}, &rows, error))
            return during(error, "adding pool " + definition.name);
        if (rows.size()) return fail(error, error_code::exists, "a pool named " + definition.name + " exists");
        if (!db_->exec("SELECT name, first_value, last_value, retired FROM pools WHERE format = ?1 AND digits = ?2"
                       " AND prefix = ?3 AND first_value <= ?5 AND ?4 <= last_value ORDER BY first_value LIMIT 1",
                       {text_param(sn_format_name(definition.format)), int_param(definition.digits),
                        text_param(definition.prefix), value_param(definition.first), value_param(definition.last)},
                       &rows, error))
            return during(error, "adding pool " + definition.name);
        if (rows.size()) {
            pool_spec other = definition;
            other.first = value_of(rows, 0, 1);
            other.last = value_of(rows, 0, 2);
            return fail(error, error_code::invalid,
                        "pool " + definition.name + " (" + range_text(definition) + ") overlaps pool " +
                            rows.text(0, 0) + " (" + range_text(other) + (rows.integer(0, 3) ? ", retired" : "") +
                            ") in the same number space (" + sn_format_name(definition.format) + ", " +
                            std::to_string(definition.digits) + " digits" +
                            (definition.prefix.empty() ? "" : ", prefix " + definition.prefix) +
                            "): a chip would get a number another chip has; nothing was added");
        }
        const std::string now = utc_now();
        if (!db_->exec("INSERT INTO pools (name, first_value, last_value, next_value, format, digits, prefix, created)"
                       " VALUES (?1, ?2, ?3, ?2, ?4, ?5, ?6, ?7)",
                       {text_param(definition.name), value_param(definition.first), value_param(definition.last),
                        text_param(sn_format_name(definition.format)), int_param(definition.digits), text_param(definition.prefix),
                        text_param(now)},
                       nullptr, error) ||
            !tx.commit(error)) {
            if (error.code == error_code::exists) error.message = "a pool named " + definition.name + " exists";
            return during(error, "adding pool " + definition.name);
        }
        return get_pool(definition.name, out, error);
    }

    bool list_pools(std::vector<pool_info>& out, store_error& error) override {
        out.clear();
        return read_pools("", out, error);
    }

    bool get_pool(const std::string& name, pool_info& out, store_error& error) override {
        error = {};
        if (!check_name("pool name", name, error)) return false;
        std::vector<pool_info> found;
        if (!read_pools(name, found, error)) return false;
        if (found.empty()) return fail(error, error_code::not_found, "no pool named " + name);
        out = found.front();
        return true;
    }

    bool retire_pool(const std::string& name, store_error& error) override {
        error = {};
        if (!check_name("pool name", name, error)) return false;
        transaction tx(*db_);
        sql_rows rows;
        if (!need_writes(error) || !tx.begin(true, error) ||
            !db_->exec("SELECT retired FROM pools WHERE name = ?1", {text_param(name)}, &rows, error))
            return during(error, "retiring pool " + name);
        if (!rows.size()) return fail(error, error_code::not_found, "no pool named " + name);
        if (rows.integer(0, 0)) return fail(error, error_code::state, "pool " + name + " is retired already");
        if (!db_->exec("UPDATE pools SET retired = 1, retired_at = ?2 WHERE name = ?1",
                       {text_param(name), text_param(utc_now())}, nullptr, error) ||
            !tx.commit(error))
            return during(error, "retiring pool " + name);
        return true;
    }

    // ------------------------------------------------------------ sessions

    bool start_session(const std::string& station, session_info& out, store_error& error) override {
        error = {};
        if (!check_name("station name", station, error)) return false;
        if (session_) return fail(error, error_code::state, "a session of station " + station_ + " is open already");
        if (!need_writes(error)) return false;
        const process_identity who = this_process();
        transaction tx(*db_);
        sql_rows rows;
        if (!tx.begin(true, error) ||
            !db_->exec("INSERT INTO sessions (station, host, pid, process_start, started) VALUES (?1, ?2, ?3, ?4, ?5)"
                       " RETURNING id",
                       {text_param(station), text_param(who.host), int_param(who.pid), text_param(who.start),
                        text_param(utc_now())},
                       &rows, error))
            return during(error, "starting a session of station " + station);
        const int64_t id = rows.integer(0, 0);
        // Held before the row is visible to anyone, so no probe ever sees it unheld.
        if (!db_->hold_session(id, error) || !tx.commit(error)) {
            db_->drop_session(id);
            return during(error, "starting a session of station " + station);
        }
        session_ = id;
        station_ = station;
        out = {};
        out.id = id;
        out.station = station;
        return recover_station(station, false, out.recovered, error);
    }

    bool end_session(store_error& error) override {
        error = {};
        if (!session_) return true;
        const int64_t id = session_;
        session_ = 0;
        transaction tx(*db_);
        const std::string now = utc_now();
        const bool ok = tx.begin(true, error) && void_open(id, now, nullptr, error) &&
                        db_->exec("UPDATE sessions SET ended = ?2, end_reason = 'closed' WHERE id = ?1",
                                  {int_param(id), text_param(now)}, nullptr, error) &&
                        tx.commit(error);
        db_->drop_session(id);
        return ok || during(error, "ending the session of station " + station_);
    }

    bool recover(const std::string& station, bool force, uint64_t& voided, store_error& error) override {
        error = {};
        voided = 0;
        if (!check_name("station name", station, error) || !need_writes(error)) return false;
        return recover_station(station, force, voided, error);
    }

    // ------------------------------------------------------------ numbers

    bool reserve(const std::string& pool, const std::string& chip, reservation& out, store_error& error) override {
        error = {};
        if (!need_session(error) || !check_name("pool name", pool, error) ||
            !check_text("the chip identity", chip, text_max, error))
            return false;
        const std::string what = "taking a number of pool " + pool;
        transaction tx(*db_);
        locked_pool locked;
        bool own = false;
        if (!tx.begin(true, error)) return during(error, what);
        if (!lock_pool(pool, locked, error) || !take_own(locked, chip, out, own, error)) return false;
        if (!own && !take_free(locked, chip, out, error)) return false;
        return tx.commit(error) || during(error, what);
    }

    bool reserve_many(const std::string& pool, size_t count, std::vector<reservation>& out,
                      store_error& error) override {
        error = {};
        out.clear();
        if (!need_session(error) || !check_name("pool name", pool, error)) return false;
        const std::string what = "taking " + std::to_string(count) + " numbers of pool " + pool;
        transaction tx(*db_);
        locked_pool locked;
        sql_rows rows;
        // Counted after the lock, so that it sees every reservation before this one.
        if (!tx.begin(true, error) || !lock_pool(pool, locked, error) ||
            !db_->exec("SELECT COUNT(*) FROM serials WHERE pool_id = ?1 AND state = 'released'",
                       {int_param(locked.id)}, &rows, error))
            return during(error, what);
        const pool_spec& d = locked.info.definition;
        const uint64_t free = d.last - locked.info.next + 1 + value_of(rows, 0, 0);
        if (free < count)
            return fail(error, error_code::pool_empty,
                        "pool " + pool + " has " + std::to_string(free) + " number(s) left, not enough for " +
                            std::to_string(count));
        std::vector<reservation> taken(count);
        for (reservation& r : taken)
            if (!take_free(locked, "", r, error)) return false;
        if (!tx.commit(error)) return during(error, what);
        out = std::move(taken);
        return true;
    }

    bool claim(const reservation& held, const std::string& chip, reservation& out, store_error& error) override {
        error = {};
        if (!need_session(error) || !check_text("the chip identity", chip, text_max, error)) return false;
        const std::string number = "number " + std::to_string(held.value) + " of pool " + held.pool;
        const std::string what = "giving " + number + " to chip " + chip;
        transaction tx(*db_);
        locked_pool locked;
        bool own = false;
        sql_rows rows;
        if (!tx.begin(true, error)) return during(error, what);
        if (!lock_pool(held.pool, locked, error) || !take_own(locked, chip, out, own, error)) return false;
        if (own) {
            // The chip keeps its own number: the one held for it was never sent.
            closed_number ignored;
            if (!close_reservation(held, sn_state::released, "", ignored, error)) return false;
            return tx.commit(error) || during(error, what);
        }
        if (!db_->exec("UPDATE serials SET chip = ?3, changed_at = ?4 WHERE id = ?1 AND value = ?2 AND session_id = ?5"
                       " AND state = 'reserved' AND chip IS NULL RETURNING id",
                       {int_param(held.id), value_param(held.value), opt_text(chip), text_param(utc_now()),
                        int_param(session_)},
                       &rows, error))
            return during(error, what);
        if (!rows.size()) return fail(error, error_code::state, number + " is not held for a chip by this session");
        out = held;
        out.chip = chip;
        return tx.commit(error) || during(error, what);
    }

    bool mark_burned(const reservation& r, store_error& error) override {
        return transition(r, sn_state::burned, error);
    }
    bool mark_void(const reservation& r, store_error& error) override { return transition(r, sn_state::void_, error); }
    bool release(const reservation& r, store_error& error) override { return transition(r, sn_state::released, error); }

    // ------------------------------------------------------------ records

    bool record_run(const run_record& given, const reservation* r, sn_state final_state, int64_t& run_id,
                    store_error& error) override {
        error = {};
        run_record run = given;
        if (!need_session(error) || !check_run(run, error)) return false;
        if (r && run.sn_value && *run.sn_value != r->value)
            return fail(error, error_code::invalid,
                        "the run's serial number " + std::to_string(*run.sn_value) + " is not the reserved " +
                            std::to_string(r->value));
        if (r && final_state == sn_state::reserved)
            return fail(error, error_code::invalid, "a recorded run leaves its number burned, void or released");
        if (r && run.passed && final_state != sn_state::burned)
            return fail(error, error_code::invalid, "a passed run's number is burned");
        const std::string what = "recording the run on port " + std::to_string(run.port);
        transaction tx(*db_);
        if (!tx.begin(true, error)) return during(error, what);
        closed_number number;
        if (r) {
            if (!close_reservation(*r, final_state, run.chip, number, error)) return false;
            run.sn_value = r->value;
        }
        std::vector<sql_param> p = {
            text_param(station_), int_param(session_), text_param(run.command), int_param(run.port),
            text_param(run.started), text_param(run.finished), opt_text(run.chip), opt_text(run.sn_text),
            run.sn_value ? value_param(*run.sn_value) : null_param(),
            r ? int_param(number.pool_id) : null_param(), r ? int_param(r->id) : null_param(),
            r ? text_param(state_name(number.state)) : opt_text("")};
        for (const auto& item : run.items) {
            p.push_back(item.present ? value_param(item.length) : null_param());
            p.push_back(item.present ? text_param(item.sha256) : opt_text(""));
        }
        for (const std::string* text : {&run.library_version, &run.prodstation_version, &run.operator_name,
                                        &run.work_order, &run.recipe_name, &run.recipe_version, &run.recipe_sha256})
            p.push_back(opt_text(*text));
        p.push_back(int_param(run.passed ? 1 : 0));
        p.push_back(text_param(run.outcome));
        p.push_back(int_param(run.exit_code));
        p.push_back(run.library_result ? int_param(*run.library_result) : null_param());
        p.push_back(text_param(run.message));
        p.push_back(int_param(run.interrupted ? 1 : 0));
        p.push_back(int_param(run.ms));
        std::string sql =
            "INSERT INTO runs (station, session_id, command, port, started, finished, chip, sn_text, sn_value, pool_id,"
            " serial_id, sn_state, key1_len, key1_sha256, key2_len, key2_sha256, key3_len, key3_sha256, chunk1_len,"
            " chunk1_sha256, chunk2_len, chunk2_sha256, sn_block_len, sn_block_sha256, library_version,"
            " prodstation_version, operator_name, work_order, recipe_name, recipe_version, recipe_sha256, passed,"
            " outcome, exit_code, library_result, message, interrupted, ms) VALUES (";
        sql += placeholders(1, p.size()) + ") RETURNING id";
        sql_rows rows;
        if (!db_->exec(sql, p, &rows, error)) return during(error, what);
        run_id = rows.integer(0, 0);
        if (!run.steps.empty()) {
            // One statement for all steps: one round trip.
            std::vector<sql_param> sp = {int_param(run_id)};
            std::string steps = "INSERT INTO run_steps (run_id, seq, step, outcome, event, ms) VALUES ";
            for (size_t i = 0; i < run.steps.size(); ++i) {
                const step_record& s = run.steps[i];
                const size_t at = sp.size() + 1;
                steps += (i ? ", (?1, " : "(?1, ") + placeholders(at, 5) + ")";
                sp.push_back(int_param(static_cast<int64_t>(i)));
                sp.push_back(text_param(s.step));
                sp.push_back(text_param(s.outcome));
                sp.push_back(s.event >= 0 ? int_param(s.event) : null_param());
                sp.push_back(s.ms >= 0 ? int_param(s.ms) : null_param());
            }
            if (!db_->exec(steps, sp, nullptr, error)) return during(error, what);
        }
        return tx.commit(error) || during(error, what);
    }

    bool passed_record(const std::string& chip, passed_info& out, store_error& error) override {
        error = {};
        out = {};
        if (chip.empty()) return fail(error, error_code::invalid, "no chip identity given");
        if (!check_text("the chip identity", chip, text_max, error)) return false;
        sql_rows rows;
        if (!db_->exec("SELECT id, station, finished, sn_text FROM runs WHERE chip = ?1 AND passed = 1"
                       " ORDER BY finished DESC, id DESC LIMIT 1",
                       {text_param(chip)}, &rows, error))
            return during(error, "looking up chip " + chip);
        if (rows.size()) {
            out.passed = true;
            out.run = rows.integer(0, 0);
            out.station = rows.text(0, 1);
            out.finished = rows.text(0, 2);
            out.sn_text = rows.text(0, 3);
        }
        return true;
    }

    // ------------------------------------------------------------ questions

    bool report(const run_filter& filter, production_report& out, store_error& error) override {
        error = {};
        out = {};
        std::vector<sql_param> params;
        if (!filter_params(filter, params, error)) return false;
        transaction tx(*db_);
        sql_rows rows;
        if (!tx.begin(false, error) || !check_pool_filter(filter, error) ||
            !db_->exec(std::string("SELECT r.id, r.station, r.port, r.chip, r.started, r.finished, r.passed, r.outcome,"
                                   " (SELECT st.step FROM run_steps st WHERE st.run_id = r.id AND st.outcome IN"
                                   " ('fail', 'interrupted') ORDER BY st.seq LIMIT 1), r.interrupted"
                                   " FROM runs r LEFT JOIN pools p ON p.id = r.pool_id") +
                           filter_clause + " ORDER BY r.started, r.id",
                       params, &rows, error))
            return during(error, "reporting");
        struct device {
            bool first_passed = false, passed = false;
        };
        std::map<std::string, device> devices;
        std::map<std::string, std::set<std::string>> station_devices;
        std::map<std::string, uint64_t> by_step, by_class, interrupted_by_step;
        std::map<std::pair<std::string, int>, size_t> port_index;
        std::map<std::string, size_t> station_index;
        int64_t first_ms = 0, last_ms = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::string& station = rows.text(i, 1);
            const int port = static_cast<int>(rows.integer(i, 2));
            const bool passed = rows.integer(i, 6) != 0;
            const std::string key = rows.null(i, 3) ? "run " + rows.text(i, 0) : "chip " + rows.text(i, 3);
            const bool first = devices.find(key) == devices.end();
            device& d = devices[key];
            if (first) d.first_passed = passed;
            d.passed = d.passed || passed;
            station_devices[station].insert(key);
            ++out.runs;
            const bool interrupted = !passed && rows.integer(i, 9) != 0;
            const std::string step = rows.null(i, 8) ? "none" : rows.text(i, 8);
            if (interrupted) {
                ++out.interrupted;
                ++interrupted_by_step[step];
            } else if (!passed) {
                ++by_step[step];
                ++by_class[rows.text(i, 7)];
            }
            port_row& pr = row_for(out.ports, port_index, std::make_pair(station, port));
            pr.station = station;
            pr.port = port;
            ++pr.runs;
            pr.passed += passed;
            pr.interrupted += interrupted;
            station_row& sr = row_for(out.stations, station_index, station);
            sr.station = station;
            ++sr.runs;
            sr.passed += passed;
            int64_t started = 0, finished = 0;
            utc_ms(rows.text(i, 4), started);
            utc_ms(rows.text(i, 5), finished);
            if (out.first_started.empty() || rows.text(i, 4) < out.first_started) {
                out.first_started = rows.text(i, 4);
                first_ms = started;
            }
            if (rows.text(i, 5) > out.last_finished) {
                out.last_finished = rows.text(i, 5);
                last_ms = finished;
            }
        }
        out.devices = devices.size();
        for (const auto& entry : devices) {
            out.passed += entry.second.passed;
            out.first_pass += entry.second.first_passed;
        }
        if (out.devices) {
            out.first_pass_yield = static_cast<double>(out.first_pass) / static_cast<double>(out.devices);
            out.final_yield = static_cast<double>(out.passed) / static_cast<double>(out.devices);
        }
        if (last_ms > first_ms) {
            out.span_seconds = static_cast<double>(last_ms - first_ms) / 1000.0;
            out.units_per_hour = static_cast<double>(out.passed) * 3600000.0 / static_cast<double>(last_ms - first_ms);
        }
        sort_counts(by_step, out.failures_by_step);
        sort_counts(by_class, out.failures_by_class);
        sort_counts(interrupted_by_step, out.interrupted_by_step);
        std::sort(out.ports.begin(), out.ports.end(), [](const port_row& a, const port_row& b) {
            return a.station != b.station ? a.station < b.station : a.port < b.port;
        });
        std::sort(out.stations.begin(), out.stations.end(),
                  [](const station_row& a, const station_row& b) { return a.station < b.station; });
        for (auto& s : out.stations) s.devices = station_devices[s.station].size();
        return true;
    }

    bool trace(const trace_query& query, std::vector<stored_run>& out, store_error& error) override {
        error = {};
        out.clear();
        const char* what = query.by_chip ? "chip identity" : "serial number";
        if (query.value.empty()) return fail(error, error_code::invalid, std::string("no ") + what + " given");
        if (!check_text(what, query.value, text_max, error)) return false;
        const std::string where = query.by_chip ? " WHERE r.chip = ?1" : " WHERE r.sn_text = ?1";
        transaction tx(*db_);
        return (tx.begin(false, error) && read_runs(where, {text_param(query.value)}, true, out, error)) ||
               during(error, std::string("tracing ") + what + " " + query.value);
    }

    bool export_runs(const run_filter& filter, bool with_steps, std::vector<stored_run>& out,
                     store_error& error) override {
        error = {};
        out.clear();
        std::vector<sql_param> params;
        if (!filter_params(filter, params, error)) return false;
        transaction tx(*db_);
        if (!tx.begin(false, error) || !check_pool_filter(filter, error)) return during(error, "exporting");
        return read_runs(filter_clause, params, with_steps, out, error) || during(error, "exporting");
    }

private:
    bool need_writes(store_error& error) {
        return !read_only_ ||
               fail(error, error_code::invalid, "the database " + db_->where() + " was opened for reading only");
    }

    // Inside the upgrade's transaction: pools that overlapped before the
    // database refused it, and the numbers they gave twice.
    bool note_overlaps(store_error& error) {
        sql_rows pairs, twice;
        if (!db_->exec(std::string("SELECT a.name, b.name FROM pools a") + overlap_join +
                           " WHERE a.id < b.id ORDER BY a.name, b.name",
                       {}, &pairs, error) ||
            !db_->exec("SELECT s.value, p.name, s.state FROM serials s JOIN pools p ON p.id = s.pool_id"
                       " WHERE s.state IN ('reserved', 'burned') AND EXISTS (SELECT 1 FROM serials c WHERE c.clash <> 0"
                       " AND c.number_space = s.number_space AND c.value = s.value) ORDER BY s.value, s.id",
                       {}, &twice, error))
            return false;
        if (!pairs.size()) return true;
        notice_ = "the database " + db_->where() + " holds pools that overlap in one number space:";
        for (size_t i = 0; i < pairs.size(); ++i)
            notice_ += std::string(i ? "," : "") + " " + pairs.text(i, 0) + " and " + pairs.text(i, 1);
        if (twice.size()) {
            constexpr size_t shown = 20;
            notice_ += "; numbers given in two pools (value: pool state, ...):";
            size_t listed = 0;
            for (size_t i = 0; i < twice.size(); ++i) {
                const bool first = i == 0 || twice.text(i, 0) != twice.text(i - 1, 0);
                if (first && ++listed > shown) {
                    notice_ += " and more";
                    break;
                }
                notice_ += (first ? std::string(i ? "; " : " ") + twice.text(i, 0) + ":" : std::string(",")) + " " +
                           twice.text(i, 1) + " " + twice.text(i, 2);
            }
            notice_ += " (trace --sn shows their runs)";
        }
        notice_ += ". They are kept as they are; from now on a number is reserved or burned in one pool only, and a "
                   "station refuses a pool that overlaps another: retire the overlapping pools and add ones that do "
                   "not overlap";
        return true;
    }

    // A pool locked for taking numbers, inside a write transaction.
    struct locked_pool {
        pool_info info;
        int64_t id = 0;
    };

    // The pool's row lock orders every reservation of the pool; the
    // session's, the end of the session by a forced recovery.
    bool lock_pool(const std::string& pool, locked_pool& out, store_error& error) {
        const std::string what = "taking a number of pool " + pool;
        sql_rows rows;
        if (!db_->exec(std::string("SELECT ") + pool_columns +
                           ", e.ended, e.end_reason FROM pools p CROSS JOIN sessions e WHERE p.name = ?1"
                           " AND e.id = ?2 {lock}",
                       {text_param(pool), int_param(session_)}, &rows, error))
            return during(error, what);
        if (!rows.size()) return fail(error, error_code::not_found, "no pool named " + pool);
        if (!rows.null(0, 10))
            return fail(error, error_code::session_ended,
                        "the session of station " + station_ + " was ended at " + rows.text(0, 10) + " (" +
                            rows.text(0, 11) + (rows.text(0, 11) == "forced" ? ", by pool recover --force" : "") +
                            "): it takes no more numbers; start the station again");
        read_pool(rows, 0, out.info);
        out.id = rows.integer(0, 0);
        if (out.info.retired)
            return fail(error, error_code::pool_retired, "pool " + pool + " is retired: it issues no numbers");
        return true;
    }

    void describe_number(const locked_pool& pool, const std::string& chip, reservation& out) {
        out = {};
        out.pool = pool.info.definition.name;
        out.format = pool.info.definition.format;
        out.digits = pool.info.definition.digits;
        out.prefix = pool.info.definition.prefix;
        out.chip = chip;
    }

    // The chip's own number, if its frame may have been sent before: `own`
    // says whether the chip holds one.
    bool take_own(const locked_pool& pool, const std::string& chip, reservation& out, bool& own, store_error& error) {
        own = false;
        if (chip.empty()) return true;
        const std::string& name = pool.info.definition.name;
        const std::string what = "taking a number of pool " + name;
        sql_rows rows;
        if (!db_->exec("SELECT s.id, s.value, s.state, e.station FROM serials s LEFT JOIN sessions e"
                       " ON e.id = s.session_id WHERE s.pool_id = ?1 AND s.chip = ?2",
                       {int_param(pool.id), text_param(chip)}, &rows, error))
            return during(error, what);
        if (!rows.size()) return true;
        if (rows.text(0, 2) == "reserved")
            return fail(error, error_code::chip_busy,
                        "chip " + chip + " holds number " + rows.text(0, 1) + " of pool " + name +
                            " in a reservation still open by station " + rows.text(0, 3) +
                            " (if that station is down, recover it)");
        describe_number(pool, chip, out);
        out.id = rows.integer(0, 0);
        out.value = value_of(rows, 0, 1);
        out.reused = true;
        own = true;
        return db_->exec("UPDATE serials SET prior_state = state, state = 'reserved', session_id = ?2,"
                         " reserved_at = ?3, changed_at = ?3 WHERE id = ?1",
                         {int_param(out.id), int_param(session_), text_param(utc_now())}, nullptr, error) ||
               during(error, what);
    }

    // The lowest released number, else the pool's next.
    bool take_free(locked_pool& pool, const std::string& chip, reservation& out, store_error& error) {
        const pool_spec& d = pool.info.definition;
        const std::string what = "taking a number of pool " + d.name;
        const std::string now = utc_now();
        describe_number(pool, chip, out);
        sql_rows rows;
        if (!db_->exec("SELECT id, value FROM serials WHERE pool_id = ?1 AND state = 'released' ORDER BY value LIMIT 1",
                       {int_param(pool.id)}, &rows, error))
            return during(error, what);
        if (rows.size()) {
            out.id = rows.integer(0, 0);
            out.value = value_of(rows, 0, 1);
            if (!db_->exec("UPDATE serials SET state = 'reserved', chip = ?2, session_id = ?3, prior_state = NULL,"
                           " clash = 0, reserved_at = ?4, changed_at = ?4 WHERE id = ?1 AND state = 'released'",
                           {int_param(out.id), opt_text(chip), int_param(session_), text_param(now)}, nullptr,
                           error)) {
                number_given_elsewhere(error, "number " + number_text(d, out.value) + " of pool " + d.name);
                return during(error, what);
            }
            return true;
        }
        if (pool.info.next > d.last)
            return fail(error, error_code::pool_empty,
                        "pool " + d.name + " is empty: all " + std::to_string(d.last - d.first + 1) + " numbers from " +
                            std::to_string(d.first) + " to " + std::to_string(d.last) +
                            " are issued and none is released");
        out.value = pool.info.next;
        if (!db_->exec("INSERT INTO serials (pool_id, value, state, chip, session_id, reserved_at, changed_at,"
                       " number_space) VALUES (?1, ?2, 'reserved', ?3, ?4, ?5, ?5, ?6) RETURNING id",
                       {int_param(pool.id), value_param(out.value), opt_text(chip), int_param(session_),
                        text_param(now), text_param(number_space(d))},
                       &rows, error) ||
            !db_->exec("UPDATE pools SET next_value = next_value + 1 WHERE id = ?1", {int_param(pool.id)}, nullptr,
                       error)) {
            number_given_elsewhere(error, "number " + number_text(d, out.value) + " of pool " + d.name);
            return during(error, what);
        }
        out.id = rows.integer(0, 0);
        ++pool.info.next;
        return true;
    }

    bool need_session(store_error& error) {
        return session_ || fail(error, error_code::no_session, "no station session is open: start one first");
    }

    static std::string placeholders(size_t from, size_t count) {
        std::string s;
        for (size_t i = 0; i < count; ++i) s += (i ? ", ?" : "?") + std::to_string(from + i);
        return s;
    }

    bool check_run(run_record& run, store_error& error) {
        if (!check_name("command", run.command, error)) return false;
        if (run.port < 0 || run.port > 65535) return fail(error, error_code::invalid, "port " + std::to_string(run.port) + " is out of range");
        if (!check_time("the start time", run.started, run.started, error) ||
            !check_time("the finish time", run.finished, run.finished, error))
            return false;
        if (run.finished < run.started)
            return fail(error, error_code::invalid,
                        "the run finished (" + run.finished + ") before it started (" + run.started + ")");
        if (!check_text("the chip identity", run.chip, text_max, error) ||
            !check_text("the serial number", run.sn_text, text_max, error) ||
            !check_text("the library version", run.library_version, name_max, error) ||
            !check_text("the prodstation version", run.prodstation_version, name_max, error) ||
            !check_text("the operator", run.operator_name, text_max, error) ||
            !check_text("the work order", run.work_order, text_max, error) ||
            !check_text("the recipe name", run.recipe_name, text_max, error) ||
            !check_text("the recipe version", run.recipe_version, name_max, error) ||
            !check_name("outcome class", run.outcome, error))
            return false;
        if (run.message.size() > message_max)
            return fail(error, error_code::invalid, "the message is longer than " + std::to_string(message_max) + " bytes");
        if (!run.recipe_sha256.empty() && !check_sha256("the recipe's", run.recipe_sha256, error)) return false;
        for (int i = 0; i < item_count; ++i)
            if (run.items[i].present && !check_sha256(item_name(i), run.items[i].sha256, error)) return false;
        if (run.exit_code < 0 || run.exit_code > 255)
            return fail(error, error_code::invalid, "exit code " + std::to_string(run.exit_code) + " is out of range");
        if (run.ms < 0) return fail(error, error_code::invalid, "the run's time is negative");
        if (run.sn_value && *run.sn_value > serial_max)
            return fail(error, error_code::invalid, "serial numbers above " + std::to_string(serial_max) + " are not supported");
        for (const step_record& s : run.steps)
            if (!check_name("step name", s.step, error) || !check_name("outcome of step " + s.step, s.outcome, error))
                return false;
        return true;
    }

    bool read_pools(const std::string& name, std::vector<pool_info>& out, store_error& error) {
        transaction tx(*db_);
        sql_rows pools, counts, overlaps;
        const sql_param filter = opt_text(name);
        if (!tx.begin(false, error) ||
            !db_->exec(std::string("SELECT ") + pool_columns + " FROM pools p WHERE ?1 IS NULL OR p.name = ?1 ORDER BY p.name",
                       {filter}, &pools, error) ||
            !db_->exec(std::string("SELECT a.id, b.name FROM pools a") + overlap_join +
                           " WHERE ?1 IS NULL OR a.name = ?1 ORDER BY b.name",
                       {filter}, &overlaps, error) ||
            !db_->exec("SELECT s.pool_id, s.state, COUNT(*) FROM serials s JOIN pools p ON p.id = s.pool_id"
                       " WHERE ?1 IS NULL OR p.name = ?1 GROUP BY s.pool_id, s.state",
                       {filter}, &counts, error))
            return during(error, "reading pools");
        std::map<int64_t, size_t> index;
        for (size_t i = 0; i < pools.size(); ++i) {
            pool_info p;
            read_pool(pools, i, p);
            index[pools.integer(i, 0)] = out.size();
            out.push_back(p);
        }
        for (size_t i = 0; i < counts.size(); ++i) {
            auto found = index.find(counts.integer(i, 0));
            if (found == index.end()) continue;
            pool_info& p = out[found->second];
            const std::string& state = counts.text(i, 1);
            const uint64_t n = value_of(counts, i, 2);
            (state == "reserved" ? p.reserved : state == "burned" ? p.burned : state == "void" ? p.void_count
                                                                                             : p.released) += n;
        }
        for (size_t i = 0; i < overlaps.size(); ++i) {
            auto found = index.find(overlaps.integer(i, 0));
            if (found != index.end()) out[found->second].overlaps.push_back(overlaps.text(i, 1));
        }
        for (pool_info& p : out) {
            p.issued = p.next - p.definition.first;
            p.free = p.definition.last - p.next + 1 + p.released;
        }
        return true;
    }

    struct closed_number {
        int64_t pool_id = 0;
        sn_state state = sn_state::void_;
    };

    bool transition(const reservation& r, sn_state target, store_error& error) {
        error = {};
        if (!need_session(error)) return false;
        if (target == sn_state::reserved)
            return fail(error, error_code::invalid, "a reservation ends burned, void or released");
        transaction tx(*db_);
        closed_number number;
        if (!tx.begin(true, error)) return during(error, "closing the reservation of number " + std::to_string(r.value));
        return close_reservation(r, target, "", number, error) &&
               (tx.commit(error) || during(error, "closing the reservation of number " + std::to_string(r.value)));
    }

    // Inside a write transaction: the number's state as the device left it.
    bool close_reservation(const reservation& r, sn_state target, const std::string& chip, closed_number& out,
                           store_error& error) {
        const std::string number = "number " + std::to_string(r.value) + " of pool " + r.pool;
        sql_rows rows;
        if (!db_->exec("SELECT s.state, s.session_id, s.prior_state, s.pool_id, s.value, s.chip, p.name FROM serials s"
                       " JOIN pools p ON p.id = s.pool_id WHERE s.id = ?1",
                       {int_param(r.id)}, &rows, error))
            return during(error, "closing the reservation of " + number);
        if (!rows.size() || value_of(rows, 0, 4) != r.value || rows.text(0, 6) != r.pool)
            return fail(error, error_code::not_found, "no reservation of " + number);
        const std::string state = rows.text(0, 0);
        if (rows.integer(0, 1) != session_ || (state != "reserved" && state != "void"))
            return fail(error, error_code::state, number + " is not reserved by this session (it is " + state + ")");
        const std::string held = rows.text(0, 5);
        if (!chip.empty() && !held.empty() && chip != held)
            return fail(error, error_code::invalid,
                        "the run's chip " + chip + " is not chip " + held + " that " + number + " was reserved for");
        out.pool_id = rows.integer(0, 3);
        out.state = target;
        std::string new_chip = held.empty() ? chip : held;
        if (target == sn_state::released) {
            if (!rows.null(0, 2)) {
                // The chip's own number, taken again: it stays the chip's.
                out.state = rows.text(0, 2) == "burned" ? sn_state::burned : sn_state::void_;
            } else {
                new_chip.clear();
            }
        }
        // Made void by a forced recovery while this process lived: the frame
        // may have been sent, so it never goes back to the pool.
        if (state == "void" && out.state == sn_state::released) out.state = sn_state::void_;
        if (!db_->exec("UPDATE serials SET state = ?2, chip = ?3, prior_state = NULL, changed_at = ?4 WHERE id = ?1",
                       {int_param(r.id), text_param(state_name(out.state)), opt_text(new_chip), text_param(utc_now())},
                       nullptr, error)) {
            if (number_given_elsewhere(error, number)) return during(error, "closing the reservation of " + number);
            if (error.code == error_code::exists)
                error = {error_code::invalid, "chip " + chip + " holds another number of pool " + r.pool};
            return during(error, "closing the reservation of " + number);
        }
        return true;
    }

    // Inside a write transaction: open reservations of a session become void.
    bool void_open(int64_t session, const std::string& now, uint64_t* count, store_error& error) {
        sql_rows rows;
        if (!db_->exec("UPDATE serials SET state = 'void', prior_state = NULL, changed_at = ?2"
                       " WHERE session_id = ?1 AND state = 'reserved' RETURNING id",
                       {int_param(session), text_param(now)}, &rows, error))
            return false;
        if (count) *count += rows.size();
        return true;
    }

    bool recover_station(const std::string& station, bool force, uint64_t& voided, store_error& error) {
        sql_rows rows;
        if (!db_->exec("SELECT id, host, pid, process_start FROM sessions WHERE station = ?1 AND ended IS NULL"
                       " AND id <> ?2 ORDER BY id",
                       {text_param(station), int_param(session_)}, &rows, error))
            return during(error, "recovering station " + station);
        for (size_t i = 0; i < rows.size(); ++i) {
            session_row s;
            s.id = rows.integer(i, 0);
            s.who.host = rows.text(i, 1);
            s.who.pid = rows.integer(i, 2);
            s.who.start = rows.text(i, 3);
            liveness state = liveness::unknown;
            if (!db_->probe_session(s, state, error)) return during(error, "recovering station " + station);
            if (state != liveness::dead && !force) continue;
            transaction tx(*db_);
            const std::string now = utc_now();
            // The session ends first: a reservation it is taking meanwhile
            // either sees the end or is committed before the numbers are voided.
            const bool ok = tx.begin(true, error) &&
                            db_->exec("UPDATE sessions SET ended = ?2, end_reason = ?3 WHERE id = ?1 AND ended IS NULL",
                                      {int_param(s.id), text_param(now),
                                       text_param(state == liveness::dead ? "recovered" : "forced")},
                                      nullptr, error) &&
                            void_open(s.id, now, &voided, error) && tx.commit(error);
            db_->end_probe(s.id);
            if (!ok) return during(error, "recovering station " + station);
        }
        // Reservations that ended sessions still hold (taken after a forced
        // end, by a program that did not refuse that yet): nobody closes them.
        transaction tx(*db_);
        if (!tx.begin(true, error) ||
            !db_->exec("UPDATE serials SET state = 'void', prior_state = NULL, changed_at = ?2 WHERE state = 'reserved'"
                       " AND session_id IN (SELECT id FROM sessions WHERE station = ?1 AND ended IS NOT NULL)"
                       " RETURNING id",
                       {text_param(station), text_param(utc_now())}, &rows, error) ||
            !tx.commit(error))
            return during(error, "recovering station " + station);
        voided += rows.size();
        return true;
    }

    bool filter_params(const run_filter& f, std::vector<sql_param>& params, store_error& error) {
        std::string since, until;
        if ((!f.since.empty() && !check_time("since", f.since, since, error)) ||
            (!f.until.empty() && !check_time("until", f.until, until, error)))
            return false;
        if ((!f.station.empty() && !check_name("station name", f.station, error)) ||
            (!f.pool.empty() && !check_name("pool name", f.pool, error)))
            return false;
        params = {opt_text(since), opt_text(until), opt_text(f.station), opt_text(f.pool)};
        return true;
    }

    bool check_pool_filter(const run_filter& f, store_error& error) {
        if (f.pool.empty()) return true;
        sql_rows rows;
        if (!db_->exec("SELECT id FROM pools WHERE name = ?1", {text_param(f.pool)}, &rows, error)) return false;
        return rows.size() || fail(error, error_code::not_found, "no pool named " + f.pool);
    }

    bool read_runs(const std::string& where, const std::vector<sql_param>& params, bool with_steps,
                   std::vector<stored_run>& out, store_error& error) {
        const std::string from = " FROM runs r LEFT JOIN pools p ON p.id = r.pool_id" + where;
        sql_rows rows;
        if (!db_->exec(std::string("SELECT ") + run_columns + from + " ORDER BY r.started, r.id", params, &rows, error))
            return false;
        std::map<int64_t, size_t> index;
        for (size_t i = 0; i < rows.size(); ++i) {
            stored_run s;
            read_run(rows, i, s);
            index[s.id] = out.size();
            out.push_back(std::move(s));
        }
        if (!with_steps || out.empty()) return true;
        sql_rows steps;
        if (!db_->exec("SELECT st.run_id, st.step, st.outcome, st.event, st.ms FROM run_steps st WHERE st.run_id IN"
                       " (SELECT r.id" + from + ") ORDER BY st.run_id, st.seq",
                       params, &steps, error))
            return false;
        for (size_t i = 0; i < steps.size(); ++i) {
            auto found = index.find(steps.integer(i, 0));
            if (found == index.end()) continue;
            step_record s;
            s.step = steps.text(i, 1);
            s.outcome = steps.text(i, 2);
            s.event = steps.null(i, 3) ? -1 : static_cast<int>(steps.integer(i, 3));
            s.ms = steps.null(i, 4) ? -1 : steps.integer(i, 4);
            out[found->second].run.steps.push_back(s);
        }
        return true;
    }

    std::unique_ptr<sql_db> db_;
    bool read_only_ = false;
    std::string notice_;
    int version_ = 0;
    int64_t session_ = 0;
    std::string station_;
};

}  // namespace

std::unique_ptr<production_store> make_store(std::unique_ptr<sql_db> db, bool read_only, store_error& error) {
    auto store = std::make_unique<sql_store>(std::move(db));
    if (!store->migrate(read_only, error)) return nullptr;
    return store;
}

}  // namespace prodstation::store::detail
