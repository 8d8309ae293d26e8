// UTC calendar arithmetic of the scheduled downloads (every fourth year from
// 1972 is a leap year, no other rule) and the keyword expansion of their paths.

#include "calendar.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace varelto {

namespace {

// Row 1 is for leap years. Entry m - 1 holds the days before month m, and entry 12 is the length
// of the year.
constexpr int kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
constexpr int64_t kGpsEpoch = 315964800; // 1980-01-06 00:00:00 UTC
constexpr int64_t kWeek = 604800;
constexpr int64_t kDay = 86400;

// Agrees with the Gregorian calendar from 1901 to 2099, because 2000 is a leap year there too.
bool leap(int year) { return year % 4 == 0; }

// Rounds down where C++ division rounds towards zero: -1 / 86400 gives 0, but floor_div gives -1.
int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Replaces every occurrence of key in text; true when any was replaced.
bool replace_all(std::string &text, const char *key, const std::string &value)
{
    bool any = false;
    size_t klen = std::strlen(key);
    // The search goes on behind the inserted value, so a value that contains the key cannot cause
    // an endless loop.
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size())) {
        text.replace(pos, klen, value);
        any = true;
    }
    return any;
}

std::string fmt_int(const char *format, long long v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string fmt_double(const char *format, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// The caller's buffer must hold 1024 bytes; longer text is cut to 1023 and the terminator.
void store(char *out, const std::string &text)
{
    size_t n = std::min(text.size(), size_t{1023});
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

void secs_to_calendar(int64_t secs, calendar_t *out)
{
    // Rounding down keeps rest within 0 to 86399 before 1970 too: -1 gives day -1 and rest 86399,
    // which ends as 1969-12-31 23:59:59.
    int64_t days = floor_div(secs, kDay);
    int64_t rest = secs - days * kDay;
    int year = 1970;
    while (days < 0) {
        --year;
        days += leap(year) ? 366 : 365;
    }
    while (days >= (leap(year) ? 366 : 365)) {
        days -= leap(year) ? 366 : 365;
        ++year;
    }
    const int *before = kDaysBeforeMonth[leap(year) ? 1 : 0];
    int month = 1;
    while (month < 12 && days >= before[month]) ++month;
    out->year = year;
    out->month = month;
    out->day = static_cast<double>(days - before[month - 1] + 1);
    out->hour = static_cast<double>(rest / 3600);
    out->minute = static_cast<double>(rest % 3600 / 60);
    out->second = static_cast<double>(rest % 60);
}

int64_t calendar_to_secs(const calendar_t *cal)
{
    int year = static_cast<int>(cal->year);
    int month = static_cast<int>(cal->month);
    // Zero is also the result for 1970-01-01 00:00:00, so a caller cannot tell the two apart.
    if (year < 1970 || year > 2099 || month < 1 || month > 12) return 0;
    // The second term counts the leap days of earlier years: 0 for 1972 itself, 1 for 1973.
    int64_t days = int64_t{year - 1970} * 365 + (year - 1969) / 4;
    days += kDaysBeforeMonth[leap(year) ? 1 : 0][month - 1] + static_cast<int64_t>(cal->day) - 1;
    return days * kDay + static_cast<int64_t>(cal->hour) * 3600 + static_cast<int64_t>(cal->minute) * 60 +
           static_cast<int64_t>(cal->second);
}

int expand_path_keywords(const char *pattern, char *out, int64_t time, const char *rover, const char *base)
{
    std::string text = pattern ? pattern : "";
    if (text.find('%') == std::string::npos) {
        store(out, text);
        return 0;
    }
    bool replaced = false;
    // The names go in first, so a time keyword inside a name is expanded as well.
    if (rover && *rover) replaced |= replace_all(text, "%r", rover);
    if (base && *base) replaced |= replace_all(text, "%b", base);

    // The three-character keys come before %h, which would otherwise consume their first two
    // characters. The order must match values below.
    static const char *const kTimeKeys[] = {"%ha", "%hb", "%hc", "%Y", "%y", "%m", "%d", "%h",
                                            "%M",  "%S",  "%n",  "%W", "%D", "%H", "%t"};
    // Time 0 means that no time is given: the text is still stored, but a time keyword left in it
    // makes the result -1.
    if (time == 0) {
        store(out, text);
        for (const char *k : kTimeKeys)
            if (text.find(k) != std::string::npos) return -1;
        return replaced ? 1 : 0;
    }

    calendar_t cal;
    secs_to_calendar(time, &cal);
    calendar_t jan1{cal.year, 1, 1, 0, 0, 0};
    int64_t day_of_year = floor_div(time - calendar_to_secs(&jan1), kDay) + 1;
    int64_t since_gps = time - kGpsEpoch;
    // Weeks count from the GPS epoch, a Sunday, so day_of_week runs from 0 for Sunday to 6. No
    // leap seconds are added.
    int64_t week = floor_div(since_gps, kWeek);
    int64_t day_of_week = floor_div(since_gps - week * kWeek, kDay);
    int hour = static_cast<int>(cal.hour);
    int minute = static_cast<int>(cal.minute);

    // At 17:50 the hour blocks give 15, 12 and 12, the hour letter is r and the quarter is 45.
    const std::string values[] = {
        fmt_int("%02lld", hour / 3 * 3),
        fmt_int("%02lld", hour / 6 * 6),
        fmt_int("%02lld", hour / 12 * 12),
        fmt_double("%04.0f", cal.year),
        fmt_double("%02.0f", std::fmod(cal.year, 100.0)),
        fmt_double("%02.0f", cal.month),
        fmt_double("%02.0f", cal.day),
        fmt_double("%02.0f", cal.hour),
        fmt_double("%02.0f", cal.minute),
        fmt_double("%02.0f", std::floor(cal.second)),
        fmt_int("%03lld", day_of_year),
        fmt_int("%04lld", week),
        fmt_int("%lld", day_of_week),
        std::string(1, static_cast<char>('a' + hour)),
        fmt_int("%02lld", minute / 15 * 15),
    };
    for (size_t i = 0; i < std::size(kTimeKeys); ++i) replaced |= replace_all(text, kTimeKeys[i], values[i]);
    store(out, text);
    return replaced ? 1 : 0;
}

} // namespace varelto
