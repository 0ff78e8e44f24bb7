// The schema, as numbered migrations, and the store's upgrade through them.
// A migration, once released, never changes: a change to the schema is a new
// migration at the end.
//
// Times are UTC text, YYYY-MM-DDTHH:MM:SS.mmmZ, on both backends, so that
// they sort as text and read the same everywhere.  Flags are integers 0/1.
#include "sql_store.h"

namespace prodstation::store::detail {

namespace {

const std::vector<migration> all = {
    {1,
     {
         // A pool hands out first..last; next is the lowest number never issued.
         R"(CREATE TABLE pools (
              id {id},
              name TEXT NOT NULL UNIQUE,
              first_value BIGINT NOT NULL,
              last_value BIGINT NOT NULL,
              next_value BIGINT NOT NULL,
              format TEXT NOT NULL CHECK (format IN ('hex', 'bcd', 'ascii')),
              digits INTEGER NOT NULL CHECK (digits > 0),
              prefix TEXT NOT NULL DEFAULT '',
              retired INTEGER NOT NULL DEFAULT 0,
              created TEXT NOT NULL,
              retired_at TEXT,
              CHECK (first_value >= 0 AND first_value <= last_value
                     AND next_value >= first_value AND next_value <= last_value + 1)))",
         // One row per start of a station program; reservations belong to it.
         R"(CREATE TABLE sessions (
              id {id},
              station TEXT NOT NULL,
              host TEXT NOT NULL,
              pid BIGINT NOT NULL,
              process_start TEXT NOT NULL,
              started TEXT NOT NULL,
              ended TEXT,
              end_reason TEXT))",
         "CREATE INDEX sessions_open ON sessions (station) WHERE ended IS NULL",
         // One row per number ever issued.  A released number keeps its row
         // and is issued again; a chip holds at most one number of a pool.
         R"(CREATE TABLE serials (
              id {id},
              pool_id BIGINT NOT NULL REFERENCES pools (id),
              value BIGINT NOT NULL,
              state TEXT NOT NULL CHECK (state IN ('reserved', 'burned', 'void', 'released')),
              chip TEXT,
              session_id BIGINT REFERENCES sessions (id),
              prior_state TEXT CHECK (prior_state IN ('burned', 'void')),
              reserved_at TEXT NOT NULL,
              changed_at TEXT NOT NULL,
              UNIQUE (pool_id, value)))",
         "CREATE UNIQUE INDEX serials_chip ON serials (pool_id, chip) WHERE chip IS NOT NULL",
         "CREATE INDEX serials_released ON serials (pool_id, value) WHERE state = 'released'",
         "CREATE INDEX serials_open ON serials (session_id) WHERE state = 'reserved'",
         // One row per device run; its steps in run_steps.
         R"(CREATE TABLE runs (
              id {id},
              station TEXT NOT NULL,
              session_id BIGINT NOT NULL REFERENCES sessions (id),
              command TEXT NOT NULL,
              port INTEGER NOT NULL,
              started TEXT NOT NULL,
              finished TEXT NOT NULL,
              chip TEXT,
              sn_text TEXT,
              sn_value BIGINT,
              pool_id BIGINT REFERENCES pools (id),
              serial_id BIGINT REFERENCES serials (id),
              sn_state TEXT,
              key1_len BIGINT, key1_sha256 TEXT,
              key2_len BIGINT, key2_sha256 TEXT,
              key3_len BIGINT, key3_sha256 TEXT,
              chunk1_len BIGINT, chunk1_sha256 TEXT,
              chunk2_len BIGINT, chunk2_sha256 TEXT,
              sn_block_len BIGINT, sn_block_sha256 TEXT,
              library_version TEXT,
              prodstation_version TEXT,
              operator_name TEXT,
              work_order TEXT,
              recipe_name TEXT,
              recipe_version TEXT,
              recipe_sha256 TEXT,
              passed INTEGER NOT NULL,
              outcome TEXT NOT NULL,
              exit_code INTEGER NOT NULL,
              library_result INTEGER,
              message TEXT NOT NULL,
              interrupted INTEGER NOT NULL,
              ms BIGINT NOT NULL))",
         "CREATE INDEX runs_finished ON runs (finished)",
         "CREATE INDEX runs_chip ON runs (chip) WHERE chip IS NOT NULL",
         "CREATE INDEX runs_sn ON runs (sn_text) WHERE sn_text IS NOT NULL",
         R"(CREATE TABLE run_steps (
              run_id BIGINT NOT NULL REFERENCES runs (id),
              seq INTEGER NOT NULL,
              step TEXT NOT NULL,
              outcome TEXT NOT NULL,
              event INTEGER,
              ms BIGINT,
              PRIMARY KEY (run_id, seq)))",
     }},
    {2,
     {
         // A number is what the chip receives: the same value of two pools of
         // one number space (format, digits, prefix) is the same number, and
         // it is reserved or burned once in the whole database.
         "ALTER TABLE serials ADD COLUMN number_space TEXT NOT NULL DEFAULT ''",
         // Numbers already given twice before this rule (overlapping pools)
         // stay as they were: each one after the first keeps its own id here,
         // out of the rule's way.  New numbers have 0.
         "ALTER TABLE serials ADD COLUMN clash BIGINT NOT NULL DEFAULT 0",
         R"(UPDATE serials SET number_space = (SELECT p.format || ':' || p.digits || ':' || p.prefix
              FROM pools p WHERE p.id = serials.pool_id))",
         R"(UPDATE serials SET clash = id WHERE state IN ('reserved', 'burned') AND EXISTS (
              SELECT 1 FROM serials o WHERE o.number_space = serials.number_space AND o.value = serials.value
              AND o.state IN ('reserved', 'burned') AND o.id < serials.id))",
         R"(CREATE UNIQUE INDEX serials_number_once ON serials (number_space, value, clash)
              WHERE state IN ('reserved', 'burned'))",
         "CREATE INDEX pools_space ON pools (format, digits, prefix)",
     }},
    {3,
     {
         // A window of one pool's runs searches that pool's range.  (No such
         // index by station: SQLite would rather scan it whole for the
         // report's order by station than search the window.)
         "CREATE INDEX runs_pool_finished ON runs (pool_id, finished)",
     }},
    {4,
     {
         // The station's own name for a run, made before its first write, so
         // that a record written again (its answer lost with the connection)
         // is the same run.  Runs from before get one of their own.
         "ALTER TABLE runs ADD COLUMN run_id TEXT",
         "UPDATE runs SET run_id = {random_id}",
         "CREATE UNIQUE INDEX runs_run_id ON runs (run_id)",
     }},
    {5,
     {
         // The audit trail: rows are only ever appended, each with the hash of
         // the one before (prev_hash unique: the chain cannot fork).
         R"(CREATE TABLE audit (
              id BIGINT PRIMARY KEY,
              at TEXT NOT NULL,
              station TEXT NOT NULL,
              host TEXT NOT NULL,
              os_user TEXT NOT NULL,
              db_user TEXT NOT NULL,
              operator_name TEXT NOT NULL,
              action TEXT NOT NULL,
              detail TEXT NOT NULL,
              prev_hash TEXT NOT NULL UNIQUE,
              hash TEXT NOT NULL))",
         // The recipes each station has used, so that a first use is audited once.
         R"(CREATE TABLE station_recipes (
              station TEXT NOT NULL,
              recipe_sha256 TEXT NOT NULL,
              first_run BIGINT NOT NULL,
              PRIMARY KEY (station, recipe_sha256)))",
         R"(INSERT INTO station_recipes (station, recipe_sha256, first_run)
              SELECT station, recipe_sha256, MIN(id) FROM runs WHERE recipe_sha256 IS NOT NULL
              GROUP BY station, recipe_sha256)",
     },
     // Nobody changes or removes an audit row, the owner neither; the
     // administrator's actions are the administrator's alone, where the
     // line has set up its roles.
     {
         R"(CREATE OR REPLACE FUNCTION audit_guard() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN
              IF TG_OP = 'INSERT' THEN
                IF NEW.action IN ('pool add', 'pool retire', 'pool recover') AND EXISTS (SELECT 1 FROM pg_roles r
                     WHERE r.rolname = 'prodstation_admin' AND NOT pg_has_role(current_user, r.oid, 'USAGE')) THEN
                  RAISE EXCEPTION 'only the administrator role prodstation_admin may do this (%)', NEW.action
                    USING ERRCODE = 'insufficient_privilege';
                END IF;
                RETURN NEW;
              END IF;
              RAISE EXCEPTION 'audit rows are never changed or removed' USING ERRCODE = 'insufficient_privilege';
            END $$)",
         "CREATE TRIGGER audit_append BEFORE INSERT OR UPDATE OR DELETE ON audit FOR EACH ROW EXECUTE FUNCTION audit_guard()",
         "CREATE TRIGGER audit_no_truncate BEFORE TRUNCATE ON audit FOR EACH STATEMENT EXECUTE FUNCTION audit_guard()",
     },
     {
         "CREATE TRIGGER audit_no_update BEFORE UPDATE ON audit BEGIN SELECT RAISE(ABORT, 'audit rows are never changed or removed'); END",
         "CREATE TRIGGER audit_no_delete BEFORE DELETE ON audit BEGIN SELECT RAISE(ABORT, 'audit rows are never changed or removed'); END",
     }},
    {6,
     {
         // A station's lease: a block of a pool's numbers issued at once (the
         // pool's next moves past it) and given to that station's chips only.
         // A number taken from it gets its serials row then, with the lease.
         R"(CREATE TABLE leases (
              id {id},
              pool_id BIGINT NOT NULL REFERENCES pools (id),
              station TEXT NOT NULL,
              session_id BIGINT NOT NULL REFERENCES sessions (id),
              first_value BIGINT NOT NULL,
              last_value BIGINT NOT NULL,
              next_value BIGINT NOT NULL,
              taken_at TEXT NOT NULL,
              expires_at TEXT NOT NULL,
              ended_at TEXT,
              end_reason TEXT))",
         "CREATE INDEX leases_open ON leases (pool_id, session_id) WHERE ended_at IS NULL",
         "ALTER TABLE serials ADD COLUMN lease_id BIGINT",
     }},
    {7,
     {
         // The station's outbox to the MES: one entry per run it owes the
         // MES, sent in id order per station.  A rejected entry is kept.
         R"(CREATE TABLE mes_outbox (
              id {id},
              run_row BIGINT NOT NULL UNIQUE REFERENCES runs (id),
              station TEXT NOT NULL,
              payload TEXT NOT NULL,
              created TEXT NOT NULL,
              state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'delivered', 'rejected')),
              attempts BIGINT NOT NULL DEFAULT 0,
              last_error TEXT,
              changed_at TEXT))",
         "CREATE INDEX mes_outbox_pending ON mes_outbox (station, id) WHERE state = 'pending'",
     }},
    {8,
     {
         // A key derived for each chip is kept by its check value and how it
         // was derived, never by a digest of the key.
         "ALTER TABLE runs ADD COLUMN key1_kcv TEXT",
         "ALTER TABLE runs ADD COLUMN key1_derivation TEXT",
         "ALTER TABLE runs ADD COLUMN key2_kcv TEXT",
         "ALTER TABLE runs ADD COLUMN key2_derivation TEXT",
         "ALTER TABLE runs ADD COLUMN key3_kcv TEXT",
         "ALTER TABLE runs ADD COLUMN key3_derivation TEXT",
     }},
    {9,
     {
         // Each pool's numbers by state, changed in the transaction that
         // changes a number's state, so that listing pools counts nothing.
         R"(CREATE TABLE pool_counts (
              pool_id BIGINT PRIMARY KEY REFERENCES pools (id),
              n_reserved BIGINT NOT NULL DEFAULT 0,
              n_burned BIGINT NOT NULL DEFAULT 0,
              n_void BIGINT NOT NULL DEFAULT 0,
              n_released BIGINT NOT NULL DEFAULT 0))",
         R"(INSERT INTO pool_counts (pool_id, n_reserved, n_burned, n_void, n_released)
              SELECT p.id, COUNT(CASE WHEN s.state = 'reserved' THEN 1 END),
                     COUNT(CASE WHEN s.state = 'burned' THEN 1 END), COUNT(CASE WHEN s.state = 'void' THEN 1 END),
                     COUNT(CASE WHEN s.state = 'released' THEN 1 END)
              FROM pools p LEFT JOIN serials s ON s.pool_id = p.id GROUP BY p.id)",
     }},
    {10,
     {
         // The whole history's report, kept as each run is recorded (in its
         // transaction), so that the report of every run reads a few rows
         // and one per device instead of every run.  A device is its chip
         // identity ('chip ' || chip), or the run itself ('run ' || id).
         R"(CREATE TABLE kept_ports (
              station TEXT NOT NULL,
              port INTEGER NOT NULL,
              runs BIGINT NOT NULL,
              passed BIGINT NOT NULL,
              interrupted BIGINT NOT NULL,
              first_started TEXT NOT NULL,
              last_finished TEXT NOT NULL,
              PRIMARY KEY (station, port)))",
         R"(CREATE TABLE kept_station_devices (
              station TEXT NOT NULL,
              device TEXT NOT NULL,
              PRIMARY KEY (station, device)))",
         "CREATE TABLE kept_stations (station TEXT PRIMARY KEY, devices BIGINT NOT NULL)",
         // A device's first run (by start, then id) and whether any run passed.
         R"(CREATE TABLE kept_devices (
              device TEXT PRIMARY KEY,
              first_started TEXT NOT NULL,
              first_id BIGINT NOT NULL,
              first_passed INTEGER NOT NULL,
              any_passed INTEGER NOT NULL))",
         // Runs that did not pass, by the first step that failed ('' for none).
         R"(CREATE TABLE kept_failures (
              interrupted INTEGER NOT NULL,
              step TEXT NOT NULL,
              outcome TEXT NOT NULL,
              runs BIGINT NOT NULL,
              PRIMARY KEY (interrupted, step, outcome)))",
         R"(INSERT INTO kept_ports (station, port, runs, passed, interrupted, first_started, last_finished)
              SELECT station, port, COUNT(*), SUM(passed),
                     SUM(CASE WHEN passed = 0 AND interrupted <> 0 THEN 1 ELSE 0 END), MIN(started), MAX(finished)
              FROM runs GROUP BY station, port)",
         R"(INSERT INTO kept_station_devices (station, device)
              SELECT DISTINCT station, CASE WHEN chip IS NULL THEN 'run ' || id ELSE 'chip ' || chip END FROM runs)",
         R"(INSERT INTO kept_stations (station, devices)
              SELECT station, COUNT(*) FROM kept_station_devices GROUP BY station)",
         R"(INSERT INTO kept_devices (device, first_started, first_id, first_passed, any_passed)
              SELECT w.device, MAX(CASE WHEN w.nth = 1 THEN w.started END), MAX(CASE WHEN w.nth = 1 THEN w.id END),
                     MAX(CASE WHEN w.nth = 1 THEN w.passed ELSE 0 END), MAX(w.passed)
              FROM (SELECT CASE WHEN chip IS NULL THEN 'run ' || id ELSE 'chip ' || chip END AS device, started, id,
                           passed, ROW_NUMBER() OVER (PARTITION BY CASE WHEN chip IS NULL THEN 'run ' || id
                           ELSE 'chip ' || chip END ORDER BY started, id) AS nth FROM runs) w
              GROUP BY w.device)",
         R"(INSERT INTO kept_failures (interrupted, step, outcome, runs)
              SELECT f.interrupted, COALESCE(f.step, ''), f.outcome, COUNT(*) FROM (SELECT
                CASE WHEN r.interrupted <> 0 THEN 1 ELSE 0 END AS interrupted,
                (SELECT st.step FROM run_steps st WHERE st.run_id = r.id AND st.outcome IN ('fail', 'interrupted')
                 ORDER BY st.seq LIMIT 1) AS step, r.outcome FROM runs r WHERE r.passed = 0) f
              GROUP BY f.interrupted, COALESCE(f.step, ''), f.outcome)",
     }},
};

}  // namespace

const std::vector<migration>& migrations() { return all; }

int latest_schema_version() { return all.back().version; }

bool sql_store::migrate(bool read_only, store_error& error) {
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
    bool made = false;
    if (!tx.begin(true, error) || !db_->lock_schema(error) || !db_->has_table("schema_version", made, error))
        return during(error, "reading the schema version");
    // Created only when missing: creating needs rights a station's role lacks.
    if (!made && !db_->exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied TEXT NOT NULL)", {},
                            nullptr, error))
        return upgrade_denied(error, 0);
    if (!db_->exec("SELECT MAX(version) FROM schema_version", {}, &rows, error))
        return during(error, "reading the schema version");
    const int current = static_cast<int>(rows.integer(0, 0));
    const int latest = latest_schema_version();
    if (current > latest)
        return fail(error, error_code::newer_schema,
                    "the database " + db_->where() + " has schema version " + std::to_string(current) +
                        ", newer than this program's " + std::to_string(latest) +
                        "; use the prodstation that upgraded it, or a newer one");
    // What the upgrade makes belongs to the administrator's role, where there is one.
    if (current < latest && !db_->act_as_owner(error)) return during(error, "upgrading the schema");
    // An existing database's upgrade reads all its records (the kept figures).
    if (current > 0 && current < latest && !db_->allow_long_upgrade(error))
        return during(error, "upgrading the schema");
    for (const migration& m : migrations()) {
        if (m.version <= current) continue;
        const bool postgres = std::string(db_->backend()) == "postgresql";
        for (const auto* list : {&m.statements, postgres ? &m.postgres_only : &m.sqlite_only})
            for (const char* statement : *list)
                if (!db_->exec(statement, {}, nullptr, error)) return upgrade_denied(error, current);
        if (!db_->exec("INSERT INTO schema_version (version, applied) VALUES (?1, ?2)",
                       {int_param(m.version), text_param(utc_now())}, nullptr, error))
            return during(error, "upgrading the schema");
    }
    if (current < 2 && !note_overlaps(error)) return during(error, "upgrading the schema");
    if (!tx.commit(error)) return during(error, "upgrading the schema");
    if (current < latest) db_->after_large_write();
    version_ = latest;
    return true;
}

bool sql_store::upgrade_denied(store_error& error, int current) {
    if (error.code != error_code::denied) return during(error, "upgrading the schema");
    return fail(error, error_code::denied,
                "the database " + db_->where() + " has schema version " + std::to_string(current) +
                    " and this prodstation needs " + std::to_string(latest_schema_version()) +
                    "; only the administrator's role (" + role_name(line_role::administrator) +
                    ") may upgrade it: run prodstation upgrade as the administrator (" + error.message + ")");
}

// Inside the upgrade's transaction: pools that overlapped before the
// database refused it, and the numbers they gave twice.
bool sql_store::note_overlaps(store_error& error) {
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

}  // namespace prodstation::store::detail
