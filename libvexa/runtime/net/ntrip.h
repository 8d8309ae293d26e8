// NTRIP 1.0 helpers shared with the tests.
#pragma once

namespace varelto {

// Base64 (RFC 4648, with '=' padding) of length bytes into out, which must
// hold 4 * ((length + 2) / 3) + 1 bytes; returns the characters written
// before the closing NUL.
int base64_encode_credentials(char *out, const unsigned char *bytes, int length);

} // namespace varelto
