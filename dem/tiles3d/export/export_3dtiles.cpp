/*
 * Exports the project's model in two steps: scene-graph tiles go into a temporary folder, then
 * they are converted to b3dm files and a tileset document in the output folder. The whole run
 * holds one lock, because the geo reference set for the conversion is process-wide. From the
 * creation of the temporary folder on, every return goes through RunCleanup.
 */
#include "tiles3d/export/export_3dtiles.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "scene/model_tiles/model_tiles.h"
#include "tiles3d/geo_frames/coordinate_transformer.h"
#include "tiles3d/export/tileset_document.h"
#include "tiles3d/tile_tree/tile_tree.h"

namespace fs = std::filesystem;
namespace tiles3d = varelto::tiles3d;

namespace {

// The converter's state (geo reference, plug-in report, logger) is process-wide.
std::mutex &export_lock()
{
    static std::mutex lock;
    return lock;
}

// Ends the run: the geo reference cleared, the temporary folder removed.
struct RunCleanup {
    fs::path temporary;
    ~RunCleanup()
    {
        tiles3d::clear_geo_reference();
        // The error_code form does not throw on a failed removal, which a destructor must not do;
        // the result is ignored.
        std::error_code ec;
        fs::remove_all(temporary, ec);
    }
};

}  // namespace

int osg_export_3dtiles(vexa_t *ctx, const char *folder, double lon, double lat, double h, int max_level)
{
    if (ctx == nullptr || folder == nullptr || *folder == '\0') return 0;
    std::lock_guard<std::mutex> guard(export_lock());
    if (!mkdirs(folder)) return 0;

    std::error_code ec;
    const fs::path system_temp = fs::temp_directory_path(ec);
    if (ec) return 0;
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const fs::path temporary = system_temp / ("varelto_3dtiles_" + std::to_string(ticks));
    if (!fs::create_directory(temporary, ec) || ec) return 0;  // an existing folder is not ours
    // Declared after the lock guard and so destroyed before it: the geo reference is cleared while
    // the lock is still held, and the next export cannot meet it.
    RunCleanup cleanup{temporary};

    const std::string model = (temporary / "model.osgb").string();
    if (osg_write_model_tiles(ctx, model.c_str(), false) == 0) return 0;

    // The model's grid coordinates relative to the tiling origin, through the
    // project's system into the frame at the origin's position.
    if (ctx->projcfg.args[0] != '\0') {
        auto reference = tiles3d::make_crs_reference(ctx->projcfg.args, {ctx->minx, ctx->miny, ctx->minz}, lon, lat, h);
        if (reference && reference->valid) tiles3d::set_geo_reference(reference);
    }

    double bounds[6];
    int length = 0;
    char *text = tiles3d::osgb_tile_to_b3dm(model.c_str(), folder, bounds, &length, lon, lat,
                                            max_level < 1 ? 100 : max_level, false, false, false, true);
    // The text is released with std::free on both paths; free accepts null, so the failure branch
    // needs no check of its own.
    if (text == nullptr || length <= 0) {
        std::free(text);
        return 0;
    }
    const int result = tiles3d::write_tileset_document(text, static_cast<size_t>(length), lon, lat, h,
                                                       (fs::u8path(folder) / "tileset.json").string());
    std::free(text);
    return result;
}
