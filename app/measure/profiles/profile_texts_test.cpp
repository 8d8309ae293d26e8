// The CSV and DXF texts of a profile, read back field by field.

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "measure/profiles/profile_texts.h"

namespace {

vexa_profile::Sample S(double station, double x, double y, double z, int source, bool valid, double lateral = 0)
{
    vexa_profile::Sample s;
    s.station = station, s.x = x, s.y = y, s.z = z, s.lateral = lateral, s.source = source, s.valid = valid;
    return s;
}

// getline drops the line feeds and reports no extra line after the last one, so the size equals
// the number of line feeds in a text that ends with one.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One corridor point, five samples of source 1 with the third invalid, and three of source 2 with
// the middle one invalid. The invalid ones sit between valid neighbours, so a curve that wrongly
// bridged them would show.
vexa_profile::Product Both()
{
    vexa_profile::Product p;
    p.interval = 0.5, p.width = 2, p.offset = 0, p.sources = 3;
    p.samples = {S(0.1, 1, 2, 7, 0, true, -0.25), S(0, 10, 20, 5, 1, true),     S(0.5, 10.5, 20, 6, 1, true),
                 S(1, 11, 20, 0, 1, false),        S(1.5, 11.5, 20, 8, 1, true), S(2, 12, 20, 1.0 / 3, 1, true),
                 S(0, 10, 20, 4, 2, true),         S(12.5, 100, 200, 0, 2, false), S(13, 101, 200, 9, 2, true)};
    return p;
}

TEST(ProfileCsv, HeaderStationsAndCorridorPointsInTheCLocale)
{
    // A decimal comma in the program's language must not reach the file.
    const std::locale previous = std::locale::global(std::locale::classic());
    // The constructor throws when the system lacks this locale; the test then goes on in the
    // classic one.
    try {
        std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error &) {
    }
    // The C library has its own numeric locale, which printf-style formatting would follow, so it
    // is switched as well.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    const vexa_profile::Product p = Both();
    const std::vector<std::string> stations = Lines(ProfileCsvText(p, false));
    ASSERT_EQ(stations.size(), 2u + 8u);
    EXPECT_EQ(stations[0], "# interval=0.5,width=2,offset=0,coordinates=project");
    EXPECT_EQ(stations[1], "station,x,y,z,lateral,source,valid");
    EXPECT_EQ(stations[2], "0,10,20,5,0,1,1");
    // The sample holds z = 0, yet the field is empty because the station is invalid.
    EXPECT_EQ(stations[4], "1,11,20,,0,1,0");
    EXPECT_EQ(stations[6], "2,12,20,0.333333333333333,0,1,1");
    EXPECT_EQ(stations[8], "12.5,100,200,,0,2,0");

    const std::vector<std::string> cloud = Lines(ProfileCsvText(p, true));
    ASSERT_EQ(cloud.size(), 3u);
    EXPECT_EQ(cloud[2], "0.1,1,2,7,-0.25,0,1");

    vexa_profile::Product dsmOnly = p;
    // Drops the corridor point and the five samples of source 1, which leaves only the two heading
    // lines in the corridor text.
    dsmOnly.samples.erase(dsmOnly.samples.begin(), dsmOnly.samples.begin() + 6);
    EXPECT_EQ(Lines(ProfileCsvText(dsmOnly, true)).size(), 2u);
    std::setlocale(LC_NUMERIC, "C");
    std::locale::global(previous);
}

TEST(ProfileDxf, OneLinePerValidPairOnItsLayerBrokenAtInvalidStations)
{
    const vexa_profile::Product p = Both();
    const std::string section = ProfileDxfText(p, true);
    EXPECT_EQ(section.rfind("0\nSECTION\n2\nENTITIES\n", 0), 0u);
    // The closing text is exactly 15 characters long, line feeds included.
    EXPECT_EQ(section.substr(section.size() - 15), "0\nENDSEC\n0\nEOF\n");
    const auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const size_t cloud = count(section, "0\nLINE\n8\nCLOUD\n"), dsm = count(section, "0\nLINE\n8\nDSM\n");
    // Cloud: 0-0.5 and 1.5-2 (1 is invalid); DSM: none (12.5 is invalid).
    EXPECT_EQ(cloud, 2u);
    EXPECT_EQ(dsm, 0u);
    // Equals cloud plus dsm, so no line lies on a third layer.
    EXPECT_EQ(count(section, "0\nLINE\n"), 2u);
    // The pair 0 to 0.5 as a section: station and z fill the first two coordinates, the third is
    // 0.
    EXPECT_NE(section.find("0\nLINE\n8\nCLOUD\n10\n0\n20\n5\n30\n0\n11\n0.5\n21\n6\n31\n0\n"), std::string::npos);
    const std::string solid = ProfileDxfText(p, false);
    EXPECT_NE(solid.find("0\nLINE\n8\nCLOUD\n10\n10\n20\n20\n30\n5\n11\n10.5\n21\n20\n31\n6\n"), std::string::npos);

    vexa_profile::Product dsmOnly;
    // Three valid samples in a row share the middle one and give two lines.
    dsmOnly.samples = {S(0, 0, 0, 1, 2, true), S(1, 1, 0, 2, 2, true), S(2, 2, 0, 3, 2, true)};
    const std::string d = ProfileDxfText(dsmOnly, true);
    EXPECT_EQ(d.find("CLOUD"), std::string::npos);
    EXPECT_EQ(count(d, "0\nLINE\n8\nDSM\n"), 2u);
    EXPECT_EQ(count(d, "0\nLINE\n"), 2u);

    vexa_profile::Product none;
    // Neither curve has a valid pair, and the valid sample is a corridor point, so only the frame
    // remains.
    none.samples = {S(0, 0, 0, 0, 1, false), S(1, 0, 0, 0, 2, false), S(0, 0, 0, 3, 0, true)};
    EXPECT_EQ(ProfileDxfText(none, false), "0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n");
}

}  // namespace
