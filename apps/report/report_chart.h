#pragma once
// The report's time spans and what their charts draw: the readings, intervals or days
// of the span merged into buckets, and ticks at local hours, midnights, months or years.

#include <cstdint>
#include <string>
#include <vector>

#include "apps/report/report_data.h"

enum class Source { readings, intervals, days };

struct ChartSpan {
    const char* name;   // "day": in element ids and --csv-span
    const char* title;  // "last 24 hours"
    Source source;
    std::int64_t days;  // back from the end; 0: all time
};
inline constexpr ChartSpan CHART_SPANS[] = {{"day", "last 24 hours", Source::readings, 1},
                                            {"week", "last 7 days", Source::intervals, 7},
                                            {"month", "last 30 days", Source::intervals, 30},
                                            {"year", "last 365 days", Source::days, 365},
                                            {"all", "all time", Source::days, 0}};

// A chart's buckets and the time it shows: from the span's start, or from the first
// bucket when the data begins later (then `since` is set).
struct ChartData {
    std::vector<SummaryRow> buckets;
    std::int64_t bucket_seconds = 0;
    std::int64_t shown_start = 0;
    std::int64_t end = 0;
    bool since = false;
};
ChartData chart_data(const ReportArchive& archive, const ChartSpan& span, std::int64_t end);

// The span's own start (the all-time span: the first day).
std::int64_t span_start(const ReportArchive& archive, const ChartSpan& span, std::int64_t end);

// Buckets further apart than this are drawn with a gap between them.
std::int64_t gap_seconds(const ChartData& data);

struct Tick {
    std::int64_t time;
    std::string label;
};
// Calendar-true ticks over [from, to]: whole local minutes or hours, midnights, Mondays,
// firsts of months or of years, whichever gives a few.
std::vector<Tick> time_ticks(std::int64_t from, std::int64_t to);
