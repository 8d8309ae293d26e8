// The datum catalogue: datums and their projected coordinate systems, read
// whole from the plain SQLite file that ships in the datum folder, and the
// lookups that pick a datum or a system for a geographic box.
//
// Both tables are read by column position. A system names its datum by the
// 1-based row of the datum as read (not by the datum's id); rows naming no
// datum are left out.

#include <sqlite3.h>

#include <cmath>
#include <cstring>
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

void read_bound(const TextTable &t, int row, int first_col, float bound[4])
{
    for (int i = 0; i < 4; ++i) t.get(row, first_col + i, bound[i]);
}

int32_t read_catalogue(datum_t **out)
{
    SqliteDb db;
    if (!db.open(data_file(DataFolder::datum, "datum.db").c_str(), SQLITE_OPEN_READONLY)) return 0;

    const TextTable datums(db.get(), "select * from datum;");
    const int count = datums.rows();
    if (count <= 0) {
        *out = nullptr;
        return 0;
    }

    // The systems of each datum, in the order of the proj rows.
    std::vector<std::vector<datum_sys_t>> systems(static_cast<size_t>(count));
    {
        const TextTable projs(db.get(), "select * from proj;");
        for (int r = 1; r <= projs.rows(); ++r) {
            int k = 0;
            projs.get(r, 2, k);
            if (k <= 0 || k > count) continue;
            datum_sys_t s{};
            s.datum = k;
            projs.get(r, 0, s.id);
            projs.get_text(r, 1, s.name, sizeof s.name);
            read_bound(projs, r, 3, s.bound);
            projs.get_text(r, 7, s.def, sizeof s.def);
            systems[static_cast<size_t>(k - 1)].push_back(s);
        }
    }

    auto *list = static_cast<datum_t *>(safe_calloc(static_cast<uint64_t>(count), sizeof(datum_t)));
    if (!list) return 0;
    for (int r = 1; r <= count; ++r) {
        datum_t &d = list[r - 1];
        datums.get(r, 0, d.id);
        datums.get_text(r, 1, d.name, sizeof d.name);
        read_bound(datums, r, 2, d.bound);
        datums.get_text(r, 6, d.text, sizeof d.text);
        const std::vector<datum_sys_t> &mine = systems[static_cast<size_t>(r - 1)];
        if (mine.empty()) continue;
        d.sys = static_cast<datum_sys_t *>(safe_malloc(mine.size() * sizeof(datum_sys_t)));
        if (!d.sys) {
            vexa_free_datums(r - 1, list);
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
