#include "tiles3d/services/log_message.h"

#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>

namespace varelto::tiles3d {

void log_message(int level, const char *format, ...)
{
    // "off" asks for no line (spdlog itself would print one tagged "off").
    if (level == spdlog::level::off) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    if (level < spdlog::level::trace || level > spdlog::level::critical) level = spdlog::level::err;
    spdlog::log(static_cast<spdlog::level::level_enum>(level), "{}", text);
}

}  // namespace varelto::tiles3d
