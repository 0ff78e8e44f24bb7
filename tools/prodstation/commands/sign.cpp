// "sign": a serial-number block, the data followed by its SHA-256.
#include <iostream>

#include "commands/commands.h"

namespace prodstation {

namespace {

// Takes data from the command line or a file, has the production library build the signed block,
// and prints that block in hex or writes its raw bytes to a file. The constructor only registers
// options; run() does the work once they are parsed. Every step there can end the command through
// fail_early, so a result is reported only after all the steps before it have succeeded.
class sign_command : public command {
public:
    explicit sign_command(CLI::App& app) {
        app_ = app.add_subcommand("sign", "Sign a serial-number block: the data followed by its SHA-256");
        data_.add(app_, "--data", "The data to sign");
        app_->add_option("--out", out_path_, "Write the signed block (raw bytes) here instead of printing it in hex");
    }

    int run(const global_options& g) override {
        failure f;
        const input_source source = data_.source();
        if (!source.given()) return fail_early(g, "sign", {exit_code::usage, "sign needs --data HEX or --data-file FILE"});
        bytes data, signed_block;
        production_library lib;
        // The order matters: the input is read first, the library is loaded only for usable input,
        // and signing needs both. The chain stops at the first step that fails, so `f` holds that
        // step's reason.
        if (!load_input("serial-number data", source, sign_max, data, f) || !load_library(lib, g, f) ||
            !sign_block(lib.api(), data, signed_block, f))
            return fail_early(g, "sign", f);
        std::string error;
        // The file is written before anything is reported, so a failed write never follows a
        // printed "ok".
        if (!out_path_.empty() && !replace_file(out_path_, signed_block, error))
            return fail_early(g, "sign", {exit_code::input, "--out: " + error});
        if (g.json) {
            nlohmann::json j = {{"type", "result"}, {"command", "sign"}, {"ok", true}, {"class", "pass"},
                                {"exit_code", 0},   {"length", signed_block.size()}, {"signed", to_hex(signed_block)}};
            if (!out_path_.empty()) j["out"] = out_path_;
            std::cout << j.dump() << std::endl;
        } else if (out_path_.empty()) {
            std::cout << to_hex(signed_block) << "\n";
        }
        return 0;
    }

private:
    input_option data_;
    std::string out_path_;
};

}  // namespace

std::unique_ptr<command> add_sign_command(CLI::App& app) { return std::make_unique<sign_command>(app); }

}  // namespace prodstation
