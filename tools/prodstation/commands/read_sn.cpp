// "read-sn": the device's serial number, in hex.
#include <iostream>

#include "commands/commands.h"
#include "workers/device_run.h"
#include "workers/result.h"

namespace prodstation {

namespace {

// Checks both ranges before it opens the log or loads the library, then makes one read through
// run_read_sn(). The result goes to the log first and to the console after it, and the exit code
// comes from the result unless the log fails.
class read_sn_command : public command {
public:
    explicit read_sn_command(CLI::App& app) {
        app_ = app.add_subcommand("read-sn", "Read the device's serial number and print it in hex");
        app_->add_option("--port", port_, "COM port number")->required();
        auto* read_length =
            app_->add_option("--read-length", length_, "Serial-number bytes to read")->capture_default_str();
        // Both spellings write length_, so run() sees one value. The empty group hides this one
        // from the help, and excludes() makes CLI11 refuse a command line that gives both.
        app_->add_option("--length", length_)->group("")->excludes(read_length);  // the old spelling
    }

    int run(const global_options& g) override {
        failure f;
        if (port_ < port_min || port_ > port_max)
            return fail_early(g, "read-sn",
                              {exit_code::usage, "--port " + std::to_string(port_) + " is out of range 1-255"});
        if (length_ < 1 || length_ > read_sn_max)
            return fail_early(g, "read-sn", {exit_code::usage, "--read-length " + std::to_string(length_) +
                                                                 " is out of range 1-" + std::to_string(read_sn_max)});
        production_log log;
        production_library lib;
        if (!open_log(log, g, f) || !load_library(lib, g, f)) return fail_early(g, "read-sn", f);
        const device_result r = run_read_sn(lib.api(), port_, length_);
        int code = static_cast<int>(r.code);
        std::string error;
        // A failed log write replaces the device's own exit code, even after a good read, but the
        // serial number is still printed below.
        if (log.is_open() && !log.write(r, error)) {
            std::cerr << "prodstation: " << error << "\n";
            code = static_cast<int>(exit_code::log);
        }
        if (g.json) {
            // With --json a failed read is printed here too, as a result line on stdout, not as
            // text on stderr.
            std::cout << result_line(r).dump() << std::endl;
        } else if (r.ok()) {
            std::cout << r.sn_read << "\n";
        } else {
            std::cerr << "prodstation: COM" << r.port << ": " << r.message << "\n";
        }
        return code;
    }

private:
    int port_ = 0;
    uint32_t length_ = 16;
};

}  // namespace

std::unique_ptr<command> add_read_sn_command(CLI::App& app) { return std::make_unique<read_sn_command>(app); }

}  // namespace prodstation
