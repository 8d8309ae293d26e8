/*
 * Writes the samples of a profile product as CSV or DXF text, appended piece by piece to one
 * string. Both writers choose samples by source: 0 marks corridor points, 1 and 2 the two curves.
 * An invalid sample keeps its CSV line but interrupts its DXF curve.
 */
#include "measure/profiles/profile_texts.h"

#include <charconv>

namespace {

// "%.15g" in the C locale, whatever the program's language.
void Number(std::string &out, double v)
{
    char buf[64];
    // The length comes from r.ptr because to_chars writes no terminator; 1.0 / 3 becomes
    // 0.333333333333333.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    out.append(buf, r.ptr);
}

void Integer(std::string &out, int v)
{
    char buf[16];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::string ProfileCsvText(const vexa_profile::Product &product, bool cloudPoints)
{
    std::string out;
    out.reserve(64 + product.samples.size() * 64);
    out += "# interval=";
    Number(out, product.interval);
    out += ",width=";
    Number(out, product.width);
    out += ",offset=";
    Number(out, product.offset);
    out += ",coordinates=project\nstation,x,y,z,lateral,source,valid\n";
    for (const vexa_profile::Sample &s : product.samples) {
        // With cloudPoints false, source 1 gives false != false and is kept, while source 0 gives
        // true != false and is skipped.
        if ((s.source == 0) != cloudPoints) continue;
        for (const double v : {s.station, s.x, s.y}) {
            Number(out, v);
            out += ',';
        }
        // Only the digits are left out, so the line still has seven columns.
        if (s.valid) Number(out, s.z);
        out += ',';
        Number(out, s.lateral);
        out += ',';
        Integer(out, s.source);
        out += s.valid ? ",1\n" : ",0\n";
    }
    return out;
}

std::string ProfileDxfText(const vexa_profile::Product &product, bool section)
{
    std::string out = "0\nSECTION\n2\nENTITIES\n";
    out.reserve(64 + product.samples.size() * 128);
    static const char *const kCodes[6] = {"\n10\n", "\n20\n", "\n30\n", "\n11\n", "\n21\n", "\n31\n"};
    for (const int source : {1, 2}) {
        // Starts empty for each source, so no line joins the end of curve 1 to the start of curve
        // 2.
        const vexa_profile::Sample *previous = nullptr;
        for (const vexa_profile::Sample &s : product.samples) {
            if (s.source != source) continue;
            if (previous && previous->valid && s.valid) {
                out += "0\nLINE\n8\n";
                out += source == 1 ? "CLOUD" : "DSM";
                const double values[6] = {
                    section ? previous->station : previous->x, section ? previous->z : previous->y,
                    section ? 0.0 : previous->z,               section ? s.station : s.x,
                    section ? s.z : s.y,                       section ? 0.0 : s.z};
                for (int k = 0; k < 6; ++k) {
                    out += kCodes[k];
                    Number(out, values[k]);
                }
                out += '\n';
            }
            // Moves on past invalid samples too; otherwise a line would bridge the gap they leave.
            previous = &s;
        }
    }
    out += "0\nENDSEC\n0\nEOF\n";
    return out;
}
