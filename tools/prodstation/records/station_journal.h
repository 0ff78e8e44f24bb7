// The station's own journal: an SQLite file on the station's disk that holds
// every device record before the production database has it.  A record is
// committed here before its log line is written, so a station killed at any
// point leaves each record either in the database or here, pending; pending
// records are sent (in order, by run id, so never twice) when the database
// takes them again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

namespace prodstation::store::detail {
class sql_db;
}

namespace prodstation {

// A record as the journal keeps it: the run, the pool its number came from
// (empty: no number) and the state the number takes with it.
struct kept_record {
    store::run_record run;
    std::string pool;
    store::sn_state final_state = store::sn_state::void_;
};

struct journal_entry {
    int64_t id = 0;  // the journal's order
    std::string station, database;  // whose record, for which database (password masked)
    kept_record record;
};

// Sent records are kept this long, then pruned when a station opens the journal.
constexpr int64_t journal_keep_sent_ms = int64_t{7} * 24 * 3600 * 1000;

// One connection, shared by the line's loop (which keeps records) and the
// database's thread (which marks them sent): every call takes a lock.
class station_journal {
public:
    station_journal();
    ~station_journal();
    station_journal(const station_journal&) = delete;
    station_journal& operator=(const station_journal&) = delete;

    // Opens (or creates) the journal at `path`; prunes sent records older
    // than journal_keep_sent_ms.
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return db_ != nullptr; }
    const std::string& path() const { return path_; }

    // Commits the record, pending; false when it is not on the disk.
    bool keep(const std::string& station, const std::string& database, const kept_record& r, std::string& error);
    // The database took the record of this run.
    bool sent(const std::string& run_id, std::string& error);
    // The database refused it for good: it stays, with why, and is sent no more.
    bool refused(const std::string& run_id, const std::string& why, std::string& error);
    // The records still to send, oldest first.
    bool pending(std::vector<journal_entry>& out, std::string& error);
    // Whether the journal holds a passed record of the chip (hex identity).
    bool passed(const std::string& chip, bool& out, std::string& error);

private:
    bool exec(const std::string& sql, const std::vector<std::string>& texts, std::string& error);

    std::mutex mutex_;
    std::unique_ptr<store::detail::sql_db> db_;
    std::string path_;
};

}  // namespace prodstation
