// Reading and writing project files for the project commands: opening with
// the upgrade of older tables, the answers of the new-project wizard taken
// into the engine context, the new project's files and thumbnails, and the
// automatic processing chosen in the wizard.
#pragma once

#include <functional>
#include <string>

#include <wx/string.h>

#include <vexa.h>

#include <dem.h>

class wxImageList;

// Brings the tables of a project read in format `version` up to the current
// format. False when a writer failed.
bool UpgradeProjectTables(vexa_t *ctx, int version);

// The data files of the context's project that could not be read, one per
// line with what they held; empty when every file was read.
wxString UnreadDataFilesText(vexa_t *ctx);

// What the open of the context's project found that the user must be told:
// its last save interrupted, with what the reconciliation rolled back, and
// each data file that could not be read with what is lost. Empty after a
// clean open. `reconciledEarlier`: the line of an earlier read in the same
// open that already reconciled the project, if any.
wxString OpenFindingsText(vexa_t *ctx, const wxString &reconciledEarlier = wxString());

// What the new-project wizard answers.
struct NewProjectAnswers {
    int projectType = 2;       // 0 camera calibration, 2 3D reconstruction
    wxString name;             // "Project name"
    wxString folder;           // "Project direction"
    int heightCorrection = 1;  // 0 egm84-15, 1 egm96-15, 2 egm2008-5, 3 custom
    wxString correction;       // "Correction", a decimal number
    std::string projString;    // PROJ definition of the datum and projection
    int defaultGpu = 0;        // index in "Default GPU"; 0 the automatic choice
    bool clusterMode = false;  // "Process mode"
    wxString serverAddress;
    wxString serverPort;
    bool autoStart = false;
    int processType = 0;  // 0 "Aerial triangulation", 1 "Ortho mapping", 2 "Model reconstruction", 3 "Process all"
};

// The project file the answers name: folder, "/", name, ".qva"; empty when
// the name is empty or holds a path separator.
wxString NewProjectPath(const NewProjectAnswers &answers);

// Project settings from the answers (type, height correction, projection,
// GPU, edition); the processing host is the caller's.
void ApplyProjectAnswers(vexa_t *ctx, const NewProjectAnswers &answers);

// Nominal focal lengths of cameras that have none, the adjustment terms to
// free and the dense level, from the photos and cameras of a new project.
void PrepareNewProjectCameras(vexa_t *ctx);

// Writes the project database and its tables at path, calling advance()
// after each writer. Empty when written, else the message for the user. An
// existing project file is never written over.
wxString WriteNewProjectFiles(vexa_t *ctx, const wxString &path, const std::function<void()> &advance);

// Saves thumbnail i of the list for photo i as JPEG; advance() at photos 0,
// 100, 200 ... The number of thumbnails written.
int WriteThumbnails(vexa_t *ctx, wxImageList &thumbnails, const std::function<void()> &advance);

// The thumbnail file of photo i (empty when there is none).
wxString ThumbnailPath(vexa_t *ctx, int photoIndex);

// The batch stages and products of the wizard's automatic processing.
void PlanAutomaticProcessing(const NewProjectAnswers &answers, vexa_batch_param_t &batch, prd_job_t &products);
