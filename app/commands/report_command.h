// Report (Process > Georeference): writes the precision report's page when no
// job runs and shows it in the report dialog, which exports it as PDF.
#pragma once

void RunReportCommand();
