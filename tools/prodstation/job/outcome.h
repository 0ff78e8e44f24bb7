// How a run ends: one exit code per failure class, shared by the command
// line, the worker protocol and the production log.
#pragma once

#include <string>

namespace prodstation {

enum class exit_code : int {
    pass = 0,
    internal = 1,     // a fault of prodstation itself
    usage = 2,        // the command line is wrong
    input = 3,        // an input file or hex value is missing, unreadable or out of range
    log = 4,          // the production log cannot be opened or written
    library = 5,      // the library did not load or lacks an export
    port = 6,         // production_init could not open the port
    entry_check = 7,  // the library refused the request before sending anything
    read_sn = 8,      // no valid serial-number reply, or another chip read before the burn
    key = 9,          // a key was not accepted
    chunk = 10,       // a chunk was not accepted
    sn = 11,          // the serial number was neither accepted nor confirmed
    worker = 12,      // a gang worker crashed or was killed past its deadline
    gang = 13,        // one or more ports of a gang failed
    interrupted = 14, // the run was stopped by a signal (Ctrl-C, SIGTERM, the console's close)
    already_passed = 15,  // the chip already has a passed record; nothing was burned (--rework)
    database = 16,    // the production database could not be opened, reached or written
    pool = 17,        // the serial-number pool is empty, retired or unknown; nothing was burned
    not_built = 18,   // the command needs a part that this build of prodstation lacks
    mes = 19,         // records of the station still wait for the MES (mes send)
};

// Short lower-case name, as in the JSON "class" field.
const char* class_name(exit_code code);
// Inverse of class_name; false for an unknown name.
bool class_from_name(const std::string& name, exit_code& code);

// How one step of a burn ended; spelled as its name only in JSON and records.
enum class step_status {
    not_run,      // an earlier step failed, or the burn has not reached it
    ok,
    ok_alt,       // a chunk accepted with the second success status
    fail,
    interrupted,  // the worker died in it
};
const char* step_status_name(step_status s);
// Inverse of step_status_name; false for an unknown name.
bool step_status_from_name(const std::string& name, step_status& s);
// The device accepted the step (ok or ok_alt).
inline bool step_passed(step_status s) { return s == step_status::ok || s == step_status::ok_alt; }

// A failure: its class and the words for it.
struct failure {
    exit_code code = exit_code::internal;
    std::string message;
};

}  // namespace prodstation
