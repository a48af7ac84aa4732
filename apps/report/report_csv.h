#pragma once
// The report's data as CSV for spreadsheets: the readings of the last day, the
// intervals of the last week or month, or the days of the last year or of all time.

#include <string>

#include "apps/report/report_chart.h"

// The span by its name ("day", "week", "month", "year", "all"); nullptr when none is.
const ChartSpan* report_csv_span(const std::string& name);

std::string report_csv(const ReportArchive& archive, const ChartSpan& span);
