// The observation budget of a bundle adjustment and the memory line.
//
// On Linux the figures come from /proc (core/util/system_memory.h): the
// available physical memory is MemAvailable; the available commit is
// CommitLimit - Committed_AS only when the kernel enforces that limit
// (vm.overcommit_memory 2), and no limit otherwise; the process's private
// bytes are RssAnon + VmSwap and its resident bytes VmRSS of /proc/self/status.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "orientation/selection/observation_selection.h"

namespace varelto::orientation {

namespace {

constexpr uint64_t kCommitReserve = 2147483648ull;  // 2 GiB of commit left to everything else

// The whole text as an unsigned decimal number; nullopt otherwise.
std::optional<uint64_t> whole_number(const char *text)
{
    if (!text || !*text)
        return std::nullopt;
    uint64_t value = 0;
    for (const char *c = text; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return std::nullopt;
        const uint64_t digit = uint64_t(*c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

uint64_t ba_observation_budget_from(const std::optional<SystemMemory> &memory, const char *max_observations)
{
    uint64_t budget = kMaxObservationBudget;
    if (memory) {
        const uint64_t commit =
            memory->available_commit > kCommitReserve ? memory->available_commit - kCommitReserve : 0;
        const uint64_t m = std::min(memory->available_physical / 2, commit);
        budget = m > kBytesPerObservation * kMaxObservationBudget - 1 ? kMaxObservationBudget
                                                                       : m / kBytesPerObservation;
    }
    // The variable can only lower the budget.
    if (const auto limit = whole_number(max_observations); limit && *limit != 0 && *limit < budget)
        budget = *limit;
    return std::min<uint64_t>(budget, 2147483647);
}

uint64_t ba_observation_budget()
{
    return ba_observation_budget_from(read_system_memory(), std::getenv("VARELTO_BA_MAX_OBSERVATIONS"));
}

void ba_log_memory(const char *stage)
{
    const auto system = read_system_memory();
    const auto process = read_process_memory();
    if (!system || !process)
        return;
    std::fprintf(stderr, "SFM_BA_MEMORY stage=%s private=%zu resident=%zu available_physical=%llu available_commit=%llu\n",
                 stage, size_t(process->private_bytes), size_t(process->resident_bytes),
                 static_cast<unsigned long long>(system->available_physical),
                 static_cast<unsigned long long>(system->available_commit));
}

bool ba_diagnostics_enabled()
{
    const char *v = std::getenv("VARELTO_BA_DIAGNOSTICS");
    return v && *v;
}

}  // namespace varelto::orientation
