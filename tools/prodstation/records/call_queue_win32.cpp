// This build's compiler has no threads of the standard library, and the
// Windows build opens no production database (its store has no backend), so
// nothing posted here can wait: each call runs at once, in post().
#include "records/call_queue.h"

#include <deque>

namespace prodstation {

struct call_queue::impl {
    std::deque<std::function<void()>> done;
    size_t open = 0;
};

call_queue::call_queue() : impl_(std::make_unique<impl>()) {}
call_queue::~call_queue() = default;

void call_queue::post(std::function<void()> call, std::function<void()> then) {
    call();
    impl_->done.push_back(std::move(then));
    ++impl_->open;
}

void call_queue::take_done() {
    std::deque<std::function<void()>> done;
    done.swap(impl_->done);
    for (auto& then : done) {
        --impl_->open;
        if (then) then();
    }
}

size_t call_queue::open() const { return impl_->open; }
double call_queue::waiting_seconds() const { return 0; }

}  // namespace prodstation
