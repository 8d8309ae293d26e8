// GeoTIFF georeference through libgeotiff (see geotiff_georef.h).
#include "export/raster/geotiff_georef.h"

#include <geo_normalize.h>
#include <geotiff.h>
#include <geotiffio.h>
#include <tiffio.h>
#include <xtiffio.h>

#include <mutex>

#include "dem.h"

namespace varelto::dem {
namespace {

// Opens a TIFF handle that knows the GeoTIFF tags, then sets the no-data text and the georeference
// on it; the caller keeps the handle and closes it.
constexpr ttag_t kGdalNoData = 42113;

const TIFFFieldInfo kNoDataField[] = {
    {kGdalNoData, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("GDALNoDataValue")}};

}  // namespace

TIFF *open_geotiff(const char *path, const char *mode)
{
    static std::once_flag once;
    std::call_once(once, [] { XTIFFInitialize(); });  // the GeoTIFF tags, for the handles opened from now on
    return tiff_open_utf8(path, mode);
}

bool set_gdal_nodata(TIFF *t, const char *text)
{
    // libtiff refuses a tag it has no field for, so the merge into this handle comes first; it
    // reports success as 0, the set as 1.
    return TIFFMergeFieldInfo(t, kNoDataField, 1) == 0 && TIFFSetField(t, kGdalNoData, text) == 1;
}

void write_georeference(TIFF *t, double x, double top, double cell, double z_scale, const char *proj)
{
    // With cell 0.5, column 10 starts at x + 5 and row 10 at top - 5.
    double tie[6] = {0, 0, 0, x, top, 0};
    double scale[3] = {cell, cell, z_scale};
    TIFFSetField(t, TIFFTAG_GEOTIEPOINTS, 6, tie);
    TIFFSetField(t, TIFFTAG_GEOPIXELSCALE, 3, scale);
    if (!proj || !proj[0]) return;
    GTIF *g = GTIFNew(t);
    if (!g) return;
    GTIFSetFromProj4(g, proj);
    GTIFWriteKeys(g);
    GTIFFree(g);
}

}  // namespace varelto::dem
