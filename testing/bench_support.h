// Helpers shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace varelto::test {

// Puts the machine's one-minute load average beside a benchmark's figures.
inline void put_load(benchmark::State &state)
{
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

// The threads that both sides of a peer benchmark get: VARELTO_BENCH_THREADS,
// else `fallback`.
inline int bench_threads(int fallback = 2)
{
    const char *env = std::getenv("VARELTO_BENCH_THREADS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

// The benchmark's working folder: VARELTO_BENCH_OUT, else `fallback` (from
// the current folder).
inline std::filesystem::path bench_out_dir(const char *fallback)
{
    const char *env = std::getenv("VARELTO_BENCH_OUT");
    return std::filesystem::absolute(env && *env ? env : fallback);
}

// Runs a peer's command line of the benchmark's own making (its paths in the
// working folder, numbers); the wall seconds it took, negative when it failed.
inline double timed_command(const std::string &command)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? s : -1;
}

// Sends stdout to /dev/null for its lifetime, for functions that print while
// they are timed.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_ = -1;
};

}  // namespace varelto::test
