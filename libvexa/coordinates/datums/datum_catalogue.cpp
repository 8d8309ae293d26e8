// The datum catalogue: datums and their projected coordinate systems, read
// whole from the plain SQLite file that ships in the datum folder, and the
// lookups that pick a datum or a system for a geographic box.
//
// Both tables are read by column position. A system names its datum by the
// 1-based row of the datum as read (not by the datum's id); rows naming no
// datum are left out.

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "coordinates/data_folders/data_folder.h"
#include "core/store/project_schema.h"
#include "core/store/sqlite_db.h"
#include "vexa/coordinates.h"
#include "vexa/util.h"

namespace varelto {
namespace {

using schema::TextTable;

// The eastward extent in degrees from west to east longitude: a west above
// the east crosses the antimeridian.
double east_span(double west, double east) { return west > east ? east + 360.0 - west : east - west; }

// A bound (w, s, e, n) strictly contains the box (x0, y0, x1, y1). Either may
// cross the antimeridian (west above east), as the bounds of the datums of
// Alaska's Aleutians and of New Zealand do.
bool contains(const float bound[4], const float box[4])
{
    if (!(box[1] > bound[1] && bound[3] > box[3])) return false;
    const double span = east_span(bound[0], bound[2]);
    const bool box_wraps = box[0] > box[2];
    if (span >= 360.0) return box_wraps || (box[0] > bound[0] && bound[2] > box[2]);
    // The box's west and east as distances east of the bound's west.
    double start = std::fmod(double(box[0]) - bound[0], 360.0);
    if (start < 0.0) start += 360.0;
    const double end = start + east_span(box[0], box[2]);
    return start > 0.0 && span > end;
}

// The row's bound; false when one of its values is not finite.
bool read_bound(const TextTable &t, int row, int first_col, float bound[4])
{
    for (int i = 0; i < 4; ++i) t.get(row, first_col + i, bound[i]);
    return std::isfinite(bound[0]) && std::isfinite(bound[1]) && std::isfinite(bound[2]) && std::isfinite(bound[3]);
}

void report(const std::string &path, const std::string &why)
{
    std::fprintf(stderr, "vexa_get_datums: datum catalogue %s %s\n", path.c_str(), why.c_str());
}

bool has_table(sqlite3 *db, const char *name)
{
    SqliteStmt q(db, "select 1 from sqlite_master where type='table' and name=?;");
    return q.bind_text(1, name) && q.next();
}

int32_t read_catalogue(datum_t **out)
{
    const std::string path = data_file(DataFolder::datum, "datum.db");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        report(path, "does not exist");
        return 0;
    }
    if (std::filesystem::file_size(path, ec) == 0 && !ec) {
        report(path, "is empty (0 bytes)");
        return 0;
    }
    SqliteDb db;
    if (!db.open(path.c_str(), SQLITE_OPEN_READONLY)) {
        report(path, "cannot be opened: " + db.error());
        return 0;
    }
    {
        SqliteStmt probe(db.get(), "select count(*) from sqlite_master;");
        if (!probe.next()) {
            report(path, "cannot be read (damaged, or not a catalogue): " + db.error());
            return 0;
        }
    }
    if (!has_table(db.get(), "datum")) {
        report(path, "has no datum table");
        return 0;
    }

    const TextTable datums(db.get(), "select * from datum;");
    if (datums.failed()) {
        report(path, "cannot be read (damaged): " + db.error());
        return 0;
    }
    if (datums.rows() > 0 && datums.cols() < 7) {
        report(path, "is damaged: its datum table has " + std::to_string(datums.cols()) + " columns, not 7");
        return 0;
    }
    // Rows whose bound is not finite are left out; a system names its datum
    // by the datum's row as read, so the rows kept are numbered here.
    int skipped = 0;
    std::vector<int> kept_index(static_cast<size_t>(datums.rows()) + 1, -1);
    std::vector<int> kept_rows;
    for (int r = 1; r <= datums.rows(); ++r) {
        float bound[4] = {0, 0, 0, 0};
        if (!read_bound(datums, r, 2, bound)) {
            ++skipped;
            continue;
        }
        kept_index[static_cast<size_t>(r)] = static_cast<int>(kept_rows.size());
        kept_rows.push_back(r);
    }
    const int count = static_cast<int>(kept_rows.size());
    if (count <= 0) {
        report(path, skipped > 0 ? "holds no datum with a finite bound" : "holds no datum");
        *out = nullptr;
        return 0;
    }

    // What a partial read leaves out, said in the one line of the file.
    std::vector<std::string> partial;
    const auto rows = [](int n, const char *what) {
        return std::to_string(n) + (n == 1 ? " row " : " rows ") + what;
    };
    // The systems of each datum, in the order of the proj rows.
    std::vector<std::vector<datum_sys_t>> systems(static_cast<size_t>(count));
    int orphans = 0;
    if (!has_table(db.get(), "proj")) {
        partial.push_back("it has no proj table, so no coordinate systems");
    } else {
        const TextTable projs(db.get(), "select * from proj;");
        if (projs.failed()) {
            report(path, "cannot be read (damaged): " + db.error());
            return 0;
        }
        if (projs.rows() > 0 && projs.cols() < 8)
            partial.push_back("its proj table has " + std::to_string(projs.cols()) +
                              " columns, not 8, so no coordinate systems");
        for (int r = 1; r <= projs.rows() && projs.cols() >= 8; ++r) {
            int k = 0;
            projs.get(r, 2, k);
            if (k <= 0 || k > datums.rows() || kept_index[static_cast<size_t>(k)] < 0) {
                ++orphans;
                continue;
            }
            datum_sys_t s{};
            s.datum = kept_index[static_cast<size_t>(k)] + 1;
            projs.get(r, 0, s.id);
            projs.get_text(r, 1, s.name, sizeof s.name);
            if (!read_bound(projs, r, 3, s.bound)) {
                ++skipped;
                continue;
            }
            projs.get_text(r, 7, s.def, sizeof s.def);
            systems[static_cast<size_t>(s.datum - 1)].push_back(s);
        }
    }
    if (skipped > 0) partial.insert(partial.begin(), rows(skipped, "with bounds that are not finite left out"));
    if (orphans > 0) partial.push_back(rows(orphans, "of the proj table naming no datum read left out"));
    if (!partial.empty()) {
        std::string why = "is read in part: ";
        for (size_t k = 0; k < partial.size(); ++k) why += (k ? "; " : "") + partial[k];
        report(path, why);
    }

    auto *list = static_cast<datum_t *>(safe_calloc(static_cast<uint64_t>(count), sizeof(datum_t)));
    if (!list) return 0;
    for (int i = 0; i < count; ++i) {
        const int r = kept_rows[static_cast<size_t>(i)];
        datum_t &d = list[i];
        datums.get(r, 0, d.id);
        datums.get_text(r, 1, d.name, sizeof d.name);
        read_bound(datums, r, 2, d.bound);
        datums.get_text(r, 6, d.text, sizeof d.text);
        const std::vector<datum_sys_t> &mine = systems[static_cast<size_t>(i)];
        if (mine.empty()) continue;
        d.sys = static_cast<datum_sys_t *>(safe_malloc(mine.size() * sizeof(datum_sys_t)));
        if (!d.sys) {
            vexa_free_datums(i, list);
            return 0;
        }
        std::memcpy(d.sys, mine.data(), mine.size() * sizeof(datum_sys_t));
        d.nsys = static_cast<int32_t>(mine.size());
    }
    *out = list;
    return count;
}

}  // namespace
}  // namespace varelto

extern "C" {

int32_t vexa_get_datums(datum_t **out)
{
    if (!out) return 0;
    try {
        return varelto::read_catalogue(out);
    } catch (...) {  // out of memory
        return 0;
    }
}

void vexa_free_datums(int32_t count, datum_t *datums)
{
    if (!datums) return;
    for (int32_t i = 0; i < count; ++i) safe_free(datums[i].sys);
    safe_free(datums);
}

datum_t *vexa_get_datum_by_bound(int32_t count, datum_t *datums, const float box[4])
{
    if (!datums || !box) return nullptr;
    for (int32_t i = 0; i < count; ++i)
        if (varelto::contains(datums[i].bound, box)) return &datums[i];
    return nullptr;
}

datum_sys_t *vexa_get_sys_by_bound(datum_t *datum, const float box[4])
{
    if (!datum || !box || !datum->sys) return nullptr;
    for (int32_t i = 0; i < datum->nsys; ++i)
        if (varelto::contains(datum->sys[i].bound, box)) return &datum->sys[i];

    // No bound holds the box: the nearest bound centre, closer than 180
    // degrees, the earlier system on ties.
    const float cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    float best = 180;
    datum_sys_t *chosen = nullptr;
    for (int32_t i = 0; i < datum->nsys; ++i) {
        const float *b = datum->sys[i].bound;
        const float dx = cx - (b[0] + b[2]) / 2, dy = cy - (b[1] + b[3]) / 2;
        const float distance = std::sqrt(dx * dx + dy * dy);
        if (distance < best) {
            best = distance;
            chosen = &datum->sys[i];
        }
    }
    return chosen;
}

}  // extern "C"
