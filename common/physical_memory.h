// The machine's installed physical memory, for the stages that decide how
// much of a product they may hold in memory at once.
#pragma once

#include <cstddef>

#include <unistd.h>

namespace varelto {

// Installed physical memory in bytes; 0 when the system does not say.
inline size_t physical_memory_bytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
}

}  // namespace varelto
