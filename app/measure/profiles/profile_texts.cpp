#include "measure/profiles/profile_texts.h"

#include <locale>
#include <sstream>

namespace {

std::ostringstream NumberStream()
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(15);
    return out;
}

}  // namespace

std::string ProfileCsvText(const vexa_profile::Product &product, bool cloudPoints)
{
    std::ostringstream out = NumberStream();
    out << "# interval=" << product.interval << ",width=" << product.width << ",offset=" << product.offset
        << ",coordinates=project\n";
    out << "station,x,y,z,lateral,source,valid\n";
    for (const vexa_profile::Sample &s : product.samples) {
        if ((s.source == 0) != cloudPoints) continue;
        out << s.station << ',' << s.x << ',' << s.y << ',';
        if (s.valid) out << s.z;
        out << ',' << s.lateral << ',' << s.source << ',' << (s.valid ? 1 : 0) << '\n';
    }
    return out.str();
}

std::string ProfileDxfText(const vexa_profile::Product &product, bool section)
{
    std::ostringstream out = NumberStream();
    out << "0\nSECTION\n2\nENTITIES\n";
    for (const int source : {1, 2}) {
        const vexa_profile::Sample *previous = nullptr;
        for (const vexa_profile::Sample &s : product.samples) {
            if (s.source != source) continue;
            if (previous && previous->valid && s.valid) {
                out << "0\nLINE\n8\n" << (source == 1 ? "CLOUD" : "DSM");
                if (section)
                    out << "\n10\n" << previous->station << "\n20\n" << previous->z << "\n30\n" << 0.0 << "\n11\n"
                        << s.station << "\n21\n" << s.z << "\n31\n" << 0.0 << "\n";
                else
                    out << "\n10\n" << previous->x << "\n20\n" << previous->y << "\n30\n" << previous->z << "\n11\n"
                        << s.x << "\n21\n" << s.y << "\n31\n" << s.z << "\n";
            }
            previous = &s;
        }
    }
    out << "0\nENDSEC\n0\nEOF\n";
    return out.str();
}
