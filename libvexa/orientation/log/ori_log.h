// The orientation log: one process-wide text file, switched on by the
// environment variable VARELTO_ORI_LOG, that every orientation stage writes
// its diagnostic lines through.
#pragma once

#include <string>

namespace varelto::orientation {

// 1 when VARELTO_ORI_LOG was set and not empty at the first call of the
// process (decided once), else 0.
int ori_log_enabled();

// Seconds on a steady clock while the log is enabled, 0 otherwise; the
// difference of two readings gives the "time=" fields.
double ori_log_clock();

// Writes "[hh:mm:ss] " (local time) and the formatted text as one whole
// line-group under a process-wide lock and flushes; no effect while the log
// is disabled or its file could not be opened.
void ori_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// For the tests: forgets the decision and closes the file, so that the next
// call reads the environment again.
void ori_log_reset_for_tests();

}  // namespace varelto::orientation
