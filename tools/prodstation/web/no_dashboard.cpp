// The station's web dashboard where this build has no web server: run
// --http says so.
#include "views/line_output.h"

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

bool dashboard_built() { return false; }

}  // namespace prodstation
