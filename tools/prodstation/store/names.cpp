// The names of the store's error codes, number states and burned items, as
// messages, records and exports spell them.
#include "store.h"

namespace prodstation::store {

namespace {

struct error_entry {
    error_code code;
    const char* name;
};
constexpr error_entry error_names[] = {
    {error_code::none, "none"},
    {error_code::invalid, "invalid"},
    {error_code::not_found, "not_found"},
    {error_code::exists, "exists"},
    {error_code::pool_empty, "pool_empty"},
    {error_code::pool_retired, "pool_retired"},
    {error_code::chip_busy, "chip_busy"},
    {error_code::state, "state"},
    {error_code::no_session, "no_session"},
    {error_code::session_ended, "session_ended"},
    {error_code::newer_schema, "newer_schema"},
    {error_code::unavailable, "unavailable"},
    {error_code::lost, "lost"},
    {error_code::busy, "busy"},
    {error_code::database, "database"},
    {error_code::denied, "denied"},
};

constexpr const char* state_names[] = {"reserved", "burned", "void", "released"};
constexpr const char* item_names[] = {"key1", "key2", "key3", "chunk1", "chunk2", "sn_block"};

}  // namespace

const char* error_name(error_code code) {
    for (const auto& e : error_names)
        if (e.code == code) return e.name;
    return "database";
}

const char* role_name(line_role role) {
    switch (role) {
        case line_role::administrator: return "prodstation_admin";
        case line_role::station: return "prodstation_station";
        default: return "prodstation_reader";
    }
}

const char* state_name(sn_state state) { return state_names[static_cast<int>(state)]; }

const char* item_name(int index) { return index >= 0 && index < item_count ? item_names[index] : "?"; }

}  // namespace prodstation::store
