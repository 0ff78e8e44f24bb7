// What the burn, run and recipe commands share: the recipe as a request,
// the production database's options, and how a finished device is kept.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "commands/command.h"
#include "job/recipe.h"
#include "job/request.h"
#include "records/station_database.h"

namespace prodstation {

// Loads the recipe at `path` and what it asks for; the command line may not
// also give the items (`items_given`).  A `deadline` of 0 takes the recipe's.
bool load_recipe_request(const std::string& path, bool items_given, double deadline, recipe& r, burn_request& q,
                         failure& f);

// Binds each of `ports` that the recipe gives a device to that device.
bool bind_recipe_ports(const recipe& r, const std::vector<int>& ports, failure& f);

// The production database's options for a burn of `q`, checked; false when
// they do not go together.  `sn_options_given`: --sn, --sn-block, --sn-format
// or --sn-prefix was on the command line.
bool database_options(const global_options& g, const burn_request& q, bool from_pool, bool sn_options_given,
                      bool rework, const recipe* r, station_db_options& out, failure& f);

// This station's name in the database: --station, else the host's name.
std::string station_name(const global_options& g);

// The pool's form, and a number of it for the placeholder.
number_pool pool_of(const station_database& db);

// The production database's answer for a chip: the pool's number, signed
// here as a bare --sn is, goes into `job` and the answer; or a refusal.
nlohmann::json signed_answer(nlohmann::json answer, const production_api& api, burn_job& job);

// Keeps a finished device: in the log and the production database (when
// given), naming the run's recipe (when there is one); says what failed.
struct device_keeper {
    production_log& log;
    station_database* db = nullptr;
    const recipe* job_recipe = nullptr;
    bool log_failed = false, db_failed = false;

    // The record as kept.
    device_result keep(const device_result& given, const burn_job& job) {
        const device_result r = in_log(given, job);
        std::string error;
        if (db && !db->record(r, job, error)) not_in_database(error);
        return r;
    }
    // The record as it is shown and kept: with its recipe, and named by its
    // run id from here on (the database may be written more than once).
    device_result named(const device_result& given) const {
        device_result r = given;
        if (r.run_id.empty()) r.run_id = store::new_run_id();
        if (job_recipe) {
            r.recipe_name = job_recipe->name;
            r.recipe_version = job_recipe->version;
            r.recipe_sha256 = job_recipe->sha256;
        }
        return r;
    }
    // The record as the log keeps it (and then the database): in the
    // station's journal first, so that no record is only in the log.
    device_result in_log(const device_result& given, const burn_job& job) {
        const device_result r = named(given);
        std::string error;
        if (db && !db->keep(r, job, error)) {
            std::cerr << "prodstation: COM" << r.port << ": " << error << "\n";
            log_failed = true;
        }
        if (log.is_open() && !log.write(r, error)) {
            std::cerr << "prodstation: COM" << r.port << ": " << error << "\n";
            log_failed = true;
        }
        return r;
    }
    // A line about the station, not a device, in the log (when given).
    void note(const nlohmann::json& line) {
        std::string error;
        if (log.is_open() && !log.note(line, error)) {
            std::cerr << "prodstation: " << error << "\n";
            log_failed = true;
        }
    }
    void not_in_database(const std::string& error) {
        std::cerr << "prodstation: " << error << (log.is_open() ? " (the log file has it)" : "") << "\n";
        db_failed = true;
    }
};

}  // namespace prodstation
