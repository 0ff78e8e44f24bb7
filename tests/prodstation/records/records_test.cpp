// Where a device's result goes: its number's final state in the production
// database, and the production log's lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "records/production_log.h"
#include "records/station_database.h"
#include "store.h"
#include "temp_folder.h"
#include "text_files.h"

using namespace prodstation;

namespace {

using harness::read_lines;

// Builds a device that failed in the key 2 step: key 1 passed, key 2 was refused, and the
// serial-number step was never reached. The log and journal tests share it, and their expected
// values (class "key", result -2, counts 0, 2, 32) come from here, so a change here must be made
// there too.
device_result sample_result(int port) {
    device_result r;
    r.port = port;
    r.code = exit_code::key;
    r.message = "key 2 failed";
    r.has_library_result = true;
    r.library_result = -2;
    r.sn_planned = "0102";
    r.has_counts = true;
    // Index 0 is left alone and is expected in the log as 0, giving [0, 2, 32].
    r.counts[1] = 2;
    r.counts[2] = 32;
    // A step that did not run carries -1 for both numbers; the log test expects its "ms" to be
    // written as null.
    r.steps = {{step_id::key1, step_status::ok, 11, 0},
               {step_id::key2, step_status::fail, 30, 3},
               {step_id::sn, step_status::not_run, -1, -1}};
    r.time = utc_now();
    return r;
}

// Each row gives a run's steps and the state expected of its number. The outcome of the sn step
// decides: ok gives burned, not_run gives released, and fail or interrupted gives void, because
// the chip may already have taken the number.
TEST(Records, ANumbersFinalStateFollowsWhereTheRunStopped) {
    // Released only when the serial-number frame was certainly never sent.
    struct row {
        const char* name;
        exit_code code;
        std::vector<std::pair<step_id, step_status>> steps;
        store::sn_state state;
    };
    // The last two rows both contain an interrupted step. Stopping in chunk 2 still releases the
    // number, while stopping in the sn step makes it void.
    const std::vector<row> rows = {
        {"passed", exit_code::pass, {{step_id::key1, step_status::ok}, {step_id::sn, step_status::ok}},
         store::sn_state::burned},
        {"key refused", exit_code::key, {{step_id::key1, step_status::fail}, {step_id::sn, step_status::not_run}},
         store::sn_state::released},
        {"port did not open", exit_code::port, {{step_id::sn, step_status::not_run}}, store::sn_state::released},
        {"sn refused", exit_code::sn, {{step_id::key1, step_status::ok}, {step_id::sn, step_status::fail}},
         store::sn_state::void_},
        {"killed in chunk 2", exit_code::worker,
         {{step_id::chunk2, step_status::interrupted}, {step_id::sn, step_status::not_run}},
         store::sn_state::released},
        {"stopped in the sn step", exit_code::interrupted,
         {{step_id::chunk2, step_status::ok}, {step_id::sn, step_status::interrupted}},
         store::sn_state::void_},
    };
    for (const auto& r : rows) {
        device_result d;
        d.code = r.code;
        for (const auto& [step, outcome] : r.steps) d.steps.push_back({step, outcome, -1, -1});
        EXPECT_EQ(final_sn_state(d), r.state) << r.name;
    }
}

// The file starts with one whole line and one cut off without a newline. Opening the log has to
// end the torn line first; otherwise the first new record would be glued to it and the file would
// have three lines instead of four.
TEST(Log, AppendsWholeLinesAfterExistingAndTornRecords) {
    const harness::temp_folder folder("prodstation_unit");
    ASSERT_TRUE(folder.ok()) << folder.error();
    const std::string path = folder.path() + "/production.jsonl";
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // the log opens the path.
    std::ofstream(path) << "{\"kept\":1}\n{\"torn\":";
    {
        // The inner scope closes the log before the file is read back.
        production_log log;
        std::string error;
        ASSERT_TRUE(log.open(path, error)) << error;
        ASSERT_TRUE(log.write(sample_result(3), error)) << error;
        ASSERT_TRUE(log.write(sample_result(4), error)) << error;
    }
    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "{\"kept\":1}");
    EXPECT_EQ(lines[1], "{\"torn\":");
    for (int i = 2; i < 4; ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(j["port"], i + 1);
        EXPECT_EQ(j["class"], "key");
        EXPECT_EQ(j["exit_code"], 9);
        EXPECT_EQ(j["result"], -2);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["steps"][1]["outcome"], "fail");
        EXPECT_TRUE(j["steps"][2]["ms"].is_null());
        EXPECT_EQ(j["sn_counts"], nlohmann::json({0, 2, 32}));
        EXPECT_EQ(j["sn_planned"], "0102");
        EXPECT_TRUE(j["sn_burned"].is_null());  // the serial-number step never ran
        EXPECT_EQ(j["time"].get<std::string>().size(), 24u);  // 2024-01-02T03:04:05.678Z
        // The logged line must also read back as a result, including the step that never ran.
        device_result back;
        std::string error;
        ASSERT_TRUE(result_from_json(j, back, error)) << error;
        EXPECT_EQ(back.steps.size(), 3u);
        EXPECT_EQ(back.code, exit_code::key);
    }
}

TEST(Log, UnwritablePathIsRefused) {
    production_log log;
    std::string error;
    EXPECT_FALSE(log.open("/nonexistent-dir/production.jsonl", error));
    EXPECT_NE(error.find("/nonexistent-dir/production.jsonl"), std::string::npos) << error;
}

// A record kept in the station's journal and never sent (its station was
// killed) is written by the station's next start, once, as it was kept; a
// start as another station refuses the journal and writes nothing.
TEST(Journal, ARecordKeptIsWrittenOnceByItsOwnStationsNextStart) {
    harness::temp_folder folder("journal");
    station_db_options o;
    o.target = folder.path() + "/production.db";
    o.journal = folder.path() + "/journal.db";
    o.station = "st1";
    o.operator_name = "ann";
    device_result r = sample_result(7);
    r.run_id = store::new_run_id();
    const burn_job job;
    // Built from the same result, job and options that are kept below, so the stored run can be
    // compared with it field by field.
    const store::run_record expected = make_run_record(r, job, o);
    {
        station_database killed;
        failure f;
        std::string notes, error;
        ASSERT_TRUE(killed.open(o, f, notes)) << f.message;
        ASSERT_TRUE(killed.keep(r, job, error)) << error;
    }  // closed without recording it, as a kill would leave it
    // Reads the database through the store alone, because opening a station_database is what
    // writes out the journal. If the store does not open, the list is empty but the test has
    // already failed.
    auto runs = [&] {
        store::store_error e;
        auto s = store::open_store(o.target, {}, e);
        std::vector<store::stored_run> out;
        EXPECT_TRUE(s && s->export_runs({}, true, out, e)) << e.message;
        return out;
    };
    // Only the station name differs; the database and the journal are the same files.
    station_db_options other = o;
    other.station = "st2";
    station_database refused;
    failure f;
    std::string notes;
    EXPECT_FALSE(refused.open(other, f, notes));
    EXPECT_EQ(f.code, exit_code::usage);
    EXPECT_NE(f.message.find("holds records of station st1"), std::string::npos) << f.message;
    // The record is still only in the journal: neither keeping it nor the refused start wrote it
    // to the database.
    EXPECT_TRUE(runs().empty());
    // The first start writes the kept record and says so; the second must find nothing left to
    // write.
    for (const char* start : {"first", "again"}) {
        SCOPED_TRACE(start);
        station_database db;
        // The string is shared by both passes, so text from the first must not be found in the
        // second.
        notes.clear();
        ASSERT_TRUE(db.open(o, f, notes)) << f.message;
        EXPECT_EQ(notes.find("1 record(s) kept in the journal were written") != std::string::npos,
                  std::string(start) == "first")
            << notes;
    }
    const auto stored = runs();
    ASSERT_EQ(stored.size(), 1u);
    const store::run_record& back = stored[0].run;
    EXPECT_EQ(stored[0].station, "st1");
    EXPECT_EQ(back.run_id, expected.run_id);
    EXPECT_EQ(back.port, expected.port);
    // The times must be those of the original run, not of the start that wrote the record.
    EXPECT_EQ(back.finished, expected.finished);
    EXPECT_EQ(back.started, expected.started);
    EXPECT_EQ(back.outcome, expected.outcome);
    EXPECT_EQ(back.exit_code, expected.exit_code);
    EXPECT_EQ(back.library_result, expected.library_result);
    EXPECT_EQ(back.message, expected.message);
    EXPECT_EQ(back.operator_name, "ann");
    // Stops here on a different length, since the loop indexes both lists by the same i.
    ASSERT_EQ(back.steps.size(), expected.steps.size());
    for (size_t i = 0; i < back.steps.size(); ++i) {
        EXPECT_EQ(back.steps[i].step, expected.steps[i].step);
        EXPECT_EQ(back.steps[i].outcome, expected.steps[i].outcome);
        EXPECT_EQ(back.steps[i].event, expected.steps[i].event);
        EXPECT_EQ(back.steps[i].ms, expected.steps[i].ms);
    }
}

}  // namespace
