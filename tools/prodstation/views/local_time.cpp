/*
 * Converts between the store's UTC text and the local time people read and type. Both directions
 * check the digits by position before they read them, then go through a time_t, where the platform
 * applies the zone. Text that cannot be converted for display comes back as it was, while typed
 * text that is no time is refused with a message.
 */
#include "views/local_time.h"

#include "platform/calendar.h"
#include "store.h"

#include <cstdio>
#include <ctime>

namespace prodstation {

namespace {

// The range is checked against the length first, so a short text gives false and is not read past
// its end.
bool is_digits(const std::string& text, size_t at, size_t count) {
    if (at + count > text.size()) return false;
    for (size_t i = at; i < at + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Call it after is_digits has accepted the same range: std::stoi throws when there is no digit to
// read.
int number_at(const std::string& text, size_t at, size_t count) { return std::stoi(text.substr(at, count)); }

// "+0100" as "+01:00", as ISO 8601 writes it.
std::string offset_text(const std::tm& tm) {
    char offset[8];
    // A result other than five characters means that the zone gave no usable offset, and the time
    // is then shown without one.
    if (std::strftime(offset, sizeof offset, "%z", &tm) != 5) return "";
    return std::string(offset, 3) + ":" + std::string(offset + 3, 2);
}

}  // namespace

std::string utc_earlier(const std::string& utc, int64_t ms) {
    int64_t at = 0;
    // A negative length would move the time forward, so it is treated like an unreadable time.
    if (ms < 0 || !store::utc_ms(utc, at)) return utc;
    return store::utc_text(at - ms);
}

std::string local_time_text(const std::string& utc) {
    // The store writes YYYY-MM-DDTHH:MM:SS.mmmZ; anything else is shown as it is.
    if (utc.size() < 20 || !is_digits(utc, 0, 4) || !is_digits(utc, 5, 2) || !is_digits(utc, 8, 2) ||
        !is_digits(utc, 11, 2) || !is_digits(utc, 14, 2) || !is_digits(utc, 17, 2) || utc.back() != 'Z')
        return utc;
    std::tm tm{};
    tm.tm_year = number_at(utc, 0, 4) - 1900;
    tm.tm_mon = number_at(utc, 5, 2) - 1;
    tm.tm_mday = number_at(utc, 8, 2);
    tm.tm_hour = number_at(utc, 11, 2);
    tm.tm_min = number_at(utc, 14, 2);
    tm.tm_sec = number_at(utc, 17, 2);
    // The fraction of a second is dropped here, since time_t counts whole seconds: 13:03:07.125 is
    // shown as 07.
    const std::time_t t = platform::utc_tm_to_time(tm);
    std::tm local{};
    if (t == static_cast<std::time_t>(-1) || !platform::local_tm(t, local)) return utc;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text + offset_text(local);
}

bool parse_local_time(const std::string& text, std::string& utc, std::string& error) {
    // YYYY-MM-DD, then optionally [ T]HH:MM and :SS, then optionally Z for UTC.
    const auto refuse = [&] {
        error = "time '" + text + "' is not a local time as YYYY-MM-DD[ HH:MM[:SS]] (or UTC with a trailing Z)";
        return false;
    };
    // Works on a copy, so that the message can quote what was typed, with its Z.
    std::string t = text;
    const bool given_in_utc = !t.empty() && (t.back() == 'Z' || t.back() == 'z');
    if (given_in_utc) t.pop_back();
    if (!is_digits(t, 0, 4) || t.size() < 10 || t[4] != '-' || !is_digits(t, 5, 2) || t[7] != '-' ||
        !is_digits(t, 8, 2))
        return refuse();
    std::tm tm{};
    tm.tm_year = number_at(t, 0, 4) - 1900;
    tm.tm_mon = number_at(t, 5, 2) - 1;
    tm.tm_mday = number_at(t, 8, 2);
    if (t.size() > 10) {
        if ((t[10] != ' ' && t[10] != 'T') || t.size() < 16 || !is_digits(t, 11, 2) || t[13] != ':' ||
            !is_digits(t, 14, 2))
            return refuse();
        tm.tm_hour = number_at(t, 11, 2);
        tm.tm_min = number_at(t, 14, 2);
        if (t.size() > 16) {
            if (t.size() != 19 || t[16] != ':' || !is_digits(t, 17, 2)) return refuse();
            tm.tm_sec = number_at(t, 17, 2);
        }
    }
    // Kept because mktime rewrites its argument. For 2026-02-31 it leaves 3 March in tm, and the
    // comparison of 3 with 31 below refuses the date.
    const std::tm asked = tm;
    std::time_t when;
    if (given_in_utc) {
        when = platform::utc_tm_to_time(tm);
    } else {
        tm.tm_isdst = -1;  // let the zone decide summer time
        when = std::mktime(&tm);
    }
    // mktime normalises 31 February into March; a date that moved was not a date.
    if (when == static_cast<std::time_t>(-1) || tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon ||
        asked.tm_hour > 23 || asked.tm_min > 59 || asked.tm_sec > 59)
        return refuse();
    std::tm in_utc{};
    if (!platform::utc_tm(when, in_utc)) return refuse();
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S.000Z", &in_utc);
    // Written last, so a refused text leaves the caller's utc untouched.
    utc = out;
    return true;
}

}  // namespace prodstation
