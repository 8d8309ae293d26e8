/*
 * Reads memory figures from /proc text and turns them into byte counts. One line parser serves
 * both the machine-wide and the per-process figures, and building the machine's figures from given
 * text is kept apart from reading the files, so it can run on any sample. A missing required line
 * travels up as nullopt, which the plain-number functions turn into 0.
 */
#include "core/util/system_memory.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace varelto {

std::optional<uint64_t> meminfo_bytes(std::string_view text, std::string_view key)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The length test comes first so that line[key.size()] stays in range; the colon test
        // rejects longer names that merely start with the key.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':')
            continue;
        std::istringstream fields{std::string(line.substr(key.size() + 1))};
        uint64_t value = 0;
        std::string unit;
        // The first line with the key decides: a bad number ends the search instead of trying
        // later lines.
        if (!(fields >> value))
            return std::nullopt;
        fields >> unit;
        if (unit == "kB")
            return value * 1024;
        // A bare number is taken as bytes and an unknown unit is refused: "2048 kB" gives 2097152,
        // "2048" gives 2048, "2048 MB" gives nullopt.
        return unit.empty() ? std::optional<uint64_t>(value) : std::nullopt;
    }
    return std::nullopt;
}

std::string read_small_file(const char *path)
{
    std::ifstream in(path);
    if (!in)
        return {};
    std::ostringstream text;
    // Streams to the end of the file rather than asking for its size, which /proc files commonly
    // report as 0.
    text << in.rdbuf();
    return text.str();
}

uint64_t available_physical_memory()
{
    return meminfo_bytes(read_small_file("/proc/meminfo"), "MemAvailable").value_or(0);
}

std::optional<SystemMemory> system_memory_from(std::string_view meminfo, int overcommit_mode)
{
    const auto available = meminfo_bytes(meminfo, "MemAvailable");
    if (!available)
        return std::nullopt;
    SystemMemory m;
    m.available_physical = *available;
    const auto limit = meminfo_bytes(meminfo, "CommitLimit");
    const auto committed = meminfo_bytes(meminfo, "Committed_AS");
    // Both lines are needed, otherwise the commit stays unlimited. The comparison guards the
    // unsigned subtraction: a limit of 100 with 130 committed gives 0, not a huge wrapped value.
    if (overcommit_mode == 2 && limit && committed)
        m.available_commit = *limit > *committed ? *limit - *committed : 0;
    return m;
}

std::optional<SystemMemory> read_system_memory()
{
    const std::string mode = read_small_file("/proc/sys/vm/overcommit_memory");
    // An unreadable mode counts as 0, so no commit limit is applied.
    return system_memory_from(read_small_file("/proc/meminfo"), mode.empty() ? 0 : std::atoi(mode.c_str()));
}

uint64_t available_memory()
{
    const auto memory = read_system_memory();
    if (!memory) return 0;
    // Without an enforced limit available_commit is UINT64_MAX, so the physical figure wins.
    return std::min(memory->available_physical, memory->available_commit);
}

std::optional<ProcessMemory> read_process_memory()
{
    const std::string status = read_small_file("/proc/self/status");
    const auto resident = meminfo_bytes(status, "VmRSS");
    if (!resident)
        return std::nullopt;
    ProcessMemory m;
    m.resident_bytes = *resident;
    // Only VmRSS is required; either of these lines counts as 0 when missing.
    m.private_bytes = meminfo_bytes(status, "RssAnon").value_or(0) + meminfo_bytes(status, "VmSwap").value_or(0);
    return m;
}

}  // namespace varelto
