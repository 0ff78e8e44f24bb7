// Stored times: UTC, YYYY-MM-DDTHH:MM:SS.mmmZ, so that they sort as text;
// read, checked and made from milliseconds since 1970.
#include <chrono>
#include <cstdio>

#include "sql.h"

namespace prodstation::store {

namespace {

// Text that ends before the last digit gives false instead of a read past the end, so callers can
// try fixed offsets without checking the length. On a character that is no digit, value keeps what
// was read so far; use it only after true.
bool digits_at(const std::string& t, size_t at, size_t count, int& value) {
    if (at + count > t.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        value = value * 10 + (t[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day last; January and February therefore
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day within the March-based year: 1 March gives 0, 1 January gives 306. The -3 turns unsigned
    // and wraps, and the sum still comes out as m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The civil date of a day count since 1970-01-01 (the inverse of the above).
void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
    days += 719468;
    // Division truncates toward zero, so negative counts are shifted first to land in the era
    // below.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365: day 1460, a 29 February, gives 1459 / 365 =
    // 3 and stays in year 3, while day 1461 opens year 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// Sets out only on success and error only on failure; the other string is left as it was.
bool normalize_utc(const std::string& t, std::string& out, std::string& error) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z
    int year, month, day, hour, minute, second;
    // Each size test stands before the index it guards, and the number fields are all set only
    // when the whole chain holds, so nothing below may read them before shape is checked.
    const bool shape = digits_at(t, 0, 4, year) && t.size() > 4 && t[4] == '-' && digits_at(t, 5, 2, month) &&
                       t.size() > 7 && t[7] == '-' && digits_at(t, 8, 2, day) && t.size() > 10 && t[10] == 'T' &&
                       digits_at(t, 11, 2, hour) && t.size() > 13 && t[13] == ':' && digits_at(t, 14, 2, minute) &&
                       t.size() > 16 && t[16] == ':' && digits_at(t, 17, 2, second);
    size_t p = 19;
    int ms = 0;
    bool fraction_ok = true;
    if (shape && p < t.size() && t[p] == '.') {
        size_t digits = 0;
        // Digits after the third are counted but dropped, not rounded: .1239 gives 123.
        for (++p; p < t.size() && t[p] >= '0' && t[p] <= '9'; ++p, ++digits)
            if (digits < 3) ms = ms * 10 + (t[p] - '0');
        // Short fractions are scaled up to milliseconds: .5 reads as 5 and becomes 500.
        for (size_t d = digits; d < 3; ++d) ms *= 10;
        fraction_ok = digits >= 1 && digits <= 9;
    }
    // The Z must be the last character; the length test comes first and keeps t[p] in range.
    if (!shape || !fraction_ok || p + 1 != t.size() || t[p] != 'Z') {
        error = "time '" + t + "' is not UTC in the form YYYY-MM-DDTHH:MM:SS[.fff]Z";
        return false;
    }
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month range has to be tested before it indexes month_days.
    const bool date_ok = month >= 1 && month <= 12 && day >= 1 &&
                         day <= month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (!date_ok || hour > 23 || minute > 59 || second > 59) {
        error = "time '" + t + "' is not a valid date and time";
        return false;
    }
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute, second,
                  ms);
    out = text;
    return true;
}

std::string utc_text(int64_t ms) {
    const int64_t day_ms = 86400000;
    // Rounds down, so times before 1970 fall in the day before: -1 ms gives day -1 with 86399999
    // ms in the day, which is 1969-12-31T23:59:59.999Z.
    const int64_t days = (ms >= 0 ? ms : ms - (day_ms - 1)) / day_ms;
    const int64_t in_day = ms - days * day_ms;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(in_day / 3600000), static_cast<int>(in_day / 60000 % 60),
                  static_cast<int>(in_day / 1000 % 60), static_cast<int>(in_day % 1000));
    return text;
}

// Reads digits at the fixed offsets of the stored form, so the fraction must have its three digits
// from offset 20. On false, ms is unchanged.
bool utc_ms(const std::string& stored, int64_t& ms) {
    int year, month, day, hour, minute, second, milli;
    if (!(digits_at(stored, 0, 4, year) && digits_at(stored, 5, 2, month) && digits_at(stored, 8, 2, day) &&
          digits_at(stored, 11, 2, hour) && digits_at(stored, 14, 2, minute) && digits_at(stored, 17, 2, second) &&
          digits_at(stored, 20, 3, milli)))
        return false;
    const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    ms = ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli;
    return true;
}

std::string utc_now() {
    return utc_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

}  // namespace prodstation::store
