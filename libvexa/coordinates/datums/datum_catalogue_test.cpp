// The datum catalogue: the reader and lookups on small catalogues written
// through the engine's SQLite layer, and the shipped catalogue checked
// against PROJ's own EPSG definitions and areas of use.

#include <proj.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/sqlite_db.h"
#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/coordinates.h"

namespace {

using varelto::SqliteDb;
using varelto::SqliteStmt;
using varelto::test::ScratchDir;

// Points the datum folder at `folder` for the test's lifetime.
struct DatumFolder {
    explicit DatumFolder(const std::string &folder) { vexa_set_data_folder(VEXA_DATA_DATUM, folder.c_str()); }
    // A null folder clears the setting instead of restoring an earlier one, so two of these
    // objects must not overlap in one test.
    ~DatumFolder() { vexa_set_data_folder(VEXA_DATA_DATUM, nullptr); }
};

// The catalogue as read, released at the end of the test.
struct Catalogue {
    // Must start as null: a read that fails early leaves the pointer untouched, and the destructor
    // hands it to vexa_free_datums either way.
    datum_t *list = nullptr;
    int32_t count = 0;
    Catalogue() { count = vexa_get_datums(&list); }
    ~Catalogue() { vexa_free_datums(count, list); }
    // Has no range check, so tests assert the count before they index.
    datum_t &operator[](int i) const { return list[i]; }
};

// A catalogue file holding `script` (the tables and rows) in a scratch folder.
class CatalogueFile {
public:
    explicit CatalogueFile(const std::string &script) : folder_(dir_.path().string())
    {
        SqliteDb db;
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(db.open(dir_.file("datum.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        EXPECT_TRUE(db.exec(script.c_str())) << db.error();
    }

private:
    // Must stay declared before folder_, whose initialiser reads its path. Destruction runs in
    // reverse, so the folder setting is cleared before the scratch folder goes.
    ScratchDir dir_;
    DatumFolder folder_;
};

// The reader takes columns by position, so their order here matters and their names do not. They
// have no declared type, so SQLite keeps each value as it was inserted.
constexpr const char *kTables =
    "create table datum(id,name,w,s,e,n,text);"
    "create table proj(id,name,datum,w,s,e,n,def);";

TEST(DatumCatalogue, SystemsAttachToTheDatumAtTheirRowPosition)
{
    // Datum ids 30, 10, 20 in row order: a system's datum column counts rows.
    CatalogueFile file(std::string(kTables) +
                       "insert into datum values(30,'A',-10,-10,10,10,'ta');"
                       "insert into datum values(10,'B',0,0,20,20,'tb');"
                       "insert into datum values(20,'C',5,5,6,6,'tc');"
                       "insert into proj values(1,'b1',2,0,0,1,1,'+b1');"
                       "insert into proj values(2,'nowhere0',0,0,0,1,1,'x');"
                       "insert into proj values(3,'a1',1,0,0,1,1,'+a1');"
                       "insert into proj values(4,'nowhere-1',-1,0,0,1,1,'x');"
                       "insert into proj values(5,'b2',2,1,2,3,4,'+b2');"
                       "insert into proj values(6,'nowhere4',4,0,0,1,1,'x');");
    Catalogue c;
    // Only datums count towards the result. The three proj rows naming 0, -1 and 4 fall outside
    // rows 1 to 3 and are dropped without failing the read.
    ASSERT_EQ(c.count, 3);
    EXPECT_EQ(c[0].id, 30);
    EXPECT_STREQ(c[1].name, "B");
    EXPECT_STREQ(c[2].text, "tc");
    EXPECT_EQ(c[1].bound[2], 20.0f);

    ASSERT_EQ(c[0].nsys, 1);
    EXPECT_STREQ(c[0].sys[0].name, "a1");
    // The datum field of a system is 1-based while the list is 0-based, so the systems of c[0]
    // carry 1.
    EXPECT_EQ(c[0].sys[0].datum, 1);
    ASSERT_EQ(c[1].nsys, 2);  // in proj row order
    EXPECT_STREQ(c[1].sys[0].def, "+b1");
    EXPECT_EQ(c[1].sys[1].id, 5);
    // Row 2 is datum B, whose id is 10. Matching by id would have found nothing here.
    EXPECT_EQ(c[1].sys[1].datum, 2);
    const float b2[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(c[1].sys[1].bound, b2, sizeof b2));
    EXPECT_EQ(c[2].nsys, 0);
    // The list is allocated zeroed and a datum without systems gets no array, so the pointer stays
    // null.
    EXPECT_EQ(c[2].sys, nullptr);
}

TEST(DatumCatalogue, LookupsTestStrictlyAndFallBackToTheNearestCentre)
{
    // Systems of datum 1: two overlapping bounds, then two whose centres lie
    // equally far from (25, 0), then one far away.
    CatalogueFile file(std::string(kTables) +
                       "insert into datum values(1,'wide',-180,-90,180,90,'');"
                       "insert into datum values(2,'inner',0,0,10,10,'');"
                       "insert into datum values(3,'empty',0,0,10,10,'');"
                       "insert into proj values(1,'first',1,0,0,10,10,'');"
                       "insert into proj values(2,'second',1,-5,-5,15,15,'');"
                       "insert into proj values(3,'east-a',1,20,-10,30,0,'');"
                       "insert into proj values(4,'east-b',1,20,0,30,10,'');"
                       "insert into proj values(5,'far',1,100,-90,180,90,'');"
                       "insert into proj values(6,'only',2,0,0,10,10,'');");
    Catalogue c;
    ASSERT_EQ(c.count, 3);
    datum_t &wide = c[0];
    struct Case {
        const char *what;
        float box[4];
        const char *expect;  // system name, or nullptr
    };
    // Worked distances for the fallback: the box (-5, 1, -4, 2) has its centre at (-4.5, 1.5),
    // about 10.1 from (5, 5), which is the centre of both first and second. The box around (25, 0)
    // is 5 from both east-a at (25, -5) and east-b at (25, 5). A tie keeps the earlier row because
    // only a smaller distance replaces the best.
    const Case cases[] = {
        {"inside both: the first row wins", {1, 1, 2, 2}, "first"},
        {"only inside the second", {-4, -4, -1, -1}, "second"},
        {"on the first's edge: the second holds it", {0, 1, 2, 2}, "second"},
        {"on the second's edge: nearest centre, the earlier of two", {-5, 1, -4, 2}, "first"},
        {"equally near two centres: the earlier", {24, -1, 26, 1}, "east-a"},
        {"box centre 180 or more from every system", {-180, -90, -179, -89}, nullptr},
    };
    for (const Case &k : cases) {
        const datum_sys_t *s = vexa_get_sys_by_bound(&wide, k.box);
        if (!k.expect) {
            EXPECT_EQ(s, nullptr) << k.what;
        } else {
            EXPECT_TRUE(s && std::strcmp(s->name, k.expect) == 0) << k.what << ": " << (s ? s->name : "null");
        }
    }
    const float inside[4] = {1, 1, 2, 2};
    // This datum has a bound that holds the box but no systems, so neither the bound test nor the
    // nearest-centre search has anything to return.
    EXPECT_EQ(vexa_get_sys_by_bound(&c[2], inside), nullptr) << "a datum without systems";
    EXPECT_EQ(vexa_get_sys_by_bound(nullptr, inside), nullptr);

    // Datums: the first in array order that strictly holds the box.
    EXPECT_EQ(vexa_get_datum_by_bound(c.count, c.list, inside), &c[0]);
    // Starting at the second element leaves out the wide datum. The two that remain have equal
    // bounds, so the result shows that the earlier one wins.
    EXPECT_EQ(vexa_get_datum_by_bound(c.count - 1, c.list + 1, inside), &c[1]);
    const float on_edge[4] = {0, 1, 2, 2};
    // The box starts at 0, exactly on the west bound, so the strict test rejects it. Unlike the
    // system lookup, the datum lookup has no nearest-centre fallback.
    EXPECT_EQ(vexa_get_datum_by_bound(c.count - 1, c.list + 1, on_edge), nullptr);
    EXPECT_EQ(vexa_get_datum_by_bound(0, nullptr, inside), nullptr);
}

TEST(DatumCatalogue, EmptyMissingAndBrokenCataloguesGiveNothing)
{
    // Its address marks an output that was not written, which a null start value could not tell
    // apart from an output set to null.
    datum_t sentinel{};
    {
        // No datum rows: 0 and a null list, whatever proj holds.
        CatalogueFile file(std::string(kTables) + "insert into proj values(1,'orphan',1,0,0,1,1,'');");
        datum_t *out = &sentinel;
        EXPECT_EQ(vexa_get_datums(&out), 0);
        // The file was readable but held no datum, and in that case the reader sets the output to
        // null itself.
        EXPECT_EQ(out, nullptr);
    }
    {
        // No proj table: every datum without systems.
        CatalogueFile file("create table datum(id,name,w,s,e,n,text);insert into datum values(1,'x',0,0,1,1,'');");
        Catalogue c;
        ASSERT_EQ(c.count, 1);
        // A missing proj table makes the read partial, not failed, so the datum is still returned.
        EXPECT_EQ(c[0].nsys, 0);
    }
    {
        // No file: 0, the output untouched.
        ScratchDir dir;
        DatumFolder folder(dir.path().string());
        datum_t *out = &sentinel;
        EXPECT_EQ(vexa_get_datums(&out), 0);
        EXPECT_EQ(out, &sentinel);
    }
    // Freeing a null list is a no-op, which lets callers release the result of a failed read
    // without a check.
    vexa_free_datums(0, nullptr);
}

TEST(DatumCatalogue, FaultyCataloguesAreNamedInOneLine)
{
    struct Case {
        const char *what;
        std::string bytes;  // the file's content; "-" no file
        const char *says;
    } cases[] = {
        {"no file", "-", "does not exist\n"},
        {"0 bytes", "", "is empty (0 bytes)\n"},
        {"text", std::string(600, 't'), "cannot be read (damaged, or not a catalogue)"},
        {"a database without the table", "create table other(x);", "has no datum table\n"},
        {"a damaged page", "damage", "cannot be read (damaged)"},
        {"no datum", std::string(kTables), "holds no datum\n"},
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        DatumFolder folder(dir.path().string());
        const std::string path = dir.file("datum.db");
        // Chooses how the file is made: "damage" and scripts beginning with "create" go through
        // SQLite, "-" makes no file, and other content is written as raw bytes. Calling rfind with
        // position 0 is a prefix test.
        if (c.bytes == "damage" || c.bytes.rfind("create", 0) == 0) {
            SqliteDb db;
            ASSERT_TRUE(db.open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
            std::string script = c.bytes.rfind("create", 0) == 0 ? c.bytes : std::string(kTables);
            // 200 rows of more than 100 bytes each come to over 20000 bytes, so the table spreads
            // over several pages and cannot fit beside the schema.
            if (c.bytes == "damage")
                for (int i = 0; i < 200; ++i) script += "insert into datum values(1,'" + std::string(100, 'x') + "',0,0,1,1,'');";
            ASSERT_TRUE(db.exec(script.c_str()));
        } else if (c.bytes != "-") {
            std::FILE *f = std::fopen(path.c_str(), "wb");
            std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
            std::fclose(f);
        }
        if (c.bytes == "damage") {
            // The pages after the schema's turn to noise.
            std::FILE *f = std::fopen(path.c_str(), "r+b");
            // With pages of 4096 bytes this skips the first one, which holds the file header and
            // the schema. The probe and the table lookup therefore still succeed, and the failure
            // comes from reading the datum rows.
            std::fseek(f, 4096, SEEK_SET);
            const std::string noise(4096 * 4, '\x5a');
            std::fwrite(noise.data(), 1, noise.size(), f);
            std::fclose(f);
        }
        datum_t sentinel{};
        datum_t *out = &sentinel;
        // Capture begins only after the file is ready, so the text holds nothing but what the read
        // itself prints.
        testing::internal::CaptureStderr();
        const int n = vexa_get_datums(&out);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n, 0) << c.what;
        // The position 0 makes this a prefix test: the line must open with the function name and
        // the full path of the catalogue.
        EXPECT_EQ(err.rfind("vexa_get_datums: datum catalogue " + path + " ", 0), 0u) << c.what << ": " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
        // Counting line ends proves that one fault gives one report, not a chain of follow-up
        // messages.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }

    // Rows whose bounds are not finite are left out, the systems of the
    // datums kept still attach to their datum.
    CatalogueFile file(std::string(kTables) +
                       "insert into datum values(1,'bad',0,0,9e999,1,'');"
                       "insert into datum values(2,'good',0,0,1,1,'');"
                       "insert into proj values(10,'of bad',1,0,0,1,1,'');"
                       "insert into proj values(11,'of good',2,0,0,1,1,'');"
                       "insert into proj values(12,'bad bound',2,0,'-inf',1,1,'');");
    // The Catalogue constructor does the reading, so capture has to start before the object is
    // made.
    testing::internal::CaptureStderr();
    Catalogue c;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(c.count, 1);
    EXPECT_STREQ(c[0].name, "good");
    ASSERT_EQ(c[0].nsys, 1);
    EXPECT_EQ(c[0].sys[0].id, 11);
    // The kept datum was row 2 of the table, but it is renumbered to 1 so that the field matches
    // its place in the returned list.
    EXPECT_EQ(c[0].sys[0].datum, 1);
    // The 2 counts bad bounds in both tables, the datum 'bad' and the system 'bad bound'. The
    // system 'of bad' has a finite bound but names a datum that was left out, so it is the 1
    // counted as naming no datum.
    EXPECT_EQ(err.substr(err.find(" is read in part: ")),
              " is read in part: 2 rows with bounds that are not finite left out; 1 row of the proj table naming no "
              "datum read left out\n");
}

// A catalogue read in part says so, in one line naming what is left out; a
// datum table without its columns is no catalogue.
TEST(DatumCatalogue, PartialReadsSaySo)
{
    const std::string good = "insert into datum values(1,'good',0,0,1,1,'');";
    struct Case {
        std::string script;
        int datums;
        const char *says;
    } cases[] = {
        {"create table datum(id,name,w,s,e,n,text);" + good, 1, "is read in part: it has no proj table, so no coordinate systems\n"},
        {std::string(kTables) + good + "insert into proj values(10,'lost',7,0,0,1,1,'');" +
             "insert into proj values(11,'kept',1,0,0,1,1,'');",
         1, "is read in part: 1 row of the proj table naming no datum read left out\n"},
        {"create table datum(id,name,w,s,e,n,text); create table proj(id,name,datum);" + good +
             "insert into proj values(10,'short',1);",
         1, "is read in part: its proj table has 3 columns, not 8, so no coordinate systems\n"},
        {"create table datum(id,name,w,s,e,n); insert into datum values(1,'short',0,0,1,1);", 0,
         "is damaged: its datum table has 6 columns, not 7\n"},
    };
    // The first three catalogues still give their datum along with the message. The last lacks the
    // text column, so the read stops and the count is 0.
    for (const Case &c : cases) {
        CatalogueFile file(c.script);
        testing::internal::CaptureStderr();
        Catalogue cat;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cat.count, c.datums) << c.script;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.script << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(DatumCatalogue, OverlongAndNullCellsAreCutOrEmpty)
{
    // 40 two-byte characters (80 bytes): the 63-byte name keeps 31 of them.
    std::string name;
    // Each character is two bytes in UTF-8. A cut at 63 bytes would split the 32nd one, so the
    // name must end after 31 whole characters, at 62 bytes.
    for (int i = 0; i < 40; ++i) name += "\xc3\xa9";
    const std::string text(300, 't');
    CatalogueFile file(std::string(kTables) + "insert into datum values(1,'" + name + "',null,0,1,1,'" + text + "');" +
                       "insert into datum values(null,null,0,0,1,1,null);" +
                       "insert into proj values(7,'" + text + "',1,0,0,1,1,'" + text + "');" +
                       "insert into proj values(null,null,2,null,null,null,null,null);" +
                       "insert into proj values(9,'no datum',null,0,0,1,1,'');");
    Catalogue c;
    ASSERT_EQ(c.count, 2);
    EXPECT_EQ(std::string(c[0].name), name.substr(0, 62));
    // The null west cell reads as 0, which is finite, so the row is kept and not counted among the
    // bad bounds.
    EXPECT_EQ(c[0].bound[0], 0.0f);
    // Single-byte text has no character to split, so the cut falls right at the limit: 259 of the
    // 300 characters here, and 63 for the system name below.
    EXPECT_EQ(std::string(c[0].text), text.substr(0, 259));
    // The row 'no datum' has a null in its datum column. That reads as 0, below the first row
    // number, so it attaches to nothing.
    ASSERT_EQ(c[0].nsys, 1);
    EXPECT_EQ(std::string(c[0].sys[0].name), text.substr(0, 63));
    EXPECT_EQ(std::string(c[0].sys[0].def), text.substr(0, 259));
    EXPECT_EQ(c[1].id, 0);
    EXPECT_STREQ(c[1].name, "");
    EXPECT_STREQ(c[1].text, "");
    // This system has nulls in every column but the datum, which is 2. Its bound reads as four
    // finite zeros, so it is kept.
    ASSERT_EQ(c[1].nsys, 1);
    EXPECT_EQ(c[1].sys[0].id, 0);
    EXPECT_STREQ(c[1].sys[0].name, "");
    EXPECT_STREQ(c[1].sys[0].def, "");
    EXPECT_EQ(c[1].sys[0].bound[3], 0.0f);
}

// ------------------------------------------------------ shipped catalogue --

// The EPSG codes of the shipped catalogue's datums, in row order.
std::vector<std::string> datum_codes(const std::string &file)
{
    std::vector<std::string> codes;
    SqliteDb db;
    if (!db.open(file.c_str(), SQLITE_OPEN_READONLY)) return codes;
    SqliteStmt q(db.get(), "select code from datum;");
    while (q.next()) codes.emplace_back(q.column_text(0));
    return codes;
}

// A PROJ object released at the end of its scope.
struct Pj {
    PJ *p = nullptr;
    explicit Pj(PJ *obj) : p(obj) {}
    ~Pj() { proj_destroy(p); }
    // Copying is disabled because two owners of one PJ would destroy it twice.
    Pj(const Pj &) = delete;
    Pj &operator=(const Pj &) = delete;
    explicit operator bool() const { return p != nullptr; }
};

class ShippedCatalogue : public ::testing::Test {
protected:
    // One PROJ context serves all tests of the suite. Objects made from it must be gone before the
    // suite is torn down, which the scoped Pj objects in the tests ensure.
    static void SetUpTestSuite() { ctx_ = proj_context_create(); }
    static void TearDownTestSuite() { proj_context_destroy(ctx_); }

    // An ASSERT in this helper returns only from the helper; the calling test goes on with the
    // next system.
    void expect_area(const char *code, const float bound[4])
    {
        Pj crs(proj_create(ctx_, code));
        ASSERT_TRUE(crs) << code;
        double w, s, e, n;
        ASSERT_TRUE(proj_get_area_of_use(ctx_, crs.p, &w, &s, &e, &n, nullptr)) << code;
        EXPECT_NEAR(bound[0], w, 0.01) << code;
        EXPECT_NEAR(bound[1], s, 0.01) << code;
        EXPECT_NEAR(bound[2], e, 0.01) << code;
        EXPECT_NEAR(bound[3], n, 0.01) << code;
    }

    // Projects points of the CRS's own geographic system (longitude,
    // latitude in that datum) to (easting, northing).
    static bool project(PJ *crs, const double (&at)[2][2], double (&out)[2][2])
    {
        // A definition that carries a datum shift becomes a bound CRS around the projected one.
        // Taking its source drops the shift, so the comparison covers the projection alone. The
        // other branch clones, so that Pj owns its object in both cases.
        Pj projected(proj_get_type(crs) == PJ_TYPE_BOUND_CRS ? proj_get_source_crs(ctx_, crs) : proj_clone(ctx_, crs));
        Pj geographic(proj_crs_get_geodetic_crs(ctx_, projected.p));
        Pj op(proj_create_crs_to_crs_from_pj(ctx_, geographic.p, projected.p, nullptr, nullptr));
        if (!op) return false;
        // Definitions differ in axis order, and EPSG ones often put latitude or northing first.
        // Normalising fixes longitude, latitude in and easting, northing out, so results can be
        // compared by index.
        Pj ordered(proj_normalize_for_visualization(ctx_, op.p));
        if (!ordered) return false;
        for (int i = 0; i < 2; ++i) {
            const PJ_COORD c = proj_trans(ordered.p, PJ_FWD, proj_coord(at[i][0], at[i][1], 0, 0));
            out[i][0] = c.xy.x;
            out[i][1] = c.xy.y;
            // PROJ marks a failed transformation with infinite coordinates, which would otherwise
            // reach the comparison as numbers.
            if (!std::isfinite(c.xy.x) || !std::isfinite(c.xy.y)) return false;
        }
        return true;
    }

    static PJ_CONTEXT *ctx_;
};

PJ_CONTEXT *ShippedCatalogue::ctx_ = nullptr;

TEST_F(ShippedCatalogue, BoundsAndDefinitionsAgreeWithPROJ)
{
    // Must come before the Catalogue, whose constructor reads from the folder set at that moment.
    DatumFolder folder(VARELTO_DATUM_DIR);
    Catalogue c;
    const std::vector<std::string> codes = datum_codes(std::string(VARELTO_DATUM_DIR) + "datum.db");
    ASSERT_GT(c.count, 10);
    // The codes are matched by index below. If the reader had left out a row, the sizes would
    // differ and each later code would belong to the wrong datum.
    ASSERT_EQ(codes.size(), static_cast<size_t>(c.count));

    int systems = 0;
    for (int d = 0; d < c.count; ++d) {
        SCOPED_TRACE(c[d].name);
        EXPECT_EQ(c[d].id, d + 1);
        expect_area(codes[d].c_str(), c[d].bound);
        EXPECT_GT(c[d].nsys, 0);
        for (int i = 0; i < c[d].nsys; ++i) {
            const datum_sys_t &s = c[d].sys[i];
            const std::string code = "EPSG:" + std::to_string(s.id);
            SCOPED_TRACE(code);
            expect_area(code.c_str(), s.bound);

            Pj epsg(proj_create(ctx_, code.c_str()));
            // Without "+type=crs" PROJ takes a projection string as a coordinate operation and not
            // as a CRS, and project needs a CRS.
            Pj ours(proj_create(ctx_, (std::string(s.def) + " +type=crs").c_str()));
            ASSERT_TRUE(epsg && ours) << s.def;
            // Inside the bound: its centre and a point near its north-west corner.
            const double at[2][2] = {
                {(s.bound[0] + s.bound[2]) / 2.0, (s.bound[1] + s.bound[3]) / 2.0},
                {s.bound[0] + 0.1 * (s.bound[2] - s.bound[0]), s.bound[3] - 0.1 * (s.bound[3] - s.bound[1])}};
            double a[2][2], b[2][2];
            ASSERT_TRUE(project(epsg.p, at, a));
            ASSERT_TRUE(project(ours.p, at, b)) << s.def;
            for (int k = 0; k < 2; ++k) {
                // Both sides start from the same geographic point in their own datum, so a
                // difference above a thousandth of a unit means the projection parameters
                // disagree.
                EXPECT_NEAR(a[k][0], b[k][0], 1e-3) << s.def << " at " << at[k][0] << ", " << at[k][1];
                EXPECT_NEAR(a[k][1], b[k][1], 1e-3) << s.def << " at " << at[k][0] << ", " << at[k][1];
            }
            ++systems;
        }
    }

    // The datums the program preselects: CGCS2000 at index 2 (photos in
    // longitude 70..140, latitude 0..60), WGS 84 at index 3 with its 120 UTM
    // zones (elsewhere).
    ASSERT_EQ(codes[2], "EPSG:4490");
    ASSERT_EQ(codes[3], "EPSG:4326");
    std::vector<int> utm;
    for (int i = 0; i < c[3].nsys; ++i) utm.push_back(c[3].sys[i].id);
    // Sorting makes the comparison independent of row order, yet a missing, extra or repeated zone
    // still fails it.
    std::sort(utm.begin(), utm.end());
    std::vector<int> zones;
    // Codes 32601 to 32660 are the northern zones and 32701 to 32760 the southern ones, 120 in
    // all.
    for (int z = 1; z <= 60; ++z) zones.push_back(32600 + z);
    for (int z = 1; z <= 60; ++z) zones.push_back(32700 + z);
    EXPECT_EQ(utm, zones);
    // Puts the number of systems checked into the test report; nothing is asserted on it.
    RecordProperty("systems", systems);
}

TEST_F(ShippedCatalogue, TheProjectTransformAppliesEachDatumsShiftFromWgs84)
{
    // The project transform takes WGS 84 positions into the chosen system: a
    // datum without its shift would be tens to hundreds of metres off the
    // position PROJ's own best operation gives (grids or Helmert, which
    // differ by a few metres at most).
    DatumFolder folder(VARELTO_DATUM_DIR);
    Catalogue c;
    varelto::test::Context ctx;
    for (int d = 0; d < c.count; ++d) {
        ASSERT_GT(c[d].nsys, 0);
        const datum_sys_t &s = c[d].sys[0];
        SCOPED_TRACE(s.name);
        std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s", s.def);
        ctx->projcfg.useegm = 3;
        ctx->projcfg.egmdelta = 0;
        // vexa_proj_trans takes no context, so it works on what this call set up. Each round must
        // therefore initialise after writing the definition, and free before the next datum.
        ASSERT_EQ(vexa_proj_init(ctx.get()), 1) << s.def;
        const double lon = (s.bound[0] + s.bound[2]) / 2.0, lat = (s.bound[1] + s.bound[3]) / 2.0;
        const double geo[3] = {lat, lon, 0};  // latitude first
        double ours[3];
        vexa_proj_trans(geo, ours);
        vexa_proj_free();

        Pj op(proj_create_crs_to_crs(ctx_, "EPSG:4326", ("EPSG:" + std::to_string(s.id)).c_str(), nullptr));
        ASSERT_TRUE(op);
        // After this the PROJ side takes longitude first, whereas vexa_proj_trans above was given
        // latitude first.
        Pj ordered(proj_normalize_for_visualization(ctx_, op.p));
        const PJ_COORD e = proj_trans(ordered.p, PJ_FWD, proj_coord(lon, lat, 0, 0));
        // Only the horizontal distance is compared; the height in ours[2] plays no part.
        EXPECT_LT(std::hypot(ours[0] - e.xy.x, ours[1] - e.xy.y), 5.0) << s.def;
    }
}

TEST_F(ShippedCatalogue, BlockSmallSelectsUtmZone32North)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::truth::Block block;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;
    // The box starts inside out so that the first image sets all four sides: at longitude 9,
    // min(180, 9) and max(-180, 9) both give 9.
    float box[4] = {180, 90, -180, -90};
    for (const auto &image : block.images) {
        box[0] = std::min(box[0], static_cast<float>(image.lon));
        box[1] = std::min(box[1], static_cast<float>(image.lat));
        box[2] = std::max(box[2], static_cast<float>(image.lon));
        box[3] = std::max(box[3], static_cast<float>(image.lat));
    }
    DatumFolder folder(VARELTO_DATUM_DIR);
    Catalogue c;
    ASSERT_GT(c.count, 3);
    ASSERT_STREQ(c[3].name, "WGS 84");
    // The lookup stops at the first datum holding the box, which here is not WGS 84. The system
    // lookup below therefore names c[3] directly.
    EXPECT_STREQ(vexa_get_datum_by_bound(c.count, c.list, box)->name, "ETRS89");
    const datum_sys_t *s = vexa_get_sys_by_bound(&c[3], box);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id, 32632);
    EXPECT_STREQ(s->name, "WGS 84 / UTM zone 32N");
}

// Points and small boxes on both sides of the antimeridian find the datums
// whose bounds cross it; one in the Atlantic finds none of them.
TEST_F(ShippedCatalogue, BoundsAcrossTheAntimeridian)
{
    DatumFolder folder(VARELTO_DATUM_DIR);
    Catalogue c;
    ASSERT_GT(c.count, 0);
    struct Case {
        const char *where;
        float lon, lat;
        std::vector<std::string> datums;  // all datums whose bound holds the place, in catalogue order
    };
    const std::vector<std::string> alaska = {"NAD83", "WGS 84", "NAD83(2011)"};
    const Case cases[] = {
        {"Anchorage, Alaska", -149.9f, 61.2f, alaska},
        {"Adak, Aleutians east of 180", -176.6f, 51.9f, alaska},
        {"Attu, Aleutians west of 180", 173.2f, 52.9f, alaska},
        {"Wellington, New Zealand", 174.8f, -41.3f, {"WGS 84", "NZGD2000"}},
        {"Chatham Islands east of 180", -176.5f, -44.0f, {"WGS 84", "NZGD2000"}},
        {"Fiji", 178.4f, -18.1f, {"WGS 84"}},
        {"Fiji east of 180", -179.9f, -16.5f, {"WGS 84"}},
        {"Atlantic off Portugal", -20.0f, 40.0f, {"WGS 84"}},
    };
    for (const Case &k : cases)
        for (float half : {0.01f, 0.5f}) {
            float box[4] = {k.lon - half, k.lat - half, k.lon + half, k.lat + half};
            // Brings the longitudes, at indices 0 and 2, back into -180 to 180. For -179.9 with
            // half a degree the west side of -180.4 becomes 179.6 while the east stays at -179.4,
            // so the box has its west above its east.
            for (int i : {0, 2}) box[i] = box[i] > 180 ? box[i] - 360 : box[i] < -180 ? box[i] + 360 : box[i];
            std::vector<std::string> found;
            // Passing one datum at a time collects every match; a single call over the whole list
            // would stop at the first.
            for (int i = 0; i < c.count; ++i)
                if (vexa_get_datum_by_bound(1, &c[i], box) == &c[i]) found.push_back(c[i].name);
            EXPECT_EQ(found, k.datums) << k.where << " +-" << half;
        }
    // A box across the antimeridian itself, at the Aleutians and at Fiji.
    const float aleutians[4] = {179.5f, 51.0f, -179.5f, 52.0f}, fiji[4] = {179.5f, -17.0f, -179.5f, -16.0f};
    std::vector<std::string> found;
    for (int i = 0; i < c.count; ++i)
        if (vexa_get_datum_by_bound(1, &c[i], aleutians) == &c[i]) found.push_back(c[i].name);
    EXPECT_EQ(found, alaska);
    // A bound that spans the full circle accepts a box across the antimeridian on its latitudes
    // alone, so the worldwide datum holds this one.
    EXPECT_STREQ(vexa_get_datum_by_bound(c.count, c.list, fiji)->name, "WGS 84");
}

}  // namespace
