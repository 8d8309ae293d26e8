// The camera dialog's regroupings on a small list of groups.
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "photos/camera_groups.h"
#include "photos/camera_param_dialog.h"
#include "wizard/camera_units.h"

namespace {

// Only the nominal set gets a focal length; the calibrated one stays zero. The name follows the
// id, so a copied camera can be recognised by its name even after its id became -1.
CameraGroup Group(int id, std::vector<int> photos, double fx = 1000)
{
    CameraGroup g;
    g.camera.id = id;
    std::snprintf(g.camera.name, sizeof g.camera.name, "cam%d", id);
    g.camera.nominal.fx = fx;
    g.photoIds = std::move(photos);
    return g;
}

// Reduces the list to its photo ids, so that one comparison checks the number of groups, their
// order and the order of photos within each.
std::vector<std::vector<int>> Photos(const std::vector<CameraGroup> &groups)
{
    std::vector<std::vector<int>> out;
    for (const CameraGroup &g : groups) out.push_back(g.photoIds);
    return out;
}

std::vector<CameraGroup> EightGroups()
{
    std::vector<CameraGroup> groups;
    // Row i holds camera i + 1 and the photos 100 + i and 10 + i, larger id first, so a merge that
    // forgot to sort would show.
    for (int i = 0; i < 8; ++i) groups.push_back(Group(i + 1, {100 + i, 10 + i}));
    return groups;
}

TEST(CameraGroups, MergeJoinsTheSelectedGroupsIntoTheLowestRow)
{
    std::vector<CameraGroup> groups = EightGroups();
    // The rows are given out of order on purpose: the target is the lowest row, 2, not the first
    // one named.
    EXPECT_EQ(MergeCameraGroups(groups, {5, 2, 7}), 2);
    ASSERT_EQ(groups.size(), 6u);
    EXPECT_EQ(groups[2].camera.id, 3);  // the target keeps its camera
    EXPECT_EQ(groups[2].photoIds, (std::vector<int>{12, 15, 17, 102, 105, 107}));
    // The rows left are the former 0, 1, 2, 3, 4 and 6, so index 5 now holds camera 7.
    EXPECT_EQ(groups[5].camera.id, 7);  // rows 5 and 7 are gone
    EXPECT_EQ(groups.back().camera.id, 7);
}

TEST(CameraGroups, SplitGivesEveryFurtherPhotoAGroupOfItsOwn)
{
    std::vector<CameraGroup> groups = {Group(1, {4, 2, 9}, 1200), Group(2, {5}), Group(3, {6, 7})};
    groups[0].camera.nominal.fx = 1234;  // an edit in the dialog is copied
    // Row 1 has a single photo and yields no new group. Row 0 keeps photo 4, and its photos 2 and
    // 9 land behind the untouched third group, in their old order.
    EXPECT_EQ(SplitCameraGroups(groups, {1, 0}), 0);
    EXPECT_EQ(Photos(groups), (std::vector<std::vector<int>>{{4}, {5}, {6, 7}, {2}, {9}}));
    for (size_t k = 3; k < 5; ++k) {
        EXPECT_EQ(groups[k].camera.id, -1);
        EXPECT_EQ(groups[k].camera.nominal.fx, 1234);
        EXPECT_STREQ(groups[k].camera.name, "cam1");
    }
}

TEST(CameraGroups, CreateTakesTheStoredCameraOfTheSmallestPhotoId)
{
    // Keyed by photo id, not by camera id: photo 3 answers with focal length 800, photo 8 with
    // 900.
    std::map<int, cam_t> stored;
    stored[3] = Group(1, {}, 800).camera;
    stored[8] = Group(2, {}, 900).camera;
    const StoredCameraOf storedOf = [&stored](int id) -> const cam_t * {
        const auto it = stored.find(id);
        return it == stored.end() ? nullptr : &it->second;
    };
    // Some photos of a group: the rest stays, the new group comes last, sorted.
    std::vector<CameraGroup> groups = {Group(1, {8, 5, 3, 7}, 1500), Group(2, {9})};
    // Rows 2 and 0 are the photos 3 and 8. The smaller id, 3, decides the camera, hence 800 below
    // although photo 8 stands first in the group.
    EXPECT_EQ(CreateCameraGroup(groups, 0, {2, 0}, storedOf), 2);
    EXPECT_EQ(Photos(groups), (std::vector<std::vector<int>>{{5, 7}, {9}, {3, 8}}));
    EXPECT_EQ(groups[2].camera.id, -1);
    EXPECT_EQ(groups[2].camera.nominal.fx, 800);  // stored, not the group's edited 1500

    // A whole group: it disappears and the new one holds all its photos.
    groups = {Group(1, {4, 2}), Group(2, {8, 3}, 1500)};
    // The emptied group at row 1 is erased before the new one is appended, so the result is row 1
    // and not 2.
    EXPECT_EQ(CreateCameraGroup(groups, 1, {0, 1}, storedOf), 1);
    EXPECT_EQ(Photos(groups), (std::vector<std::vector<int>>{{4, 2}, {3, 8}}));
    EXPECT_EQ(groups[1].camera.nominal.fx, 800);
}

TEST(CameraGroups, NothingSelectedChangesNothing)
{
    std::vector<CameraGroup> groups = EightGroups();
    const auto before = Photos(groups);
    EXPECT_EQ(MergeCameraGroups(groups, {}), -1);
    EXPECT_EQ(SplitCameraGroups(groups, {}), -1);
    // The empty function passed as storedCamera is not called here, since the selection is
    // rejected first.
    EXPECT_EQ(CreateCameraGroup(groups, 0, {}, {}), -1);
    EXPECT_EQ(CreateCameraGroup(groups, -1, {0}, {}), -1);
    // Row 42 lies beyond the eight groups and is dropped, which leaves an empty selection.
    EXPECT_EQ(MergeCameraGroups(groups, {42}), -1);
    EXPECT_EQ(Photos(groups), before);
}

// The camera dialog types into its fields with the wizard's unit rules.
TEST(CameraGroups, TypedValuesAreStoredInTheEngineUnits)
{
    cam_param_t mm{};
    mm.px = 0.004;
    // 2 mm over a pixel size of 0.004 mm is 500 pixels.
    ASSERT_TRUE(StoreCameraField(mm, kFieldFx, kUnitMm, 2));
    EXPECT_DOUBLE_EQ(mm.fx, 500);
    cam_param_t px{};
    px.fx = px.fy = 1000;
    px.px = 0.004;
    // With a focal length of 1000, k1 scales by its square and p1 by the focal length itself: 1
    // becomes 1e6 and 1000.
    ASSERT_TRUE(StoreCameraField(px, kFieldK1, kUnitPixel, 1));
    EXPECT_DOUBLE_EQ(px.k1, 1e6);
    ASSERT_TRUE(StoreCameraField(px, kFieldP1, kUnitPixel, 1));
    EXPECT_DOUBLE_EQ(px.p1, 1000);
    // A divisor of 0 stores nothing.
    cam_param_t zero{};
    zero.fx = 7;
    // The pixel size is 0 here, so millimetres cannot be turned into pixels; the call reports
    // false and the old 7 stays.
    EXPECT_FALSE(StoreCameraField(zero, kFieldFx, kUnitMm, 2));
    EXPECT_EQ(zero.fx, 7);
}

// A context of photos and cameras, as the engine holds a project.
struct SmallContext {
    // The block is allocated by the member initialiser, which runs before the constructor body
    // hands it to vexa_init.
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    SmallContext() { vexa_init(ctx); }
    ~SmallContext()
    {
        // The engine gives up its contents first, then the block that holds them is freed.
        vexa_final(ctx);
        safe_free(ctx);
    }
    int Camera(int id, double fx)
    {
        cam_t c = Group(id, {}, fx).camera;
        return vexa_insert_cam_direct(ctx, &c);
    }
    // Returns nothing because ASSERT_GE can only be used in a void function. The running count
    // keeps the paths distinct.
    void Photo(int icam)
    {
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/photos/%d.jpg", ctx->npht + 1);
        p.width = 4000;
        p.height = 3000;
        p.icam = icam;
        ASSERT_GE(vexa_insert_pht(ctx, &p), 1);
    }
    std::vector<int> PhotoCameras() const
    {
        std::vector<int> icam;
        for (int i = 0; i < ctx->npht; ++i) icam.push_back(ctx->pht[i].icam);
        return icam;
    }
    std::vector<int> CameraIds() const
    {
        std::vector<int> ids;
        for (int i = 0; i < ctx->ncam; ++i) ids.push_back(ctx->cam[i].id);
        return ids;
    }
};

TEST(CameraGroups, BuiltInOrderOfFirstUseWithAGroupForPhotosWhoseCameraIsGone)
{
    SmallContext c;
    ASSERT_EQ(c.Camera(1, 100), 1);
    ASSERT_EQ(c.Camera(2, 200), 2);
    ASSERT_EQ(c.Camera(3, 300), 3);  // used by no photo
    // The photos get ids 1 to 6. Cameras are first used in the order 2, 1, 9, which is the order
    // of the groups expected below.
    for (int icam : {2, 1, 2, 9, 1, 9}) c.Photo(icam);
    const std::vector<CameraGroup> groups = BuildCameraGroups(c.ctx);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(Photos(groups), (std::vector<std::vector<int>>{{1, 3}, {2, 5}, {4, 6}}));
    EXPECT_EQ(groups[0].camera.id, 2);
    EXPECT_EQ(groups[0].camera.nominal.fx, 200);
    EXPECT_EQ(groups[1].camera.id, 1);
    EXPECT_EQ(groups[2].camera.id, -1);  // camera 9 is gone: a new default camera
    EXPECT_EQ(groups[2].camera.nominal.width, 4000);
    EXPECT_TRUE(BuildCameraGroups(nullptr).empty());
}

TEST(CameraGroups, WrittenBackEveryPhotoNamesItsGroupsCameraAndUnusedCamerasGo)
{
    SmallContext c;
    c.Camera(1, 100);
    c.Camera(2, 200);
    c.Camera(3, 300);
    for (int icam : {1, 1, 2, 2, 9}) c.Photo(icam);
    std::vector<CameraGroup> groups = BuildCameraGroups(c.ctx);
    groups[0].camera.nominal.fx = 111;                     // an edit of camera 1
    // The groups go from {1, 2}, {3, 4}, {5} to {1, 2}, {3}, {5}, {4}: the split photo is appended
    // behind the group of the missing camera.
    ASSERT_EQ(SplitCameraGroups(groups, {1}), 1);           // photo 4 leaves camera 2
    ASSERT_EQ(MergeCameraGroups(groups, {0, 1}), 0);        // camera 2's photo 3 joins camera 1
    WriteCameraGroups(c.ctx, groups);
    // Groups: {1, 2, 3} camera 1; {5} new (4); {4} new (5). Cameras 2 and 3 go.
    EXPECT_EQ(c.PhotoCameras(), (std::vector<int>{1, 1, 1, 5, 4}));
    // The new cameras got 4 and 5 because 2 and 3 were still stored when they were inserted;
    // unused cameras are removed only afterwards.
    EXPECT_EQ(c.CameraIds(), (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(vexa_get_cam(c.ctx, 1)->nominal.fx, 111);
    EXPECT_EQ(vexa_get_cam(c.ctx, 5)->nominal.fx, 200);  // the split copy of camera 2
    EXPECT_EQ(vexa_get_cam(c.ctx, 4)->nominal.width, 4000);
}

TEST(CameraGroups, CameraFileKindAndExportName)
{
    const struct {
        const char *path;
        int filter, kind;
    } kinds[] = {{"/a/b.cam", 1, 0}, {"/a/b.SCBACMR", 0, 1}, {"/a/b", 0, 0}, {"/a/b", 1, 1}, {"/a/b.txt", 1, 1}};
    // A known extension decides in either letter case, whatever the filter. A missing or foreign
    // one, such as .txt, leaves the choice to the filter.
    for (const auto &k : kinds) EXPECT_EQ(CameraFileKind(k.path, k.filter), k.kind) << k.path;
    EXPECT_EQ(CameraExportName("Canon_8.8mm_4000X3000"), "Canon_8.8mm_4000X3000");
    // Slashes, backslashes and leading dots each become an underscore, so the name cannot lead
    // into another folder. The dot within 8.8mm above is kept.
    EXPECT_EQ(CameraExportName("../etc/x"), "___etc_x");
    EXPECT_EQ(CameraExportName(".hidden\\y"), "_hidden_y");
}

}  // namespace
