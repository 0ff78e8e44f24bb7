/*
 * Wraps the reentrant calls, which fill the caller's tm instead of a static one shared by threads.
 */
#include "platform/calendar.h"

namespace prodstation::platform {

bool local_tm(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

bool utc_tm(std::time_t t, std::tm& out) { return gmtime_r(&t, &out) != nullptr; }

std::time_t utc_tm_to_time(std::tm& tm) { return timegm(&tm); }

}  // namespace prodstation::platform
