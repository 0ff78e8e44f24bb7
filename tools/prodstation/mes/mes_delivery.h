// The station's delivery to the MES: a thread of its own sends the records
// of the station's outbox (kept in the production store, queued with each
// run) one at a time, oldest first, and marks each in the store once the MES
// took it.  While the MES fails it tries the same record again after a wait
// that doubles up to a cap; a record the MES refuses for good is marked,
// reported once, and the next one goes.  Nothing here ever waits for the
// line: a burn never waits for the MES.  What is not delivered stays in the
// outbox, and the station's next start sends it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mes/mes_client.h"

namespace prodstation {

// What the line should hear of: a record refused for good, and the MES
// failing or answering again.
struct mes_report {
    enum class kind { rejected, failing, answering } what = kind::failing;
    int64_t run = 0;  // rejected: the run's row
    std::string key;  // rejected: the run's key
    int status = 0;
    std::string why;
};

// The outbox as the delivery last saw it.
struct mes_progress {
    uint64_t backlog = 0;         // records still to deliver
    std::string oldest_created;   // when the oldest of them was queued, UTC; empty when none
    bool failing = false;         // the last send failed
    uint64_t delivered = 0, rejected = 0;  // by this delivery
};

class mes_delivery {
public:
    // Delivers the outbox of `station` in the store at `target` (a store of
    // its own: the station's is its database thread's).
    mes_delivery(std::string target, std::string station, mes_url url, mes_settings settings);
    // Stops the thread at once: a send in progress is given up (its record
    // stays queued; a connection still being made ends within the time-out).
    ~mes_delivery();
    mes_delivery(const mes_delivery&) = delete;
    mes_delivery& operator=(const mes_delivery&) = delete;

    void start();
    // A record was queued: look now rather than at the next round.
    void wake();
    // Waits until every record queued before the call was delivered or
    // refused, for up to `seconds`; false when some still wait (`waiting`:
    // how many of the station's, as the outbox holds them then).
    bool wait_delivered(double seconds, uint64_t& waiting);
    std::vector<mes_report> take_reports();
    mes_progress progress() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace prodstation
