// The audit trail: one row per change of the line's configuration, appended
// in the transaction of the change and chained by SHA-256; and the roles a
// line's PostgreSQL server sets up.
#include "platform/files.h"
#include "platform/host.h"
#include "sql_store.h"

namespace prodstation::store {

namespace {

// Chains the trail so that verify_audit can walk it from row 1 and name the first row that does
// not fit. append_audit locks the trail, reads the newest row, takes the next id, copies that
// row's hash into prev_hash and stores a hash over the new row's other fields. The first row has
// no predecessor and holds 64 zeros instead. Writing and checking both go through audit_hash, so a
// change to the encoding would make rows already stored fail the check. roles_sql stands apart: it
// only builds the text of a script.
const std::string no_row_before(64, '0');
constexpr int64_t audit_page = 1000;
constexpr int audit_schema = 5;  // the migration that made the trail

}  // namespace

// Each field is written as its length in bytes, a colon, the field and a comma, so text cannot
// move between neighbouring fields unnoticed: "a","bc" gives "1:a,2:bc," while "ab","c" gives
// "2:ab,1:c,". The row's own hash is left out, since it is computed from this text. The order of
// the fields is part of the format.
std::string audit_encoding(const audit_row& row) {
    std::string out;
    for (const std::string& field : {std::to_string(row.id), row.at, row.station, row.host, row.os_user, row.db_user,
                                     row.operator_name, row.action, row.detail, row.prev_hash})
        out += std::to_string(field.size()) + ":" + field + ",";
    return out;
}

// Because the encoding includes prev_hash, a row's hash depends on the row before it and, through
// that, on the whole chain back to row 1.
std::string audit_hash(const audit_row& row) {
    const std::string encoded = audit_encoding(row);
    return sha256_hex(std::vector<uint8_t>(encoded.begin(), encoded.end()));
}

std::string roles_sql() {
    const std::string admin = role_name(line_role::administrator), station = role_name(line_role::station),
                      reader = role_name(line_role::reader);
    std::string sql =
        "-- The production line's roles.  Run as a superuser on the production database\n"
        "-- once prodstation has made it, and again after each upgrade; people and\n"
        "-- stations then log in as roles of their own that are members of these, e.g.\n"
        "--   CREATE ROLE alice LOGIN PASSWORD '...' IN ROLE " + admin + ";\n"
        "--   CREATE ROLE station1 LOGIN PASSWORD '...' IN ROLE " + station + ";\n"
        "DO $$ BEGIN\n";
    // PostgreSQL has no CREATE ROLE IF NOT EXISTS, so the DO block looks in pg_roles first. That
    // is what lets the script run again where the roles already exist.
    for (const std::string& role : {admin, station, reader})
        sql += "  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + role + "') THEN CREATE ROLE " + role +
               " NOLOGIN; END IF;\n";
    sql += "END $$;\n"
           "-- The administrator owns the schema: pools, recovery, upgrades.\n"
           "GRANT USAGE, CREATE ON SCHEMA public TO " + admin + ";\n";
    // ALTER TABLE fails on a table that does not exist, so the script needs a schema that has all
    // of these. A table left off the list keeps its present owner.
    for (const char* table : {"schema_version", "pools", "sessions", "serials", "runs", "run_steps", "audit",
                              "station_recipes", "leases", "mes_outbox", "pool_counts", "kept_ports",
                              "kept_station_devices", "kept_stations", "kept_devices", "kept_failures"})
        sql += std::string("ALTER TABLE ") + table + " OWNER TO " + admin + ";\n";
    sql += "ALTER FUNCTION audit_guard() OWNER TO " + admin + ";\n";
    // GRANT ... ON ALL TABLES covers just the tables present when it runs. On pools a station may
    // update next_value alone, which is what take_free and take_lease advance; PostgreSQL also
    // asks for an UPDATE right on a table before it lets a SELECT lock its rows, as lock_pool
    // does.
    sql += "-- A station reads, takes numbers and records its runs (and delivers them to\n"
           "-- the MES from its outbox); it adds to the audit trail and never changes it.\n"
           "GRANT USAGE ON SCHEMA public TO " + station + ", " + reader + ";\n"
           "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + station + ", " + reader + ";\n"
           "GRANT UPDATE (next_value) ON pools TO " + station + ";\n"
           "GRANT INSERT, UPDATE ON sessions, serials, leases, mes_outbox TO " + station + ";\n"
           "GRANT INSERT ON runs, run_steps, station_recipes, audit TO " + station + ";\n"
           "GRANT UPDATE ON pool_counts TO " + station + ";\n"
           "GRANT INSERT, UPDATE ON kept_ports, kept_station_devices, kept_stations, kept_devices, kept_failures TO " +
           station + ";\n"
           "-- A reader (reports, the dashboard) only reads.\n"
           "REVOKE UPDATE, DELETE, TRUNCATE ON audit FROM PUBLIC;\n";
    return sql;
}

namespace detail {

namespace {

constexpr const char* audit_columns =
    "id, at, station, host, os_user, db_user, operator_name, action, detail, prev_hash, hash";

// Relies on the order of audit_columns: id is column 0 and fields[c] is column c + 1, so
// fields[9], the hash, comes from column 10. A column added or moved there must be moved here too.
audit_row read_audit(const sql_rows& rows, size_t r) {
    audit_row a;
    a.id = rows.integer(r, 0);
    std::string* fields[] = {&a.at, &a.station, &a.host, &a.os_user, &a.db_user, &a.operator_name,
                             &a.action, &a.detail, &a.prev_hash, &a.hash};
    for (size_t c = 0; c < 10; ++c) *fields[c] = rows.text(r, c + 1);
    return a;
}

}  // namespace

// Must run inside the caller's write transaction, so that the row is kept or lost together with
// the change it describes. An empty station is accepted, but a given one must pass check_name.
// Errors go back without context, which callers such as take_lease add.
bool sql_store::append_audit(const std::string& action, const std::string& detail, store_error& error) {
    audit_row row;
    row.station = actor_station_.empty() ? station_ : actor_station_;
    row.operator_name = operator_name_;
    if ((!row.station.empty() && !check_name("station name", row.station, error)) ||
        !check_text("the operator", row.operator_name, text_max, error))
        return false;
    // The lock comes before the read of the newest row. Otherwise two processes could read the
    // same row and both append with the same id and prev_hash.
    sql_rows rows;
    if (!db_->lock_audit(error) ||
        !db_->exec("SELECT id, hash FROM audit ORDER BY id DESC LIMIT 1", {}, &rows, error))
        return false;
    row.id = rows.size() ? rows.integer(0, 0) + 1 : 1;
    row.prev_hash = rows.size() ? rows.text(0, 1) : no_row_before;
    row.at = utc_now();
    row.host = platform::host_name("unknown");
    row.os_user = platform::user_name("unknown");
    row.db_user = db_->db_user();
    row.action = action;
    row.detail = detail;
    // Computed last, once the other fields are final; a field set after this line would make the
    // row fail verify_audit.
    row.hash = audit_hash(row);
    return db_->exec("INSERT INTO audit (id, at, station, host, os_user, db_user, operator_name, action, detail,"
                     " prev_hash, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                     {int_param(row.id), text_param(row.at), text_param(row.station), text_param(row.host),
                      text_param(row.os_user), text_param(row.db_user), text_param(row.operator_name),
                      text_param(row.action), text_param(row.detail), text_param(row.prev_hash),
                      text_param(row.hash)},
                     nullptr, error);
}

bool sql_store::list_audit(std::vector<audit_row>& out, store_error& error) {
    error = {};
    out.clear();
    if (version_ < audit_schema) return true;  // an older schema, read as it is, has no trail yet
    sql_rows rows;
    if (!db_->exec(std::string("SELECT ") + audit_columns + " FROM audit ORDER BY id", {}, &rows, error))
        return during(error, "reading the audit trail", line_role::reader);
    for (size_t r = 0; r < rows.size(); ++r) out.push_back(read_audit(rows, r));
    return true;
}

// Returns false only when the trail cannot be read. A broken chain is a result, not an error: the
// call returns true with why and first_bad set, and rows counts the good rows before it.
bool sql_store::verify_audit(audit_verdict& out, store_error& error) {
    error = {};
    out = {};
    if (version_ < audit_schema) return true;
    transaction tx(*db_);
    if (!tx.begin(false, error)) return during(error, "checking the audit trail");
    std::string prev = no_row_before;
    // Both the id the next row must have and the start of the next page: after a full first page
    // of 1000 rows it is 1001. The read transaction gives the pages one snapshot, so rows appended
    // meanwhile do not disturb the walk.
    int64_t expected = 1;
    for (;;) {
        sql_rows rows;
        if (!db_->exec(std::string("SELECT ") + audit_columns + " FROM audit WHERE id >= ?1 ORDER BY id LIMIT ?2",
                       {int_param(expected), int_param(audit_page)}, &rows, error))
            return during(error, "checking the audit trail", line_role::reader);
        for (size_t r = 0; r < rows.size(); ++r) {
            const audit_row row = read_audit(rows, r);
            const std::string n = std::to_string(row.id);
            // The order of the tests decides the blame. A gap is tested first because a missing
            // row also breaks prev_hash: ids 1, 2, 4 stop at row 4 with 3 expected. A wrong
            // prev_hash points at the row before, and a wrong own hash at the row itself.
            if (row.id != expected)
                out.why = "row " + n + " follows row " + std::to_string(expected - 1) + ": the rows between were removed";
            else if (row.prev_hash != prev)
                out.why = "row " + n + " does not hold the hash of the row before it: " +
                          (row.id == 1 ? std::string("the first row must hold none (64 zeros)")
                                       : "row " + std::to_string(row.id - 1) + " was changed or replaced");
            else if (audit_hash(row) != row.hash)
                out.why = "row " + n + " does not match its hash: it was changed";
            if (!out.why.empty()) {
                out.first_bad = row.id;
                return true;
            }
            ++out.rows;
            ++expected;
            prev = row.hash;
        }
        // A short page is the last one. A trail of exactly 2000 rows takes a third, empty query to
        // end.
        if (rows.size() < static_cast<size_t>(audit_page)) return true;
    }
}

}  // namespace detail

}  // namespace prodstation::store
