// UTC calendar conversions (1970 to 2099) and the time keywords of download
// paths.
#pragma once

#include <cstdint>

namespace varelto {

struct calendar_t {
    double year, month, day, hour, minute, second;
};

// Seconds since 1970 to a UTC calendar date and time.
void secs_to_calendar(int64_t secs, calendar_t *out);
// 0 for a year outside 1970..2099 or a month outside 1..12.
int64_t calendar_to_secs(const calendar_t *cal);

// Expands the keywords of a download path into out (1,024 bytes): 0 when
// nothing was replaced, 1 when something was, -1 when time is 0 and the
// pattern holds a time keyword.
int expand_path_keywords(const char *pattern, char *out, int64_t time, const char *rover, const char *base);

} // namespace varelto
