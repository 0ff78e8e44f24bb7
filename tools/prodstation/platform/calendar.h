// The C library's calendar, which Linux and Windows spell differently; each
// call is safe on any thread.
#pragma once

#include <ctime>

namespace prodstation::platform {

// `t` in this computer's time zone; false when the system cannot say.
bool local_tm(std::time_t t, std::tm& out);
// `t` in UTC; false when the system cannot say.
bool utc_tm(std::time_t t, std::tm& out);
// A UTC calendar time as seconds since 1970, normalising `tm` as mktime does
// for local time; -1 when it cannot be one.
std::time_t utc_tm_to_time(std::tm& tm);

}  // namespace prodstation::platform
