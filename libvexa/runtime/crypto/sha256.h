// SHA-256 (FIPS 180-4) of memory and of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varelto {

class Sha256 {
public:
    Sha256();
    void update(const void *data, size_t size);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::string hex();

private:
    void block(const uint8_t *p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t used_ = 0;
    uint64_t total_ = 0;
};

// Hex digest of a file, or an empty text when it cannot be read.
std::string sha256_file(const char *path);

} // namespace varelto
