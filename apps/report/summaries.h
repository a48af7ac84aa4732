#pragma once
// Readings folded into interval and day summaries the way weather_station folds them:
// intervals of a fixed length that start at whole multiples of it in Unix time, and
// days that gather the intervals starting on one local date. weather_report uses it
// for what the archive has not summarised yet, make_weather_archive for whole archives.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "apps/weather/reading_summary.h"

// One archive reading as the report needs it.
struct ReportRow {
    std::int64_t time = 0;   // Unix seconds
    double celsius = 0.0;
    double fahrenheit = 0.0;
    int direction = -1;      // 0..15, -1: not known
    double mph = 0.0;
};

// The station's interval unless it says otherwise.
inline constexpr std::int64_t DEFAULT_INTERVAL_SECONDS = 300;
// The version of the archive that holds the interval and day tables.
inline constexpr int SUMMARIES_SCHEMA_VERSION = 2;

// An interval, a day or a chart's bucket: what its readings come to.
struct SummaryRow {
    std::int64_t start = 0;
    std::int64_t length = 0;  // a day's runs to the next local midnight: 23 to 25 hours
    ReadingSummary summary;
    std::int64_t end() const { return start + length; }
};

// Adds a reading to the interval of `length` that holds it; readings come in time
// order, so it is the last interval or a new one after it.
void summaries_add_reading(std::vector<SummaryRow>& intervals, const ReportRow& row, std::int64_t length);

// Merges an interval into the day of its start's local date, the last day or a new one.
void summaries_add_to_days(std::vector<SummaryRow>& days, const SummaryRow& interval);

// More local calendar arithmetic (local_tm and local_day_start are beside the summaries).
// Midnight `days` local dates after (or before) the day that holds `time`.
std::int64_t local_day_shift(std::int64_t time, int days);
// Midnight that starts the week (Monday), month or year that holds `time`.
std::int64_t local_week_start(std::int64_t time);
std::int64_t local_month_start(std::int64_t time);
std::int64_t local_year_start(std::int64_t time);
// strftime's conversion of the local time; nothing is cut.
std::string local_text(std::int64_t time, const char* format);
