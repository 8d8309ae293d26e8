// Time and size limits of the HTTP client (process-wide settings; the tests
// shorten them). A reply that breaks any of them fails the call.
#pragma once

#include <cstdint>

namespace varelto {

struct HttpLimits {
    int send_ms = 1000;        // to get the request out (memory GET and POST)
    int send_file_ms = 5000;   // the same for the file GET
    int header_ms = 10000;     // from the request to the complete status and header
    int stall_ms = 10000;      // the call fails when nothing arrives for this long
    int overall_ms = 60000;    // whole memory GET and POST (the file GET runs while data flows)
    int memory_max = 64 << 20; // largest body the memory GET and the POST accept
    // The file GET must keep moving: from the request on, every window of
    // file_window_ms must bring at least file_window_bytes bytes. A stream
    // that keeps to that with tiny pieces still ends: past the first window
    // the average rate since the request must stay at file_min_rate bytes per
    // second, and the whole call ends at file_overall_ms.
    int file_window_ms = 30000;
    int file_window_bytes = 1024;
    int file_min_rate = 4096;
    int file_overall_ms = 30 * 60 * 1000;
    int64_t file_max = int64_t(1) << 30; // largest body the file GET accepts
};

HttpLimits http_limits();
void set_http_limits(const HttpLimits &limits);

} // namespace varelto
