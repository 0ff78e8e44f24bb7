// "recipe check FILE": the recipe and its files checked, and what it will burn.
#include <iostream>

#include "commands/commands.h"
#include "commands/station_setup.h"
#include "platform/ports.h"

namespace prodstation {

namespace {

class recipe_command : public command {
public:
    explicit recipe_command(CLI::App& app) {
        CLI::App* recipe_cmd = app.add_subcommand("recipe", "Recipes: one job of the line in a TOML file");
        recipe_cmd->require_subcommand(1);
        app_ = recipe_cmd->add_subcommand("check", "Check a recipe and its files; print what it burns");
        app_->add_option("file", path_, "The recipe")->required();
    }

    int run(const global_options& g) override {
        failure f;
        recipe r;
        burn_request q;
        if (!load_recipe_request(path_, false, 0, r, q, f)) return fail_early(g, "recipe", f);
        // Its serial number is checked as burn checks it, on each of its ports; a
        // pool's numbers were checked when the pool was made.
        if (q.pool.empty()) {
            const auto& ports = r.ports;
            burn_job job, mine;
            job.port = ports.empty() ? port_min : ports[0].number;
            bool sign_sn = false;
            if (!build_job(q, nullptr, job, sign_sn, f)) return fail_early(g, "recipe", {exit_code::input, f.message});
            for (size_t i = 0; sign_sn && i < ports.size(); ++i)
                if (!number_job(job, i, ports[i].number, mine, f)) return fail_early(g, "recipe", f);
        }
        // Whether each port's device is there now: a recipe is often checked before its line is wired.
        nlohmann::json ports = nlohmann::json::array();
        std::string absent;
        for (const auto& p : r.ports) {
            const std::string why = bind_recipe_ports(r, {p.number}, f) ? platform::port_absent(p.number) : f.message;
            ports.push_back({{"number", p.number}, {"device", p.device}, {"skipped", p.skipped}, {"present", why.empty()},
                             {"problem", why}});
            if (!why.empty()) absent += "  absent   COM" + std::to_string(p.number) + ": " + why + "\n";
        }
        if (g.json) {
            std::cout << nlohmann::json{{"type", "recipe"},      {"ok", true},          {"name", r.name},
                                        {"version", r.version}, {"sha256", r.sha256}, {"path", r.path},
                                        {"ports", ports},       {"skipped_ports", r.skipped_ports}}
                             .dump()
                      << std::endl;
        } else {
            describe_recipe(r, std::cout);
            std::cout << absent;
        }
        return 0;
    }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<command> add_recipe_command(CLI::App& app) { return std::make_unique<recipe_command>(app); }

}  // namespace prodstation
