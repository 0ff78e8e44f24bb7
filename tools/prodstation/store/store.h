// The production store: serial-number pools that never hand out a number
// twice, and one record per device run, in SQLite (one station) or
// PostgreSQL (a line of stations).  Plain values in and out; every failure is
// a returned error with its words, nothing is thrown across this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sn_format.h"

namespace prodstation::store {

enum class error_code {
    none,
    invalid,       // bad input: nothing was changed
    not_found,     // no such pool, reservation or record
    exists,        // a pool of that name exists
    pool_empty,    // every number of the pool is taken
    pool_retired,  // the pool issues no more numbers
    chip_busy,     // the chip holds a reservation in progress in this pool
    state,         // the reservation is not in a state that allows this
    no_session,    // the call needs start_session first
    session_ended, // this store's session was ended by another (a forced recovery)
    newer_schema,  // the database was made by a newer program
    unavailable,   // the database could not be opened or reached
    lost,          // the connection was lost or did not answer in time
    busy,          // another process held the database longer than the wait allows
    database,      // the database refused a statement
    denied,        // the database role may not do this: nothing was changed
};

struct store_error {
    error_code code = error_code::none;
    std::string message;
};

const char* error_name(error_code code);  // "pool_empty", ...

// A pool's numbers are kept with their sn_format (sn_format.h); the encoding
// for the chip is the caller's: hex is big-endian binary written as `digits`
// hex digits, bcd two decimal digits a byte, ascii decimal text after an
// optional prefix.

// Numbers are unsigned and stored as signed 64-bit integers, so they stop
// one short of the largest of those (the pool's next number must fit too).
constexpr uint64_t serial_max = 9223372036854775806ull;

struct pool_spec {
    std::string name;
    uint64_t first = 0, last = 0;
    sn_format format = sn_format::hex;
    uint32_t digits = 0;  // the fixed width: hex or decimal digits
    std::string prefix;   // ascii only
};

// A block of a pool's numbers reserved to one station: its numbers go to
// that station's chips only.  Numbers first..last; `next` is the lowest not
// taken from it yet.  It ends returned (its station stopped) or recovered
// (`pool recover`, when its station died or it expired); either way its
// unused numbers are void, never issued again.
struct lease_info {
    int64_t id = 0;
    std::string pool, station;
    uint64_t first = 0, last = 0, next = 0;
    std::string taken, expires;  // UTC, stored form
    uint64_t unused() const { return last + 1 - next; }
};

struct pool_info {
    pool_spec definition;
    uint64_t next = 0;  // the lowest number never issued; last + 1 once all were
    bool retired = false;
    std::string created;
    // Every number issued is in exactly one state (or in a lease, below):
    // reserved + burned + void + released + leased == issued == next - first.
    uint64_t reserved = 0, burned = 0, void_count = 0, released = 0, issued = 0;
    uint64_t free = 0;  // still to issue: last - next + 1, plus the released ones
    // Other pools (retired ones too) whose ranges meet this one's in the same
    // number space (format, digits and prefix: what the chip receives).
    std::vector<std::string> overlaps;
    // Numbers issued to stations' leases and not taken from them yet: they
    // are counted in `leased`.  A lease that ended left its unused numbers void.
    uint64_t leased = 0;
    std::vector<lease_info> leases;  // the open ones, by station
};

enum class sn_state { reserved, burned, void_, released };
const char* state_name(sn_state state);  // "reserved", "burned", "void", "released"

// A number taken for one device, owned by this store's session.
struct reservation {
    int64_t id = 0;  // the number's row
    std::string pool;
    uint64_t value = 0;
    sn_format format = sn_format::hex;
    uint32_t digits = 0;
    std::string prefix;
    std::string chip;  // the identity it was reserved for, empty when none
    bool reused = false;  // the chip's own number again (rework or retry)
    int64_t lease = 0;    // the lease it came from; 0: none
};

struct session_info {
    int64_t id = 0;
    std::string station;
    uint64_t recovered = 0;  // reservations of dead sessions of the station made void on start
};

// One item burned (or meant to be): its length and SHA-256 as lower-case hex.
// A key derived for each chip has instead its check value (16 hex digits)
// and the words of its derivation, and no SHA-256.
struct item_digest {
    bool present = false;
    uint64_t length = 0;
    std::string sha256;
    std::string kcv, derivation;
    bool derived() const { return !kcv.empty(); }
};
enum item_index { item_key1, item_key2, item_key3, item_chunk1, item_chunk2, item_sn_block, item_count };
const char* item_name(int index);  // "key1", ..., "sn_block"

struct step_record {
    std::string step;     // read_sn, key1, ..., sn
    std::string outcome;  // ok, ok_alt, fail, not_run, interrupted
    int event = -1;       // the library's event; -1 when none
    int64_t ms = -1;      // -1 when not run
};

// One device run.  Empty text means none (stored as NULL).  Times are UTC,
// ISO 8601 (YYYY-MM-DDTHH:MM:SS[.fff]Z); they are stored with milliseconds.
struct run_record {
    // The run's own name, 32 lower-case hex digits (new_run_id), unique in
    // the database: the station makes it before the first write, so that the
    // same record written again is the same run.  Empty: the store makes one.
    std::string run_id;
    std::string command = "burn";
    int port = 0;
    std::string started, finished;
    std::string chip;     // identity read from the chip, hex
    std::string sn_text;  // the serial number as people read it
    std::optional<uint64_t> sn_value;  // with a reservation: taken from it
    item_digest items[item_count];
    std::string library_version, prodstation_version;
    std::string operator_name, work_order;
    std::string recipe_name, recipe_version, recipe_sha256;
    bool passed = false;
    std::string outcome;  // the outcome class, e.g. pass, key, worker
    int exit_code = 0;
    std::optional<int> library_result;
    std::string message;
    bool interrupted = false;
    int64_t ms = 0;
    std::vector<step_record> steps;
    // Not empty: the record for the factory's MES (JSON), queued in the
    // station's outbox in the same transaction as the run.
    std::string outbox;
};

struct stored_run {
    int64_t id = 0;
    std::string station;
    int64_t session = 0;
    std::string pool;  // empty when the number came from no pool
    std::string sn_state;  // the number's state as this run left it, empty without a pool
    run_record run;
};

struct passed_info {
    bool passed = false;  // the chip has a passed run
    int64_t run = 0;      // the latest passed run
    std::string station, finished, sn_text;
};

// All fields optional: times as in run_record, compared with the run's finish.
struct run_filter {
    std::string since, until;  // since <= finished < until
    std::string station, pool;
};

struct count_row {
    std::string name;
    uint64_t count = 0;
};
struct port_row {
    std::string station;
    int port = 0;
    uint64_t runs = 0, passed = 0;
    uint64_t interrupted = 0;  // of the runs that did not pass
};
struct station_row {
    std::string station;
    uint64_t runs = 0, passed = 0, devices = 0;
};

// A device is a chip identity; a run without one counts as a device of its own.
struct production_report {
    uint64_t runs = 0;
    uint64_t devices = 0;     // devices tried
    uint64_t passed = 0;      // devices with a passed run
    uint64_t first_pass = 0;  // devices whose first run in the window passed
    double first_pass_yield = 0, final_yield = 0;  // 0..1, of devices
    // Devices passed per hour from the first run's start to the last's
    // finish, span_seconds apart (see rate_is_known).
    double units_per_hour = 0, span_seconds = 0;
    std::string first_started, last_finished;
    // Failed runs by the step that failed (or that a crashed worker was in;
    // "none" when no step did, e.g. the port did not open) and by outcome
    // class; most first.  A run the station's stop cut short is no failure:
    // those are counted apart, by the step they were cut in.
    std::vector<count_row> failures_by_step, failures_by_class;
    uint64_t interrupted = 0;
    std::vector<count_row> interrupted_by_step;
    std::vector<port_row> ports;        // by station, then port
    std::vector<station_row> stations;  // by name
};

// A record waiting in the outbox for the MES.
struct outbox_entry {
    int64_t id = 0;   // the entry's row: the outbox's order
    int64_t run = 0;  // the run's row
    std::string key;  // the run's idempotency key at the MES
    std::string payload, created;
    uint64_t attempts = 0;
};

// A station's outbox: what the MES has, and what it is still owed.
struct outbox_station {
    std::string station;
    uint64_t pending = 0, delivered = 0, rejected = 0;
    // The oldest undelivered record: its run, key, when it was queued, how
    // often it was sent, and why the last send failed.
    int64_t oldest_run = 0;
    std::string oldest_key, oldest_created, last_error;
    uint64_t attempts = 0;
};

// A window's runs by the hour they finished in (hours without runs left out).
struct hour_row {
    std::string hour;  // its start, in the stored form
    uint64_t runs = 0, passed = 0;
    uint64_t interrupted = 0;  // not passed, cut short by the station's stop
};

// A failed run (not one the stop cut short) and the step it failed at, as
// the report counts it ("none" when no step did).
struct failed_run {
    stored_run run;  // without its steps
    std::string step;
};

struct trace_query {
    bool by_chip = false;  // false: by serial number (its text as displayed)
    std::string value;
};

struct store_options {
    int connect_timeout_s = 5;      // PostgreSQL: reaching the server
    int statement_timeout_s = 30;   // the longest any one call may wait, also on a lock
    int busy_timeout_ms = 10000;    // SQLite: waiting for another process's write
    // Only reads: the database is opened read-only and never upgraded (an
    // older schema is read as it is); every write fails.
    bool read_only = false;
    // Who changes the line's configuration through this store, and from which
    // station, for the audit trail (the host and the account are found here).
    std::string operator_name, station;
    // A station's lease of numbers: with lease_size > 0, a session takes its
    // numbers from a lease of the pool (lease_size numbers, for lease_seconds),
    // and takes another, in the same transaction as a reservation, when its
    // open leases of the pool hold fewer than lease_low unused numbers.
    uint64_t lease_size = 0, lease_low = 0;
    int64_t lease_seconds = 3600;
};

// The roles a line's PostgreSQL server gives its people and stations.
enum class line_role { administrator, station, reader };
const char* role_name(line_role role);  // "prodstation_admin", ...
// The SQL, run by the database's owner or a superuser on a production
// database that prodstation has made, that sets the three roles up (again
// after each upgrade: new tables need their grants).
std::string roles_sql();

// One row of the audit trail: who changed the line's configuration, where,
// when and what.  Each row holds the hash of the one before, so a row
// changed or removed later breaks the chain at the row after it.
struct audit_row {
    int64_t id = 0;  // 1, 2, ... with no gap
    std::string at;  // UTC, as run_record's times
    std::string station, host, os_user, db_user, operator_name;
    std::string action;  // "pool add", "pool retire", "pool recover", "recover on start", "rework",
                         // "recipe first used", "lease taken", "lease returned", "lease recovered"
    std::string detail;  // a JSON object
    std::string prev_hash, hash;  // SHA-256, lower-case hex
};
// The row's hash: SHA-256 of its canonical encoding (README, "Audit trail").
std::string audit_encoding(const audit_row& row);
std::string audit_hash(const audit_row& row);

struct audit_verdict {
    uint64_t rows = 0;
    int64_t first_bad = 0;  // the first row that does not fit; 0 when all do
    std::string why;
};

// One store is one connection: use it from one thread, and open another in
// each process (never carry one across fork).  Liveness of sessions: SQLite
// records host, pid, boot and process start time; PostgreSQL holds an
// advisory lock per session on its connection, so it needs a direct
// connection (not a pooler in transaction mode).
class production_store {
public:
    virtual ~production_store() = default;

    // "sqlite" or "postgresql"; where, without a password.
    virtual const char* backend() const = 0;
    virtual const std::string& where() const = 0;
    virtual int schema_version() const = 0;
    // What opening found that people must know (e.g. the upgrade met pools
    // that overlap); empty when nothing.
    virtual const std::string& notice() const = 0;

    // --- pools
    virtual bool add_pool(const pool_spec& definition, pool_info& out, store_error& error) = 0;
    virtual bool list_pools(std::vector<pool_info>& out, store_error& error) = 0;
    virtual bool get_pool(const std::string& name, pool_info& out, store_error& error) = 0;
    virtual bool retire_pool(const std::string& name, store_error& error) = 0;

    // --- the station's session: reservations belong to it.  Starting one
    // makes void the reservations of the station's sessions that died.
    virtual bool start_session(const std::string& station, session_info& out, store_error& error) = 0;
    // Ends the session: reservations still open become void (their frames
    // may have been sent), its leases are returned.  The destructor does this too.
    virtual bool end_session(store_error& error) = 0;
    // For an operator: makes void the open reservations of the station's dead
    // sessions, or with `force` of all its sessions but this store's own
    // (for a station known to be down whose death cannot be seen from here);
    // the leases of the sessions it ends, and the station's expired ones, end
    // recovered (`voided` counts their unused numbers too).
    virtual bool recover(const std::string& station, bool force, uint64_t& voided, store_error& error) = 0;

    // --- numbers.  Takes a number in one short transaction: the chip's own
    // burned or void number if it holds one, else the lowest released number,
    // else the pool's next; pool_empty when there is none.
    virtual bool reserve(const std::string& pool, const std::string& chip, reservation& out,
                         store_error& error) = 0;
    // A gang's numbers, all or none: `count` numbers for no chip yet, taken
    // as reserve would, in one transaction; pool_empty (nothing taken) when
    // the pool has fewer.  Each is then given to its chip with claim, or
    // released when none came.
    virtual bool reserve_many(const std::string& pool, size_t count, std::vector<reservation>& out,
                              store_error& error) = 0;
    // Gives a number of reserve_many to the chip; when the chip holds its own
    // number of the pool, that one is taken again instead (`out` says which)
    // and the held one is released, in the same transaction.
    virtual bool claim(const reservation& held, const std::string& chip, reservation& out, store_error& error) = 0;
    virtual bool mark_burned(const reservation& r, store_error& error) = 0;
    virtual bool mark_void(const reservation& r, store_error& error) = 0;
    // The number was never sent: it is issued again first.  A number reused
    // for its chip goes back to the state it had.
    virtual bool release(const reservation& r, store_error& error) = 0;

    // --- records.  With a reservation, the run and the number's final state
    // commit together; without one, the run carries no pool.  A run whose
    // run id is in the database already is not written again: `row` is
    // then that run's, and nothing changes (the reservation was closed with it).
    virtual bool record_run(const run_record& run, const reservation* r, sn_state final_state, int64_t& row,
                            store_error& error) = 0;
    // A record the station kept in its own journal while the database did not
    // take it, sent now: written once by run id, as record_run.  Its number
    // (run.sn_value of `pool`) must be this station's: reserved, released or
    // made void while held by one of its sessions, for this chip or for none;
    // or a number of one of its leases (open or ended) never taken from the
    // database, which the station took on its own.  The number's state becomes
    // final_state.  Any other number is refused (error_code::state) and
    // nothing is written.  An empty pool: a run without a number.
    virtual bool record_kept_run(const run_record& run, const std::string& pool, sn_state final_state,
                                 int64_t& row, store_error& error) = 0;
    virtual bool passed_record(const std::string& chip, passed_info& out, store_error& error) = 0;

    // --- after a lost connection (error_code::lost).  A new connection to
    // the target (of a multi-host PostgreSQL target, to whichever host
    // qualifies now: the primary, with target_session_attrs=read-write),
    // holding this store's session again: session_ended when it was ended
    // meanwhile or the database no longer has it.  `notice` says what the
    // server's history shows, empty when nothing: a new timeline (a standby
    // was promoted), or a position behind one seen before (the database moved
    // back in time: what was committed since may be gone).
    virtual bool reconnect(std::string& notice, store_error& error) = 0;
    // The server the connection reached: host and port, for messages.
    virtual std::string server() const = 0;
    // Settles the numbers whose answers were lost: every number this session
    // holds reserved that is not in `known` (same number, same chip) was
    // taken by a call whose answer never came back, so nothing was sent with
    // it, and it is released (a chip's own number goes back to its state).
    // `open` gets the session's reservations that stay; `released` the count.
    virtual bool settle(const std::vector<reservation>& known, std::vector<reservation>& open, uint64_t& released,
                        store_error& error) = 0;
    // Whether the database holds a run of this run id.
    virtual bool has_run(const std::string& run_id, bool& out, store_error& error) = 0;

    // --- the outbox to the MES, per station and in the order its records
    // were queued.  The oldest `limit` entries still pending.
    virtual bool outbox_pending(const std::string& station, size_t limit, std::vector<outbox_entry>& out,
                                store_error& error) = 0;
    // The MES took the entry (`delivered`), or refused it for good: then it
    // stays, marked rejected with `why`, and is sent no more.
    virtual bool outbox_done(int64_t entry, bool delivered, const std::string& why, store_error& error) = 0;
    // A send that failed and is tried again.
    virtual bool outbox_failed(int64_t entry, const std::string& why, store_error& error) = 0;
    // Every station that queued records, by name.
    virtual bool outbox_status(std::vector<outbox_station>& out, store_error& error) = 0;

    // --- questions
    virtual bool report(const run_filter& filter, production_report& out, store_error& error) = 0;
    // Every run of the device, oldest first, with its steps.
    virtual bool trace(const trace_query& query, std::vector<stored_run>& out, store_error& error) = 0;
    // One entry per run, oldest first; steps only when asked.
    virtual bool export_runs(const run_filter& filter, bool with_steps, std::vector<stored_run>& out,
                             store_error& error) = 0;
    // Counted by the database, for the dashboard: the runs by hour, oldest
    // first, and the latest `count` failures, newest first.
    virtual bool runs_by_hour(const run_filter& filter, std::vector<hour_row>& out, store_error& error) = 0;
    virtual bool latest_failures(const run_filter& filter, size_t count, std::vector<failed_run>& out,
                                 store_error& error) = 0;
    // The same, each run handed over as it is read, so that a window of any
    // size takes the memory of a few runs.  on_run returns false to stop;
    // the export then returns false with no error (its reader knows why).
    using run_handler = std::function<bool(const stored_run& run)>;
    virtual bool export_each(const run_filter& filter, bool with_steps, const run_handler& on_run,
                             store_error& error) = 0;

    // --- the audit trail, oldest first; checking it reads every row.
    virtual bool list_audit(std::vector<audit_row>& out, store_error& error) = 0;
    virtual bool verify_audit(audit_verdict& out, store_error& error) = 0;
};

// Opens (and creates or upgrades) the store at `target`:
// - `postgresql://...` or `postgres://...`: a libpq URL;
// - `postgresql:` followed by libpq key=value pairs ("postgresql:host=db1 dbname=line");
// - anything else: an SQLite file, created on first use.
// Passwords come from the usual libpq sources and never appear in messages.
// The one way to open a store, for the station, its commands and its web
// page alike: read-only (options.read_only) when the caller only reads, so
// that read access is enough.  A failure's message names the database (see
// about_database).
std::unique_ptr<production_store> open_store(const std::string& target, const store_options& options,
                                             store_error& error);

// The target with any password replaced by ***, for messages.
std::string mask_password(const std::string& target);
// A message about the database at `target`, naming it with its password masked:
// "production database <target>: <message>".
std::string about_database(const std::string& target, const std::string& message);

// A new run id: 128 random bits as 32 lower-case hex digits; empty when the
// system gives no random bits.
std::string new_run_id();
// `bytes` random bytes from OpenSSL as lower-case hex; empty when the system gives none.
std::string random_hex(size_t bytes);

// Milliseconds since 1970 of a stored time, and the stored form of such a
// count; false when the text is not a stored time.
bool utc_ms(const std::string& stored, int64_t& ms);
std::string utc_text(int64_t ms);
// Now, in the stored form: what the store and the station stamp their records with.
std::string utc_now();

// Checks a UTC time and gives it in the stored form, YYYY-MM-DDTHH:MM:SS.mmmZ.
bool normalize_utc(const std::string& text, std::string& out, std::string& error);

}  // namespace prodstation::store
