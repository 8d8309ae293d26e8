// LAS 1.2 writer (see las_writer.h): little-endian fields as the format
// lays them out, a 227-byte header and no variable-length records.
#include "export/las/las_writer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

namespace varelto::dem {
namespace {

constexpr uint16_t kHeaderSize = 227;
constexpr uint16_t kRecordSize = 26;

class Bytes {
public:
    template <class T>
    void put(T v)
    {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));  // the machine is little-endian, as the format
        buf_.append(reinterpret_cast<const char *>(b), sizeof(T));
    }
    void text(const char *s, size_t width)
    {
        std::string t(s);
        t.resize(width, '\0');
        buf_ += t;
    }
    const std::string &data() const { return buf_; }

private:
    std::string buf_;
};

}  // namespace

double las_fitting_scale(double scale, const double offset[3], const LasBox &box)
{
    double reach = 0;
    for (int k = 0; k < 3; ++k)
        reach = std::max({reach, std::fabs(box.min[k] - offset[k]), std::fabs(box.max[k] - offset[k])});
    if (!std::isfinite(reach)) return scale;
    // Half a unit of room for the rounding.
    for (int i = 0; i < 30 && reach / scale + 0.5 > double(INT32_MAX); ++i) scale *= 10;
    return scale;
}

LasWriter::LasWriter(const char *path, double scale, const double offset[3]) : staged_(path), scale_(scale)
{
    std::copy(offset, offset + 3, offset_);
    std::fill(qmin_, qmin_ + 3, INT32_MAX);
    std::fill(qmax_, qmax_ + 3, INT32_MIN);
    file_ = staged_.open();
    if (file_ && !write_header()) failed_ = true;
}

bool LasWriter::write_header()
{
    Bytes h;
    h.text("LASF", 4);
    h.put<uint16_t>(0);  // file source id
    h.put<uint16_t>(0);  // global encoding
    for (int i = 0; i < 16; ++i) h.put<uint8_t>(0);  // project id
    h.put<uint8_t>(1);
    h.put<uint8_t>(2);
    h.text("OTHER", 32);
    h.text("Varelto", 32);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    h.put<uint16_t>(uint16_t(tm.tm_yday + 1));
    h.put<uint16_t>(uint16_t(tm.tm_year + 1900));
    h.put<uint16_t>(kHeaderSize);
    h.put<uint32_t>(kHeaderSize);  // offset to the points
    h.put<uint32_t>(0);            // variable-length records
    h.put<uint8_t>(2);             // point data format
    h.put<uint16_t>(kRecordSize);
    h.put<uint32_t>(uint32_t(count_));
    h.put<uint32_t>(uint32_t(count_));  // every point is its pulse's first and only return
    for (int i = 0; i < 4; ++i) h.put<uint32_t>(0);
    for (int k = 0; k < 3; ++k) h.put<double>(scale_);
    for (int k = 0; k < 3; ++k) h.put<double>(offset_[k]);
    for (int k = 0; k < 3; ++k) {
        const bool any = count_ > 0;
        h.put<double>(any ? offset_[k] + qmax_[k] * scale_ : 0.0);
        h.put<double>(any ? offset_[k] + qmin_[k] * scale_ : 0.0);
    }
    return h.data().size() == kHeaderSize && std::fwrite(h.data().data(), 1, kHeaderSize, file_) == kHeaderSize;
}

bool LasWriter::add(double x, double y, double z, uint8_t red, uint8_t green, uint8_t blue)
{
    if (!file_ || failed_) return false;
    const double v[3] = {x, y, z};
    int32_t q[3];
    for (int k = 0; k < 3; ++k) {
        const double u = std::round((v[k] - offset_[k]) / scale_);
        if (!(u >= double(INT32_MIN) && u <= double(INT32_MAX))) return true;  // outside the file's reach: skipped
        q[k] = int32_t(u);
    }
    if (count_ >= UINT32_MAX) {
        failed_ = true;
        return false;
    }
    Bytes r;
    for (int k = 0; k < 3; ++k) {
        r.put<int32_t>(q[k]);
        qmin_[k] = std::min(qmin_[k], q[k]);
        qmax_[k] = std::max(qmax_[k], q[k]);
    }
    r.put<uint16_t>(0);     // intensity
    r.put<uint8_t>(1 | 1 << 3);  // return 1 of 1
    r.put<uint8_t>(0);      // classification: never classified
    r.put<int8_t>(0);       // scan angle
    r.put<uint8_t>(0);      // user data
    r.put<uint16_t>(0);     // point source id
    r.put<uint16_t>(red);
    r.put<uint16_t>(green);
    r.put<uint16_t>(blue);
    if (std::fwrite(r.data().data(), 1, kRecordSize, file_) != kRecordSize) failed_ = true;
    ++count_;
    return !failed_;
}

bool LasWriter::close()
{
    if (!file_) return false;
    const bool header = std::fseek(file_, 0, SEEK_SET) == 0 && write_header();
    file_ = nullptr;  // the staged file closes it in commit
    return !failed_ && header && staged_.commit();
}

}  // namespace varelto::dem
