// When a rate of units per hour means something.
#pragma once

namespace prodstation {

// Over a shorter span a few quick chips read as thousands an hour: the
// report, the operator's screen and the dashboard show no rate until the
// runs span this long.
constexpr double shortest_rate_seconds = 60;

inline bool rate_is_known(double span_seconds) { return span_seconds >= shortest_rate_seconds; }

}  // namespace prodstation
