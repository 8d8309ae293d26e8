/*
 * Checks calendar conversion, path keyword expansion and download scheduling against expected UTC
 * values. The utc helper builds times through the C library, so expectations depend neither on the
 * conversion code under test nor on the machine's time zone. Random times are compared with
 * gmtime_r and converted back, while the other tests use fixed cases.
 */
#include "calendar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "scheduled_download.h"

using namespace varelto;

namespace {

int64_t utc(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm));
}

TEST(Calendar, AgreesWithTheSystemsUtcConversionFrom1970To2099)
{
    std::mt19937_64 rng(7);
    const int64_t end = utc(2099, 12, 31, 23, 59, 59);
    for (int i = 0; i < 20000; ++i) {
        // The remainder by end + 1 keeps t within 0..end; the first two rounds force both ends,
        // which random draws would hardly hit.
        int64_t t = static_cast<int64_t>(rng() % static_cast<uint64_t>(end + 1));
        if (i == 0) t = 0;
        if (i == 1) t = end;
        time_t tt = static_cast<time_t>(t);
        std::tm ref{};
        gmtime_r(&tt, &ref);
        calendar_t cal;
        secs_to_calendar(t, &cal);
        ASSERT_EQ(cal.year, ref.tm_year + 1900) << t;
        ASSERT_EQ(cal.month, ref.tm_mon + 1) << t;
        ASSERT_EQ(cal.day, ref.tm_mday) << t;
        ASSERT_EQ(cal.hour, ref.tm_hour) << t;
        ASSERT_EQ(cal.minute, ref.tm_min) << t;
        ASSERT_EQ(cal.second, ref.tm_sec) << t;
        ASSERT_EQ(calendar_to_secs(&cal), t);
    }
    // Each entry lies just outside the accepted years or months. The 0 expected here is also the
    // valid result for the first second of 1970.
    const calendar_t bad[] = {{1969, 12, 31, 0, 0, 0}, {2100, 1, 1, 0, 0, 0}, {2020, 0, 1, 0, 0, 0},
                              {2020, 13, 1, 0, 0, 0}};
    for (const auto &c : bad) EXPECT_EQ(calendar_to_secs(&c), 0);
}

TEST(ExpandPathKeywords, Table)
{
    const int64_t t = utc(2024, 3, 5, 14, 30, 7); // a Tuesday in GPS week 2304
    // Hour 14 gives the letter o under %H, and day 065 is 31 + 29 + 5 in a leap year. A result of
    // -1 still keeps the replacements that were possible, as in ROV/%Y, and an empty name leaves
    // its keyword in place.
    struct Case {
        const char *pattern;
        int64_t time;
        const char *rover, *base;
        int result;
        const char *out;
    } cases[] = {
        {"%Y%m%d_%ha.dat", utc(2024, 3, 5, 14, 30, 0), "", "", 1, "20240305_12.dat"},
        {"%ha|%hb|%hc|%Y|%y|%m|%d|%h|%M|%S|%n|%W|%D|%H|%t", t, "", "", 1,
         "12|12|12|2024|24|03|05|14|30|07|065|2304|2|o|30"},
        {"brdc%n0.%yn.Z", utc(2021, 1, 1, 0, 0, 0), "", "", 1, "brdc0010.21n.Z"},
        {"%r_%b_%r", 0, "ROV", "BAS", 1, "ROV_BAS_ROV"},
        {"%r/%Y", 0, "ROV", "", -1, "ROV/%Y"},
        {"%r%b", 0, "", "", 0, "%r%b"},
        {"data_%n.txt", 0, "", "", -1, "data_%n.txt"},
        {"plain.txt", t, "R", "B", 0, "plain.txt"},
        {"100%%x", t, "", "", 0, "100%%x"},
        {"%H%H", utc(2024, 1, 1, 23, 0, 0), "", "", 1, "xx"},
    };
    for (const auto &c : cases) {
        char out[1024];
        EXPECT_EQ(expand_path_keywords(c.pattern, out, c.time, c.rover, c.base), c.result) << c.pattern;
        EXPECT_STREQ(out, c.out) << c.pattern;
    }
    // The output never exceeds its 1,024 bytes.
    char out[1024];
    // 1,000 letters plus a 100-letter name would make 1,100, so the text is cut to 1,023 and the
    // closing NUL.
    std::string big(1000, 'a');
    expand_path_keywords((big + "%r").c_str(), out, 0, std::string(100, 'r').c_str(), "");
    EXPECT_EQ(std::strlen(out), 1023u);
}

TEST(NextDownloadTime, FollowsTheIntervalOrTheRetryInterval)
{
    const int64_t at_1005 = utc(2024, 3, 5, 10, 5, 0);
    const int64_t at_1010 = utc(2024, 3, 5, 10, 10, 0);
    // Slot 1 is the interval, slot 2 its offset and slot 3 the retry interval: 3600 with 600 means
    // ten past each hour.
    int hourly[4] = {0, 3600, 600, 300};
    EXPECT_EQ(next_download_time(hourly, 0, at_1005), at_1010);
    EXPECT_EQ(next_download_time(hourly, 1, at_1005), at_1010);
    EXPECT_EQ(next_download_time(hourly, 1, at_1010), utc(2024, 3, 5, 10, 15, 0));
    EXPECT_EQ(next_download_time(hourly, 0, at_1010), utc(2024, 3, 5, 11, 10, 0)); // strictly after now
    int no_retry[4] = {0, 0, 0, 0}; // an interval below 1 means hourly; no retry: the interval
    EXPECT_EQ(next_download_time(no_retry, 1, at_1005), utc(2024, 3, 5, 11, 0, 0));
}

} // namespace
