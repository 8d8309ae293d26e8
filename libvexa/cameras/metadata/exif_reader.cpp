// Image metadata of one photo: size, camera, focal length and sensor size,
// GPS position and the embedded preview from EXIF (Exiv2), drone attitudes
// from XMP (xmp_reader.cpp), and size and preview of DNG files (LibRaw).
// Large JPEGs are parsed from their header segments only.
#include <libraw/libraw.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "image_metadata.h"
#include "vexa/cameras.h"

namespace varelto::metadata {

namespace {

// Deleter for the unique_ptr in read_metadata_bytes, so that its early returns close the file as
// well. unique_ptr does not call a deleter for a null pointer, so a failed open never reaches
// fclose.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Big-endian 16-bit value, the byte order of JPEG segment lengths: bytes 0x01 0x02 give 0x0102 =
// 258. Reads two bytes, so the caller has to know that both exist.
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Exiv2 reports data cut before the image scan as a JPEG format error: those
// messages are expected here and dropped, all others go to Exiv2's default.
void log_filter(int level, const char *message)
{
    // Matches by substring, so the level plays no part: an error with this text is dropped just
    // like a warning.
    if (message && std::strstr(message, "JPEG format error")) return;
    Exiv2::LogMsg::defaultHandler(level, message);
}

// Registration of the XMP namespaces that photos bring along (drone-dji,
// Camera, ...) happens while packets are decoded, from any thread.
std::mutex g_xmp_lock;
// Lock callback for Exiv2's XMP parser: true takes the mutex, false releases it. The first
// argument is the user pointer given to initialize, null here, because the mutex is a global.
void xmp_lock(void *, bool lock)
{
    if (lock)
        g_xmp_lock.lock();
    else
        g_xmp_lock.unlock();
}

bool is_dng(std::string_view path)
{
    // The length test comes first because substr throws when its start lies past the end. Only the
    // two spellings with uniform case count; a name ending in ".Dng" is read like any other photo.
    return path.size() >= 4 && (path.substr(path.size() - 4) == ".dng" || path.substr(path.size() - 4) == ".DNG");
}

// Replaces the preview of the record with a malloc'ed copy that the record's owner releases with
// free. On entry record.thumb must be null or come from malloc. Empty input, an oversized one or a
// failed allocation leaves the record without a preview, not with the old one.
void set_thumb(exif_t &record, const uint8_t *bytes, size_t size, const char *mime)
{
    std::free(record.thumb);
    record.thumb = nullptr;
    record.thumb_size = 0;
    // thumb_size is an int32_t, so a larger block could not be described by the record.
    if (!bytes || size == 0 || size > size_t(INT32_MAX)) return;
    record.thumb = static_cast<uint8_t *>(std::malloc(size));
    if (!record.thumb) return;
    std::memcpy(record.thumb, bytes, size);
    record.thumb_size = static_cast<int32_t>(size);
    copy_text(record.thumb_mime, sizeof record.thumb_mime, mime);
}

// A bitmap preview of LibRaw (8-bit RGB, rows top-down) as a BMP file, so
// that the preview can be shown like any other.
std::vector<uint8_t> bmp_from_rgb(const uint8_t *rgb, int width, int height)
{
    // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes (15 +
    // 3) & ~3 = 16, a width of 4 stays at 12. The buffer starts zeroed, so the padding needs no
    // writing.
    const size_t row = (size_t(width) * 3 + 3) & ~size_t(3);
    const size_t image = row * size_t(height), total = 54 + image;
    std::vector<uint8_t> bmp(total, 0);
    // Stores the value byte by byte, lowest first, which gives the little-endian BMP fields on a
    // host of either byte order.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bmp[at + k] = uint8_t(v >> (8 * k));
    };
    bmp[0] = 'B', bmp[1] = 'M';
    put32(2, uint32_t(total));
    // The pixels start at 54: 14 bytes of file header plus the 40 bytes of info header whose size
    // goes to offset 14.
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(width));
    // A positive height means that rows are stored bottom-up, which is why the loop below reads
    // the source from its last row.
    put32(22, uint32_t(height));
    bmp[26] = 1;
    bmp[28] = 24;
    put32(34, uint32_t(image));
    for (int y = 0; y < height; ++y) {
        const uint8_t *src = rgb + size_t(height - 1 - y) * width * 3;
        uint8_t *dst = bmp.data() + 54 + size_t(y) * row;
        for (int x = 0; x < width; ++x) {
            // BMP keeps blue first, so the first and third channels change places.
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return bmp;
}

// What exif_extract_v2 needs to decide whether a DNG counts as read even without usable EXIF: a
// width of at least 1 or a preview is enough.
struct DngInfo {
    int width = 0;
    bool preview = false;
};

// Size (when the record has none yet) and embedded preview of a DNG file.
DngInfo read_dng(const char *path, exif_t &record)
{
    DngInfo info;
    // The object lives on the heap because LibRaw's state is large for a thread's stack. With
    // nothrow a failed allocation becomes a null pointer, which returns the empty info like a file
    // that does not open.
    std::unique_ptr<LibRaw> raw(new (std::nothrow)
                                    LibRaw(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK));
    if (!raw || raw->open_file(path) != LIBRAW_SUCCESS) return info;
    const auto &sizes = raw->imgdata.sizes;
    // The visible image size is preferred; the raw size, which may include masked borders, serves
    // only when the visible one is 0.
    info.width = sizes.width ? sizes.width : sizes.raw_width;
    if (record.width == 0 || record.height == 0) {
        record.width = info.width;
        record.height = sizes.height ? sizes.height : sizes.raw_height;
    }
    if (raw->unpack_thumb() == LIBRAW_SUCCESS) {
        const libraw_thumbnail_t &t = raw->imgdata.thumbnail;
        if (t.tformat == LIBRAW_THUMBNAIL_JPEG && t.thumb && t.tlength > 0) {
            // The thumbnail memory belongs to the LibRaw object and goes away with it at return,
            // so set_thumb has to copy it.
            set_thumb(record, reinterpret_cast<const uint8_t *>(t.thumb), t.tlength, "image/jpeg");
        } else if (t.tformat == LIBRAW_THUMBNAIL_BITMAP && t.thumb && t.tcolors == 3 &&
                   size_t(t.tlength) >= size_t(t.twidth) * t.theight * 3 && t.twidth > 0 && t.theight > 0) {
            const auto bmp = bmp_from_rgb(reinterpret_cast<const uint8_t *>(t.thumb), t.twidth, t.theight);
            set_thumb(record, bmp.data(), bmp.size(), "image/bmp");
        }
        info.preview = record.thumb != nullptr;
    }
    return info;
}

// Turns NaN and infinity into 0, which the later "> 0" tests on focal lengths and resolutions
// treat as not given.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Degrees + minutes / 60 + seconds / 3600 of a GPS coordinate, summed in
// double so that the record's float is the nearest one to the true value.
float gps_degrees(const Exiv2::Value &v)
{
    const double scale[3] = {1.0, 60.0, 3600.0};
    double deg = 0.0;
    for (long k = 0; k < 3 && k < v.count(); ++k) {
        const Exiv2::Rational r = v.toRational(k);
        // A component with denominator 0 is skipped, and missing ones count as 0. For example
        // 120/1 30/1 36/1 gives 120 + 0.5 + 0.01 = 120.51. The sign is applied later from the
        // reference tags.
        if (r.second != 0) deg += double(r.first) / double(r.second) / scale[k];
    }
    return float(deg);
}

}  // namespace

// Copies text into a fixed field, cut to size - 1 bytes and always terminated. The size must be at
// least 1, since size - 1 is computed unsigned.
void copy_text(char *field, size_t size, const std::string &text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Walks the JPEG segments from the start marker and returns the offset of the start-of-scan
// marker, or 0 when it is not found. 0 cannot be a real result, because the walk begins at 2.
size_t jpeg_scan_offset(const uint8_t *bytes, size_t size)
{
    if (!bytes || size < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return 0;
    size_t pos = 2;
    // Four bytes are a marker plus its length field, so be16 below stays inside the buffer. The
    // subtraction cannot wrap: pos never exceeds size when the condition is evaluated, thanks to
    // the break at the end of the loop.
    while (size - pos >= 4 && bytes[pos] == 0xFF) {
        const uint8_t m = bytes[pos + 1];
        if (m == 0xDA) return pos;
        // These markers stand alone without a length field. For the others the length counts its
        // own two bytes but not the marker, hence 2 + length.
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD9))
            pos += 2;
        else
            pos += 2 + size_t(be16(bytes + pos + 2));
        if (pos > size) break;
    }
    return 0;
}

// Loads what the metadata parser needs: a small file whole, a large JPEG up to its scan, another
// large file whole. An empty file gives true with no bytes, which the caller checks separately.
// After false the contents of bytes are not meaningful.
bool read_metadata_bytes(const char *path, std::vector<uint8_t> &bytes)
{
    bytes.clear();
    std::unique_ptr<FILE, FileCloser> file(fopen_utf8(path, "rb"));
    if (!file) return false;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    const long length = std::ftell(file.get());
    if (length < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return false;
    const size_t total = size_t(length);
    const size_t head = std::min(total, kHeadBytes);
    try {
        bytes.resize(head);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (std::fread(bytes.data(), 1, head, file.get()) != head) return false;
    if (total <= kHeadBytes) return true;
    if (const size_t scan = jpeg_scan_offset(bytes.data(), bytes.size())) {
        bytes.resize(scan);
        return true;
    }
    // Not a JPEG, or its header segments reach past the first block: the
    // parser gets the whole file.
    try {
        bytes.resize(total);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The file position is still at head after the first read, so this appends the rest without
    // reading the first block again.
    return std::fread(bytes.data() + head, 1, total - head, file.get()) == total - head;
}

void init_exiv2_once()
{
    // Exiv2's XMP set-up is process-wide and must not run twice at once; call_once makes
    // concurrent first callers wait until it is finished.
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize(xmp_lock, nullptr);
        Exiv2::LogMsg::setHandler(log_filter);
    });
}

}  // namespace varelto::metadata

using namespace varelto::metadata;

extern "C" VEXA_API int exif_extract_v2(const char *path, exif_t *record)
{
    if (!path || !record) return 0;
    init_exiv2_once();
    exif_t &r = *record;
    const bool dng = is_dng(path);
    DngInfo raw;
    if (dng) raw = read_dng(path, r);
    // The result for a DNG whose EXIF part yields nothing on the early returns below: size or
    // preview from LibRaw already count as success. It is 0 for other files.
    const int dng_result = dng && (raw.width >= 1 || raw.preview) ? 1 : 0;

    std::vector<uint8_t> bytes;
    if (!read_metadata_bytes(path, bytes) || bytes.empty()) return dng_result;
    try {
        // Exiv2 works on this buffer without copying it, so bytes must outlive image; it does,
        // being declared before the try block.
        auto image = Exiv2::ImageFactory::open(bytes.data(), long(bytes.size()));
        if (!image.get()) return dng_result;
        image->readMetadata();
        const Exiv2::ExifData &exif = image->exifData();
        // Nothing has been written from EXIF yet, so a photo without it leaves the caller's values
        // alone. The defaults below must stay after this return.
        if (exif.empty()) return dng_result;

        r.bits = 8;
        r.channels = 3;
        r.dop = 0.0f;
        r.dewarp_flag = 1;
        float xres = 0.0f, yres = 0.0f;
        long unit = 0;
        bool south = false, west = false, below_sea = false;
        for (const Exiv2::Exifdatum &d : exif) {
            const std::string key = d.key();
            const Exiv2::Value &v = d.value();
            // The conversions below read the first component, so a tag without one has to be
            // skipped.
            if (v.count() < 1) continue;
            if (key == "Exif.Image.ImageWidth" || key == "Exif.Photo.PixelXDimension")
                r.width = int32_t(v.toLong());
            else if (key == "Exif.Image.ImageLength" || key == "Exif.Photo.PixelYDimension")
                r.height = int32_t(v.toLong());
            else if (key == "Exif.Image.BitsPerSample")
                r.bits = uint32_t(v.toLong());
            else if (key == "Exif.Image.SamplesPerPixel")
                r.channels = uint32_t(v.toLong());
            else if (key == "Exif.Image.Make")
                copy_text(r.make, sizeof r.make, d.toString());
            else if (key == "Exif.Image.Model")
                copy_text(r.model, sizeof r.model, d.toString());
            else if (key == "Exif.Photo.FocalLength")
                r.focal = finite_or_zero(v.toFloat());
            else if (key == "Exif.Photo.FocalLengthIn35mmFilm")
                r.focal35 = finite_or_zero(v.toFloat());
            else if (key == "Exif.Photo.FocalPlaneXResolution")
                xres = finite_or_zero(v.toFloat());
            else if (key == "Exif.Photo.FocalPlaneYResolution")
                yres = finite_or_zero(v.toFloat());
            else if (key == "Exif.Photo.FocalPlaneResolutionUnit")
                unit = v.toLong();
            else if (key == "Exif.GPSInfo.GPSLatitude")
                r.lat = gps_degrees(v);
            else if (key == "Exif.GPSInfo.GPSLatitudeRef")
                south = !d.toString().empty() && (d.toString()[0] == 'S' || d.toString()[0] == 's');
            else if (key == "Exif.GPSInfo.GPSLongitude")
                r.lon = gps_degrees(v);
            else if (key == "Exif.GPSInfo.GPSLongitudeRef")
                west = !d.toString().empty() && (d.toString()[0] == 'W' || d.toString()[0] == 'w');
            else if (key == "Exif.GPSInfo.GPSDOP")
                r.dop = finite_or_zero(v.toFloat());
            else if (key == "Exif.GPSInfo.GPSAltitude")
                r.alt = finite_or_zero(v.toFloat());
            else if (key == "Exif.GPSInfo.GPSAltitudeRef")
                below_sea = v.toLong() == 1;
        }
        // The signs wait until the loop is over because a reference tag may come before or after
        // its value. With -fabs a value that is already negative stays negative instead of
        // flipping.
        if (south) r.lat = -std::fabs(r.lat);
        if (west) r.lon = -std::fabs(r.lon);
        if (below_sea) r.alt = -std::fabs(r.alt);

        if (dng) {
            int w = 0, h = 0;
            // For a DNG the probed size takes precedence over the tags. This has to happen before
            // the sensor size is computed, which uses width and height.
            if (vexa_probe_image_size(path, &w, &h) == 1 && w > 0 && h > 0) r.width = w, r.height = h;
        }

        if (xres > 0.0f && yres > 0.0f) {
            // Millimetres per resolution unit: 10 for centimetres, 25.4 for inches, otherwise 1.
            // Unit 2 with 2000 pixels per inch gives 25.4 / 2000 = 0.0127 mm per pixel.
            const double u = unit == 3 ? 10.0 : unit == 2 ? 25.4 : 1.0;
            r.pixel_w = float(u / xres);
            r.pixel_h = float(u / yres);
        }
        // Multiplied in 64 bits because the product of two int32_t sides can overflow; a zero side
        // would also make the diagonal below useless.
        if (int64_t(r.width) * r.height > 0) {
            if (r.focal > 0.0f && r.focal35 > 0.0f) {
                // The 35 mm equivalent compares diagonals: D is the sensor diagonal in mm, d the
                // image diagonal in pixels, and D / d the mm per pixel. Focal 8.8 with equivalent
                // 24 gives D = 15.864 mm, and 5472 x 3648 pixels then give 13.20 x 8.80 mm.
                const double D = r.focal * std::sqrt(36.0 * 36.0 + 24.0 * 24.0) / r.focal35;
                const double d = std::sqrt(double(r.width) * r.width + double(r.height) * r.height);
                r.sensor_w = float(r.width * D / d);
                r.sensor_h = float(r.height * D / d);
            } else if (xres > 0.0f && yres > 0.0f) {
                const double u = unit == 3 ? 10.0 : unit == 2 ? 25.4 : 1.0;
                r.sensor_w = float(u / xres * r.width);
                r.sensor_h = float(u / yres * r.height);
            }
        }

        const Exiv2::ExifThumbC thumb(exif);
        // An empty extension means that the EXIF data holds no thumbnail; a preview taken from a
        // DNG by read_dng then stays in place.
        if (!std::string(thumb.extension()).empty()) {
            const Exiv2::DataBuf buf = thumb.copy();
            if (buf.size_ > 0) set_thumb(r, buf.pData_, size_t(buf.size_), thumb.mimeType());
        }

        apply_xmp(image->xmpData(), r);
        // Runs after the tag loop has set the model and after apply_xmp, since it needs both. The
        // suffix gives the fisheye camera a model name of its own; copy_text cuts it if the field
        // is too short.
        if (std::strcmp(r.model_type, "fisheye") == 0) {
            const std::string model = std::string(r.model) + "-fisheye";
            copy_text(r.model, sizeof r.model, model);
        }
        return 1;
    } catch (const std::exception &) {
        // Exiv2 reports unreadable input by throwing; callers of this C interface get 0 for it
        // instead.
        return 0;
    }
}
