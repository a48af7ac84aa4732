#pragma once
// The report page: one self-contained index.html with inline SVG charts, a wind rose
// and the table of the latest record and the day's extremes. Nothing in it is fetched
// when it is viewed.

#include <string>

#include "apps/report/report_data.h"

// The page for the archive (its name as the user gave it); a page that says there is
// no data when there are no rows, with the reason when the archive could not be read.
std::string report_page(const std::string& archive_name, const ReportArchive& archive);

// Why a page has no data: the archive's error, or what it holds instead of true records.
std::string report_no_data_reason(const ReportArchive& archive);
