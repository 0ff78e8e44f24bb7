// The production database's answers for people: pools, the line's report
// and runs, as text, JSON lines or CSV.  The store commands print them.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <vector>

#include "store.h"

namespace prodstation {

// A run as `export --json` gives it, and back: the times from their UTC
// fields, and "command" and "outbox" (the MES's record) when the JSON has them.
nlohmann::json run_json(const store::stored_run& s);
bool run_from_json(const nlohmann::json& j, store::run_record& r, std::string& error);

// Output, in text for people, JSON lines or CSV.
enum class table_format { text, json, csv };
void print_pools(const std::vector<store::pool_info>& pools, table_format format, std::ostream& out);
void print_report(const store::production_report& r, const store::run_filter& filter, table_format format,
                  std::ostream& out);
void print_runs(const std::vector<store::stored_run>& runs, table_format format, std::ostream& out);
void print_audit(const std::vector<store::audit_row>& rows, table_format format, std::ostream& out);
// Text or JSON lines.
void print_outbox(const std::vector<store::outbox_station>& stations, table_format format, std::ostream& out);
// A station's outbox as the dashboard and `mes status --json` give it.
nlohmann::json outbox_json(const store::outbox_station& s);
// The same, each run written as it comes (an export of any size).  Nothing
// is written before the first run or finish, so that a question refused
// at once prints only its error.
class run_printer {
public:
    run_printer(table_format format, std::ostream& out) : format_(format), out_(out) {}
    void add(const store::stored_run& run);
    // After the last run: a CSV's header or "no runs" when none came.
    void finish();

private:
    void start();

    table_format format_;
    std::ostream& out_;
    bool started_ = false;
};

// One CSV field: quoted when it must be, and a leading = + - @ defused so a
// spreadsheet never runs text that came from a chip or a command line.
std::string csv_field(const std::string& text);

}  // namespace prodstation
