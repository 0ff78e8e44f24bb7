/*
 * Wraps the Windows calls; localtime_s and gmtime_s take the result first and return 0 on success.
 */
#include "platform/calendar.h"

namespace prodstation::platform {

bool local_tm(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

bool utc_tm(std::time_t t, std::tm& out) { return gmtime_s(&out, &t) == 0; }

std::time_t utc_tm_to_time(std::tm& tm) { return _mkgmtime(&tm); }

}  // namespace prodstation::platform
