// prodstation: the station host.  Reads, signs and burns devices on one port
// or a gang of ports, shows live progress and keeps a production log.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "call_queue.h"
#include "gang.h"
#include "line/continuous.h"
#include "job/recipe.h"
#include "line/line_output.h"
#include "line/slot_worker.h"
#include "library_loader.h"
#include "platform/host.h"
#include "platform/ports.h"
#include "platform/processes.h"
#include "platform/terminal.h"
#include "production_log.h"
#include "progress.h"
#include "station.h"
#include "plain_text.h"
#include "station_database.h"
#include "store_commands.h"
#include "web/serve_command.h"

using namespace prodstation;

namespace {

struct input_options {
    input_source source;
    CLI::Option* hex = nullptr;
    CLI::Option* file = nullptr;

    void add(CLI::App* app, const std::string& name, const std::string& what, const std::string& text = "in hex") {
        hex = app->add_option(name, source.hex, what + ", " + text);
        file = app->add_option(name + "-file", source.file, what + ", from a file of raw bytes");
        hex->excludes(file);
    }
    // A recipe's input: bytes in hex (checked against the recipe's digest), or a serial number's text.
    void take(const std::string& text) {
        source.hex = text;
        from_recipe = true;
    }
    bool on_command_line() const { return hex->count() > 0 || file->count() > 0; }
    const input_source& resolved() {
        source.hex_given = from_recipe || hex->count() > 0;
        source.file_given = !from_recipe && file->count() > 0;
        return source;
    }
    bool from_recipe = false;
};

struct options {
    std::string library, log_path;
    bool json = false;
    int port = 0;
    std::string ports;
    uint32_t length = 16;
    uint32_t read_sn = 0;
    input_options key[3], chunk1, chunk2, sn, sn_block, data;
    std::string counts;
    std::string sn_format = "hex", sn_prefix;
    std::string out_path;
    double deadline = 0;
    double settle = 2;
    // The production database.
    std::string db, station, operator_name, work_order, sn_pool;
    bool rework = false;
    std::string recipe_path;
    bool sn_pool_from_recipe = false;
    recipe job_recipe;  // loaded from recipe_path
    bool counts_from_recipe = false;
    CLI::Option* port_opt = nullptr;
    CLI::Option* read_length_opt = nullptr;
    CLI::Option* sn_pool_opt = nullptr;
    CLI::Option* sn_format_opt = nullptr;
    CLI::Option* sn_prefix_opt = nullptr;
    CLI::Option* ports_opt = nullptr;
    CLI::Option* counts_opt = nullptr;
};

// The continuous station's own options.
struct line_cli {
    std::string start = "auto";
    int poll_ms = 250;
    int attention_after = 3;
    uint64_t stop_after = 0;
    std::string http;
    int64_t pool_warn_below = 100;
};

// Ends a run that failed before any device was touched.
int fail_early(const options& o, const std::string& command, const failure& f) {
    std::cerr << "prodstation: " << f.message << "\n";
    if (o.json) {
        nlohmann::json j = {{"type", "result"},          {"command", command},
                            {"ok", false},               {"class", class_name(f.code)},
                            {"exit_code", static_cast<int>(f.code)}, {"message", f.message}};
        std::cout << j.dump() << std::endl;
    }
    return static_cast<int>(f.code);
}

std::string library_path(const options& o) {
    return o.library.empty() ? production_library::default_path() : o.library;
}

bool load_library(production_library& lib, const options& o, failure& f) {
    std::string error;
    if (lib.load(library_path(o), error)) return true;
    f = {exit_code::library, error + " (give its path with --library)"};
    return false;
}

bool open_log(production_log& log, const options& o, failure& f) {
    if (o.log_path.empty()) return true;
    std::string error;
    if (log.open(o.log_path, error)) return true;
    f = {exit_code::log, error};
    return false;
}

bool sign_block(const production_api& api, const bytes& data, bytes& out, failure& f) {
    out.assign(data.size() + 32, 0);
    uint32_t length = static_cast<uint32_t>(out.size());
    const int32_t rc = api.sign(data.data(), out.data(), static_cast<uint32_t>(data.size()), &length);
    if (rc != 0 || length != out.size()) {
        f = {exit_code::internal, "signing failed (result " + std::to_string(rc) + ")"};
        return false;
    }
    return true;
}

int run_read_sn_command(const options& o) {
    failure f;
    if (o.port < port_min || o.port > port_max)
        return fail_early(o, "read-sn", {exit_code::usage, "--port " + std::to_string(o.port) + " is out of range 1-255"});
    if (o.length < 1 || o.length > read_sn_max)
        return fail_early(o, "read-sn", {exit_code::usage, "--read-length " + std::to_string(o.length) +
                                                             " is out of range 1-" + std::to_string(read_sn_max)});
    production_log log;
    production_library lib;
    if (!open_log(log, o, f) || !load_library(lib, o, f)) return fail_early(o, "read-sn", f);
    const device_result r = run_read_sn(lib.api(), o.port, o.length);
    int code = static_cast<int>(r.code);
    std::string error;
    if (log.is_open() && !log.write(r, error)) {
        std::cerr << "prodstation: " << error << "\n";
        code = static_cast<int>(exit_code::log);
    }
    if (o.json) {
        std::cout << result_line(r).dump() << std::endl;
    } else if (r.ok()) {
        std::cout << r.sn_read << "\n";
    } else {
        std::cerr << "prodstation: COM" << r.port << ": " << r.message << "\n";
    }
    return code;
}

int run_sign_command(options& o) {
    failure f;
    if (!o.data.resolved().given())
        return fail_early(o, "sign", {exit_code::usage, "sign needs --data HEX or --data-file FILE"});
    bytes data, signed_block;
    production_library lib;
    if (!load_input("serial-number data", o.data.resolved(), sign_max, data, f) || !load_library(lib, o, f) ||
        !sign_block(lib.api(), data, signed_block, f))
        return fail_early(o, "sign", f);
    std::string error;
    if (!o.out_path.empty() && !replace_file(o.out_path, signed_block, error))
        return fail_early(o, "sign", {exit_code::input, "--out: " + error});
    if (o.json) {
        nlohmann::json j = {{"type", "result"}, {"command", "sign"}, {"ok", true}, {"class", "pass"},
                            {"exit_code", 0},   {"length", signed_block.size()}, {"signed", to_hex(signed_block)}};
        if (!o.out_path.empty()) j["out"] = o.out_path;
        std::cout << j.dump() << std::endl;
    } else if (o.out_path.empty()) {
        std::cout << to_hex(signed_block) << "\n";
    }
    return 0;
}

// Builds the record from the command line; the bare serial number gets a
// zero digest until the library signs it.
bool build_job(options& o, burn_job& job, bool& sign_sn, failure& f, const station_database* pool_source) {
    const char* key_names[] = {"key 1", "key 2", "key 3"};
    for (int i = 0; i < 3; ++i)
        if (o.key[i].resolved().given() && !load_input(key_names[i], o.key[i].source, key_max, job.key[i], f))
            return false;
    if (o.chunk1.resolved().given() &&
        !load_input("chunk 1", o.chunk1.source, size_limit(chunk1_size, true), job.chunk1, f))
        return false;
    if (o.chunk2.resolved().given() && !load_input("chunk 2", o.chunk2.source, chunk2_max, job.chunk2, f))
        return false;
    std::string error;
    if (pool_source) {
        // A placeholder of the pool's form until the station takes each chip's own number.
        const store::pool_spec& pool = pool_source->pool().definition;
        job.serial_format = pool.format;
        job.serial_prefix = pool.prefix;
        bytes sn;
        if (!pool_source->sample_serial(sn, f)) return false;
        sign_sn = true;
        job.sn_block = sn;
        job.sn_block.resize(sn.size() + 32, 0);
        job.sn_before = 0;
        job.sn_len = static_cast<uint32_t>(sn.size());
        job.sn_after = 32;
        job.sn_from_pool = true;
        job.read_sn_len = o.read_sn;
        job.deadline_s = o.deadline;
        return validate(job, f);
    }
    if (!sn_format_from_name(o.sn_format, job.serial_format)) {
        f = {exit_code::usage, "--sn-format " + o.sn_format + ": give hex, bcd or ascii"};
        return false;
    }
    job.serial_prefix = o.sn_prefix;
    if (!sn_check_prefix(job.serial_format, job.serial_prefix, error)) {
        f = {exit_code::usage, "--sn-prefix: " + error};
        return false;
    }
    const bool bare = o.sn.resolved().given();
    const bool block = o.sn_block.resolved().given();
    sign_sn = bare;
    if (bare == block) {
        f = {exit_code::usage, bare ? "give either --sn or --sn-block, not both"
                                    : "burn needs a serial number: --sn HEX, --sn-file FILE, or --sn-block with --sn-counts"};
        return false;
    }
    if (bare) {
        if (o.counts_opt->count() > 0 || o.counts_from_recipe) {
            f = {exit_code::usage, "--sn-counts goes with --sn-block; a bare --sn is burned with counts 0,n,32"};
            return false;
        }
        bytes sn;
        if (!load_serial_number(o.sn.source, job.serial_format, job.serial_prefix, sn, f)) return false;
        job.sn_block = sn;
        job.sn_block.resize(sn.size() + 32, 0);
        job.sn_before = 0;
        job.sn_len = static_cast<uint32_t>(sn.size());
        job.sn_after = 32;
    } else {
        uint32_t counts[3];
        if (o.counts_opt->count() == 0 && !o.counts_from_recipe) {
            f = {exit_code::usage, "--sn-block needs --sn-counts B,N,A"};
            return false;
        }
        if (!parse_counts(o.counts, counts, error)) {
            f = {exit_code::usage, error};
            return false;
        }
        if (!load_input("serial-number block", o.sn_block.source, burnsn_frame_max, job.sn_block, f)) return false;
        job.sn_before = counts[0];
        job.sn_len = counts[1];
        job.sn_after = counts[2];
    }
    job.read_sn_len = o.read_sn;
    job.deadline_s = o.deadline;
    return validate(job, f);
}

// The production database's answer for a chip: the pool's number, signed
// here as a bare --sn is, goes into `job` and the answer; or a refusal.
nlohmann::json signed_answer(nlohmann::json answer, const production_api& api, burn_job& job) {
    if (!answer.contains("sn")) return answer;
    bytes sn, block;
    std::string error;
    failure f;
    if (!parse_hex(answer["sn"].get<std::string>(), sn, error) || !sign_block(api, sn, block, f))
        return {{"type", "refuse"}, {"class", class_name(exit_code::internal)},
                {"message", "cannot sign the pool's serial number: " + error + f.message}};
    job.sn_block = block;
    job.sn_len = static_cast<uint32_t>(sn.size());
    job.sn_pool = answer.value("pool", std::string());
    answer["sn_block"] = to_hex(block);
    return answer;
}

nlohmann::json answer_chip(station_database& db, const production_api& api, int port, const std::string& chip,
                           burn_job& job) {
    return signed_answer(db.answer(port, chip), api, job);
}

// Keeps a finished device: in the log and the production database (when
// given), naming the run's recipe (when there is one); says what failed.
struct device_keeper {
    production_log& log;
    station_database* db = nullptr;
    const recipe* job_recipe = nullptr;
    bool log_failed = false, db_failed = false;

    // The record as kept.
    device_result keep(const device_result& given, const burn_job& job) {
        const device_result r = in_log(given);
        std::string error;
        if (db && !db->record(r, job, error)) not_in_database(error);
        return r;
    }
    // The record as the log keeps it (and then the database).
    device_result in_log(const device_result& given) {
        device_result r = given;
        if (job_recipe) {
            r.recipe_name = job_recipe->name;
            r.recipe_version = job_recipe->version;
            r.recipe_sha256 = job_recipe->sha256;
        }
        std::string error;
        if (log.is_open() && !log.write(r, error)) {
            std::cerr << "prodstation: COM" << r.port << ": " << error << "\n";
            log_failed = true;
        }
        return r;
    }
    void not_in_database(const std::string& error) {
        std::cerr << "prodstation: " << error << (log.is_open() ? " (the log file has it)" : "") << "\n";
        db_failed = true;
    }
};

// Shows progress, writes each port's record as it ends, and with the
// production database decides for each chip whether and with which serial
// number it is burned.
class station_observer : public gang_observer {
public:
    station_observer(gang_observer& view, device_keeper& keeper, std::map<int, burn_job>& jobs,
                     const production_api& api)
        : view_(view), keeper_(keeper), jobs_(jobs), api_(api) {}
    void on_start(const std::vector<port_state>& p) override { view_.on_start(p); }
    void on_event(const port_state& p, const nlohmann::json& line) override { view_.on_event(p, line); }
    void on_tick(const std::vector<port_state>& p) override { view_.on_tick(p); }
    nlohmann::json on_ready(const port_state& p, const std::string& chip) override {
        if (!keeper_.db) return {{"type", "go"}};
        return answer_chip(*keeper_.db, api_, p.port, chip, jobs_.at(p.port));
    }
    void on_done(const port_state& p) override {
        view_.on_done(p);
        keeper_.keep(p.result, jobs_.at(p.port));
    }

private:
    gang_observer& view_;
    device_keeper& keeper_;
    std::map<int, burn_job>& jobs_;
    const production_api& api_;
};

// The production database's options for a burn, checked; false when they do not go together.
bool database_options(options& o, bool from_pool, station_db_options& out, failure& f) {
    // Checked before anything is burned: a record that refuses them comes too late.
    for (const auto& [option, value] : {std::pair<const char*, const std::string*>{"--station", &o.station},
                                        {"--operator", &o.operator_name},
                                        {"--work-order", &o.work_order},
                                        {"--sn-pool", &o.sn_pool}}) {
        std::string error;
        if (!check_plain(option, *value, error)) {
            f = {exit_code::usage, error};
            return false;
        }
    }
    if (from_pool && o.db.empty()) {
        f = {exit_code::usage, "--sn-pool takes its numbers from the production database: give --db"};
        return false;
    }
    if (from_pool && (o.sn.on_command_line() || o.sn_block.on_command_line() || o.sn_format_opt->count() > 0 ||
                      o.sn_prefix_opt->count() > 0)) {
        f = {exit_code::usage, "--sn-pool gives the serial number and its format; leave out --sn, --sn-block, "
                               "--sn-format and --sn-prefix"};
        return false;
    }
    if (o.rework && o.db.empty()) {
        f = {exit_code::usage, "--rework goes with the production database (--db), which knows the chips passed"};
        return false;
    }
    if (o.rework && o.read_sn == 0) {
        f = {exit_code::usage, "--rework needs --read-length: a chip is known by the serial number read from it"};
        return false;
    }
    out.target = o.db;
    out.station = o.station.empty() ? platform::host_name("station") : o.station;
    out.operator_name = o.operator_name;
    out.work_order = o.work_order;
    out.pool = from_pool ? o.sn_pool : std::string();
    out.rework = o.rework;
    out.prodstation_version = PRODSTATION_VERSION;
    if (!o.recipe_path.empty()) {
        out.recipe_name = o.job_recipe.name;
        out.recipe_version = o.job_recipe.version;
        out.recipe_sha256 = o.job_recipe.sha256;
    }
    return true;
}

// The recipe gives the items, the serial number's source, the read and the
// deadline; the command line may only choose ports and how the station runs.
bool apply_recipe(options& o, failure& f) {
    bool items_given = o.chunk1.on_command_line() || o.chunk2.on_command_line() || o.sn.on_command_line() ||
                       o.sn_block.on_command_line() || o.counts_opt->count() > 0 || o.sn_format_opt->count() > 0 ||
                       o.sn_prefix_opt->count() > 0 || o.sn_pool_opt->count() > 0 || o.read_length_opt->count() > 0 ||
                       o.read_sn != 0;
    for (auto& key : o.key) items_given = items_given || key.on_command_line();
    if (items_given) {
        f = {exit_code::usage, "--recipe gives the keys, chunks, serial number and read; leave those options out"};
        return false;
    }
    std::string error;
    if (!load_recipe(o.recipe_path, o.job_recipe, error)) {
        f = {exit_code::input, error};
        return false;
    }
    const recipe& r = o.job_recipe;
    for (int i = 0; i < 3; ++i)
        if (r.key[i].given) o.key[i].take(to_hex(r.key[i].data));
    if (r.chunk1.given) o.chunk1.take(to_hex(r.chunk1.data));
    if (r.chunk2.given) o.chunk2.take(to_hex(r.chunk2.data));
    if (!r.sn_pool.empty()) {
        o.sn_pool = r.sn_pool;
        o.sn_pool_from_recipe = true;
    } else if (!r.sn_text.empty()) {
        o.sn.take(r.sn_text);
        o.sn_format = sn_format_name(r.format);
        o.sn_prefix = r.prefix;
    } else {
        o.sn_block.take(to_hex(r.sn_block.data));
        o.counts = std::to_string(r.sn_counts[0]) + "," + std::to_string(r.sn_counts[1]) + "," +
                   std::to_string(r.sn_counts[2]);
        o.counts_from_recipe = true;
    }
    o.read_sn = r.read_length;
    if (o.deadline == 0) o.deadline = r.deadline_s;
    return true;
}

// Binds each of `ports` that the recipe gives a device to that device.
bool bind_recipe_ports(const recipe& r, const std::vector<int>& ports, failure& f) {
    std::string error;
    for (const auto& p : r.ports)
        if (!p.device.empty() && std::find(ports.begin(), ports.end(), p.number) != ports.end() &&
            !platform::bind_port_device(p.number, p.device, "the recipe", error)) {
            f = {exit_code::usage, "recipe: COM" + std::to_string(p.number) + ": " + error};
            return false;
        }
    return true;
}

// "recipe check FILE": the recipe and its files checked, and what it will burn.
int run_recipe_check(options& o) {
    failure f;
    if (!apply_recipe(o, f)) return fail_early(o, "recipe", f);
    // Its serial number is checked as burn checks it, on each of its ports; a
    // pool's numbers were checked when the pool was made.
    if (!o.sn_pool_from_recipe) {
        const auto& ports = o.job_recipe.ports;
        burn_job job, mine;
        job.port = ports.empty() ? port_min : ports[0].number;
        bool sign_sn = false;
        if (!build_job(o, job, sign_sn, f, nullptr)) return fail_early(o, "recipe", {exit_code::input, f.message});
        for (size_t i = 0; sign_sn && i < ports.size(); ++i)
            if (!number_job(job, i, ports[i].number, mine, f)) return fail_early(o, "recipe", f);
    }
    const recipe& r = o.job_recipe;
    // Whether each port's device is there now: a recipe is often checked before its line is wired.
    nlohmann::json ports = nlohmann::json::array();
    std::string absent;
    for (const auto& p : r.ports) {
        const std::string why = bind_recipe_ports(r, {p.number}, f) ? platform::port_absent(p.number) : f.message;
        ports.push_back({{"number", p.number}, {"device", p.device}, {"present", why.empty()}, {"problem", why}});
        if (!why.empty()) absent += "  absent   COM" + std::to_string(p.number) + ": " + why + "\n";
    }
    if (o.json) {
        std::cout << nlohmann::json{{"type", "recipe"},      {"ok", true},          {"name", r.name},
                                    {"version", r.version}, {"sha256", r.sha256}, {"path", r.path},
                                    {"ports", ports}}
                         .dump()
                  << std::endl;
    } else {
        describe_recipe(r, std::cout);
        std::cout << absent;
    }
    return 0;
}

int run_burn_command(options& o) {
    failure f;
    std::vector<int> ports;
    const bool one = o.port_opt->count() > 0, many = o.ports_opt->count() > 0;
    std::string error;
    const bool with_recipe = !o.recipe_path.empty();
    if (with_recipe && !apply_recipe(o, f)) return fail_early(o, "burn", f);
    if (one && many) return fail_early(o, "burn", {exit_code::usage, "give either --port or --ports, not both"});
    if (one) {
        ports.push_back(o.port);
    } else if (many) {
        if (!parse_ports(o.ports, ports, error)) return fail_early(o, "burn", {exit_code::usage, error});
    } else if (with_recipe && !o.job_recipe.ports.empty()) {
        for (const auto& p : o.job_recipe.ports) ports.push_back(p.number);
    } else {
        return fail_early(o, "burn", {exit_code::usage, with_recipe ? "the recipe names no ports: give --port N or --ports LIST"
                                                                    : "burn needs --port N or --ports LIST"});
    }
    if (with_recipe && !bind_recipe_ports(o.job_recipe, ports, f)) return fail_early(o, "burn", f);
    if (o.deadline < 0) return fail_early(o, "burn", {exit_code::usage, "--deadline must be positive"});
    if (!(o.settle >= 0 && o.settle <= 600))
        return fail_early(o, "burn", {exit_code::usage, "--settle must be 0 to 600 seconds (0: no settle time)"});
    if (o.read_sn > read_sn_max)
        return fail_early(o, "burn", {exit_code::usage, "--read-length " + std::to_string(o.read_sn) +
                                                          " is out of range 1-" + std::to_string(read_sn_max)});
    const bool from_pool = o.sn_pool_opt->count() > 0 || o.sn_pool_from_recipe;
    station_db_options db_options;
    if (!database_options(o, from_pool, db_options, f)) return fail_early(o, "burn", f);
    // Loaded before the database copies its options: every record names it.
    production_library lib;
    if (!load_library(lib, o, f)) return fail_early(o, "burn", f);
    db_options.library_version = lib.describe().version;
    station_database db;
    if (!o.db.empty()) {
        std::string notes;
        if (!db.open(db_options, f, notes)) return fail_early(o, "burn", f);
        if (!notes.empty()) std::cerr << "prodstation: " << notes;
    }
    burn_job job;
    job.port = ports[0];
    bool sign_sn = false;
    if (!build_job(o, job, sign_sn, f, from_pool ? &db : nullptr)) return fail_early(o, "burn", f);
    if (!sign_sn && ports.size() > 1)
        return fail_early(o, "burn", {exit_code::usage,
                                      "a gang needs a serial number per device: give a bare --sn, numbered "
                                      "consecutively over the ports; a signed --sn-block cannot be renumbered"});
    // Each device its own serial number: the first port gets --sn, the next --sn + 1, and so on.
    std::map<int, burn_job> jobs;
    // From a pool every port has the placeholder; the station gives each chip its own number.
    for (size_t i = 0; i < ports.size(); ++i)
        if (!number_job(job, from_pool ? 0 : i, ports[i], jobs[ports[i]], f)) return fail_early(o, "burn", f);
    if (from_pool && !db.hold(ports.size(), f)) return fail_early(o, "burn", f);
    production_log log;
    if (!open_log(log, o, f)) return fail_early(o, "burn", f);
    const bool asks_station = !o.db.empty();
    for (auto& [port, mine] : jobs) {
        mine.library = library_path(o);
        mine.ask_station = asks_station;
        if (sign_sn) {
            const bytes sn(mine.sn_block.begin(), mine.sn_block.begin() + mine.sn_len);
            if (!sign_block(lib.api(), sn, mine.sn_block, f)) return fail_early(o, "burn", f);
        }
    }

    const view_kind kind = o.json ? view_kind::json
                                  : platform::stdout_is_terminal() ? view_kind::terminal : view_kind::plain;
    auto view = make_view(kind, std::cout);
    device_keeper keeper{log, asks_station ? &db : nullptr, with_recipe ? &o.job_recipe : nullptr};
    station_observer observer(*view, keeper, jobs, lib.api());
    const std::string self = platform::self_path();
    port_settles().set_seconds(o.settle);
    const auto results = run_gang(ports, job.steps(), [&](int port) {
        const burn_job& mine = jobs.at(port);
        return worker_launch{{self, "worker", "--parent", std::to_string(platform::process_id())},
                             job_to_json(mine).dump() + "\n", mine.effective_deadline(), asks_station};
    }, observer);

    if (o.json) {
        if (results.size() > 1) std::cout << summary_json(results).dump() << std::endl;
    } else if (results.size() > 1) {
        std::cout << summary_text(results);
    } else if (kind == view_kind::terminal && !results[0].ok()) {
        std::cout << "COM" << results[0].port << ": " << results[0].message << "\n";
    }
    for (const auto& r : results)
        if (r.code == exit_code::interrupted) std::cerr << "prodstation: COM" << r.port << ": " << r.message << "\n";
    db.close();
    if (db.lost())
        std::cerr << "prodstation: the production database was lost during the run; devices not yet started were "
                     "not burned, and what was not recorded is in the log file and on the screen\n";
    if (keeper.log_failed) return static_cast<int>(exit_code::log);
    if (keeper.db_failed || db.lost()) return static_cast<int>(exit_code::database);
    return static_cast<int>(gang_exit_code(results));
}

// The continuous station's side of each chip: the database decides and
// records, the log keeps every device, the operator sees the line.  The
// database is worked on a thread of its own (the store is one connection,
// used by that thread alone): the line's loop posts and takes the answers.
class line_station : public continuous_observer {
public:
    line_station(device_keeper& keeper, const production_api& api, bool json)
        : keeper_(keeper), api_(api), json_(json) {
        left_ = static_cast<int64_t>(keeper_.db->pool().free);
    }

    void on_ready(int port, const std::string& chip, const burn_job& job, answer_sink answer) override {
        auto reply = std::make_shared<nlohmann::json>();
        auto lost = std::make_shared<bool>(false);
        station_database& db = *keeper_.db;
        queue_.post([&db, reply, lost, port, chip] {
            *reply = db.answer(port, chip);
            *lost = db.lost();
        }, [this, reply, lost, job, answer] {
            lost_ = lost_ || *lost;
            burn_job mine = job;
            const nlohmann::json signed_reply = signed_answer(*reply, api_, mine);
            answer(signed_reply, mine);
        });
    }
    void on_unused(int port) override {
        station_database& db = *keeper_.db;
        queue_.post([&db, port] { db.give_back(port); });
    }
    void on_device(const device_result& r, const burn_job& job, kept_sink kept) override {
        // In the log at once: whatever the database does, the device is on record there.
        const device_result logged = keeper_.in_log(r);
        if (json_) std::cout << result_line(logged).dump() << std::endl;
        struct outcome {
            bool kept = false, lost = false;
            std::string error;
            int64_t left = -1;
        };
        auto done = std::make_shared<outcome>();
        station_database& db = *keeper_.db;
        queue_.post([&db, done, logged, job] {
            done->kept = db.record(logged, job, done->error);
            done->lost = db.lost();
            done->left = db.numbers_left();
        }, [this, done, kept] {
            lost_ = lost_ || done->lost;
            if (done->left >= 0) left_ = done->left;
            if (!done->kept) keeper_.not_in_database(done->error);
            kept(done->kept, done->error);
        });
    }
    void take_answers() override { queue_.take_done(); }
    size_t unanswered() const override { return queue_.open(); }
    double unanswered_seconds() const override { return queue_.waiting_seconds(); }
    int64_t numbers_left() const override { return left_; }
    void on_view(const line_view& v) override {
        if (view) view(v);
    }
    void on_line(const nlohmann::json& line) override {
        if (json_) std::cout << line.dump() << std::endl;
    }
    bool must_stop() override { return lost_; }

    std::function<void(const line_view&)> view;

private:
    device_keeper& keeper_;
    const production_api& api_;
    bool json_;
    bool lost_ = false;
    int64_t left_ = -1;
    call_queue queue_;  // last: its thread ends before what its calls use
};

// "run": the continuous station of a recipe, until stopped.
int run_line_command(options& o, const line_cli& line) {
    failure f;
    std::string error;
    if (o.recipe_path.empty())
        return fail_early(o, "run", {exit_code::usage, "run needs --recipe FILE: the job the line burns"});
    if (o.db.empty())
        return fail_early(o, "run", {exit_code::usage,
                                     "run takes each chip's serial number from the production database: give --db"});
    start_mode start;
    if (!start_mode_from_name(line.start, start))
        return fail_early(o, "run", {exit_code::usage, "--start " + line.start + ": give auto or key"});
    if (line.attention_after < 1 || line.attention_after > 1000)
        return fail_early(o, "run", {exit_code::usage, "--attention-after must be 1 to 1000 failed devices"});
    if (line.poll_ms < 10 || line.poll_ms > 60000)
        return fail_early(o, "run", {exit_code::usage, "--poll-ms must be 10 to 60000"});
    if (line.pool_warn_below < 0 || line.pool_warn_below > 1000000000)
        return fail_early(o, "run", {exit_code::usage, "--pool-warn-below must be 0 to 1000000000 numbers"});
    if (!apply_recipe(o, f)) return fail_early(o, "run", f);
    if (!o.sn_pool_from_recipe)
        return fail_early(o, "run", {exit_code::usage,
                                     "run gives every chip its own serial number from a pool: the recipe's serial "
                                     "number must name a pool of the production database"});
    if (start == start_mode::automatic && o.read_sn == 0)
        return fail_early(o, "run", {exit_code::usage,
                                     "--start auto knows a chip by its serial-number read, and the recipe reads none: "
                                     "give the recipe a read length, or run with --start key"});
    std::vector<int> ports;
    if (!o.ports.empty()) {
        if (!parse_ports(o.ports, ports, error)) return fail_early(o, "run", {exit_code::usage, error});
    } else {
        for (const auto& p : o.job_recipe.ports) ports.push_back(p.number);
    }
    if (ports.empty())
        return fail_early(o, "run", {exit_code::usage, "the recipe names no ports: give --ports LIST"});
    if (!bind_recipe_ports(o.job_recipe, ports, f)) return fail_early(o, "run", f);
    station_db_options db_options;
    o.rework = false;
    if (!database_options(o, true, db_options, f)) return fail_early(o, "run", f);
    production_library lib;
    if (!load_library(lib, o, f)) return fail_early(o, "run", f);
    db_options.library_version = lib.describe().version;
    station_database db;
    std::string notes;
    if (!db.open(db_options, f, notes)) return fail_early(o, "run", f);
    if (!notes.empty()) std::cerr << "prodstation: " << notes;
    burn_job job;
    job.port = ports[0];
    bool sign_sn = false;
    if (!build_job(o, job, sign_sn, f, &db)) return fail_early(o, "run", f);
    if (!db.pool_has(1, f)) return fail_early(o, "run", f);
    production_log log;
    if (!open_log(log, o, f)) return fail_early(o, "run", f);

    continuous_setup setup;
    setup.ports = ports;
    for (int port : ports) {
        if (!number_job(job, 0, port, setup.jobs[port], f)) return fail_early(o, "run", f);
        setup.jobs[port].library = library_path(o);
        setup.jobs[port].ask_station = true;
    }
    setup.worker_argv = {platform::self_path(), "worker", "--parent", std::to_string(platform::process_id())};
    setup.slot.start = start;
    setup.slot.poll_ms = line.poll_ms;
    setup.attention_after = line.attention_after;
    setup.stop_after = line.stop_after;
    setup.station = db_options.station;
    setup.recipe_name = o.job_recipe.name;
    setup.recipe_version = o.job_recipe.version;
    setup.pool = o.sn_pool;
    setup.pool_warn_below = line.pool_warn_below;

    device_keeper keeper{log, &db, &o.job_recipe};
    line_station station(keeper, lib.api(), o.json);
    auto screen = make_line_screen(o.json ? line_screen_kind::none
                                          : platform::stdout_is_terminal() ? line_screen_kind::terminal
                                                                           : line_screen_kind::plain,
                                   std::cout);
    std::unique_ptr<line_dashboard> dashboard;
    if (!line.http.empty()) {
        dashboard = make_line_dashboard(o.db);
        std::string warning;
        if (!dashboard->start(line.http, warning, error))
            return fail_early(o, "run", {exit_code::usage, "--http " + line.http + ": " + error});
        if (!warning.empty()) std::cerr << "prodstation: " << warning << "\n";
        std::cerr << "prodstation: the line's dashboard is at " << dashboard->url() << std::endl;
        setup.dashboard = dashboard->url();
    }
    station.view = [&](const line_view& v) {
        if (screen) screen->draw(v);
        if (dashboard) dashboard->publish(v);
    };
    if (!o.json && !platform::stdout_is_terminal())
        std::cout << "prodstation: running " << o.job_recipe.name << " " << o.job_recipe.version << " on "
                  << ports.size() << " port(s); Ctrl-C finishes the burns in progress and stops" << std::endl;
    const continuous_outcome outcome = run_continuous(setup, station);
    if (screen) screen->finish();
    if (outcome.gave_up_on_database) {
        // The database thread is still in a call that does not return: leave it there.
        std::cerr << "prodstation: stopped without waiting for the production database: " << outcome.unrecorded
                  << " device record(s) may not be in it"
                  << (log.is_open() ? " (the log file has every device)" : " (the screen above had them)")
                  << "; their numbers stay reserved and are made void when this station starts again\n";
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(static_cast<int>(exit_code::database));
    }
    db.close();
    if (o.json)
        std::cout << nlohmann::json{{"type", "summary"},        {"command", "run"},
                                    {"passed", outcome.passed}, {"failed", outcome.failed},
                                    {"refused", outcome.refused}, {"interrupted", outcome.interrupted},
                                    {"no_number", outcome.no_number}}
                         .dump()
                  << std::endl;
    if (db.lost())
        std::cerr << "prodstation: the production database was lost during the run; what was not recorded is in "
                     "the log file and on the screen\n";
    if (keeper.log_failed) return static_cast<int>(exit_code::log);
    if (keeper.db_failed || db.lost()) return static_cast<int>(exit_code::database);
    if (outcome.interrupted > 0) return static_cast<int>(exit_code::interrupted);
    if (outcome.no_number > 0) {
        std::cerr << "prodstation: serial-number pool " << o.sn_pool << " ran out: " << outcome.no_number
                  << " chip(s) were not burned for want of a number\n";
        return static_cast<int>(exit_code::pool);
    }
    return 0;
}

// One port in this process, for the parent that reads our lines.
int run_worker(long parent) {
    // Nobody would read or log what an orphan burns.
    if (!platform::tie_to_parent(parent)) return static_cast<int>(exit_code::worker);
    // The job is the first line; the station's answer, when asked, the next.
    std::string input;
    std::getline(std::cin, input);
    auto emit = [](const nlohmann::json& line) {
        if (!(std::cout << line.dump() << std::endl)) std::_Exit(static_cast<int>(exit_code::worker));
    };
    burn_job job;
    std::string error;
    const auto parsed = nlohmann::json::parse(input, nullptr, false);
    device_result r;
    r.time = utc_now();
    if (parsed.is_discarded() || !job_from_json(parsed, job, error)) {
        r.code = exit_code::input;
        r.message = "worker: bad job: " + error;
        emit(result_line(r));
        return static_cast<int>(r.code);
    }
    // Checked as the parent checks it: a worker may be started by hand.
    failure refused;
    if (!validate(job, refused)) {
        r.port = job.port;
        r.code = refused.code;
        r.message = "worker: job refused, nothing was sent: " + refused.message;
        emit(result_line(r));
        return static_cast<int>(r.code);
    }
    production_library lib;
    if (!lib.load(job.library, error)) {
        r.port = job.port;
        r.code = exit_code::library;
        r.message = error;
        emit(result_line(r));
        return static_cast<int>(r.code);
    }
    if (parsed.contains("slot")) {
        slot_settings settings;
        if (!slot_settings_from_json(parsed["slot"], settings, error)) {
            r.port = job.port;
            r.code = exit_code::input;
            r.message = "worker: " + error;
            emit(result_line(r));
            return static_cast<int>(r.code);
        }
        return run_slot(lib.api(), job, settings, std::cin, emit);
    }
    burn_gate gate;
    if (job.ask_station) gate = station_gate(emit, std::cin);
    r = run_burn(lib.api(), job, emit, gate);
    emit(result_line(r));
    return static_cast<int>(r.code);
}

// prodstation's version, and the library's file and the version it carries.
int run_version(const options& o) {
    production_library lib;
    std::string error;
    const bool loaded = lib.load(library_path(o), error);
    const production_library::file_info file = lib.describe();
    if (o.json) {
        nlohmann::json j = {{"type", "version"}, {"prodstation", PRODSTATION_VERSION}};
        j["library"] = {{"path", file.path}, {"source", file.source}};
        j["library"]["version"] = file.version.empty() ? nlohmann::json(nullptr) : nlohmann::json(file.version);
        if (!loaded) j["library"] = {{"error", error}};
        std::cout << j.dump() << std::endl;
    } else {
        std::cout << "prodstation " << PRODSTATION_VERSION << "\n";
        if (loaded)
            std::cout << "library " << file.path << ": "
                      << (file.version.empty() ? file.source : "version " + file.version + " (" + file.source + ")")
                      << "\n";
    }
    if (loaded) return 0;
    std::cerr << "prodstation: " << error << " (give its path with --library)\n";
    return static_cast<int>(exit_code::library);
}

bool wants_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

int run(int argc, char** argv) {
    options o;
    CLI::App app{"prodstation: read, sign and burn production devices on one port or a gang of ports."};
    app.require_subcommand(0, 1);  // none only with --version
    app.fallthrough();
    app.add_option("--library", o.library, "The production library to load (default: next to prodstation)");
    app.add_flag("--json", o.json, "Machine-readable output: one JSON line per event and one per result");
    app.add_option("--log", o.log_path, "Append one JSON record per device to this production log");
    bool version = false;
    app.add_flag("--version", version, "Print prodstation's version, and the library's file and its version");
    app.add_option("--db", o.db,
                   "The production database: an SQLite file (created on first use) or postgresql://... (a line's "
                   "server; the password from PGPASSWORD, ~/.pgpass or the URL)");
    app.add_option("--station", o.station, "This station's name in the database (default: the host name)");
    app.add_option("--operator", o.operator_name, "Who runs the station, for the records");
    app.add_option("--work-order", o.work_order, "The work order, for the records");

    CLI::App* read = app.add_subcommand("read-sn", "Read the device's serial number and print it in hex");
    read->add_option("--port", o.port, "COM port number")->required();
    auto* read_length =
        read->add_option("--read-length", o.length, "Serial-number bytes to read")->capture_default_str();
    read->add_option("--length", o.length)->group("")->excludes(read_length);  // the old spelling

    CLI::App* sign = app.add_subcommand("sign", "Sign a serial-number block: the data followed by its SHA-256");
    o.data.add(sign, "--data", "The data to sign");
    sign->add_option("--out", o.out_path, "Write the signed block (raw bytes) here instead of printing it in hex");

    CLI::App* burn = app.add_subcommand("burn", "Burn keys, chunks and a serial number into one device or a gang");
    o.port_opt = burn->add_option("--port", o.port, "COM port number of one device");
    o.ports_opt = burn->add_option("--ports", o.ports, "A gang: COM port numbers, e.g. 3,4,5,6 or 3-6");
    auto* burn_read_length = burn->add_option(
        "--read-length", o.read_sn, "Read the device's N-byte serial number before burning (logged as sn_read)");
    burn->add_option("--read-sn", o.read_sn)->group("")->excludes(burn_read_length);  // the old spelling
    o.read_length_opt = burn_read_length;
    burn->add_option("--recipe", o.recipe_path,
                     "Burn as this recipe (TOML) says: its items, checked against their SHA-256, its serial number, "
                     "read and ports");
    const char* key_options[] = {"--key1", "--key2", "--key3"};
    for (int i = 0; i < 3; ++i) o.key[i].add(burn, key_options[i], "Key " + std::to_string(i + 1));
    o.chunk1.add(burn, "--chunk1", "Chunk 1 (exactly 288 bytes)");
    o.chunk2.add(burn, "--chunk2", "Chunk 2 (at least 1 byte)");
    o.sn.add(burn, "--sn", "A bare serial number, signed here and burned with counts 0,n,32",
             "in the digits of --sn-format");
    o.sn_block.add(burn, "--sn-block", "A serial-number block, burned as given (with --sn-counts)");
    o.counts_opt = burn->add_option("--sn-counts", o.counts, "The three burnsn counts B,N,A of --sn-block");
    o.sn_pool_opt = burn->add_option("--sn-pool", o.sn_pool,
                                     "Take each device's serial number from this pool of the production database");
    burn->add_flag("--rework", o.rework,
                   "Burn a chip that already passed again, with its own serial number (needs --read-length)");
    o.sn_format_opt = burn->add_option("--sn-format", o.sn_format,
                     "How --sn is written and counted: hex (binary), bcd (two decimal digits a byte) or ascii "
                     "(decimal digits as text)")
        ->capture_default_str();
    o.sn_prefix_opt = burn->add_option("--sn-prefix", o.sn_prefix, "ascii only: printable text burned before the digits");
    burn->add_option("--settle", o.settle,
                     "Seconds a port rests after a burn that failed on a reply limit before it is burned again "
                     "(that burn then starts with a serial-number read); 0: no rest and no read")
        ->capture_default_str();
    burn->add_option("--deadline", o.deadline,
                     "Seconds before a port's worker is stopped as hung (default: the library's worst case)");

    line_cli line_o;
    CLI::App* run_cmd = app.add_subcommand(
        "run", "The continuous station: each port burns every chip placed in it, with its number from the pool");
    run_cmd->add_option("--recipe", o.recipe_path, "The job the line burns (TOML)")->required();
    run_cmd->add_option("--ports", o.ports, "COM port numbers, e.g. 3-6 (default: the recipe's ports)");
    run_cmd->add_option("--start", line_o.start,
                        "auto: a chip is there when its serial-number read answers; key: when the operator presses "
                        "its slot's key (Enter for one port), for chips that cannot be told apart")
        ->capture_default_str();
    run_cmd->add_option("--poll-ms", line_o.poll_ms, "Rest between the reads that watch a chip in its slot")
        ->capture_default_str();
    run_cmd->add_option("--attention-after", line_o.attention_after,
                        "Failed devices in a row that take a port out of the line for the operator")
        ->capture_default_str();
    run_cmd->add_option("--stop-after", line_o.stop_after, "Stop once this many devices were burned (0: until Ctrl-C)")
        ->capture_default_str();
    run_cmd->add_option("--pool-warn-below", line_o.pool_warn_below,
                        "Warn on the screen and the dashboard when the pool has fewer numbers left (0: never)")
        ->capture_default_str();
    run_cmd->add_option("--http", line_o.http,
                        "Serve the live dashboard at HOST:PORT, read-only (e.g. 127.0.0.1:8080)");
    run_cmd->add_option("--deadline", o.deadline,
                        "Seconds before a port's worker is stopped as hung (default: the recipe's, else the "
                        "library's worst case)");

    store_cli store_o;
    add_store_commands(app, store_o);
    web::serve_cli serve_o;
    web::add_serve_command(app, serve_o);

    CLI::App* recipe_cmd = app.add_subcommand("recipe", "Recipes: one job of the line in a TOML file");
    recipe_cmd->require_subcommand(1);
    CLI::App* recipe_check = recipe_cmd->add_subcommand("check", "Check a recipe and its files; print what it burns");
    recipe_check->add_option("file", o.recipe_path, "The recipe")->required();

    CLI::App* worker = app.add_subcommand("worker", "");
    worker->group("");  // hidden: the gang's per-port process
    long parent = 0;
    worker->add_option("--parent", parent, "The process id of the gang that started this worker");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        o.json = wants_json(argc, argv);
        return fail_early(o, "", {exit_code::usage, std::string(e.what()) + " (see --help)"});
    }
    if (version) return run_version(o);
    if (app.get_subcommands().empty())
        return fail_early(o, "", {exit_code::usage,
                                  "give a command: read-sn, sign, burn, run, serve, recipe, pool, report, trace or export (see --help)"});
    if (worker->parsed()) return run_worker(parent);
    if (read->parsed()) return run_read_sn_command(o);
    if (sign->parsed()) return run_sign_command(o);
    if (burn->parsed()) return run_burn_command(o);
    if (recipe_check->parsed()) return run_recipe_check(o);
    if (run_cmd->parsed()) return run_line_command(o, line_o);
    if (serve_o.command->parsed())
        return web::run_serve_command(serve_o, o.db, [&](const failure& f) { return fail_early(o, "serve", f); });
    store_o.db = o.db;
    store_o.station = o.station;
    store_o.json = o.json;
    int exit = 0;
    if (run_store_command(store_o, [&](const failure& f) { return fail_early(o, "", f); }, exit)) return exit;
    return fail_early(o, "", {exit_code::usage, "unknown command (see --help)"});
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "prodstation: internal error: " << e.what() << "\n";
        return static_cast<int>(exit_code::internal);
    }
}
