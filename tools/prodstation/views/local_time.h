// Times for people: the store keeps UTC; the station shows and takes local time.
#pragma once

#include <cstdint>
#include <string>

namespace prodstation {

// "2026-12-22T13:03:07.125Z" as "2026-12-22 14:03:07+01:00" in the local zone;
// text that is not such a time comes back unchanged.
std::string local_time_text(const std::string& utc);

// A person's local time, "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS"
// (a T in place of the space; a trailing Z means the time is UTC), as the
// store's UTC form.
bool parse_local_time(const std::string& text, std::string& utc, std::string& error);

// The stored UTC form of `utc` moved back by `ms` milliseconds (when a run
// of that length that ended then began); `utc` itself when it is not a time.
std::string utc_earlier(const std::string& utc, int64_t ms);

}  // namespace prodstation
