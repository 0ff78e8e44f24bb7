// The production database's commands for people: serial-number pools, the
// line's report, a device's trace, an export for a spreadsheet and what the
// stations still owe the MES.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "job/outcome.h"
#include "store.h"
#include "views/store_tables.h"

namespace prodstation {

struct store_cli {
    // Global options, filled in by the caller.
    std::string db, station, operator_name;
    bool json = false;

    CLI::App *audit = nullptr, *audit_verify = nullptr, *roles = nullptr, *upgrade = nullptr;
    CLI::App *pool = nullptr, *pool_add = nullptr, *pool_list = nullptr, *pool_retire = nullptr,
             *pool_recover = nullptr, *report = nullptr, *trace = nullptr, *export_runs = nullptr,
             *mes = nullptr, *mes_status = nullptr;
    std::string name, first, last, format = "hex", prefix;
    std::string recover_station;
    bool force = false;
    std::string since, until, station_filter, pool_filter;
    bool csv = false;
    std::string trace_sn, trace_chip;
    CLI::Option *trace_sn_opt = nullptr, *trace_chip_opt = nullptr;
};

void add_store_commands(CLI::App& app, store_cli& o);

// Runs the store command that was parsed; false when none was.  `fail`
// reports a failure and gives the exit code.
bool run_store_command(store_cli& o, const std::function<int(const failure&)>& fail, int& exit);

// Opens the store a command was given (--db), or says why not; a command
// that only reads opens it read-only, so that read access is enough.  Who
// and where (`options`' operator and station) go into the audit trail.
std::unique_ptr<store::production_store> open_production_store(const std::string& target, bool read_only,
                                                               failure& f, store::store_options options = {});

}  // namespace prodstation
