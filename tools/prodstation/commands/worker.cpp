// "worker" (hidden): one port in this process, for the gang or the line that started it.
#include <cstdlib>
#include <iostream>

#include "commands/commands.h"
#include "keys/derivation.h"
#include "platform/processes.h"
#include "workers/device_run.h"
#include "workers/protocol.h"
#include "workers/result.h"
#include "workers/slot_worker.h"

namespace prodstation {

namespace {

// One port in this process, for the parent that reads our lines.
int run_worker(long parent) {
    // Nobody would read or log what an orphan burns.
    if (!platform::tie_to_parent(parent)) return static_cast<int>(exit_code::worker);
    // The job is the first line; the station's answer, when asked, the next.
    std::string input;
    std::getline(std::cin, input);
    auto emit = [](const nlohmann::json& line) {
        if (!(std::cout << encode_line(line) << std::flush)) std::_Exit(static_cast<int>(exit_code::worker));
    };
    burn_job job;
    wipe_guard keys;
    for (bytes& key : job.key) keys.add(key);
    std::string error;
    const auto parsed = nlohmann::json::parse(input, nullptr, false);
    wipe(input);  // the job's line holds its keys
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

class worker_command : public command {
public:
    explicit worker_command(CLI::App& app) {
        app_ = app.add_subcommand("worker", "");
        app_->group("");  // hidden: the gang's per-port process
        app_->add_option("--parent", parent_, "The process id of the gang that started this worker");
    }
    int run(const global_options&) override { return run_worker(parent_); }

private:
    long parent_ = 0;
};

}  // namespace

std::unique_ptr<command> add_worker_command(CLI::App& app) { return std::make_unique<worker_command>(app); }

}  // namespace prodstation
