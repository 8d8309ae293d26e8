// The converter's log line: printf-style text through spdlog's process-wide
// default logger.
#pragma once

namespace varelto::tiles3d {

// Level 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 critical, 6 off.
// Level 6 logs nothing, a level out of range logs as error. The text is cut
// to 1023 bytes.
void log_message(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace varelto::tiles3d
