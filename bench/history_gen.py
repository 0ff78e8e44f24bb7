#!/usr/bin/env python3
"""A year of a line's history in an SQLite production database, for timing
the questions (report, export, pool list) at scale.

    bench/history_gen.py PRODSTATION DB [RUNS]

PRODSTATION makes the database with its own schema (a pool added through it);
the runs, their steps and their numbers are then written straight to the
tables, spread evenly over 365 days, 8 stations of 8 ports, one run in ten
failed (and retried once)."""
import sqlite3
import subprocess
import sys

STEPS_PASSED = [("read_sn", "ok", -1, 12), ("key1", "ok", 0, 30), ("key2", "ok", 1, 30), ("key3", "ok", 2, 30),
                ("chunk1", "ok", 7, 400), ("chunk2", "ok", 8, 400), ("sn", "ok", 11, 20)]
STEPS_FAILED = [("read_sn", "ok", -1, 12), ("key1", "ok", 0, 30), ("key2", "fail", 1, 8000)]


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


def main():
    prodstation, db = sys.argv[1], sys.argv[2]
    total = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
    subprocess.run([prodstation, "--db", db, "pool", "add", "--name", "year", "--first", "0000000000000001",
                    "--last", "0000009999999999"], check=True, stdout=subprocess.DEVNULL)
    c = sqlite3.connect(db)
    pool_id = c.execute("SELECT id FROM pools WHERE name = 'year'").fetchone()[0]
    sessions = []
    for n in range(8):
        c.execute("INSERT INTO sessions (station, host, pid, process_start, started, ended, end_reason)"
                  " VALUES (?, 'bench', ?, 'x', ?, ?, 'stopped')", ("S%d" % n, 1000 + n, utc(0), utc(0)))
        sessions.append(c.execute("SELECT last_insert_rowid()").fetchone()[0])
    step_ms = 365 * 86400 * 1000 // total
    runs, steps, serials = [], [], []
    value = 0
    run_id = c.execute("SELECT COALESCE(MAX(id), 0) FROM runs").fetchone()[0]
    serial_id = c.execute("SELECT COALESCE(MAX(id), 0) FROM serials").fetchone()[0]

    def flush():
        c.executemany("INSERT INTO serials (id, pool_id, value, state, chip, session_id, reserved_at, changed_at,"
                      " number_space) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'bcd:16:')", serials)
        c.executemany("INSERT INTO runs (id, station, session_id, command, port, started, finished, chip, sn_text,"
                      " sn_value, pool_id, serial_id, sn_state, passed, outcome, exit_code, message, interrupted, ms)"
                      " VALUES (?, ?, ?, 'run', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)", runs)
        c.executemany("INSERT INTO run_steps (run_id, seq, step, outcome, event, ms) VALUES (?, ?, ?, ?, ?, ?)",
                      steps)
        runs.clear()
        steps.clear()
        serials.clear()

    for i in range(total):
        run_id += 1
        serial_id += 1
        value += 1
        station = i % 8
        finished = i * step_ms + step_ms // 2
        started = finished - 4000
        passed = i % 10 != 9
        chip = "%016x" % (i if passed or i % 20 == 9 else i - 1)  # half the failures are a retry's
        state = "burned" if passed else "released"
        serials.append((serial_id, pool_id, value, state, chip if passed else None, sessions[station],
                        utc(started), utc(finished)))
        runs.append((run_id, "S%d" % station, sessions[station], i // 8 % 8 + 1, utc(started), utc(finished), chip,
                     "%016d" % value, value, pool_id, serial_id, state, 1 if passed else 0,
                     "pass" if passed else "key", 0 if passed else 9, "done" if passed else "failed", 4000))
        for seq, (step, outcome, event, ms) in enumerate(STEPS_PASSED if passed else STEPS_FAILED):
            steps.append((run_id, seq, step, outcome, event, ms))
        if len(runs) == 20000:
            flush()
    flush()
    c.execute("UPDATE pools SET next_value = ? WHERE id = ?", (value + 1, pool_id))
    c.commit()
    c.execute("ANALYZE")
    c.close()


if __name__ == "__main__":
    main()
