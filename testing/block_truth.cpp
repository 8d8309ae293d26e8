/*
 * Parses the reference data of a test block from JSON, CSV, PLY and tab-separated files into plain
 * structs. The three readers are independent of one another; each clears its output, fills it as
 * it goes and returns false with a message when a check fails, so the output may be partly filled
 * then. The JSON is not parsed as a tree but searched for quoted keys, which makes the starting
 * position of a search matter. Numeric cells go mostly through std::stod, which throws on text
 * that is no number instead of returning false.
 */
#include "block_truth.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varelto::test {

namespace {

bool read_text(const std::filesystem::path &path, std::string &text, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path.string();
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// The number after "key": at or after position from; NaN when absent.
double json_number(const std::string &text, const std::string &key, size_t from = 0)
{
    // The quotes are part of the search, so "k1" cannot match inside a longer key such as "k10".
    const size_t k = text.find("\"" + key + "\"", from);
    if (k == std::string::npos)
        return NAN;
    const size_t colon = text.find(':', k);
    if (colon == std::string::npos)
        return NAN;
    // strtod skips blanks and stops at the first character that does not fit, so a comma or brace
    // after the number does no harm.
    return std::strtod(text.c_str() + colon + 1, nullptr);
}

// Empty cells inside a line are kept, but an empty one at the end is not: "a,,b" gives 3 cells and
// "a,b," gives 2. Callers therefore check the size before they index.
std::vector<std::string> split(const std::string &line, char sep)
{
    std::vector<std::string> out;
    std::string cell;
    std::istringstream s(line);
    while (std::getline(s, cell, sep))
        out.push_back(cell);
    return out;
}

}  // namespace

bool read_truth_block(const std::filesystem::path &dir, TruthBlock &out, std::string &error)
{
    out = TruthBlock{};
    std::string json, dataset, csv;
    if (!read_text(dir / "cameras.json", json, error) || !read_text(dir / "dataset.json", dataset, error) ||
        !read_text(dir / "cameras.csv", csv, error))
        return false;
    // The camera keys are looked up from this position on, so equal keys earlier in the file are
    // passed over.
    const size_t engine = json.find("\"engine_convention\"");
    if (engine == std::string::npos) {
        error = "cameras.json has no engine_convention";
        return false;
    }
    TruthCamera &c = out.camera;
    c.width = int(json_number(json, "width", engine));
    c.height = int(json_number(json, "height", engine));
    c.fx = json_number(json, "fx", engine), c.fy = json_number(json, "fy", engine);
    c.cx = json_number(json, "cx", engine), c.cy = json_number(json, "cy", engine);
    c.k1 = json_number(json, "k1", engine), c.k2 = json_number(json, "k2", engine);
    c.k3 = json_number(json, "k3", engine);
    c.p1 = json_number(json, "p1", engine), c.p2 = json_number(json, "p2", engine);
    out.gsd = json_number(dataset, "gsd_m_at_flight_height");

    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        const auto f = split(line, ',');
        // The rotation's last element is cell 11 + 8 = 19, so a row needs at least 20 cells.
        if (f.size() < 20) {
            error = "short row in cameras.csv";
            return false;
        }
        TruthPhoto p;
        p.name = f[0];
        p.E = std::stod(f[2]), p.N = std::stod(f[3]), p.h = std::stod(f[4]);
        p.x = std::stod(f[5]), p.y = std::stod(f[6]), p.z = std::stod(f[7]);
        for (int k = 0; k < 9; ++k)
            p.R_world_to_cam[k] = std::stod(f[11 + k]);
        out.photos.push_back(p);
    }
    // The negated comparison also rejects NaN, which json_number returns for a missing key; a
    // plain gsd <= 0 would let it through.
    if (out.photos.empty() || !(c.width > 0) || !(out.gsd > 0)) {
        error = "no photos, image size or GSD";
        return false;
    }
    // The local frame is a pure shift of the projected one, so one photo is enough: E 500120 with
    // local x 120 puts the origin at 500000.
    out.origin[0] = out.photos[0].E - out.photos[0].x;
    out.origin[1] = out.photos[0].N - out.photos[0].y;
    out.origin[2] = out.photos[0].h - out.photos[0].z;
    return true;
}

bool read_truth_points(const std::filesystem::path &ply, std::vector<TruthPoint> &out, std::string &error)
{
    out.clear();
    std::ifstream in(ply, std::ios::binary);
    if (!in) {
        error = "cannot open " + ply.string();
        return false;
    }
    std::string line;
    long count = -1;
    while (std::getline(in, line)) {
        // 15 is the length of "element vertex ", so the conversion starts at the count. The -1 set
        // above remains if no such line comes before the end of the header.
        if (line.rfind("element vertex ", 0) == 0)
            count = std::atol(line.c_str() + 15);
        if (line == "end_header")
            break;
    }
    if (count < 0) {
        error = "no vertex count in " + ply.string();
        return false;
    }
    out.resize(size_t(count));
    for (auto &p : out) {
        // Three doubles fill bytes 0 to 23, the colour bytes 24 to 26 and the kind byte 27. The
        // header's property list is not compared with this layout, and the doubles are copied in
        // the machine's own byte order.
        unsigned char record[28];
        if (!in.read(reinterpret_cast<char *>(record), sizeof record)) {
            error = "truncated " + ply.string();
            return false;
        }
        std::memcpy(&p.E, record, 8);
        std::memcpy(&p.N, record + 8, 8);
        std::memcpy(&p.h, record + 16, 8);
        p.kind = record[27];
    }
    return true;
}

bool read_control_file(const std::filesystem::path &path, std::vector<ControlPoint> &out, std::string &error)
{
    out.clear();
    std::string text;
    if (!read_text(path, text, error))
        return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        const auto f = split(line, '\t');
        if (f.size() < 6 || f[0].empty()) {
            error = "malformed control line: " + line;
            return false;
        }
        ControlPoint c;
        c.name = f[0];
        c.type = std::atoi(f[1].c_str());
        c.E = std::stod(f[2]), c.N = std::stod(f[3]), c.h = std::stod(f[4]);
        const int n = std::atoi(f[5].c_str());
        // The count is tested before getline, so the loop never takes the line of the next control
        // point.
        for (int i = 0; i < n && std::getline(lines, line); ++i) {
            const auto o = split(line, '\t');
            // An observation line starts with a tab, which makes cell 0 empty; photo, u and v are
            // cells 1 to 3.
            if (o.size() < 4) {
                error = "malformed observation line: " + line;
                return false;
            }
            c.observations.push_back({std::atoi(o[1].c_str()), std::stod(o[2]), std::stod(o[3])});
        }
        out.push_back(c);
    }
    return true;
}

}  // namespace varelto::test
