// The georeference of the products' GeoTIFF files, shared by the product
// exports and the band maps: GDAL's no-data tag, the tie point of the
// top-left corner, the pixel scale and the GeoTIFF keys of a PROJ
// definition. libgeotiff's headers stay in geotiff_georef.cpp.
#pragma once

struct tiff;

namespace varelto::dem {

// Opens a GeoTIFF for writing at a UTF-8 path ("w" or "w8"), the GeoTIFF
// tags known to the handle; nullptr when the file cannot be created.
struct tiff *open_geotiff(const char *path, const char *mode);

// Writes GDAL's no-data tag (42113) with `text`; false when refused.
bool set_gdal_nodata(struct tiff *t, const char *text);

// The tie point (0, 0, 0, x, top, 0), the pixel scale (cell, cell, z_scale)
// and, when `proj` holds a PROJ definition, its GeoTIFF keys; a null or
// empty `proj` writes the first two only (a raster in a local frame).
void write_georeference(struct tiff *t, double x, double top, double cell, double z_scale, const char *proj);

}  // namespace varelto::dem
