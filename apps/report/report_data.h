#pragma once
// What weather_report shows, taken from the archive: the records of the last 30 days of
// one station, the series its charts draw, the wind rose and the day's extremes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One archive row as the report needs it.
struct ReportRow {
    std::int64_t time = 0;   // Unix seconds
    double celsius = 0.0;
    double fahrenheit = 0.0;
    int direction = -1;      // 0..15, -1: not known
    double mph = 0.0;
};

// Why a row cannot be true. Such rows are skipped and counted, never drawn.
enum class Impossible { time, temperature, direction, wind };
inline constexpr int IMPOSSIBLE_KINDS = 4;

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

struct ReportArchive {
    std::string error;             // why the archive could not be read; empty when it was
    bool has_station = false;      // a record that can be true names a known station
    std::string station;           // its counter's ROM number; empty when not recorded
    std::size_t other_stations = 0;
    std::int64_t now = 0;          // the time the report is made for
    std::int64_t latest = 0;       // that station's latest record, also when older than the span
    std::vector<ReportRow> rows;   // that station's records of the last REPORT_DAYS, by time
    std::size_t skipped[IMPOSSIBLE_KINDS] = {};  // rows that cannot be true, by reason
    std::size_t skipped_total() const;
};

inline constexpr std::int64_t DAY_SECONDS = 86400;
inline constexpr int REPORT_DAYS = 30;

// Reads the archive without writing to it (it may be in use by weather_station): the
// station of the latest record up to `now` and its records of the REPORT_DAYS before.
ReportArchive report_read(const char* path, std::int64_t now);

// Where the charts and roses end: now, or a record just ahead of it within the skew.
std::int64_t report_end(const ReportArchive& archive);

// A line through points; a gap in the data is a gap between segments.
struct SeriesPoint {
    std::int64_t time;
    double value;
};
using Segment = std::vector<SeriesPoint>;
struct Series {
    std::string name;  // as "mean", "min", "max" or "records"
    std::vector<Segment> segments;
    std::size_t points() const;
};

// A chart's span, ending now.
struct Span {
    const char* name;            // "24h", "7d", "30d"
    const char* title;           // "last 24 hours"
    std::int64_t seconds;
    std::int64_t bucket_seconds; // 0: every record drawn
};
inline constexpr Span REPORT_SPANS[] = {{"24h", "last 24 hours", DAY_SECONDS, 0},
                                        {"7d", "last 7 days", 7 * DAY_SECONDS, 900},
                                        {"30d", "last 30 days", REPORT_DAYS * DAY_SECONDS, 3600}};

// Records further apart than this are a gap: the station was off or failing.
inline constexpr std::int64_t GAP_SECONDS = 120;

enum class Quantity { celsius, mph };

// The series of one chart: the records themselves, or min/mean/max per bucket with an
// empty bucket as a gap.
std::vector<Series> report_series(const std::vector<ReportRow>& rows, const Span& span,
                                  Quantity quantity, std::int64_t end);

// Share of records per direction sector, calm and no direction counted apart.
inline constexpr double CALM_MPH = 1.0;  // below it the vane shows no wind
struct WindRose {
    std::size_t records = 0;
    std::size_t sector[16] = {};
    std::size_t calm = 0;
    std::size_t no_direction = 0;
};
WindRose report_wind_rose(const std::vector<ReportRow>& rows, std::int64_t since);

// The latest record and the extremes of its local calendar day.
struct DayExtremes {
    ReportRow latest;
    ReportRow coldest;
    ReportRow warmest;
    ReportRow windiest;
    std::int64_t day_start = 0;  // local midnight
};
DayExtremes report_day(const std::vector<ReportRow>& rows);
