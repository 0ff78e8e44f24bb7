/*
 * Maps exit codes and step statuses to short names and back. Both directions scan one constant
 * table per enum, so a value and its name are written in one place; a new enumerator needs a row
 * here. The functions share no state that changes and may be called in any order.
 */
#include "job/outcome.h"

#include <iterator>

namespace prodstation {

namespace {
struct class_entry {
    exit_code code;
    const char* name;
};
constexpr class_entry classes[] = {
    {exit_code::pass, "pass"},         {exit_code::internal, "internal"},
    {exit_code::usage, "usage"},       {exit_code::input, "input"},
    {exit_code::log, "log"},           {exit_code::library, "library"},
    {exit_code::port, "port"},         {exit_code::entry_check, "entry_check"},
    {exit_code::read_sn, "read_sn"},   {exit_code::key, "key"},
    {exit_code::chunk, "chunk"},       {exit_code::sn, "sn"},
    {exit_code::worker, "worker"},     {exit_code::gang, "gang"},
    {exit_code::interrupted, "interrupted"}, {exit_code::already_passed, "already_passed"},
    {exit_code::database, "database"},       {exit_code::pool, "pool"},
    {exit_code::not_built, "not_built"},     {exit_code::mes, "mes"},
};

struct status_entry {
    step_status status;
    const char* name;
};
constexpr status_entry statuses[] = {
    {step_status::not_run, "not_run"}, {step_status::ok, "ok"},     {step_status::ok_alt, "ok_alt"},
    {step_status::fail, "fail"},       {step_status::interrupted, "interrupted"},
};
}  // namespace

const char* step_status_name(step_status s) {
    for (const auto& e : statuses)
        if (e.status == s) return e.name;
    // A status without a row reads as "not_run", so the result is a valid string and not null.
    return "not_run";
}

bool step_status_from_name(const std::string& name, step_status& s) {
    for (const auto& e : statuses)
        if (name == e.name) {
            // s is written only on a match; after false the caller's value stands.
            s = e.status;
            return true;
        }
    return false;
}

const char* class_name(exit_code code) {
    for (const auto& c : classes)
        if (c.code == code) return c.name;
    // A code without a row falls into class "internal", exit code 1.
    return "internal";
}

bool class_from_name(const std::string& name, exit_code& code) {
    for (const auto& c : classes)
        if (name == c.name) {
            code = c.code;
            return true;
        }
    return false;
}

}  // namespace prodstation
