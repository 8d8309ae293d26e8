// Helpers shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace varelto::test {

// Puts the machine's one-minute load average beside a benchmark's figures.
inline void put_load(benchmark::State &state)
{
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

// Sends file descriptor `fd` (1 stdout, 2 stderr) into the file `path`
// (created or emptied) for its lifetime, for functions that print while they
// are timed or whose log a benchmark reads afterwards.
class RedirectOutput {
public:
    RedirectOutput(int fd, const char *path) : fd_(fd)
    {
        std::fflush(fd == 2 ? stderr : stdout);
        saved_ = dup(fd);
        const int target = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (target >= 0) {
            dup2(target, fd);
            close(target);
        }
    }
    ~RedirectOutput()
    {
        std::fflush(fd_ == 2 ? stderr : stdout);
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

// Sends stdout to /dev/null for its lifetime.
class QuietStdout : public RedirectOutput {
public:
    QuietStdout() : RedirectOutput(1, "/dev/null") {}
};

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
