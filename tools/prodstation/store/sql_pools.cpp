// Serial-number pools: added only where no other pool of the number space
// overlaps them, listed with their counts, retired.
#include <nlohmann/json.hpp>

#include <map>

#include "sql_store.h"

namespace prodstation::store::detail {

namespace {

// Keeps the pools of serial numbers: ranges that share a number space when format, digit count and
// prefix are equal. add_pool checks the definition, then looks for a clash and inserts under the
// schema lock, and reads the result back through get_pool. get_pool and list_pools both rest on
// read_pools, which puts a pool together from its row, its counts by state, its leases and its
// overlaps. count_moved and count_voided keep the stored counts in step when numbers change state,
// so they belong in the transaction that makes the change.
constexpr uint32_t digits_max = 128;

// The largest value that `digits` digits of the format hold.
uint64_t digits_capacity(sn_format format, uint32_t digits) {
    // Formats other than hex, ascii among them, count in decimal.
    const uint64_t base = format == sn_format::hex ? 16 : 10;
    uint64_t max = 0;
    for (uint32_t i = 0; i < digits; ++i) {
        // Tests before multiplying, so max never passes serial_max or overflows; a width that
        // could hold more is capped there. Below the cap each round appends the highest digit:
        // three decimal digits give 9, 99, 999, and four hex digits end at 65535.
        if (max > (serial_max - (base - 1)) / base) return serial_max;
        max = max * base + (base - 1);
    }
    return max;
}

// Looks at the definition alone, without the database. The order matters: the digit count is
// bounded before digits_capacity loops over it, and because first is at most last, the later
// limits on last hold for first as well.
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

std::string range_text(const pool_spec& d) { return number_text(d, d.first) + " to " + number_text(d, d.last); }

// The schema from which the store keeps its pools' counts.
constexpr int counts_version = 9;

// Each pool's numbers by state: kept (from counts_version on), or counted.
constexpr const char* kept_counts =
    "SELECT c.pool_id, 'reserved', c.n_reserved FROM pool_counts c JOIN pools p ON p.id = c.pool_id"
    " WHERE ?1 IS NULL OR p.name = ?1 UNION ALL SELECT c.pool_id, 'burned', c.n_burned FROM pool_counts c"
    " JOIN pools p ON p.id = c.pool_id WHERE ?1 IS NULL OR p.name = ?1 UNION ALL SELECT c.pool_id, 'void',"
    " c.n_void FROM pool_counts c JOIN pools p ON p.id = c.pool_id WHERE ?1 IS NULL OR p.name = ?1"
    " UNION ALL SELECT c.pool_id, 'released', c.n_released FROM pool_counts c JOIN pools p ON p.id = c.pool_id"
    " WHERE ?1 IS NULL OR p.name = ?1";
// Gives the same three columns as kept_counts, so read_pools can append its lease query to either
// one. A state without numbers has no row here, where kept_counts gives a row with its stored
// count.
constexpr const char* counted =
    "SELECT s.pool_id, s.state, COUNT(*) FROM serials s JOIN pools p ON p.id = s.pool_id"
    " WHERE ?1 IS NULL OR p.name = ?1 GROUP BY s.pool_id, s.state";

// A state's name, which names its count's column.
bool known_state(const char* state) {
    for (sn_state s : {sn_state::reserved, sn_state::burned, sn_state::void_, sn_state::released})
        if (std::string(state_name(s)) == state) return true;
    return false;
}

}  // namespace

std::string number_text(const pool_spec& d, uint64_t value) {
    std::string digits;
    const uint64_t base = d.format == sn_format::hex ? 16 : 10;
    // The loop runs at least once, so zero gives the digit 0 and not an empty string.
    do {
        digits.insert(digits.begin(), "0123456789ABCDEF"[value % base]);
        value /= base;
    } while (value);
    // Pads on the left to the pool's width and never cuts a longer number. In an ascii pool of 6
    // digits with prefix AB, 42 becomes AB000042; in a hex pool of 4 digits without a prefix, 255
    // becomes 00FF.
    if (digits.size() < d.digits) digits.insert(0, d.digits - digits.size(), '0');
    return d.prefix + digits;
}

// Reads by position, so pool_columns must keep this order. Column 0, the id, is left to the
// caller, and the counts, leases and overlaps are filled in by read_pools.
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

bool sql_store::add_pool(const pool_spec& definition, pool_info& out, store_error& error) {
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
    // Two inclusive ranges overlap when each starts no later than the other ends. Against an
    // existing 200 to 299, a new 100 to 199 passes because 200 is above 199, while 150 to 200 is
    // refused for sharing 200. Retired pools are not filtered out, so their ranges stay taken.
    if (!db_->exec("SELECT name, first_value, last_value, retired FROM pools WHERE format = ?1 AND digits = ?2"
                   " AND prefix = ?3 AND first_value <= ?5 AND ?4 <= last_value ORDER BY first_value LIMIT 1",
                   {text_param(sn_format_name(definition.format)), int_param(definition.digits),
                    text_param(definition.prefix), value_param(definition.first), value_param(definition.last)},
                   &rows, error))
        return during(error, "adding pool " + definition.name);
    if (rows.size()) {
        // The query matched format, digits and prefix, so the other pool's numbers can be written
        // with a copy of this definition that differs only in its range.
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
    // ?2 is used twice, so next_value starts at first. The returned id is read for the pool_counts
    // row only after the insert succeeded, as || stops at the first failure. Pool, counts row and
    // audit entry share one commit; without the counts row, later updates by count_moved would
    // match nothing.
    if (!db_->exec("INSERT INTO pools (name, first_value, last_value, next_value, format, digits, prefix, created)"
                   " VALUES (?1, ?2, ?3, ?2, ?4, ?5, ?6, ?7) RETURNING id",
                   {text_param(definition.name), value_param(definition.first), value_param(definition.last),
                    text_param(sn_format_name(definition.format)), int_param(definition.digits), text_param(definition.prefix),
                    text_param(now)},
                   &rows, error) ||
        !db_->exec("INSERT INTO pool_counts (pool_id) VALUES (?1)", {int_param(rows.integer(0, 0))}, nullptr, error) ||
        !append_audit("pool add",
                      nlohmann::json{{"pool", definition.name}, {"first", number_text(definition, definition.first)},
                                     {"last", number_text(definition, definition.last)},
                                     {"format", sn_format_name(definition.format)}, {"digits", definition.digits},
                                     {"prefix", definition.prefix}}
                          .dump(),
                      error) ||
        !tx.commit(error)) {
        // An exists error from these statements gets the same wording as the name check above.
        if (error.code == error_code::exists) error.message = "a pool named " + definition.name + " exists";
        return during(error, "adding pool " + definition.name, line_role::administrator);
    }
    // Waits until the commit, because read_pools begins a transaction of its own.
    return get_pool(definition.name, out, error);
}

bool sql_store::list_pools(std::vector<pool_info>& out, store_error& error) {
    out.clear();
    return read_pools("", out, error);
}

bool sql_store::get_pool(const std::string& name, pool_info& out, store_error& error) {
    error = {};
    if (!check_name("pool name", name, error)) return false;
    std::vector<pool_info> found;
    if (!read_pools(name, found, error)) return false;
    if (found.empty()) return fail(error, error_code::not_found, "no pool named " + name);
    // The name picks at most one pool, since add_pool refuses a name already in use.
    out = found.front();
    return true;
}

bool sql_store::retire_pool(const std::string& name, store_error& error) {
    error = {};
    if (!check_name("pool name", name, error)) return false;
    transaction tx(*db_);
    sql_rows rows;
    if (!need_writes(error) || !tx.begin(true, error) ||
        !db_->exec("SELECT retired FROM pools WHERE name = ?1", {text_param(name)}, &rows, error))
        return during(error, "retiring pool " + name);
    if (!rows.size()) return fail(error, error_code::not_found, "no pool named " + name);
    // Retiring twice is an error, so the first retired_at is not overwritten and the audit gets no
    // second entry.
    if (rows.integer(0, 0)) return fail(error, error_code::state, "pool " + name + " is retired already");
    if (!db_->exec("UPDATE pools SET retired = 1, retired_at = ?2 WHERE name = ?1",
                   {text_param(name), text_param(utc_now())}, nullptr, error) ||
        !append_audit("pool retire", nlohmann::json{{"pool", name}}.dump(), error) || !tx.commit(error))
        return during(error, "retiring pool " + name, line_role::administrator);
    return true;
}

// Appends to out without clearing it, so callers pass an empty vector or clear it first. The
// queries run in one transaction because their results are combined below.
bool sql_store::read_pools(const std::string& name, std::vector<pool_info>& out, store_error& error) {
    transaction tx(*db_);
    sql_rows pools, counts, overlaps;
    std::vector<lease_info> leases;
    // A NULL filter makes each query take all pools; otherwise it takes the one with that name.
    const sql_param filter = opt_text(name);
    if (!tx.begin(false, error) ||
        !db_->exec(std::string("SELECT ") + pool_columns + " FROM pools p WHERE ?1 IS NULL OR p.name = ?1 ORDER BY p.name",
                   {filter}, &pools, error) ||
        !db_->exec(std::string("SELECT a.id, b.name FROM pools a") + overlap_join +
                       " WHERE ?1 IS NULL OR a.name = ?1 ORDER BY b.name",
                   {filter}, &overlaps, error) ||
        !db_->exec(std::string(version_ >= counts_version ? kept_counts : counted) +
                       // A lease's numbers not taken yet: held while it is open, void once it ended.
                       " UNION ALL SELECT l.pool_id, CASE WHEN l.ended_at IS NULL THEN 'leased' ELSE 'void' END,"
                       " SUM(l.last_value + 1 - l.next_value) FROM leases l JOIN pools p ON p.id = l.pool_id"
                       " WHERE ?1 IS NULL OR p.name = ?1 GROUP BY l.pool_id, CASE WHEN l.ended_at IS NULL THEN 'leased'"
                       " ELSE 'void' END",
                   {filter}, &counts, error) ||
        !read_leases(name, leases, error))
        return during(error, "reading pools");
    // Maps a pool's id to its position in out. Positions stay right while the vector grows, where
    // pointers to its elements could be left dangling.
    std::map<int64_t, size_t> index;
    for (size_t i = 0; i < pools.size(); ++i) {
        pool_info p;
        read_pool(pools, i, p);
        index[pools.integer(i, 0)] = out.size();
        out.push_back(p);
    }
    for (size_t i = 0; i < counts.size(); ++i) {
        auto found = index.find(counts.integer(i, 0));
        // Rows whose pool was not read above have nowhere to go and are passed over.
        if (found == index.end()) continue;
        pool_info& p = out[found->second];
        const std::string& state = counts.text(i, 1);
        // Added rather than assigned, because void can come in two rows: the numbers voided one by
        // one and the untaken rest of ended leases. With 3 voided and an ended lease at next 150
        // of last 159, the rest is 159 + 1 - 150 = 10, so void_count becomes 13. A state not named
        // in the chain below lands in released.
        const uint64_t n = value_of(counts, i, 2);
        (state == "reserved" ? p.reserved
         : state == "burned" ? p.burned
         : state == "void"   ? p.void_count
         : state == "leased" ? p.leased
                             : p.released) += n;
    }
    for (size_t i = 0; i < overlaps.size(); ++i) {
        auto found = index.find(overlaps.integer(i, 0));
        if (found != index.end()) out[found->second].overlaps.push_back(overlaps.text(i, 1));
    }
    for (const lease_info& l : leases)
        for (pool_info& p : out)
            if (p.definition.name == l.pool) p.leases.push_back(l);
    // Runs after the counts, since free needs released. For 100 to 199 with next at 130 and 5
    // released, issued is 30 and free is 70 + 5 = 75. Once next reaches 200 the range itself adds
    // 0 and only released numbers are free.
    for (pool_info& p : out) {
        p.issued = p.next - p.definition.first;
        p.free = p.definition.last - p.next + 1 + p.released;
    }
    return true;
}

// Moves n numbers of a pool from one state's count to another's; a null from adds to the target
// alone. It does not touch the serials, so the caller must change them in the same transaction or
// the counts drift from the rows.
bool sql_store::count_moved(int64_t pool_id, const char* from, const char* to, int64_t n, store_error& error) {
    if (!known_state(to) || (from && !known_state(from)))
        return fail(error, error_code::database, "a number's state is unknown to the pools' counts");
    // With equal states the UPDATE would set the same column twice, and there is nothing to move
    // anyway.
    if (!n || (from && std::string(from) == to)) return true;
    // Column names cannot be bound as parameters, hence the text; the known_state check above must
    // stay before it. From reserved to burned with n = 3, n_burned gains 3 and n_reserved loses 3.
    std::string set = std::string("n_") + to + " = n_" + to + " + ?2";
    if (from) set += std::string(", n_") + from + " = n_" + from + " - ?2";
    return db_->exec("UPDATE pool_counts SET " + set + " WHERE pool_id = ?1", {int_param(pool_id), int_param(n)},
                     nullptr, error);
}

bool sql_store::count_voided(const sql_rows& rows, const char* from, store_error& error) {
    // In the pools' order, so that two transactions never wait on each other's counts.
    std::map<int64_t, int64_t> by_pool;
    // Expects one row per voided number, with the pool's id in column 0. Rows for pools 7, 3, 7
    // become 1 for pool 3 and then 2 for pool 7, as the map sorts by id.
    for (size_t i = 0; i < rows.size(); ++i) ++by_pool[rows.integer(i, 0)];
    for (const auto& [pool, n] : by_pool)
        if (!count_moved(pool, from, "void", n, error)) return false;
    return true;
}

}  // namespace prodstation::store::detail
