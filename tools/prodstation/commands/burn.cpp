// "burn": keys, chunks and a serial number into one device or a gang, from
// the command line or a recipe.
#include <iostream>
#include <map>

#include "commands/commands.h"
#include "commands/mes_options.h"
#include "commands/station_setup.h"
#include "keys/chip_keys.h"
#include "platform/processes.h"
#include "platform/terminal.h"
#include "views/gang_view.h"
#include "workers/device_run.h"
#include "workers/gang.h"

namespace prodstation {

namespace {

// Shows progress, writes each port's record as it ends, and with the
// production database decides for each chip whether and with which serial
// number it is burned.
class station_observer : public gang_observer {
public:
    // Keeps references only, so the view, keeper, jobs, library table and keys must all outlive
    // the gang's run. `jobs` is the same map from which the workers are launched.
    station_observer(gang_observer& view, device_keeper& keeper, std::map<int, burn_job>& jobs,
                     const production_api& api, chip_keys& keys)
        : view_(view), keeper_(keeper), jobs_(jobs), api_(api), keys_(keys) {}
    void on_start(const std::vector<port_state>& p) override { view_.on_start(p); }
    void on_event(const port_state& p, const nlohmann::json& line) override { view_.on_event(p, line); }
    void on_tick(const std::vector<port_state>& p) override { view_.on_tick(p); }
    nlohmann::json on_ready(const port_state& p, const std::string& chip) override {
        // The port's own entry, not a copy: a change made to the job while answering is still
        // there when on_done() hands it to the keeper. at() throws for a port that has no job.
        burn_job& job = jobs_.at(p.port);
        // Without a database each chip is told to go. With one, its answer for this port and chip
        // decides, and the job goes along so that a serial number chosen only now can be signed.
        nlohmann::json answer =
            keeper_.db ? signed_answer(keeper_.db->answer(p.port, chip), api_, job) : message(message_type::go);
        return keys_.keyed_answer(std::move(answer), chip, job);
    }
    void on_done(const port_state& p) override {
        // `p` is const, so the result that the keeper has named goes into a copy; the view and the
        // record then get the same one.
        port_state shown = p;
        shown.result = keeper_.named(p.result);
        view_.on_done(shown);
        burn_job& job = jobs_.at(p.port);
        // The record is kept before the delivery is woken, so that it can be found there. The keys
        // are wiped last, as the keeper still gets the whole job, and only for this port: others
        // may still be burning.
        keeper_.keep(shown.result, job);
        if (mes) mes->wake();
        for (bytes& key : job.key) wipe(key);
    }

    // Not owned. Stays null without --mes; run() sets it after construction, because the delivery
    // starts later than the observer is built.
    mes_delivery* mes = nullptr;

private:
    gang_observer& view_;
    device_keeper& keeper_;
    std::map<int, burn_job>& jobs_;
    const production_api& api_;
    chip_keys& keys_;
};

// Holds what the command line gave and carries out the burn. request() gathers the options into
// one burn_request, which a recipe may then fill in; run() checks it, builds a job for each port
// and starts the gang. Options that must be told apart from "not given" are std::optional, so
// defaults are applied in request() and not in the members.
class burn_command : public command {
public:
    // The parser keeps references to the members bound here and writes to them during the parse,
    // so this object must stay at its address until then.
    explicit burn_command(CLI::App& app) {
        app_ = app.add_subcommand("burn", "Burn keys, chunks and a serial number into one device or a gang");
        app_->add_option("--port", port_, "COM port number of one device");
        app_->add_option("--ports", ports_, "A gang: COM port numbers, e.g. 3,4,5,6 or 3-6");
        auto* read_length = app_->add_option(
            "--read-length", read_length_, "Read the device's N-byte serial number before burning (logged as sn_read)");
        // The empty group keeps this option out of the help while it is still accepted. Giving it
        // together with --read-length is a parse error.
        app_->add_option("--read-sn", read_sn_)->group("")->excludes(read_length);  // the old spelling
        app_->add_option("--recipe", recipe_path_,
                         "Burn as this recipe (TOML) says: its items, checked against their SHA-256, its serial "
                         "number, read and ports");
        const char* key_options[] = {"--key1", "--key2", "--key3"};
        for (int i = 0; i < 3; ++i) key_[i].add(app_, key_options[i], "Key " + std::to_string(i + 1));
        chunk1_.add(app_, "--chunk1", "Chunk 1 (exactly 288 bytes)");
        chunk2_.add(app_, "--chunk2", "Chunk 2 (at least 1 byte)");
        sn_.add(app_, "--sn", "A bare serial number, signed here and burned with counts 0,n,32",
                "in the digits of --sn-format");
        sn_block_.add(app_, "--sn-block", "A serial-number block, burned as given (with --sn-counts)");
        app_->add_option("--sn-counts", counts_, "The three burnsn counts B,N,A of --sn-block");
        app_->add_option("--sn-pool", sn_pool_,
                         "Take each device's serial number from this pool of the production database");
        app_->add_flag("--rework", rework_,
                       "Burn a chip that already passed again, with its own serial number (needs --read-length)");
        app_->add_option("--sn-format", sn_format_,
                         "How --sn is written and counted: hex (binary), bcd (two decimal digits a byte) or ascii "
                         "(decimal digits as text)")
            ->default_str("hex");
        app_->add_option("--sn-prefix", sn_prefix_, "ascii only: printable text burned before the digits");
        app_->add_option("--settle", settle_,
                         "Seconds a port rests after a burn that failed on a reply limit before it is burned again "
                         "(that burn then starts with a serial-number read); 0: no rest and no read")
            ->capture_default_str();
        app_->add_option("--deadline", deadline_,
                         "Seconds before a port's worker is stopped as hung (default: the library's worst case)");
        mes_.add(*app_);
        mes_.add_wait(*app_, 10,
                      "Seconds the burn waits at its end for the MES to take the gang's records (0: no wait); "
                      "what it did not take waits in the outbox for the station's next burn or run");
    }

    int run(const global_options& g) override;

private:
    // What the command line asks for, without a recipe.
    burn_request request() const {
        burn_request q;
        for (int i = 0; i < 3; ++i) q.key[i].source = key_[i].source();
        q.chunk1.source = chunk1_.source();
        q.chunk2.source = chunk2_.source();
        q.sn = sn_.source();
        q.sn_block.source = sn_block_.source();
        q.counts_text = counts_;
        // The default is filled in here so that sn_format_ stays empty when the option is not
        // given: sn_options_given() counts even an explicit "hex" as a serial-number option.
        q.format_name = sn_format_.value_or("hex");
        q.prefix = sn_prefix_.value_or(std::string());
        q.pool = sn_pool_.value_or(std::string());
        // The new option wins, then the old spelling; with neither the length is 0, which asks for
        // no read.
        q.read_length = read_length_.value_or(read_sn_.value_or(0));
        q.deadline_s = deadline_;
        return q;
    }
    bool sn_options_given() const {
        return sn_.on_command_line() || sn_block_.on_command_line() || sn_format_ || sn_prefix_;
    }
    // Tells load_recipe_request() whether the command line itself says what to burn. Ports,
    // --rework, --settle, --deadline and the MES options do not count. The old --read-sn counts
    // only when it is not 0, whereas --read-length counts with any value.
    bool items_given() const {
        bool given = chunk1_.on_command_line() || chunk2_.on_command_line() || sn_options_given() || counts_ ||
                     sn_pool_ || read_length_ || read_sn_.value_or(0) != 0;
        for (const auto& key : key_) given = given || key.on_command_line();
        return given;
    }

    std::optional<int> port_;
    std::optional<std::string> ports_;
    std::optional<uint32_t> read_length_, read_sn_;  // read_sn_: the old spelling
    std::string recipe_path_;
    input_option key_[3], chunk1_, chunk2_, sn_, sn_block_;
    std::optional<std::string> counts_, sn_pool_, sn_format_, sn_prefix_;
    bool rework_ = false;
    double settle_ = 2;
    double deadline_ = 0;
    mes_options mes_;
};

// The gang's records at the MES before the burn ends, waiting up to
// `seconds`: the MES is the line's history, and a burn may be the station's
// last for a while.
void deliver_before_exit(mes_delivery& delivery, double seconds, const global_options& g, device_keeper& keeper) {
    // Prints nothing when no record is left. The note goes to stderr, so that stdout holds only
    // results, which matters with --json.
    if (const uint64_t waiting = wait_for_mes(delivery, seconds, g.json, keeper))
        std::cerr << "prodstation: " << waiting
                  << " record(s) of this station wait in the outbox for the MES; its next burn or run with --mes, "
                     "or mes send, sends them\n";
}

// The gang's summary and exit code, once every port ended; closes the database.
int results_code(const global_options& g, const std::vector<device_result>& results, view_kind kind,
                 station_database& db, const device_keeper& keeper) {
    // A summary is only for a gang. For a single device the terminal view gets its failure message
    // here; the results are never empty, since run() refuses to start without a port.
    if (g.json) {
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
    // A record that could not be kept outranks the burn's own result: a gang whose devices all
    // passed still ends with the log's exit code when log_failed is set. The log comes before the
    // database, and both before gang_exit_code().
    if (keeper.log_failed) return static_cast<int>(exit_code::log);
    if (keeper.db_failed || db.lost()) return static_cast<int>(exit_code::database);
    return static_cast<int>(gang_exit_code(results));
}

// Everything up to run_gang() is preparation, and each failure there returns through fail_early()
// before a worker has started. The order matters: the ports must be known before the recipe is
// bound to them, the library loaded before the database gets its version, and the database opened
// before a pool can supply numbers. Each port's job is complete, and signed if need be, before the
// first launch.
int burn_command::run(const global_options& g) {
    failure f;
    std::vector<int> ports;
    std::string error;
    const bool with_recipe = !recipe_path_.empty();
    recipe job_recipe;
    burn_request q = request();
    // Declared after the recipe and the request, so it is destroyed before them, while the key
    // buffers it wipes still exist. Keep this order when adding variables.
    wipe_guard held;
    if (with_recipe && !load_recipe_request(recipe_path_, items_given(), deadline_, job_recipe, q, f))
        return fail_early(g, "burn", f);
    if (port_ && ports_) return fail_early(g, "burn", {exit_code::usage, "give either --port or --ports, not both"});
    if (port_) {
        ports.push_back(*port_);
    } else if (ports_) {
        if (!parse_ports(*ports_, ports, error)) return fail_early(g, "burn", {exit_code::usage, error});
    } else if (with_recipe && !job_recipe.ports.empty()) {
        // Ports on the command line take precedence; the recipe's are used only when neither
        // --port nor --ports is given.
        for (const auto& p : job_recipe.ports) ports.push_back(p.number);
    } else {
        return fail_early(g, "burn", {exit_code::usage, with_recipe ? "the recipe names no ports: give --port N or --ports LIST"
                                                                    : "burn needs --port N or --ports LIST"});
    }
    if (with_recipe && !bind_recipe_ports(job_recipe, ports, f)) return fail_early(g, "burn", f);
    for (int i = 0; i < 3; ++i) {
        // Registered before the checks that follow, so that the keys are wiped on their early
        // returns as well.
        held.add(job_recipe.key[i].data);
        if (q.key[i].data) held.add(*q.key[i].data);
    }
    // The tokens of derived keys, before any number is reserved or chip touched.
    chip_keys keys;
    if (with_recipe && !keys.open(job_recipe, f)) return fail_early(g, "burn", f);
    if (q.deadline_s < 0) return fail_early(g, "burn", {exit_code::usage, "--deadline must be positive"});
    // Written as a negated range so that NaN is refused too: it fails both comparisons, while
    // "settle_ < 0 || settle_ > 600" would let it through.
    if (!(settle_ >= 0 && settle_ <= 600))
        return fail_early(g, "burn", {exit_code::usage, "--settle must be 0 to 600 seconds (0: no settle time)"});
    mes_url mes_at;
    mes_settings mes;
    if (!mes_.check(mes_at, mes, f)) return fail_early(g, "burn", f);
    if (!mes.url.empty() && g.db.empty())
        return fail_early(g, "burn", {exit_code::usage, "--mes needs --db: the records go to the MES through the "
                                                        "production database's outbox"});
    // Only the upper limit is tested, as 0 is a valid value here and means no read.
    if (q.read_length > read_sn_max)
        return fail_early(g, "burn", {exit_code::usage, "--read-length " + std::to_string(q.read_length) +
                                                          " is out of range 1-" + std::to_string(read_sn_max)});
    // The pool may come from the option or, through the request, from the recipe. An option given
    // with an empty name still counts as asking for a pool.
    const bool from_pool = sn_pool_.has_value() || !q.pool.empty();
    station_db_options db_options;
    if (!database_options(g, q, from_pool, sn_options_given(), rework_, with_recipe ? &job_recipe : nullptr,
                          db_options, f))
        return fail_early(g, "burn", f);
    // Loaded before the database copies its options: every record names it.
    production_library lib;
    if (!load_library(lib, g, f)) return fail_early(g, "burn", f);
    db_options.library_version = lib.describe().version;
    db_options.to_mes = !mes.url.empty();
    station_database db;
    if (!g.db.empty()) {
        std::string notes;
        if (!db.open(db_options, f, notes)) return fail_early(g, "burn", f);
        if (!notes.empty()) std::cerr << "prodstation: " << notes;
    }
    // The pattern for all ports: number_job() makes each port's job from it with an offset. Ports
    // 3, 5 and 6 get the offsets 0, 1 and 2, by their place in the list and not by their number.
    // From a pool the offset stays 0.
    burn_job job;
    job.port = ports[0];
    bool sign_sn = false;
    const number_pool pool = from_pool ? pool_of(db) : number_pool{};
    wipe_guard held_job;  // after the job: it goes first
    for (bytes& key : job.key) held_job.add(key);
    if (!build_job(q, from_pool ? &pool : nullptr, job, sign_sn, f)) return fail_early(g, "burn", f);
    if (!sign_sn && ports.size() > 1)
        return fail_early(g, "burn", {exit_code::usage,
                                      "a gang needs a serial number per device: give a bare --sn, numbered "
                                      "consecutively over the ports; a signed --sn-block cannot be renumbered"});
    // Each device its own serial number: the first port gets --sn, the next --sn + 1, and so on.
    std::map<int, burn_job> jobs;
    // Declared after the map so that it is destroyed first. The references added to it below stay
    // valid because a std::map does not move its elements.
    wipe_guard held_jobs;
    // From a pool every port has the placeholder; the station gives each chip its own number.
    for (size_t i = 0; i < ports.size(); ++i)
        if (!number_job(job, from_pool ? 0 : i, ports[i], jobs[ports[i]], f)) return fail_early(g, "burn", f);
    // One number for each port is asked for up front, so a pool that cannot supply the gang ends
    // the run before any chip is touched.
    if (from_pool && !db.hold(ports.size(), f)) return fail_early(g, "burn", f);
    production_log log;
    if (!open_log(log, g, f)) return fail_early(g, "burn", f);
    // A worker must ask the station before it burns when the database decides per chip, or when
    // keys depend on the chip that is found. The job and the worker's launch below carry the same
    // value and must agree.
    const bool asks_station = !g.db.empty() || keys.any();
    for (auto& [port, mine] : jobs) {
        for (bytes& key : mine.key) held_jobs.add(key);
        mine.library = library_path(g);
        mine.ask_station = asks_station;
        if (sign_sn) {
            // A copy, because sign_block() clears its output before it reads the data, and the
            // output here is the very block that holds the number. With sn_len 8 the block becomes
            // 40 bytes: the number and its 32-byte SHA-256.
            const bytes sn(mine.sn_block.begin(), mine.sn_block.begin() + mine.sn_len);
            if (!sign_block(lib.api(), sn, mine.sn_block, f)) return fail_early(g, "burn", f);
        }
    }

    const view_kind kind = g.json ? view_kind::json
                          : platform::stdout_terminal() == platform::terminal_kind::vt ? view_kind::terminal
                                                                                       : view_kind::plain;
    auto view = make_view(kind, std::cout);
    // The null database pointer is what makes on_ready() answer "go" without asking.
    device_keeper keeper{log, g.db.empty() ? nullptr : &db, with_recipe ? &job_recipe : nullptr};
    station_observer observer(*view, keeper, jobs, lib.api(), keys);
    const auto delivery = start_mes_delivery(g, db_options.station, mes_at, mes);
    observer.mes = delivery.get();
    // The workers are this same program, started again with the "worker" command and this
    // process's id as their parent.
    const std::string self = platform::self_path();
    port_settles().set_seconds(settle_);
    // Called with a port to launch; the job is looked up at that moment, so the launch uses its
    // present state.
    const auto results = run_gang(ports, job.steps(), [&](int port) {
        const burn_job& mine = jobs.at(port);
        return worker_launch{{self, "worker", "--parent", std::to_string(platform::process_id())}, mine,
                             mine.effective_deadline(), asks_station};
    }, observer);
    // After the gang, when each port's record has been made, and before results_code(), which
    // closes the database and reads the keeper's failure flags.
    if (delivery) deliver_before_exit(*delivery, mes_.wait_s, g, keeper);

    return results_code(g, results, kind, db, keeper);
}

}  // namespace

std::unique_ptr<command> add_burn_command(CLI::App& app) { return std::make_unique<burn_command>(app); }

}  // namespace prodstation
