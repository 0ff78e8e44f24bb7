// What a build has: the commands that need a part it lacks are named, not
// listed, and refused with their own exit code.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/build_parts.h"

using namespace prodstation;

namespace {

// A build without some part: --help lists only the commands it has and names
// the others on its last line; calling one of those is refused, naming the part.
TEST(BuildParts, AbsentCommandsAreNamedNotListed) {
    struct absent_command {
        const char* name;
        const char* needs;  // the message's words for what the build lacks
    };
    struct row {
        bool database, dashboard;
        const char* footer;  // empty: none
        const char* listed;
        std::vector<absent_command> absent;
    } rows[] = {
        {true, true, "", "burn, report or serve", {}},
        {false, true, "Not in this build: report, serve (this build has no production database)", "burn",
         {{"report", "it needs the production database,"}, {"serve", "it needs the production database,"}}},
        {true, false, "Not in this build: serve (this build has no web dashboard)", "burn or report",
         {{"serve", "it needs the web dashboard,"}}},
        {false, false, "Not in this build: report, serve (this build has no production database and no web dashboard)",
         "burn",
         {{"report", "it needs the production database,"},
          {"serve", "it needs the production database and the web dashboard,"}}},
    };
    for (const auto& r : rows) {
        const std::string label = std::string("database ") + (r.database ? "built" : "absent") + ", dashboard " +
                                  (r.dashboard ? "built" : "absent");
        CLI::App app{"test"};
        app.add_subcommand("burn", "Burns");
        CLI::App* report = app.add_subcommand("report", "Reports");
        CLI::App* serve = app.add_subcommand("serve", "Serves");
        const build_part database{"production database", r.database}, dashboard{"web dashboard", r.dashboard};
        const std::vector<command_needs> needs = {{report, {&database}}, {serve, {&database, &dashboard}}};
        mark_absent_commands(app, needs);
        EXPECT_EQ(app.get_footer(), r.footer) << label;
        EXPECT_EQ(listed_commands(app), r.listed) << label;
        const std::string help = app.help();
        for (const auto& a : r.absent)
            EXPECT_EQ(help.find("  " + std::string(a.name) + " "), std::string::npos) << label << "\n" << help;

        for (const std::string name : {"burn", "report", "serve"}) {
            app.clear();
            app.parse(std::vector<std::string>{name});
            const auto absent = std::find_if(r.absent.begin(), r.absent.end(), [&](const auto& a) { return name == a.name; });
            std::string command;
            failure f;
            ASSERT_EQ(called_absent(needs, command, f), absent != r.absent.end()) << label << ": " << name;
            if (absent == r.absent.end()) continue;
            EXPECT_EQ(command, name) << label;
            EXPECT_EQ(f.code, exit_code::not_built) << label;
            EXPECT_EQ(f.message.find(name + " is not in this build of prodstation: " + absent->needs), 0u) << f.message;
        }
    }
}

}  // namespace
