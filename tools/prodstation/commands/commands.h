// prodstation's commands, each in its own file; main.cpp assembles them.
#pragma once

#include "commands/command.h"

namespace prodstation {

std::unique_ptr<command> add_read_sn_command(CLI::App& app);
std::unique_ptr<command> add_sign_command(CLI::App& app);
std::unique_ptr<command> add_burn_command(CLI::App& app);
std::unique_ptr<command> add_run_command(CLI::App& app);
std::unique_ptr<command> add_recipe_command(CLI::App& app);
std::unique_ptr<command> add_worker_command(CLI::App& app);
std::unique_ptr<command> add_token_command(CLI::App& app);
// After the store's commands: a subcommand of their "mes".
std::unique_ptr<command> add_mes_send_command(CLI::App& app);

// prodstation's version, and the library's file and the version it carries.
int run_version(const global_options& g);

}  // namespace prodstation
