// "--version": prodstation's version, and the library's file and the version it carries.
#include <iostream>

#include "commands/commands.h"

namespace prodstation {

// Prints the program's version and then tries to load the library and describe it, as text or
// JSON. The program's version appears even when loading fails; the error then also goes to
// standard error and sets the exit code.
int run_version(const global_options& g) {
    production_library lib;
    std::string error;
    const bool loaded = lib.load(library_path(g), error);
    const production_library::file_info file = lib.describe();
    if (g.json) {
        nlohmann::json j = {{"type", "version"}, {"prodstation", PRODSTATION_VERSION}};
        j["library"] = {{"path", file.path}, {"source", file.source}};
        // An empty version becomes null, so a reader can tell "not known" from a real version
        // string.
        j["library"]["version"] = file.version.empty() ? nlohmann::json(nullptr) : nlohmann::json(file.version);
        // Replaces the whole object, so after a failed load only the error remains, without path,
        // source or version.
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

}  // namespace prodstation
