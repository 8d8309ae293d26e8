// Helpers shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A steady-clock span in milliseconds.
inline double elapsed_ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The median of a benchmark's repeats; 0 when there are none.
inline double median_of(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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

// Runs a peer's command line of the benchmark's own making and returns what
// it printed on stdout; empty when it failed.
inline std::string command_output(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    return pclose(pipe) == 0 ? out : std::string();
}

// Sends a stream (file descriptor 1 or 2) to a file for its lifetime, for
// functions that print while they are timed or whose lines a benchmark
// reads afterwards.
class RedirectOutput {
public:
    RedirectOutput(int fd, const char *path) : fd_(fd)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_ = dup(fd_);
        const int target = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (target >= 0) {
            dup2(target, fd_);
            close(target);
        }
    }
    ~RedirectOutput()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
        }
    }
    RedirectOutput(const RedirectOutput &) = delete;
    RedirectOutput &operator=(const RedirectOutput &) = delete;

private:
    int fd_;
    int saved_ = -1;
};

// Sends stdout to /dev/null for its lifetime, for functions that print while
// they are timed.
class QuietStdout : public RedirectOutput {
public:
    QuietStdout() : RedirectOutput(1, "/dev/null") {}
};

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 when absent.
inline double status_mib(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024;
    return 0;
}

// Peak resident memory since the last call (MiB), then the mark reset to
// the memory resident now.
inline double peak_mib()
{
    const double mib = status_mib("VmHWM");
    std::ofstream("/proc/self/clear_refs") << "5";
    return mib;
}

// Writes `<csv>.vrt` beside a CSV of points with the header "x,y,z", for
// GDAL's tools to read it as a layer "points" of 3-D points; the VRT's path.
inline std::filesystem::path write_points_vrt(const std::filesystem::path &csv)
{
    std::filesystem::path vrt = csv;
    vrt += ".vrt";
    std::ofstream(vrt) << "<OGRVRTDataSource><OGRVRTLayer name=\"points\"><SrcDataSource relativeToVRT=\"1\">"
                       << csv.filename().string()
                       << "</SrcDataSource><GeometryType>wkbPoint25D</GeometryType><GeometryField "
                          "encoding=\"PointFromColumns\" x=\"x\" y=\"y\" z=\"z\"/></OGRVRTLayer></OGRVRTDataSource>\n";
    return vrt;
}

}  // namespace varelto::test
