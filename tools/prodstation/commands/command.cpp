/*
 * Holds the steps that commands share before they touch a device: reading an input as hex or file,
 * opening the library and log, signing a block, and ending early. The helpers that can fail fill
 * in a failure with its exit code and return false; the caller passes it to fail_early() and
 * returns the code.
 */
#include "commands/command.h"

#include <iostream>

namespace prodstation {

void input_option::add(CLI::App* app, const std::string& name, const std::string& what, const std::string& text) {
    auto* in_hex = app->add_option(name, hex, what + ", " + text);
    auto* in_file = app->add_option(name + "-file", file, what + ", from a file of raw bytes");
    in_hex->excludes(in_file);
}

// The two flags keep an option given as an empty string apart from one not given, as both have
// empty text.
input_source input_option::source() const {
    return {hex.value_or(std::string()), file.value_or(std::string()), hex.has_value(), file.has_value()};
}

int fail_early(const global_options& g, const std::string& command, const failure& f) {
    std::cerr << "prodstation: " << f.message << "\n";
    if (g.json) {
        nlohmann::json j = {{"type", "result"},          {"command", command},
                            {"ok", false},               {"class", class_name(f.code)},
                            {"exit_code", static_cast<int>(f.code)}, {"message", f.message}};
        std::cout << j.dump() << std::endl;
    }
    return static_cast<int>(f.code);
}

std::string library_path(const global_options& g) {
    return g.library.empty() ? production_library::default_path() : g.library;
}

bool load_library(production_library& lib, const global_options& g, failure& f) {
    std::string error;
    if (lib.load(library_path(g), error)) return true;
    f = {exit_code::library, error + " (give its path with --library)"};
    return false;
}

bool open_log(production_log& log, const global_options& g, failure& f) {
    // No path means no log was asked for: the log stays unopened and this is a success.
    if (g.log_path.empty()) return true;
    std::string error;
    if (log.open(g.log_path, error)) return true;
    f = {exit_code::log, error};
    return false;
}

bool sign_block(const production_api& api, const bytes& data, bytes& out, failure& f) {
    // 16 bytes of data need 48 of output. `out` must not be `data` itself, since this clears it.
    out.assign(data.size() + 32, 0);
    // Passed in as the room available and read back as the length written; anything but the full
    // size counts as failure.
    uint32_t length = static_cast<uint32_t>(out.size());
    const int32_t rc = api.sign(data.data(), out.data(), static_cast<uint32_t>(data.size()), &length);
    if (rc != 0 || length != out.size()) {
        f = {exit_code::internal, "signing failed (result " + std::to_string(rc) + ")"};
        return false;
    }
    return true;
}

}  // namespace prodstation
