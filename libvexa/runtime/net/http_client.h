// Time limits of the HTTP client (process-wide; the tests shorten them).
#pragma once

namespace varelto {

struct HttpLimits {
    int send_ms = 1000;        // to get the request out (memory GET and POST)
    int send_file_ms = 5000;   // the same for the file GET
    int header_ms = 10000;     // from the request to the complete status and header
    int stall_ms = 10000;      // the body ends when nothing arrives for this long
    int overall_ms = 60000;    // whole memory GET and POST (the file GET runs while data flows)
    int memory_max = 64 << 20; // largest body the memory GET and the POST accept
};

HttpLimits http_limits();
void set_http_limits(const HttpLimits &limits);

} // namespace varelto
