#!/usr/bin/env python3
"""A year of a line's history in a production database, SQLite or
PostgreSQL, for timing the questions (report, export, trace, pool list, the
dashboard's history) at scale.

    bench/history_gen.py PRODSTATION DB [RUNS]

DB is an SQLite file, or postgresql:KEY=VALUE... (libpq key/value pairs; the
database must exist and be empty).  PRODSTATION makes the schema (a pool
added through it); the runs, their steps and their numbers are then written
straight to the tables (PostgreSQL: COPY through psql), spread evenly over
365 days, 8 stations of 8 ports, one run in ten failed (and retried once).
The pool's kept counts are set to what was written; the report's kept
figures are made by the store's own upgrade to schema 10 (timed), since the
runs bypass the store."""
import sqlite3
import subprocess
import sys
import time

STEPS_PASSED = [("read_sn", "ok", -1, 12), ("key1", "ok", 0, 30), ("key2", "ok", 1, 30), ("key3", "ok", 2, 30),
                ("chunk1", "ok", 7, 400), ("chunk2", "ok", 8, 400), ("sn", "ok", 11, 20)]
STEPS_FAILED = [("read_sn", "ok", -1, 12), ("key1", "ok", 0, 30), ("key2", "fail", 1, 8000)]
BATCH = 20000

SERIAL_COLUMNS = "id, pool_id, value, state, chip, session_id, reserved_at, changed_at, number_space"
RUN_COLUMNS = ("id, station, session_id, command, port, started, finished, chip, sn_text, sn_value, pool_id, serial_id,"
               " sn_state, passed, outcome, exit_code, message, interrupted, ms")
STEP_COLUMNS = "run_id, seq, step, outcome, event, ms"


def utc(ms):
    s, ms = divmod(ms, 1000)
    m, s = divmod(s, 60)
    h, m = divmod(m, 60)
    d, h = divmod(h, 24)
    # 2025 is not a leap year: day d of it, month by month.
    month_days = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    month = 0
    while d >= month_days[month]:
        d -= month_days[month]
        month += 1
    return "2025-%02d-%02dT%02d:%02d:%02d.%03dZ" % (month + 1, d + 1, h, m, s, ms)


def batches(total, pool_id, sessions, run_id, serial_id):
    """(serials, runs, steps) rows, BATCH runs at a time."""
    step_ms = 365 * 86400 * 1000 // total
    serials, runs, steps = [], [], []
    for i in range(total):
        run_id += 1
        serial_id += 1
        value = i + 1
        station = i % 8
        finished = i * step_ms + step_ms // 2
        started = finished - 4000
        passed = i % 10 != 9
        chip = "%016x" % (i if passed or i % 20 == 9 else i - 1)  # half the failures are a retry's
        state = "burned" if passed else "released"
        serials.append((serial_id, pool_id, value, state, chip if passed else None, sessions[station],
                        utc(started), utc(finished), "bcd:16:"))
        runs.append((run_id, "S%d" % station, sessions[station], "run", i // 8 % 8 + 1, utc(started), utc(finished),
                     chip, "%016d" % value, value, pool_id, serial_id, state, 1 if passed else 0,
                     "pass" if passed else "key", 0 if passed else 9, "done" if passed else "failed", 0, 4000))
        for seq, (step, outcome, event, ms) in enumerate(STEPS_PASSED if passed else STEPS_FAILED):
            steps.append((run_id, seq, step, outcome, None if event < 0 else event, ms))
        if len(runs) == BATCH or i == total - 1:
            yield serials, runs, steps
            serials, runs, steps = [], [], []


def counts(total):
    released = sum(1 for i in range(total) if i % 10 == 9)
    return total - released, released


def fill_sqlite(db, total):
    c = sqlite3.connect(db)
    pool_id = c.execute("SELECT id FROM pools WHERE name = 'year'").fetchone()[0]
    sessions = []
    for n in range(8):
        c.execute("INSERT INTO sessions (station, host, pid, process_start, started, ended, end_reason)"
                  " VALUES (?, 'bench', ?, 'x', ?, ?, 'stopped')", ("S%d" % n, 1000 + n, utc(0), utc(0)))
        sessions.append(c.execute("SELECT last_insert_rowid()").fetchone()[0])
    run_id = c.execute("SELECT COALESCE(MAX(id), 0) FROM runs").fetchone()[0]
    serial_id = c.execute("SELECT COALESCE(MAX(id), 0) FROM serials").fetchone()[0]
    for serials, runs, steps in batches(total, pool_id, sessions, run_id, serial_id):
        c.executemany("INSERT INTO serials (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)" % SERIAL_COLUMNS, serials)
        c.executemany("INSERT INTO runs (%s) VALUES (%s)" % (RUN_COLUMNS, ", ".join("?" * 19)), runs)
        c.executemany("INSERT INTO run_steps (%s) VALUES (?, ?, ?, ?, ?, ?)" % STEP_COLUMNS, steps)
    burned, released = counts(total)
    c.execute("UPDATE pools SET next_value = ? WHERE id = ?", (total + 1, pool_id))
    if c.execute("SELECT 1 FROM sqlite_master WHERE name = 'pool_counts'").fetchone():  # none on an older schema
        c.execute("UPDATE pool_counts SET n_burned = ?, n_released = ? WHERE pool_id = ?",
                  (burned, released, pool_id))
    c.commit()
    c.execute("ANALYZE")
    c.close()


def copy_text(rows):
    def cell(v):
        if v is None:
            return "\\N"
        return str(v)  # the generated text holds no tab, newline or backslash
    return "".join("\t".join(cell(v) for v in row) + "\n" for row in rows)


def fill_postgres(conninfo, total):
    def query(sql):
        out = subprocess.run(["psql", conninfo, "-Atqc", sql], check=True, capture_output=True, text=True).stdout
        return out.split()

    pool_id = int(query("SELECT id FROM pools WHERE name = 'year'")[0])
    sessions = [int(query("INSERT INTO sessions (station, host, pid, process_start, started, ended, end_reason)"
                          " VALUES ('S%d', 'bench', %d, 'x', '%s', '%s', 'stopped') RETURNING id"
                          % (n, 1000 + n, utc(0), utc(0)))[0]) for n in range(8)]
    run_id = int(query("SELECT COALESCE(MAX(id), 0) FROM runs")[0])
    serial_id = int(query("SELECT COALESCE(MAX(id), 0) FROM serials")[0])
    # One psql session, one transaction; each batch's serials before its runs, its runs before their steps.
    psql = subprocess.Popen(["psql", conninfo, "-q", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE, text=True)
    psql.stdin.write("SET synchronous_commit = off;\nBEGIN;\n")
    for serials, runs, steps in batches(total, pool_id, sessions, run_id, serial_id):
        for table, columns, rows in (("serials", SERIAL_COLUMNS, serials), ("runs", RUN_COLUMNS, runs),
                                     ("run_steps", STEP_COLUMNS, steps)):
            psql.stdin.write("COPY %s (%s) FROM STDIN;\n%s\\.\n" % (table, columns, copy_text(rows)))
    burned, released = counts(total)
    psql.stdin.write("UPDATE pools SET next_value = %d WHERE id = %d;\n" % (total + 1, pool_id))
    if query("SELECT to_regclass('pool_counts') IS NOT NULL")[0] == "t":  # none on an older schema
        psql.stdin.write("UPDATE pool_counts SET n_burned = %d, n_released = %d WHERE pool_id = %d;\n"
                         % (burned, released, pool_id))
    psql.stdin.write("SELECT setval(pg_get_serial_sequence('runs', 'id'), (SELECT MAX(id) FROM runs));\n"
                     "SELECT setval(pg_get_serial_sequence('serials', 'id'), (SELECT MAX(id) FROM serials));\n"
                     "COMMIT;\nVACUUM ANALYZE;\n")
    psql.stdin.close()
    if psql.wait() != 0:
        sys.exit("psql failed")


KEPT = ["kept_ports", "kept_station_devices", "kept_stations", "kept_devices", "kept_failures"]
UNDO_KEPT = "".join("DROP TABLE IF EXISTS %s; " % t for t in KEPT) + "DELETE FROM schema_version WHERE version = 10;"


def main():
    prodstation, db = sys.argv[1], sys.argv[2]
    total = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
    subprocess.run([prodstation, "--db", db, "pool", "add", "--name", "year", "--first", "0000000000000001",
                    "--last", "0000009999999999"], check=True, stdout=subprocess.DEVNULL)
    if db.startswith("postgresql:"):
        fill_postgres(db[len("postgresql:"):], total)
        subprocess.run(["psql", db[len("postgresql:"):], "-qc", UNDO_KEPT], check=True)
    else:
        fill_sqlite(db, total)
        c = sqlite3.connect(db)
        c.executescript(UNDO_KEPT)
        c.close()
    start = time.monotonic()
    subprocess.run([prodstation, "--db", db, "pool", "recover", "--station", "history_gen"], check=True,
                   stdout=subprocess.DEVNULL)
    print("upgrade to the latest schema (the kept figures made): %.1f s" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
