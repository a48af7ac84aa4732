// Reading the archive and reducing it to what the report draws.

#include "apps/report/report_data.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "apps/weather/archive_schema.h"

namespace {

struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

struct Connection {
    sqlite3* handle = nullptr;
    ~Connection() { sqlite3_close(handle); }
};

}  // namespace

ReportArchive report_read(const char* path) {
    ReportArchive archive;
    Connection db;
    // No CREATE: a missing file is a missing archive, not a new empty one.
    if (sqlite3_open_v2(path, &db.handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        archive.error = std::string("cannot be opened (") + sqlite3_errmsg(db.handle) + ")";
        return archive;
    }
    sqlite3_busy_timeout(db.handle, 2000);
    Statement version;
    if (sqlite3_prepare_v2(db.handle, "PRAGMA user_version", -1, &version.handle, nullptr) != SQLITE_OK ||
        sqlite3_step(version.handle) != SQLITE_ROW) {
        archive.error = std::string("cannot be read (") + sqlite3_errmsg(db.handle) + ")";
        return archive;
    }
    const int schema = sqlite3_column_int(version.handle, 0);
    if (schema != ARCHIVE_SCHEMA_VERSION) {
        archive.error = schema == 0 ? "is not a weather archive"
                                    : "has schema version " + std::to_string(schema) +
                                          ", this program reads " + std::to_string(ARCHIVE_SCHEMA_VERSION);
        return archive;
    }
    // The station of the latest record; one read transaction for all that follows, so
    // records stored meanwhile do not mix in.
    sqlite3_exec(db.handle, "BEGIN", nullptr, nullptr, nullptr);
    Statement latest;
    sqlite3_prepare_v2(db.handle,
                       "SELECT r.station_id, r.unix_time, s.counter_rom,"
                       " (SELECT count(*) FROM station) FROM record r JOIN station s"
                       " ON s.id = r.station_id ORDER BY r.unix_time DESC, r.id DESC LIMIT 1",
                       -1, &latest.handle, nullptr);
    const int step = sqlite3_step(latest.handle);
    if (step == SQLITE_DONE) return archive;  // no records yet
    if (step != SQLITE_ROW) {
        archive.error = std::string("cannot be read (") + sqlite3_errmsg(db.handle) + ")";
        return archive;
    }
    const std::int64_t station_id = sqlite3_column_int64(latest.handle, 0);
    const std::int64_t end = sqlite3_column_int64(latest.handle, 1);
    archive.station = reinterpret_cast<const char*>(sqlite3_column_text(latest.handle, 2));
    archive.other_stations = static_cast<std::size_t>(sqlite3_column_int64(latest.handle, 3) - 1);

    Statement rows;
    sqlite3_prepare_v2(db.handle,
                       "SELECT unix_time, temperature_c, temperature_f, direction, wind_mph"
                       " FROM record WHERE unix_time > ?1 AND station_id = ?2 ORDER BY unix_time, id",
                       -1, &rows.handle, nullptr);
    sqlite3_bind_int64(rows.handle, 1, end - REPORT_DAYS * DAY_SECONDS);
    sqlite3_bind_int64(rows.handle, 2, station_id);
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(rows.handle)) == SQLITE_ROW) {
        ReportRow row;
        row.time = sqlite3_column_int64(rows.handle, 0);
        row.celsius = sqlite3_column_double(rows.handle, 1);
        row.fahrenheit = sqlite3_column_double(rows.handle, 2);
        row.direction = sqlite3_column_type(rows.handle, 3) == SQLITE_NULL
                            ? -1
                            : sqlite3_column_int(rows.handle, 3);
        if (row.direction > 15) row.direction = -1;
        row.mph = sqlite3_column_double(rows.handle, 4);
        archive.rows.push_back(row);
    }
    if (code != SQLITE_DONE) {
        archive.error = std::string("cannot be read (") + sqlite3_errmsg(db.handle) + ")";
        archive.rows.clear();
    }
    return archive;
}

std::size_t Series::points() const {
    std::size_t n = 0;
    for (const Segment& s : segments) n += s.size();
    return n;
}

namespace {

double value_of(const ReportRow& row, Quantity quantity) {
    return quantity == Quantity::celsius ? row.celsius : row.mph;
}

// Appends a point, opening a new segment after a gap.
void extend(Series& series, SeriesPoint point, bool gap) {
    if (series.segments.empty() || gap) series.segments.emplace_back();
    series.segments.back().push_back(point);
}

}  // namespace

std::vector<Series> report_series(const std::vector<ReportRow>& rows, const Span& span,
                                  Quantity quantity) {
    if (rows.empty()) return {};
    const std::int64_t end = rows.back().time;
    const std::int64_t start = end - span.seconds;
    const auto first = std::upper_bound(rows.begin(), rows.end(), start,
                                        [](std::int64_t t, const ReportRow& r) { return t < r.time; });
    if (span.bucket_seconds == 0) {
        Series records{"records", {}};
        std::int64_t previous = 0;
        for (auto it = first; it != rows.end(); ++it) {
            extend(records, {it->time, value_of(*it, quantity)},
                   it != first && it->time - previous > GAP_SECONDS);
            previous = it->time;
        }
        return {records};
    }
    // Buckets counted back from the end, so the last one ends with the latest record.
    Series low{"min", {}};
    Series mean{"mean", {}};
    Series high{"max", {}};
    const auto bucket_of = [&](std::int64_t t) { return (end - t) / span.bucket_seconds; };
    std::int64_t previous_bucket = -1;
    for (auto it = first; it != rows.end();) {
        const std::int64_t bucket = bucket_of(it->time);
        double sum = 0.0;
        double lowest = std::numeric_limits<double>::max();
        double highest = std::numeric_limits<double>::lowest();
        std::size_t n = 0;
        for (; it != rows.end() && bucket_of(it->time) == bucket; ++it, ++n) {
            const double v = value_of(*it, quantity);
            sum += v;
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
        // Drawn at the bucket's middle; a skipped bucket is a gap.
        const std::int64_t middle = end - bucket * span.bucket_seconds - span.bucket_seconds / 2;
        const bool gap = previous_bucket >= 0 && previous_bucket - bucket > 1;
        extend(low, {middle, lowest}, gap);
        extend(mean, {middle, sum / static_cast<double>(n)}, gap);
        extend(high, {middle, highest}, gap);
        previous_bucket = bucket;
    }
    return {low, mean, high};
}

WindRose report_wind_rose(const std::vector<ReportRow>& rows, std::int64_t since) {
    WindRose rose;
    for (const ReportRow& row : rows) {
        if (row.time <= since) continue;
        ++rose.records;
        if (row.mph < CALM_MPH) {
            ++rose.calm;
        } else if (row.direction < 0) {
            ++rose.no_direction;
        } else {
            ++rose.sector[row.direction];
        }
    }
    return rose;
}

DayExtremes report_day(const std::vector<ReportRow>& rows) {
    DayExtremes day;
    if (rows.empty()) return day;
    day.latest = rows.back();
    std::tm local{};
    const std::time_t latest = static_cast<std::time_t>(day.latest.time);
    localtime_r(&latest, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    day.day_start = static_cast<std::int64_t>(std::mktime(&local));
    day.coldest = day.warmest = day.windiest = day.latest;
    for (auto it = rows.rbegin(); it != rows.rend() && it->time >= day.day_start; ++it) {
        // The first of equal values is the one shown: the earliest of the day.
        if (it->celsius <= day.coldest.celsius) day.coldest = *it;
        if (it->celsius >= day.warmest.celsius) day.warmest = *it;
        if (it->mph >= day.windiest.mph) day.windiest = *it;
    }
    return day;
}
