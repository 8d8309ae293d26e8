// The built-in catalogue of camera sensors and the process-wide ring of the
// 16 cameras seen most recently that the catalogue does not hold.
#include <cstring>
#include <iterator>

#include "vexa/cameras.h"

namespace {

const camera_db_t kCatalogue[] = {
#include "camera_catalogue_rows.inc"
};
constexpr int kCatalogueRows = int(std::size(kCatalogue));

// One store for the whole process, unsaved; the wizard and the project
// builder use it one at a time.
struct Ring {
    camera_db_t slots[16];
    int count = 0;
    int start = 0;
} g_ring;

bool same_camera(const camera_db_t &row, const char *make, const char *model)
{
    return std::strncmp(row.model, model, sizeof row.model) == 0 && std::strncmp(row.make, make, sizeof row.make) == 0;
}

}  // namespace

extern "C" {

VEXA_API int get_camera_database(const camera_db_t **table)
{
    if (table) *table = kCatalogue;
    return kCatalogueRows;
}

VEXA_API const camera_db_t *lookup_camera_database(const char *make, const char *model)
{
    if (!make || !model) return nullptr;
    for (int i = 0; i < g_ring.count; ++i)
        if (same_camera(g_ring.slots[i], make, model)) return &g_ring.slots[i];
    for (const camera_db_t &row : kCatalogue)
        if (same_camera(row, make, model)) return &row;
    return nullptr;
}

VEXA_API void update_temp_camera(const camera_db_t *row)
{
    if (!row) return;
    camera_db_t &slot = g_ring.slots[(g_ring.start + g_ring.count) % 16];
    slot = *row;
    // Make and model are always terminated inside their fields.
    slot.make[sizeof slot.make - 1] = '\0';
    slot.model[sizeof slot.model - 1] = '\0';
    if (g_ring.count == 16)
        g_ring.start = (g_ring.start + 1) % 16;
    else
        ++g_ring.count;
}

}  // extern "C"
