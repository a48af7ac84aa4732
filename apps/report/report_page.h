#pragma once
// The report page: one self-contained index.html with inline SVG charts for every span,
// wind roses, the latest reading, highs and lows, and monthly and yearly tables.
// Nothing in it is fetched when it is viewed.

#include <string>

#include "apps/report/report_data.h"

// The page for an archive that was read (its name as the user gave it); a page that
// says there is no data yet when it holds none that can be true.
std::string report_page(const std::string& archive_name, const ReportArchive& archive);

// Why a page has no data: the archive's error, or what it holds instead of true records.
std::string report_no_data_reason(const ReportArchive& archive);

// The NWS wind chill in °F for a temperature in °F and a wind in mph; false where the
// formula does not apply (above 50 °F or below 3 mph).
bool wind_chill_f(double fahrenheit, double mph, double& chill);
