// What every command shares: prodstation's global options, how a command
// that failed before any device was touched ends, and the library and log
// it opens.  Each command declares its own options in its own file.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

#include "job/job.h"
#include "library_loader.h"
#include "records/production_log.h"

namespace prodstation {

struct global_options {
    std::string library, log_path;
    bool json = false;
    // The production database.
    std::string db, station, operator_name, work_order;
    int db_reconnect_s = 60;  // a lost connection: how long to keep connecting again
    std::string journal_path;  // the station's own journal of its records
    // A lease of the pool's numbers for this station: its size (0: none),
    // the unused count at which the next is taken, and how long one lasts.
    uint64_t lease = 0, lease_low = 0;
    int64_t lease_s = 3600;
};

// A subcommand: its options are filled by the parse, then it runs.
class command {
public:
    virtual ~command() = default;
    bool parsed() const { return app_->parsed(); }
    virtual int run(const global_options& g) = 0;

protected:
    CLI::App* app_ = nullptr;
};

// An input given in hex (NAME) or as a file of raw bytes (NAME-file), not both.
struct input_option {
    std::optional<std::string> hex, file;
    void add(CLI::App* app, const std::string& name, const std::string& what, const std::string& text = "in hex");
    bool on_command_line() const { return hex.has_value() || file.has_value(); }
    input_source source() const;
};

// Ends a run that failed before any device was touched.
int fail_early(const global_options& g, const std::string& command, const failure& f);
std::string library_path(const global_options& g);
bool load_library(production_library& lib, const global_options& g, failure& f);
bool open_log(production_log& log, const global_options& g, failure& f);
// The data followed by its SHA-256, by the library.
bool sign_block(const production_api& api, const bytes& data, bytes& out, failure& f);

}  // namespace prodstation
