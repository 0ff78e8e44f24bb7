/*
 * Hides the commands whose parts were not built, and refuses them with a reason if they are called
 * anyway. Both steps work out the lacking parts with the same helper from the same list of needs,
 * so help and refusal agree. Hidden commands stay registered with the parser, which is what lets
 * the refusal recognise them.
 */
#include "commands/build_parts.h"

#include <algorithm>

namespace prodstation {

namespace {
// The parts that `n` needs and this build lacks, as words.
std::string missing(const command_needs& n) {
    std::string text;
    for (const build_part* p : n.parts)
        if (!p->built) text += (text.empty() ? "the " : " and the ") + p->name;
    return text;
}

// `last` goes only before the final name: a, b and c with " or " give "a, b or c", and two names
// give "a or b".
std::string joined(const std::vector<std::string>& names, const char* last) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
    return text;
}
}  // namespace

void mark_absent_commands(CLI::App& app, const std::vector<command_needs>& needs) {
    std::vector<std::string> absent, parts;
    for (const auto& n : needs) {
        if (missing(n).empty()) continue;
        // listed_commands() relies on this empty group too, to leave the command out of messages.
        n.command->group("");  // out of the list
        absent.push_back(n.command->get_name());
        // Several commands may lack the same part; the footer names it once.
        for (const build_part* p : n.parts)
            if (!p->built && std::find(parts.begin(), parts.end(), p->name) == parts.end()) parts.push_back(p->name);
    }
    if (!absent.empty())
        app.footer("Not in this build: " + joined(absent, ", ") + " (this build has no " + joined(parts, " and no ") + ")");
}

bool called_absent(const std::vector<command_needs>& needs, std::string& command, failure& f) {
    for (const auto& n : needs) {
        const std::string lacking = missing(n);
        if (lacking.empty() || !n.command->parsed()) continue;
        command = n.command->get_name();
        f = {exit_code::not_built, n.command->get_name() + " is not in this build of prodstation: it needs " + lacking +
                                       ", which this build does not have"};
        return true;
    }
    return false;
}

std::string listed_commands(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* c : app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); }))
        names.push_back(c->get_name());
    return joined(names, " or ");
}

}  // namespace prodstation
