/*
 * Prepares a burn around the hardware work: it turns a recipe into a request, ties ports to
 * devices, checks that the database options fit together, and signs the serial numbers that the
 * database hands out. The functions keep no state of their own; results leave through reference
 * parameters. Those returning bool stop at the first problem and put its reason in the `failure`,
 * so their outputs count only when they return true.
 */
#include "commands/station_setup.h"

#include <algorithm>

#include "plain_text.h"
#include "platform/host.h"
#include "platform/ports.h"
#include "workers/protocol.h"

namespace prodstation {

bool load_recipe_request(const std::string& path, bool items_given, double deadline, recipe& r, burn_request& q,
                         failure& f) {
    // The recipe gives the items, the serial number's source, the read and the
    // deadline; the command line may only choose ports and how the station runs.
    if (items_given) {
        f = {exit_code::usage, "--recipe gives the keys, chunks, serial number and read; leave those options out"};
        return false;
    }
    std::string error;
    if (!load_recipe(path, r, error)) {
        f = {exit_code::input, error};
        return false;
    }
    q = request_from(r);
    // Exactly 0 stands for "not given on the command line", so a recipe deadline of 30 with 0 here
    // gives 30, and with 45 gives 45.
    q.deadline_s = deadline == 0 ? r.deadline_s : deadline;
    return true;
}

bool bind_recipe_ports(const recipe& r, const std::vector<int>& ports, failure& f) {
    std::string error;
    // Recipe entries without a device, and ports that this run does not use, are passed over. The
    // first bind that fails ends the loop; ports bound before it are not released here.
    for (const auto& p : r.ports)
        if (!p.device.empty() && std::find(ports.begin(), ports.end(), p.number) != ports.end() &&
            !platform::bind_port_device(p.number, p.device, "the recipe", error)) {
            f = {exit_code::usage, "recipe: COM" + std::to_string(p.number) + ": " + error};
            return false;
        }
    return true;
}

std::string station_name(const global_options& g) {
    return g.station.empty() ? platform::host_name("station") : g.station;
}

bool database_options(const global_options& g, const burn_request& q, bool from_pool, bool sn_options_given,
                      bool rework, const recipe* r, station_db_options& out, failure& f) {
    // Checked before anything is burned: a record that refuses them comes too late.
    for (const auto& [option, value] : {std::pair<const char*, const std::string*>{"--station", &g.station},
                                        {"--operator", &g.operator_name},
                                        {"--work-order", &g.work_order},
                                        {"--sn-pool", &q.pool}}) {
        std::string error;
        if (!check_plain(option, *value, error)) {
            f = {exit_code::usage, error};
            return false;
        }
    }
    if (from_pool && g.db.empty()) {
        f = {exit_code::usage, "--sn-pool takes its numbers from the production database: give --db"};
        return false;
    }
    if (from_pool && sn_options_given) {
        f = {exit_code::usage, "--sn-pool gives the serial number and its format; leave out --sn, --sn-block, "
                               "--sn-format and --sn-prefix"};
        return false;
    }
    if (!g.journal_path.empty() && g.db.empty()) {
        f = {exit_code::usage, "--journal keeps the records for the production database: give --db"};
        return false;
    }
    if (g.lease && !from_pool) {
        f = {exit_code::usage, "--lease is a lease of a pool's numbers: give --sn-pool"};
        return false;
    }
    // A lease of 0 means no leasing, and the low mark is then not looked at. With --lease 100 a
    // low mark of 99 is accepted and 100 is refused, since a fresh lease would already be at its
    // mark.
    if (g.lease && g.lease_low >= g.lease) {
        f = {exit_code::usage, "--lease-low " + std::to_string(g.lease_low) + " must be below --lease " +
                                   std::to_string(g.lease) + ": the next lease is taken when fewer are left"};
        return false;
    }
    if (rework && g.db.empty()) {
        f = {exit_code::usage, "--rework goes with the production database (--db), which knows the chips passed"};
        return false;
    }
    // A read length of 0 means that nothing is read back, which would leave rework with no number
    // to look the chip up by.
    if (rework && q.read_length == 0) {
        f = {exit_code::usage, "--rework needs --read-length: a chip is known by the serial number read from it"};
        return false;
    }
    out.target = g.db;
    out.reconnect_s = g.db_reconnect_s;
    out.journal = g.journal_path;
    out.lease_size = g.lease;
    out.lease_low = g.lease_low;
    out.lease_s = g.lease_s;
    out.station = station_name(g);
    out.operator_name = g.operator_name;
    out.work_order = g.work_order;
    // The pool is passed on only when numbers really come from it; otherwise the field is empty
    // even if the request names one.
    out.pool = from_pool ? q.pool : std::string();
    out.rework = rework;
    out.prodstation_version = PRODSTATION_VERSION;
    if (r) {
        out.recipe_name = r->name;
        out.recipe_version = r->version;
        out.recipe_sha256 = r->sha256;
    }
    return true;
}

number_pool pool_of(const station_database& db) {
    const store::pool_spec& pool = db.pool().definition;
    // The lambda holds a reference to `db`, so the database object must outlive the returned
    // number_pool. A sample is asked for when the function is called, not here.
    return {pool.format, pool.prefix, [&db](bytes& sn, failure& f) { return db.sample_serial(sn, f); }};
}

nlohmann::json signed_answer(nlohmann::json answer, const production_api& api, burn_job& job) {
    // An answer without a number goes back as it came, and `job` is left untouched.
    if (!answer.contains("sn")) return answer;
    bytes sn, block;
    std::string error;
    failure f;
    // Either step can fail: `error` carries the parser's reason and `f.message` the signer's, and
    // signing is not tried on a number that did not parse. `job` is changed only after both
    // succeed, so a refusal leaves no half-filled job.
    if (!parse_hex(answer["sn"].get<std::string>(), sn, error) || !sign_block(api, sn, block, f))
        return message(message_type::refuse, {{"class", class_name(exit_code::internal)},
                                              {"message", "cannot sign the pool's serial number: " + error + f.message}});
    job.sn_block = block;
    // The length is that of the number alone, not of the signed block: an 8-byte number followed
    // by its 32-byte SHA-256 makes a 40-byte block with sn_len 8.
    job.sn_len = static_cast<uint32_t>(sn.size());
    job.sn_pool = answer.value("pool", std::string());
    answer["sn_block"] = to_hex(block);
    return answer;
}

}  // namespace prodstation
