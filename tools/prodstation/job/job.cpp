/*
 * Builds, checks and transports the record of what one port burns. Inputs are loaded as bytes from
 * a file or from hex, serial numbers are parsed or counted up for each port, and validate applies
 * the limits before a job is used. From a job come its ordered steps, the parameter block for the
 * library and two time estimates, one for the longest run and one for the shortest. The JSON pair
 * carries the job to a worker process, which has to validate it again because parsing checks only
 * the form.
 */
#include "job/job.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace prodstation {

// Loads one input from its file or its hex text and puts the input's name in front of each error.
// The limit goes to the file reader itself, while hex is measured by check_input after decoding.
// The secret flag selects the reader for files only.
bool load_input(const std::string& what, const input_source& source, size_limit limit, bytes& out,
                failure& fail, bool secret) {
    std::string error;
    fail.code = exit_code::input;
    if (source.file_given) {
        if (!(secret ? read_secret_file : read_file)(source.file, limit, out, error)) {
            fail.message = what + ": " + error;
            return false;
        }
        if (out.empty()) {
            fail.message = what + ": " + source.file + " is empty";
            return false;
        }
        return true;
    }
    if (!parse_hex(source.hex, out, error)) {
        fail.message = what + ": " + error;
        return false;
    }
    return check_input(what, out, limit, fail);
}

// Refuses empty data before asking the limit, so a missing input gets its own message. The code in
// fail is set even on success and means something only when false is returned.
bool check_input(const std::string& what, const bytes& data, size_limit limit, failure& fail) {
    fail.code = exit_code::input;
    if (data.empty()) {
        fail.message = what + ": no bytes given";
        return false;
    }
    if (!limit.allows(data.size())) {
        fail.message = what + ": " + limit.fault(data.size());
        return false;
    }
    return true;
}

namespace {
// The key is the name used in worker lines and read back by step_from_key; the title is for
// people. Changing a key breaks the exchange between a parent and a worker that do not share the
// change.
struct step_names {
    step_id step;
    const char* key;
    const char* title;
};
constexpr step_names steps_table[] = {
    {step_id::read_sn, "read_sn", "read serial number"},
    {step_id::key1, "key1", "key 1"},
    {step_id::key2, "key2", "key 2"},
    {step_id::key3, "key3", "key 3"},
    {step_id::chunk1, "chunk1", "chunk 1"},
    {step_id::chunk2, "chunk2", "chunk 2"},
    {step_id::sn, "sn", "serial number"},
};

// Maps each library event to its step and outcome. Only the chunks have an alternative success,
// kept apart as ok_alt so that a report can tell the two.
constexpr event_info events[] = {
    {BURN_EV_KEY1_OK, step_id::key1, step_status::ok, "BURN_EV_KEY1_OK"},
    {BURN_EV_KEY1_FAIL, step_id::key1, step_status::fail, "BURN_EV_KEY1_FAIL"},
    {BURN_EV_KEY2_OK, step_id::key2, step_status::ok, "BURN_EV_KEY2_OK"},
    {BURN_EV_KEY2_FAIL, step_id::key2, step_status::fail, "BURN_EV_KEY2_FAIL"},
    {BURN_EV_KEY3_OK, step_id::key3, step_status::ok, "BURN_EV_KEY3_OK"},
    {BURN_EV_KEY3_FAIL, step_id::key3, step_status::fail, "BURN_EV_KEY3_FAIL"},
    {BURN_EV_CHUNK1_OK, step_id::chunk1, step_status::ok, "BURN_EV_CHUNK1_OK"},
    {BURN_EV_CHUNK1_OK_ALT, step_id::chunk1, step_status::ok_alt, "BURN_EV_CHUNK1_OK_ALT"},
    {BURN_EV_CHUNK1_FAIL, step_id::chunk1, step_status::fail, "BURN_EV_CHUNK1_FAIL"},
    {BURN_EV_CHUNK2_OK, step_id::chunk2, step_status::ok, "BURN_EV_CHUNK2_OK"},
    {BURN_EV_CHUNK2_OK_ALT, step_id::chunk2, step_status::ok_alt, "BURN_EV_CHUNK2_OK_ALT"},
    {BURN_EV_CHUNK2_FAIL, step_id::chunk2, step_status::fail, "BURN_EV_CHUNK2_FAIL"},
    {BURN_EV_SN_OK, step_id::sn, step_status::ok, "BURN_EV_SN_OK"},
    {BURN_EV_SN_FAIL, step_id::sn, step_status::fail, "BURN_EV_SN_FAIL"},
};
}  // namespace

// Charges eleven bit times per byte at 115200 baud: 11520 bytes take 1.1 s.
double line_seconds(size_t frame_bytes) { return static_cast<double>(frame_bytes) * 11.0 / 115200.0; }

// Three significant digits below ten seconds, whole seconds from there on: 1.234 gives "1.23 s"
// and 12.6 gives "13 s".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 10 ? "%.3g s" : "%.0f s", seconds);
    return text;
}

const char* step_key(step_id step) {
    for (const auto& s : steps_table)
        if (s.step == step) return s.key;
    return "?";
}

const char* step_title(step_id step) {
    for (const auto& s : steps_table)
        if (s.step == step) return s.title;
    return "?";
}

bool step_from_key(const std::string& key, step_id& step) {
    for (const auto& s : steps_table)
        if (key == s.key) {
            step = s.step;
            return true;
        }
    return false;
}

// Returns a pointer into the constant table, valid for the whole run, or null for an event number
// it does not list.
const event_info* find_event(int32_t event) {
    for (const auto& e : events)
        if (e.event == event) return &e;
    return nullptr;
}

// Lists the steps in the order their results are expected. Empty keys and chunks are left out, and
// the serial number is always last: a job with only key 2 and chunk 1 gives key2, chunk1, sn.
std::vector<step_id> burn_job::steps() const {
    std::vector<step_id> out;
    if (read_sn_len > 0) out.push_back(step_id::read_sn);
    const step_id keys[] = {step_id::key1, step_id::key2, step_id::key3};
    for (int i = 0; i < 3; ++i)
        if (!key[i].empty()) out.push_back(keys[i]);
    if (!chunk1.empty()) out.push_back(step_id::chunk1);
    if (!chunk2.empty()) out.push_back(step_id::chunk2);
    out.push_back(step_id::sn);
    return out;
}

// Lends the library pointers into this job's own buffers, so the job must outlive the returned
// block and its buffers must not change while it is in use. An absent item is a null pointer with
// length zero.
burn_params burn_job::params() const {
    burn_params p{};
    auto data = [](const bytes& b) { return b.empty() ? nullptr : b.data(); };
    auto size = [](const bytes& b) { return static_cast<uint32_t>(b.size()); };
    p.sn_data = data(sn_block);
    p.key1_data = data(key[0]);
    p.key2_data = data(key[1]);
    p.key3_data = data(key[2]);
    p.chunk1_data = data(chunk1);
    p.chunk2_data = data(chunk2);
    // The b length counts the bytes before the serial number in the block, the a length those
    // after it.
    p.sn_aux_b_len = sn_before;
    p.sn_len = sn_len;
    p.sn_aux_a_len = sn_after;
    p.key1_len = size(key[0]);
    p.key2_len = size(key[1]);
    p.key3_len = size(key[2]);
    p.chunk1_len = size(chunk1);
    p.chunk2_len = size(chunk2);
    return p;
}

// Cuts the serial number out of its block: with 4 bytes before it and a length of 16, bytes 4 to
// 19. A block too short for the counts gives an empty result instead of a read past its end.
bytes burn_job::burned_sn() const {
    if (sn_block.size() < static_cast<size_t>(sn_before) + sn_len) return {};
    return bytes(sn_block.begin() + sn_before, sn_block.begin() + sn_before + sn_len);
}

// An upper estimate for a whole run, raised by a quarter at the end: a sum of 40 s gives 50 s.
// Absent items add nothing. Chunks are charged by the size of their region and not by the bytes
// given.
double burn_job::worst_case_seconds() const {
    // Every attempt of each step, each a pause, the frame and the reply limit.
    const double tries = ATTEMPTS_PER_STEP, pause = pause_before_attempt_s;
    double total = 10.0;  // opening the port and starting the worker
    if (read_sn_len > 0) total += GETSN_LIMIT_S + line_seconds(read_sn_len + 16);
    for (const auto& k : key)
        if (!k.empty()) total += tries * (pause + line_seconds(k.size() + 64) + BURN_LIMIT_S);
    if (!chunk1.empty()) total += tries * (pause + line_seconds(chunk1_size + 96) + BURNCHUNK_LIMIT_S);
    if (!chunk2.empty()) total += tries * (pause + line_seconds(chunk2_region(chunk2.size()) + 96) + BURNCHUNK_LIMIT_S);
    // The burnok limit stands outside the product: it is added once, while burnsn is charged for
    // every attempt.
    total += tries * (pause + line_seconds(burnsn_frame_max) + BURN_LIMIT_S) + BURNOK_LIMIT_S;  // burnsn, then burnok
    return total * 1.25;
}

// The shortest time the record can need: one attempt per step, with its pause, its bytes and its
// reply on the line, and nothing for the device's own work. validate uses it to refuse a deadline
// that no device could meet.
double burn_job::least_seconds() const {
    constexpr size_t reply = REPLY_HEADER_SIZE;
    const double pause = pause_before_attempt_s;
    double total = 0;
    if (read_sn_len > 0) total += line_seconds(read_sn_len + reply);
    for (const auto& k : key)
        if (!k.empty()) total += pause + line_seconds(k.size() + reply);
    if (!chunk1.empty()) total += pause + line_seconds(chunk1_size + CHUNK_DIGEST_SIZE + reply);
    if (!chunk2.empty()) total += pause + line_seconds(chunk2_region(chunk2.size()) + CHUNK_DIGEST_SIZE + reply);
    return total + pause + line_seconds(sn_block.size() + reply);
}

// Size of the whole frame, text header included. Counts 0, 16 and 32 give a 16-byte header and 48
// bytes of data, 64 in all. The sum is made in 64 bits and capped at UINT32_MAX, so huge counts
// still exceed the limit instead of wrapping to a small size.
uint32_t burnsn_frame_size(uint32_t before, uint32_t len, uint32_t after) {
    const std::string text = "\nburnsn " + std::to_string(before) + " " + std::to_string(len) + " " +
                             std::to_string(after) + "\n";
    const uint64_t total = text.size() + uint64_t{before} + len + after;
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// Checks a complete job and stops at the first fault, with its reason in fail. Faults in the port,
// the deadline and the read length get the usage code, faults in the data the input code. Both
// number_job and the worker call it.
bool validate(const burn_job& job, failure& fail) {
    fail.code = exit_code::input;
    if (job.port < port_min || job.port > port_max) {
        fail.code = exit_code::usage;
        fail.message = "port " + std::to_string(job.port) + " is out of range " + std::to_string(port_min) + "-" +
                       std::to_string(port_max);
        return false;
    }
    // isfinite is needed for NaN, which would pass the comparison with zero. Zero itself is
    // accepted and skips the next check.
    if (!std::isfinite(job.deadline_s) || job.deadline_s < 0) {
        fail.code = exit_code::usage;
        fail.message = "--deadline must be a positive number of seconds";
        return false;
    }
    // A worker stopped before its frames can even cross the line fails a sound device.
    if (job.deadline_s > 0 && job.deadline_s < job.least_seconds()) {
        fail.code = exit_code::usage;
        fail.message = "--deadline " + seconds_text(job.deadline_s) + " is shorter than this record can take at all (" +
                       seconds_text(job.least_seconds()) +
                       ": its frames at 115200 baud and the pauses before them); give more, or leave it out "
                       "for the library's worst case (" + seconds_text(job.worst_case_seconds()) + ")";
        return false;
    }
    // Zero is not an error here: it means that no serial number is read first.
    if (job.read_sn_len > read_sn_max) {
        fail.code = exit_code::usage;
        fail.message = "serial-number length " + std::to_string(job.read_sn_len) + " is out of range 1-" +
                       std::to_string(read_sn_max);
        return false;
    }
    for (int i = 0; i < 3; ++i)
        if (job.key[i].size() > key_max) {
            fail.message = "key " + std::to_string(i + 1) + ": " + std::to_string(job.key[i].size()) +
                           " bytes, more than the " + std::to_string(key_max) + "-byte limit";
            return false;
        }
    // An empty chunk 1 is a step left out; any other must have exactly the one size.
    if (!job.chunk1.empty() && !size_limit(chunk1_size, true).allows(job.chunk1.size())) {
        fail.message = "chunk 1: " + size_limit(chunk1_size, true).fault(job.chunk1.size()) +
                       ", the only size the device takes";
        return false;
    }
    if (job.chunk2.size() > chunk2_max) {
        fail.message = "chunk 2: " + std::to_string(job.chunk2.size()) + " bytes, more than the " +
                       std::to_string(chunk2_max) + "-byte limit";
        return false;
    }
    if (job.sn_len == 0) {
        fail.message = "serial number: the middle count (the serial number's length) must be at least 1";
        return false;
    }
    // Added in 64 bits, since a 32-bit sum could wrap into a match: 4294967295, 16 and 1 would
    // come out as 16 and fit a 16-byte block.
    const uint64_t announced = uint64_t{job.sn_before} + job.sn_len + job.sn_after;
    if (announced != job.sn_block.size()) {
        fail.message = "serial-number block: " + std::to_string(job.sn_block.size()) +
                       " bytes, but the counts announce " + std::to_string(announced);
        return false;
    }
    // The data matches its counts by now, but the header text also counts towards the device's
    // limit.
    const uint32_t frame = burnsn_frame_size(job.sn_before, job.sn_len, job.sn_after);
    if (frame > burnsn_frame_max) {
        fail.message = "serial-number block: the burnsn frame would be " + std::to_string(frame) +
                       " bytes, more than the device's " + std::to_string(burnsn_frame_max);
        return false;
    }
    std::string error;
    // Comes last because burned_sn needs counts that fit the block.
    if (sn_check_burnable(job.serial_format, job.burned_sn(), job.serial_prefix, error)) return true;
    fail.message = error;
    return false;
}

// A file or the hex format supplies the raw bytes of the serial number; other formats are parsed
// from the typed text, which source.hex holds in that case too. Either way the bytes must pass
// sn_check_burnable. When load_input fails, its own message stands.
bool load_serial_number(const input_source& source, sn_format format, const std::string& prefix, bytes& out,
                        failure& fail) {
    std::string error;
    fail.code = exit_code::input;
    if (source.file_given || format == sn_format::hex) {
        if (!load_input("serial number", source, burnsn_frame_max, out, fail)) return false;
        if (sn_check_burnable(format, out, prefix, error)) return true;
    } else if (sn_parse(format, source.hex, prefix, out, error) && sn_check_burnable(format, out, prefix, error)) {
        return true;
    }
    fail.message = "serial number: " + error;
    return false;
}

// Wraps a serial number given without a block: it comes first, with 32 zero bytes after it. A
// 16-byte number gives a 48-byte block and the counts 0, 16, 32, which add up as validate demands.
void set_bare_sn(burn_job& job, const bytes& sn) {
    job.sn_block = sn;
    job.sn_block.resize(sn.size() + 32, 0);
    job.sn_before = 0;
    job.sn_len = static_cast<uint32_t>(sn.size());
    job.sn_after = 32;
}

// Makes the job for the port at this index from the first one: index 0 keeps the serial number,
// index 2 gets it plus two. The rest of the record, including the bytes around the number, is the
// same for each port.
bool number_job(const burn_job& first, size_t index, int port, burn_job& out, failure& fail) {
    out = first;
    out.port = port;
    if (index > 0) {
        bytes sn = first.burned_sn();
        std::string error;
        if (!sn_add(first.serial_format, sn, first.serial_prefix, index, error)) {
            fail = {exit_code::input, error};
            return false;
        }
        // Written over the old number in place, so this relies on sn_add keeping the length.
        std::copy(sn.begin(), sn.end(), out.sn_block.begin() + first.sn_before);
    }
    if (validate(out, fail)) return true;
    if (index > 0)
        fail.message = "COM" + std::to_string(port) + " (" + sn_display(first.serial_format, first.burned_sn()) +
                       " + " + std::to_string(index) + "): " + fail.message;
    return false;
}

namespace {
// Accepts plain digits only, so signs, spaces and empty text are refused. At most ten digits reach
// stoull, which keeps it from overflowing and throwing.
bool parse_number(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoull(text);
    return value <= max;
}

// Keeps empty parts, so "3,,5" gives three and an empty text gives one. The callers rely on this:
// parse_number then refuses the gap.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}
}  // namespace

// Expands a list such as "3-5,8" into 3, 4, 5, 8 in the order written. Reversed ranges and repeats
// are refused, as in "3-5,4". After a failure, ports may hold the part read so far.
bool parse_ports(const std::string& text, std::vector<int>& ports, std::string& error) {
    ports.clear();
    const std::string range = std::to_string(port_min) + "-" + std::to_string(port_max);
    for (const auto& part : split(text, ',')) {
        const auto dash = part.find('-');
        uint64_t first = 0, last = 0;
        const bool ok = dash == std::string::npos
                            ? parse_number(part, port_max, first) && (last = first, true)
                            : parse_number(part.substr(0, dash), port_max, first) &&
                                  parse_number(part.substr(dash + 1), port_max, last);
        if (!ok || first < port_min || last < first) {
            error = "bad port '" + part + "' in '" + text + "': ports are numbers " + range + ", or ranges like 3-6";
            return false;
        }
        // The range is bounded by port_max above, so the expansion stays small whatever was typed.
        for (uint64_t p = first; p <= last; ++p) {
            for (int seen : ports)
                if (seen == static_cast<int>(p)) {
                    error = "port " + std::to_string(p) + " is listed twice in '" + text + "'";
                    return false;
                }
            ports.push_back(static_cast<int>(p));
        }
    }
    return true;
}

// Reads the bytes before the serial number, its length and the bytes after it, as in "0,16,32".
// The caller's counts are written only when all three parse; whether they match the block is left
// to validate.
bool parse_counts(const std::string& text, uint32_t counts[3], std::string& error) {
    const auto parts = split(text, ',');
    uint64_t values[3];
    if (parts.size() != 3 || !parse_number(parts[0], burnsn_frame_max, values[0]) ||
        !parse_number(parts[1], burnsn_frame_max, values[1]) || !parse_number(parts[2], burnsn_frame_max, values[2])) {
        error = "bad serial-number counts '" + text + "': give B,N,A, three numbers up to " +
                std::to_string(burnsn_frame_max);
        return false;
    }
    for (int i = 0; i < 3; ++i) counts[i] = static_cast<uint32_t>(values[i]);
    return true;
}

// The form in which a job travels to its worker. It holds the keys in plain hex, so the text needs
// the same care as the keys themselves. The deadline is not included. A field added here must also
// be read in job_from_json.
nlohmann::json job_to_json(const burn_job& job) {
    nlohmann::json j;
    j["port"] = job.port;
    j["library"] = job.library;
    j["read_sn"] = job.read_sn_len;
    j["key1"] = to_hex(job.key[0]);
    j["key2"] = to_hex(job.key[1]);
    j["key3"] = to_hex(job.key[2]);
    j["chunk1"] = to_hex(job.chunk1);
    j["chunk2"] = to_hex(job.chunk2);
    j["sn_block"] = to_hex(job.sn_block);
    j["sn_counts"] = {job.sn_before, job.sn_len, job.sn_after};
    j["sn_format"] = sn_format_name(job.serial_format);
    j["sn_prefix"] = job.serial_prefix;
    j["ask_station"] = job.ask_station;
    j["sn_from_pool"] = job.sn_from_pool;
    j["sn_pool"] = job.sn_pool;
    j["key_trace"] = {job.key_trace[0], job.key_trace[1], job.key_trace[2]};
    return j;
}

// The inverse of job_to_json. Fields read with at() are required, and a missing or mistyped one
// throws and ends as an error text; those read with value() fall back to a default. On failure the
// job may be partly filled, possibly with keys, so the caller must still wipe it.
bool job_from_json(const nlohmann::json& j, burn_job& job, std::string& error) {
    try {
        job.port = j.at("port").get<int>();
        job.library = j.at("library").get<std::string>();
        job.read_sn_len = j.at("read_sn").get<uint32_t>();
        const char* names[] = {"key1", "key2", "key3"};
        for (int i = 0; i < 3; ++i)
            if (!parse_hex(j.at(names[i]).get<std::string>(), job.key[i], error)) return false;
        if (!parse_hex(j.at("chunk1").get<std::string>(), job.chunk1, error) ||
            !parse_hex(j.at("chunk2").get<std::string>(), job.chunk2, error) ||
            !parse_hex(j.at("sn_block").get<std::string>(), job.sn_block, error))
            return false;
        const auto& counts = j.at("sn_counts");
        job.sn_before = counts.at(0).get<uint32_t>();
        job.sn_len = counts.at(1).get<uint32_t>();
        job.sn_after = counts.at(2).get<uint32_t>();
        const std::string format = j.at("sn_format").get<std::string>();
        if (!sn_format_from_name(format, job.serial_format)) {
            error = "unknown serial-number format " + format;
            return false;
        }
        job.serial_prefix = j.at("sn_prefix").get<std::string>();
        job.ask_station = j.value("ask_station", false);
        job.sn_from_pool = j.value("sn_from_pool", false);
        job.sn_pool = j.value("sn_pool", std::string());
        // Optional as a whole, but once present it needs three strings.
        if (j.contains("key_trace"))
            for (int i = 0; i < 3; ++i) job.key_trace[i] = j.at("key_trace").at(i).get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

}  // namespace prodstation
