// "Export model" (see model_export.h).
#include "commands/model_export.h"

#include <string>

#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osgDB/ReadFile>
#include <scene/model_tiles/model_tiles.h>
#include <tiles3d/export/export_3dtiles.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "commands/export_menu.h"
#include "commands/export_requests.h"
#include "dialogs/save_path.h"
#include "frame/frame_services.h"
#include "shell/vex_app.h"
#include "view/scene/frame_scene.h"
#include "view/scene/scene_layer_manager.h"

namespace {

// The shown mesh for PLY: the textured model's layer when it holds tiles,
// else the TIN's, each paged tile replaced by its finest level read through
// the scene reader once, under the layer's transform. The layer itself holds
// whichever levels the pager happened to load, and none of tiles never seen.
osg::ref_ptr<osg::Node> FinestLevelMesh()
{
    FrameScene *scene = MainScene();
    if (!scene) return nullptr;
    // The textured layer counts only when it has children. If it is missing or empty, the TIN
    // layer is tried by the same test, and when both fail the caller gets null and reports a
    // failed export.
    osg::MatrixTransform *layer = scene->layerGroups[kLayerTex].get();
    if (!layer || layer->getNumChildren() == 0) layer = scene->layerGroups[kLayerTin].get();
    if (!layer || layer->getNumChildren() == 0) return nullptr;
    // A separate transform carries the layer's matrix, so tiles are added here without changing
    // the displayed layer. Children that are not paged are shared with the live scene by
    // reference, not copied.
    osg::ref_ptr<osg::MatrixTransform> mesh = new osg::MatrixTransform(layer->getMatrix());
    for (unsigned i = 0; i < layer->getNumChildren(); ++i) {
        osg::Node *child = layer->getChild(i);
        auto *paged = dynamic_cast<osg::PagedLOD *>(child);
        if (!paged) {
            mesh->addChild(child);
            continue;
        }
        // Level 0, the finest, is the last file name.
        if (paged->getNumFileNames() == 0) continue;
        // With three file names this reads index 2. The count is unsigned, so the zero check above
        // must come first: 0 - 1 would wrap to a huge index. A tile that cannot be read is left
        // out and the loop goes on.
        osg::ref_ptr<osg::Node> tile = osgDB::readRefNodeFile(paged->getFileName(paged->getNumFileNames() - 1));
        if (tile) mesh->addChild(tile);
    }
    return mesh;
}

// 3D Tiles at the tiling origin's geographic position; false when the
// project's coordinate system does not transform.
bool Export3dTiles(const std::string &path)
{
    // The projection is released on both paths, after a failed init as well as after the one
    // conversion below.
    if (!vexa_proj_init(g_context)) {
        vexa_proj_free();
        return false;
    }
    const double prj[3] = {g_context->minx, g_context->miny, g_context->minz};
    double geo[3] = {0, 0, 0};  // latitude, longitude, height
    vexa_proj_rev_trans(prj, geo);
    vexa_proj_free();
    // The conversion yields latitude first, while the exporter is given longitude first, hence
    // geo[1] before geo[0].
    return osg_export_3dtiles(g_context, path.c_str(), geo[1], geo[0], geo[2], 100) != 0;
}

}  // namespace

// wxTRANSLATE only marks the text for the message catalogue and returns the literal itself. The
// translation happens where the chooser is built, so the type lookup can work on the untranslated
// string.
const char *ModelExportWildcard()
{
    return wxTRANSLATE(
        "(OSGB File)*.osgb|*.osgb|(OSG File)*.osgx|*.osgx|(OSGJS File)*.osgjs|*.osgjs|(OBJ File)*.obj|*.obj|(3DS "
        "File)*.3ds|*.3ds|(PLY File)*.ply|*.ply|(3D Tiles Folder)*.3dtiles|*.3dtiles||");
}

void RunExportModel()
{
    if (!g_context) return;
    const char *wildcard = ModelExportWildcard();
    wxFileDialog chooser(MainWindow(), _("Choose export file"), wxEmptyString, wxEmptyString,
                         wxGetTranslation(wildcard), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (chooser.ShowModal() != wxID_OK) return;
    const std::string path = ChosenSavePath(chooser);
    // The result is cast straight to the enum, so the wildcard's entries and the enumerators must
    // stay in step: the sixth entry, PLY, is value 5. A value matching no case leaves written
    // false and ends in the failure message.
    const auto type = static_cast<ModelExportType>(ExportFileType(wildcard, path, chooser.GetFilterIndex()));
    // Only the Written outcome counts as success. The busy cursor lasts until the lambda returns,
    // so it is gone before a message box opens.
    const auto run = [&path](ExportFormat format) {
        wxBusyCursor busy;
        return RunExport(g_context, {}, {ExportData::TexturedModel, format, 0, path}) == ExportOutcome::Written;
    };
    bool written = false;
    switch (type) {
    // These three types pass the same format, so only the path tells the exporter which one was
    // chosen.
    case ModelExportType::Osgb:
    case ModelExportType::Osgx:
    case ModelExportType::Osgjs: written = run(ExportFormat::SceneTiles); break;
    case ModelExportType::Obj: {
        // Asked before run sets the busy cursor. Any answer but Yes, which is not the default
        // button, writes a single file.
        const int answer = wxMessageBox(
            _("Generate obj by tiles or not? Press YES to generate by tiles and NO for one file."), _("Options"),
            wxYES_NO | wxNO_DEFAULT | wxCENTRE, MainWindow());
        written = run(answer == wxYES ? ExportFormat::ObjPerTile : ExportFormat::Obj);
        break;
    }
    case ModelExportType::ThreeDs: written = run(ExportFormat::ThreeDs); break;
    case ModelExportType::Ply: {
        wxBusyCursor busy;
        const osg::ref_ptr<osg::Node> mesh = FinestLevelMesh();
        // Without a mesh the exporter is not called and the export counts as failed.
        written = mesh && osg_export_model(g_context, mesh.get(), path.c_str()) != 0;
        break;
    }
    case ModelExportType::Tiles3d:
        // Returns directly, so this message is not followed by the general outcome message.
        if (g_context->projcfg.args[0] == 0) {
            wxMessageBox(_("3D Tiles export requires a georeferenced project coordinate system."), _("Export failed"),
                         wxOK | wxICON_ERROR);
            return;
        }
        {
            wxBusyCursor busy;
            written = Export3dTiles(path);
        }
        break;
    }
    wxMessageBox(written ? _("Export completes!") : _("Export failed!"), wxMessageBoxCaptionStr, wxOK | wxCENTRE);
}
