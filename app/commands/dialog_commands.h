// The ribbon commands that open a parameter or product dialog and start the
// job it configures: Config, Dense and Batch (processing parameters), DSM,
// DTM, DOM and Contour (product jobs). They reach the main window through its
// services only and do nothing while a job runs.
#pragma once

class wxString;

void RunConfigCommand();
void RunDenseCommand();
void RunBatchCommand();
void RunDsmCommand();
void RunDtmCommand();
void RunDomCommand();
void RunContourCommand();

// The text shown when a product the command needs is missing.
wxString MissingDsmMessage();
wxString MissingDemMessage();
