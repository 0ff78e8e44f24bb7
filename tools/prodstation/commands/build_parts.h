// The parts of the station that a build may lack (the production database,
// the web dashboard) and the commands that need them: --help lists only the
// commands this build has and names the others on its last line; calling one
// of those is refused with its own exit code.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "job/outcome.h"

namespace prodstation {

struct build_part {
    std::string name;  // "the production database"
    bool built = true;
};

struct command_needs {
    CLI::App* command = nullptr;
    std::vector<const build_part*> parts;
};

// Before the parse: a command that needs a part this build lacks leaves the
// help's list and is named in its footer.
void mark_absent_commands(CLI::App& app, const std::vector<command_needs>& needs);
// After the parse: false when the command called is in this build; else its
// name and its failure.
bool called_absent(const std::vector<command_needs>& needs, std::string& command, failure& f);
// The commands --help lists, in its order, for messages ("read-sn, sign or burn").
std::string listed_commands(const CLI::App& app);

}  // namespace prodstation
