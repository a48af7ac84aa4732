#pragma once
// What weather_report shows, taken from the archive: one station's readings of the
// last day, its intervals of the last month and its days of all time, with what the
// archive has not summarised yet folded in as the station will fold it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/report/summaries.h"

// Why a row cannot be true. Such rows are skipped and counted, never drawn.
enum class Impossible { time, temperature, direction, wind, summary };
inline constexpr int IMPOSSIBLE_KINDS = 5;

// The temperature sensor measures -55 to +125 °C; the station stores °F and the °C
// taken from it, so the two agree to far better than this.
inline constexpr double SENSOR_LOWEST_C = -55.0;
inline constexpr double SENSOR_HIGHEST_C = 125.0;
inline constexpr double FAHRENHEIT_AGREEMENT = 0.01;
// Above the highest gust ever measured (253 mph, Barrow Island, 1996).
inline constexpr double WIND_HIGHEST_MPH = 254.0;
// A station clock a little ahead of the report's is still believed.
inline constexpr std::int64_t CLOCK_SKEW_SECONDS = 600;
// 2026-01-01 00:00:00 UTC: the archive came to be in 2026, so no true record is older.
inline constexpr std::int64_t ARCHIVE_EPOCH = 1767225600;
// 9999-12-31 23:59:59 UTC: the last time a four-digit year can show.
inline constexpr std::int64_t LATEST_NOW = 253402300799;

inline constexpr std::int64_t DAY_SECONDS = 86400;
// Intervals are read for the month chart and the 30-day wind rose.
inline constexpr int INTERVAL_DAYS = 31;

struct ReportArchive {
    std::string error;             // why the archive could not be read; empty when it was
    int schema = 0;                // 1: readings only, summarised here; 2: with summaries
    bool has_station = false;      // a record or summary that can be true names a station
    std::string station;           // its counter's ROM number; empty when not recorded
    std::size_t other_stations = 0;
    std::int64_t now = 0;          // the time the report is made for
    std::int64_t latest = 0;       // that station's latest reading, also when older than a day
    std::int64_t interval_length = DEFAULT_INTERVAL_SECONDS;
    std::vector<ReportRow> rows;          // readings of the last day, by time
    std::vector<SummaryRow> intervals;    // of the last INTERVAL_DAYS, by start
    std::vector<SummaryRow> days;         // every day, by start
    std::size_t skipped[IMPOSSIBLE_KINDS] = {};  // rows that cannot be true, by reason
    std::size_t skipped_total() const;
    bool has_data() const { return !rows.empty() || !days.empty(); }
};

// Reads the archive without writing to it (weather_station may be writing it, or it
// may lie where this user can only read): the station of the latest reading up to
// `now` and what the report shows of it.
ReportArchive report_read(const char* path, std::int64_t now);

// Where the charts and roses end: now, or a reading just ahead of it within the skew.
std::int64_t report_end(const ReportArchive& archive);
