// The machine's and the process's memory figures as Linux reports them in
// /proc: available physical memory (MemAvailable), the commit headroom when
// the kernel enforces a commit limit, and the process's private and resident
// bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varelto {

// The value in bytes of the line "key: N kB" of a /proc/meminfo-style text
// (also of /proc/self/status); nullopt when the line is missing or malformed.
std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key);

// The whole text of a small file such as /proc/meminfo; empty when unreadable.
std::string read_small_file(const char *path);

// Available physical memory in bytes (MemAvailable of /proc/meminfo), 0 when
// it cannot be read.
uint64_t available_physical_memory();

struct SystemMemory {
    uint64_t available_physical = 0;
    // CommitLimit - Committed_AS (0 when negative) while the kernel enforces
    // the limit (vm.overcommit_memory 2); under the heuristic and the
    // always-overcommit modes Committed_AS may exceed CommitLimit without any
    // allocation failing, so the commit then sets no limit (UINT64_MAX).
    uint64_t available_commit = UINT64_MAX;
};

// Builds the figures from a meminfo text and the overcommit mode; nullopt
// when MemAvailable is missing.
std::optional<SystemMemory> system_memory_from(std::string_view meminfo, int overcommit_mode);
// The figures of this machine now; nullopt when they cannot be read.
std::optional<SystemMemory> read_system_memory();

// What an allocation may use now: the smaller of the available physical
// memory and the commit headroom; 0 when the figures cannot be read. The
// budgets of the dense fusion and of texturing are sized from it.
uint64_t available_memory();

struct ProcessMemory {
    uint64_t private_bytes = 0;   // anonymous resident plus swapped-out (RssAnon + VmSwap)
    uint64_t resident_bytes = 0;  // VmRSS
};
// This process's figures; nullopt when /proc/self/status cannot be read.
std::optional<ProcessMemory> read_process_memory();

}  // namespace varelto
