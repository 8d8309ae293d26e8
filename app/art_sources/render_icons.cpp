// Renders the ribbon icons' SVG sources to the 32 x 32 PNGs of the resource
// folder: render_icons <svg folder> <png folder>. Run by render_icons.sh.
#include <cstdio>

#include <wx/bmpbndl.h>
#include <wx/dir.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/init.h>

int main(int argc, char **argv)
{
    wxInitializer init;
    if (argc != 3 || !init.IsOk()) return 2;
    wxInitAllImageHandlers();
    wxArrayString files;
    wxDir::GetAllFiles(argv[1], &files, "*.svg", wxDIR_FILES);
    for (const wxString &file : files) {
        wxString svg;
        wxFFile(file).ReadAll(&svg);
        const wxBitmapBundle bundle = wxBitmapBundle::FromSVG(svg.utf8_str(), wxSize(32, 32));
        const wxImage image = bundle.GetBitmap(wxSize(32, 32)).ConvertToImage();
        const wxString out = wxString(argv[2]) + "/" + wxFileName(file).GetName() + ".png";
        if (!image.SaveFile(out, wxBITMAP_TYPE_PNG)) return 1;
    }
    std::printf("%zu icons\n", files.size());
    return 0;
}
