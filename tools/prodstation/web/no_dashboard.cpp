// The station's web dashboard where this build has no web server: run
// --http and serve say so.
#include "views/line_output.h"
#include "web/serve_command.h"

namespace prodstation {

namespace {
class no_dashboard : public line_dashboard {
public:
    bool start(const std::string&, std::string&, std::string& error) override {
        error = "this build of prodstation has no web dashboard";
        return false;
    }
    std::string url() const override { return {}; }
    void publish(const line_view&) override {}
};
}  // namespace

std::unique_ptr<line_dashboard> make_line_dashboard(const std::string&) { return std::make_unique<no_dashboard>(); }

namespace web {

CLI::App* add_serve_command(CLI::App& app, serve_cli& o) {
    o.command = app.add_subcommand("serve", "The line's web dashboard from the production database (not in this build)");
    o.command->add_option("--http", o.http, "HOST:PORT");
    o.command->add_option("--since", o.since, "From this time on");
    return o.command;
}

int run_serve_command(const serve_cli&, const std::string&, const std::function<int(const failure&)>& fail) {
    return fail({exit_code::usage, "this build of prodstation has no web dashboard"});
}

}  // namespace web

}  // namespace prodstation
