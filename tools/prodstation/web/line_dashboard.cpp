// The continuous station's web dashboard: the live view as the run loop
// publishes it and, with a production database, that database's view.
#include <memory>
#include <mutex>

#include "dashboard.h"
#include "history.h"
#include "views/line_output.h"

namespace prodstation {

namespace {

class web_line_dashboard final : public line_dashboard {
public:
    explicit web_line_dashboard(std::string db) : db_(std::move(db)) {}

    bool start(const std::string& address, const dashboard_access& access, std::string& warning,
               std::string& error) override {
        web::dashboard_options options;
        options.address = address;
        options.access = access;
        options.line = [this] {
            std::shared_ptr<const line_view> v;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                v = view_;
            }
            return to_json(v ? *v : line_view{});
        };
        if (!db_.empty()) {
            // A connection of its own: the run loop's store is used by its thread only.
            store::store_options only_reads;
            only_reads.read_only = true;
            store::store_error e;
            auto s = store::open_store(db_, only_reads, e);
            if (!s) {
                error = e.message;
                return false;
            }
            history_ = std::make_unique<web::history_source>(db_, "", std::move(s));
            options.history = [h = history_.get()](const std::string& since_utc) { return h->view(since_utc); };
        }
        return board_.start(options, warning, error);
    }

    std::string url() const override { return board_.url(); }

    // A copy under the lock: the page's request turns it into JSON on its own thread.
    void publish(const line_view& v) override {
        auto copy = std::make_shared<const line_view>(v);
        std::lock_guard<std::mutex> lock(mutex_);
        view_.swap(copy);
    }

private:
    std::string db_;
    std::mutex mutex_;
    std::shared_ptr<const line_view> view_;
    std::unique_ptr<web::history_source> history_;
    web::dashboard board_;  // last: stopped before what its threads use goes
};

}  // namespace

std::unique_ptr<line_dashboard> make_line_dashboard(const std::string& db) {
    return std::make_unique<web_line_dashboard>(db);
}

bool dashboard_built() { return true; }

}  // namespace prodstation
