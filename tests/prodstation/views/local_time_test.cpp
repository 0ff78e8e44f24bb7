// Times for people, in the station's zone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "views/local_time.h"

using namespace prodstation;

namespace {

TEST(Records, LocalTimesAreTakenAndShownInTheStationsZone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the string getenv returned; afterwards old only
    // tells whether TZ was set at all.
    const std::string saved = old ? old : "";
    // A POSIX rule, where CET-1 means one hour ahead of UTC, so 14:05 in December is 13:05Z and in
    // July, under CEST, 12:05Z.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct row {
        const char* text;
        const char* utc;  // nullptr: refused
    };
    const std::vector<row> rows = {
        {"2026-12-22", "2026-12-21T23:00:00.000Z"},
        {"2026-12-22 14:05", "2026-12-22T13:05:00.000Z"},
        {"2026-07-01T14:05:09", "2026-07-01T12:05:09.000Z"},  // summer time
        {"2026-12-22T14:05:09Z", "2026-12-22T14:05:09.000Z"},
        {"2026-02-30", nullptr},
        {"2026-12-22 24:00", nullptr},
        {"22.12.2026", nullptr},
        {"2026-12-22 14", nullptr},
    };
    for (const auto& r : rows) {
        std::string utc, error;
        const bool ok = parse_local_time(r.text, utc, error);
        EXPECT_EQ(ok, r.utc != nullptr) << r.text << ": " << error;
        // A refused row has no utc to compare with, even if it was wrongly accepted.
        if (ok && r.utc) {
            EXPECT_EQ(utc, r.utc) << r.text;
        }
    }
    EXPECT_EQ(local_time_text("2026-12-22T13:05:00.250Z"), "2026-12-22 14:05:00+01:00");
    EXPECT_EQ(local_time_text("not a time"), "not a time");
    // 100 ms less 250 ms borrows through every field, back into the previous year.
    EXPECT_EQ(utc_earlier("2026-01-01T00:00:00.100Z", 250), "2025-12-31T23:59:59.850Z");
    // Reached even after a failed EXPECT, which does not end the test; an unset TZ is removed
    // again, not left empty.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
