// The production database's part in a burn: the station's session, the
// serial number each chip gets, the refusal of a chip already passed, and the
// record of every device, committed with its number's final state.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "job/job.h"
#include "job/outcome.h"
#include "records/station_journal.h"
#include "store.h"
#include "workers/result.h"

namespace prodstation {

struct station_db_options {
    std::string target;  // --db
    std::string station, operator_name, work_order;
    std::string pool;    // --sn-pool; empty: the serial number comes from the command line
    bool rework = false;
    std::string prodstation_version, library_version;
    std::string recipe_name, recipe_version, recipe_sha256;
    // A lost connection: how long the station keeps trying to connect again
    // (to whichever host of the target is the primary now) before it stops;
    // 0 stops at once.
    int reconnect_s = 60;
    // The station takes its numbers from a lease of `lease_size` numbers of
    // the pool when that is not 0 (store_options' lease policy).
    uint64_t lease_size = 0, lease_low = 0;
    int64_t lease_s = 3600;
    bool to_mes = false;  // every record also goes to the station's outbox for the MES
    // Not empty: the station's journal (--journal), where every record is
    // kept before the database has it.
    std::string journal;
};

// A device's record as the MES gets it: the log's fields, and the station's,
// the run's operator and work order and its number's final state.
nlohmann::json mes_record(const device_result& r, const station_db_options& o, const store::sn_state* final_state);

// What becomes of a number after its device's run: burned when the device
// passed, released when its serial-number frame was never sent (it is issued
// again first), void when it may have reached the chip.
store::sn_state final_sn_state(const device_result& r);

// The run as the store keeps it.
store::run_record make_run_record(const device_result& r, const burn_job& job, const station_db_options& o);

class station_database {
public:
    station_database() = default;
    station_database(const station_database&) = delete;
    station_database& operator=(const station_database&) = delete;
    ~station_database() { close(); }

    // Opens the store and starts the station's session, which makes void what
    // the station's dead sessions left reserved (said in `notes`); with a
    // pool, checks that it exists, issues numbers and overlaps no other.
    bool open(const station_db_options& o, failure& f, std::string& notes);
    const store::pool_info& pool() const { return pool_; }
    // Before the continuous station: the pool has a number for a device.
    bool pool_has(size_t count, failure& f);
    // Before a gang: a number for every port, taken now in one go, or none
    // and nothing is burned.  Each chip then gets one of them (or its own
    // number again); those no chip took go back to the pool on close.
    bool hold(size_t count, failure& f);
    // The pool's first number in its format, to build and check a job before
    // its own number is taken.
    bool sample_serial(bytes& sn, failure& f) const;

    // A worker's chip is ready (its identity, hex; empty when not read): the
    // station's answer, {"type":"go"} with the pool's number as "sn" (hex), or
    // {"type":"refuse"} with the class and words; nothing is burned then.
    nlohmann::json answer(int port, const std::string& chip);
    // With a journal: keeps the finished device's record there, committed,
    // before anything else is written of it (its log line, its record).
    // Safe from any thread.  True without a journal or a record to keep.
    bool keep(const device_result& r, const burn_job& job, std::string& error);
    // Records the finished device with its number's final state, in one
    // transaction; false when the database did not take it (then lost()).
    bool record(const device_result& r, const burn_job& job, std::string& error);
    // No more devices: the database was lost, or the station's session was
    // ended by a forced recovery.
    bool lost() const { return lost_; }
    // With a lease and a journal the station does not stop when it loses the
    // database: it gives each chip the next number of its own open lease
    // (never another), keeps the records in the journal, and connects again
    // at most every few seconds.  True while it does; safe from any thread.
    bool offline() const { return offline_.load(); }
    // Offline: connects again when it is time, settles, sends the journal in
    // order and goes on online; nothing when not yet.
    void try_again();
    // The chip of `port` was given a number by answer() but nothing was sent
    // to it: the number goes back to the pool.
    void give_back(int port);
    // Numbers the pool has left to issue, as the database says now; -1 when
    // it cannot tell.
    int64_t numbers_left();
    // Gives back the numbers held for no chip, and ends the session; a
    // reservation still open becomes void.
    void close();

private:
    // The record of a finished device as the database gets it; false when
    // the device is no run (refused before anything was sent) and so not kept.
    bool kept_of(const device_result& r, const burn_job& job, kept_record& out) const;
    // The journal's pending records are this station's, for this database:
    // checked before the database is opened.
    bool journal_fits(failure& f);
    // Sends the journal's pending records, in order, counted in `sent`;
    // false when the database does not take them now.
    bool send_pending(uint64_t& sent, store::store_error& e);

    // A lease of this station as the database gave it; `next` may be ahead of
    // the database's, never behind (numbers it gave chips offline).
    struct held_lease {
        int64_t id = 0;
        uint64_t first = 0, last = 0, next = 0;
        int64_t expires_ms = 0;
    };
    bool burns_offline() const;
    void go_offline(const store::store_error& e);
    void refresh_leases(const store::pool_info& p);
    // A number the database gave: the lease it is of has no lower number to give.
    void taken_from_lease(const store::reservation& r);
    nlohmann::json answer_offline(int port, const std::string& chip);
    // Online again while numbers given offline are still on their way to
    // their records: the database may not know them yet, so a number it
    // gives that is one of them is made void (its record makes it burned).
    bool reserve_past_offline(const std::string& chip, store::reservation& r, store::store_error& e);
    // A store call; when the connection is lost, made again once the station
    // is connected again and has settled what the lost answer left, for up
    // to reconnect_s.  The call must be one that may be made again.
    bool call(const std::function<bool(store::store_error&)>& op, store::store_error& e);
    bool connect_again(store::store_error& e);
    failure refuse_lost() const;
    // A store failure that stops the station; false for another.
    bool stops(const store::store_error& e);

    station_db_options options_;
    std::unique_ptr<store::production_store> store_;
    store::pool_info pool_;
    store::pool_spec definition_;  // the pool's, set by open: read from any thread
    station_journal journal_;
    std::map<int, store::reservation> reservations_;  // by port, until recorded
    std::vector<store::reservation> held_;             // taken for the gang, no chip yet; lowest first
    bool lost_ = false;
    bool ended_ = false;  // lost_ because the session was ended
    std::string lost_why_;
    std::string last_run_id_;  // of the last run the database took
    bool running_ = false;  // open: a lost database is no reason to burn offline before
    std::atomic<bool> offline_{false};
    std::chrono::steady_clock::time_point next_try_{};
    std::vector<held_lease> leases_;         // lowest first
    std::vector<uint64_t> spare_;            // given offline, never sent: given again first
    std::map<int, uint64_t> offline_given_;  // by port: numbers given offline, their records not in yet
    std::vector<store::reservation> unsent_; // reservations whose records wait in the journal
};

}  // namespace prodstation
