// What a station run reads, signs and burns: inputs from hex or files,
// checked against what the device commands allow before anything is sent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "device_limits.h"
#include "hex.h"
#include "job/outcome.h"
#include "job/serial_number.h"
#include "platform/files.h"
#include "production.h"

namespace prodstation {

using bytes = std::vector<uint8_t>;

// Limits of the device commands, and sane caps where the library has none.
constexpr uint32_t burnsn_frame_max = BURNSN_FRAME_MAX;  // text line and payload together
constexpr uint32_t chunk1_size = CHUNK1_LENGTH;
constexpr size_t key_max = 8192;            // keys are small; a bigger file is the wrong file
constexpr size_t chunk2_max = 1u << 20;     // ~100 s on the line at 115200 baud
constexpr size_t sign_max = 1u << 20;
constexpr uint32_t read_sn_max = 1024;      // must arrive within getsn's 1 s limit
constexpr int port_min = 1;
constexpr int port_max = 255;

// Where one input comes from: hex on the command line or a file.
struct input_source {
    std::string hex;
    std::string file;
    bool hex_given = false;
    bool file_given = false;
    bool given() const { return hex_given || file_given; }
};
// Loads `what` (e.g. "key 1") into out; an empty input is refused, since the
// library would silently skip it.  A `secret`'s file is read as one
// (read_secret_file).
bool load_input(const std::string& what, const input_source& source, size_limit limit, bytes& out,
                failure& fail, bool secret = false);
// The same checks for bytes already in hand (a recipe's).
bool check_input(const std::string& what, const bytes& data, size_limit limit, failure& fail);

// Seconds `frame_bytes` take on the line at 115200 baud, 11 bits a byte (8E1).
double line_seconds(size_t frame_bytes);
// The library's pause before each attempt of a step.
constexpr double pause_before_attempt_s = PAUSE_BEFORE_ATTEMPT_MS / 1000.0;
// What chunk 2 fills on the line before its digest: its region, zero-filled.
constexpr size_t chunk2_region(size_t length) { return length > CHUNK2_REGION_MIN ? length : CHUNK2_REGION_MIN; }

// "0.0136 s", "1.92 s", "123 s": as many digits as a time needs, for messages.
std::string seconds_text(double seconds);

enum class step_id { read_sn, key1, key2, key3, chunk1, chunk2, sn };
const char* step_key(step_id step);    // "key1", as in JSON and the log
const char* step_title(step_id step);  // "key 1", for people
bool step_from_key(const std::string& key, step_id& step);

// One progress event of the library.
struct event_info {
    int32_t event;
    step_id step;
    step_status outcome;  // ok, ok_alt or fail
    const char* name;     // BURN_EV_...
};
const event_info* find_event(int32_t event);

struct burn_job {
    int port = 0;
    std::string library;       // resolved path of the library to load
    uint32_t read_sn_len = 0;  // read this many serial-number bytes first; 0: don't
    bytes key[3];
    // A key derived for each chip: how (for records); until the station
    // derives the chip's own, key[i] holds zeros of its length.
    std::string key_trace[3];
    bool key_derived(int i) const { return !key_trace[i].empty(); }
    bool any_key_derived() const { return key_derived(0) || key_derived(1) || key_derived(2); }
    bytes chunk1, chunk2;
    bytes sn_block;            // the burnsn payload
    uint32_t sn_before = 0, sn_len = 0, sn_after = 0;  // the three burnsn counts
    // How the serial number proper is written, for numbering a gang and for people.
    sn_format serial_format = sn_format::hex;
    std::string serial_prefix;  // ascii only: burned before the digits
    // The serial number comes from a pool of the production database: until
    // the station gives it (sn_pool set), the block is a placeholder of its form.
    bool sn_from_pool = false;
    std::string sn_pool;
    double deadline_s = 0;     // the parent's cap on one worker; 0: worst case
    // The station decides, once the chip is known, whether it is burned and
    // (from a pool) with which serial number: the production database.
    bool ask_station = false;

    // The steps this record will run, in the library's order.
    std::vector<step_id> steps() const;
    // Points into this job; valid while it lives unchanged.
    burn_params params() const;
    // The serial number proper: the sn_len bytes after sn_before.
    bytes burned_sn() const;
    // Longest the library can take on this record, with the line time.
    double worst_case_seconds() const;
    // Least time the record can take at all: each frame and its reply on the
    // line once, and the pause before each burn command.
    double least_seconds() const;
    double effective_deadline() const { return deadline_s > 0 ? deadline_s : worst_case_seconds(); }
};

// Size of the burnsn frame for these counts.
uint32_t burnsn_frame_size(uint32_t before, uint32_t len, uint32_t after);
// Checks the record against the command limits; fail names the problem.
bool validate(const burn_job& job, failure& fail);

// The bare serial number of --sn (text in the format) or --sn-file (the
// chip's bytes, which must be in the format); a blank one is refused.
bool load_serial_number(const input_source& source, sn_format format, const std::string& prefix, bytes& out,
                        failure& fail);
// A bare serial number's block: the number, then a zero digest until the
// library signs it (counts 0,n,32).
void set_bare_sn(burn_job& job, const bytes& sn);
// The record of the index-th device of a gang on `port`: the serial number
// proper counted up by index in the record's format, then checked whole.
bool number_job(const burn_job& first, size_t index, int port, burn_job& out, failure& fail);

// "3,4,5,6" or "3-6" or a mix; each port once, in the order given.
bool parse_ports(const std::string& text, std::vector<int>& ports, std::string& error);
// "B,N,A": the three burnsn counts.
bool parse_counts(const std::string& text, uint32_t counts[3], std::string& error);

nlohmann::json job_to_json(const burn_job& job);
bool job_from_json(const nlohmann::json& j, burn_job& job, std::string& error);

}  // namespace prodstation
