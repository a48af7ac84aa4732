// Reading the archive and reducing it to what the report draws.

#include "apps/report/report_data.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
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

namespace {

std::string read_error(sqlite3* db) { return std::string("cannot be read (") + sqlite3_errmsg(db) + ")"; }

bool prepare(sqlite3* db, const char* sql, Statement& statement) {
    return sqlite3_prepare_v2(db, sql, -1, &statement.handle, nullptr) == SQLITE_OK;
}

// A query over the times ?1 to ?2.
bool prepare_times(sqlite3* db, const char* sql, Statement& statement, std::int64_t from, std::int64_t to) {
    if (!prepare(db, sql, statement)) return false;
    sqlite3_bind_int64(statement.handle, 1, from);
    sqlite3_bind_int64(statement.handle, 2, to);
    return true;
}

// A stored number: an integer or a finite real, not NULL, text or a blob.
bool number_at(sqlite3_stmt* statement, int column, double& value) {
    const int type = sqlite3_column_type(statement, column);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return false;
    value = sqlite3_column_double(statement, column);
    return std::isfinite(value);
}

// Columns of the row query: unix_time, temperature_c, temperature_f, direction, wind_mph.
// Returns false with the reason when the row cannot be true.
bool row_at(sqlite3_stmt* statement, ReportRow& row, Impossible& reason) {
    // The query has already bounded the time; a real or text one is still no time.
    reason = Impossible::time;
    if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER) return false;
    row.time = sqlite3_column_int64(statement, 0);
    reason = Impossible::temperature;
    if (!number_at(statement, 1, row.celsius) || !number_at(statement, 2, row.fahrenheit)) return false;
    if (row.celsius < SENSOR_LOWEST_C || row.celsius > SENSOR_HIGHEST_C) return false;
    if (std::fabs(row.celsius * 1.8 + 32.0 - row.fahrenheit) > FAHRENHEIT_AGREEMENT) return false;
    reason = Impossible::direction;
    const int direction_type = sqlite3_column_type(statement, 3);
    if (direction_type == SQLITE_NULL) {
        row.direction = -1;  // the vane was not read
    } else {
        if (direction_type != SQLITE_INTEGER) return false;
        const std::int64_t direction = sqlite3_column_int64(statement, 3);
        if (direction < 0 || direction > 15) return false;
        row.direction = static_cast<int>(direction);
    }
    reason = Impossible::wind;
    if (!number_at(statement, 4, row.mph) || row.mph < 0.0 || row.mph > WIND_HIGHEST_MPH) return false;
    return true;
}

}  // namespace

std::size_t ReportArchive::skipped_total() const {
    std::size_t n = 0;
    for (std::size_t k : skipped) n += k;
    return n;
}

ReportArchive report_read(const char* path, std::int64_t now) {
    ReportArchive archive;
    archive.now = now;
    Connection db;
    // No CREATE: a missing file is a missing archive, not a new empty one. One thread
    // uses the connection, so the per-call mutex that checking every cell would cost is
    // left out.
    if (sqlite3_open_v2(path, &db.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        archive.error = std::string("cannot be opened (") + sqlite3_errmsg(db.handle) + ")";
        return archive;
    }
    sqlite3_busy_timeout(db.handle, 2000);
    Statement version;
    if (!prepare(db.handle, "PRAGMA user_version", version) || sqlite3_step(version.handle) != SQLITE_ROW) {
        archive.error = read_error(db.handle);
        return archive;
    }
    const int schema = sqlite3_column_int(version.handle, 0);
    if (schema != ARCHIVE_SCHEMA_VERSION) {
        archive.error = schema == 0 ? "is not a weather archive"
                                    : "has schema version " + std::to_string(schema) +
                                          ", this program reads " + std::to_string(ARCHIVE_SCHEMA_VERSION);
        return archive;
    }
    // Times a record can truly have; a station clock set wrong writes others.
    const std::int64_t last_true = now + CLOCK_SKEW_SECONDS;
    // One read transaction for all that follows, so records stored meanwhile do not mix in.
    sqlite3_exec(db.handle, "BEGIN", nullptr, nullptr, nullptr);
    const auto failed = [&] {
        archive.error = read_error(db.handle);
        archive.rows.clear();
        return archive;
    };
    // The station of the latest record that can be true.
    Statement latest;
    if (!prepare_times(db.handle,
                       "SELECT r.station_id, r.unix_time, s.counter_rom, (SELECT count(*) FROM station)"
                       " FROM record r JOIN station s ON s.id = r.station_id"
                       " WHERE r.unix_time BETWEEN ?1 AND ?2 AND typeof(r.unix_time) = 'integer'"
                       " ORDER BY r.unix_time DESC, r.id DESC LIMIT 1",
                       latest, ARCHIVE_EPOCH, last_true)) {
        return failed();
    }
    const int found = sqlite3_step(latest.handle);
    if (found != SQLITE_ROW && found != SQLITE_DONE) return failed();
    archive.has_station = found == SQLITE_ROW;
    if (archive.has_station) {
        archive.latest = sqlite3_column_int64(latest.handle, 1);
        // A ROM number that is not text (NULL among them) is not known.
        if (sqlite3_column_type(latest.handle, 2) == SQLITE_TEXT) {
            archive.station = reinterpret_cast<const char*>(sqlite3_column_text(latest.handle, 2));
        }
        const std::int64_t stations = sqlite3_column_int64(latest.handle, 3);
        archive.other_stations = stations > 1 ? static_cast<std::size_t>(stations - 1) : 0;
    }

    // Rows whose time cannot be true: of that station, or of any when none is known. Text
    // and blobs sort after every number, so "after the last true time" takes them in. Kept
    // apart, each term can use the time index (or, NULL being impossible, none at all).
    const std::string of_station = archive.has_station ? " AND station_id IS ?3" : "";
    const std::string count_bad_times = "SELECT (SELECT count(*) FROM record WHERE unix_time IS NULL" + of_station +
                                        ") + (SELECT count(*) FROM record WHERE (unix_time < ?1 OR unix_time > ?2)" +
                                        of_station + ")";
    Statement bad_times;
    if (!prepare_times(db.handle, count_bad_times.c_str(), bad_times, ARCHIVE_EPOCH, last_true)) return failed();
    if (archive.has_station) sqlite3_bind_value(bad_times.handle, 3, sqlite3_column_value(latest.handle, 0));
    if (sqlite3_step(bad_times.handle) != SQLITE_ROW) return failed();
    archive.skipped[static_cast<int>(Impossible::time)] =
        static_cast<std::size_t>(sqlite3_column_int64(bad_times.handle, 0));
    if (!archive.has_station) return archive;

    Statement rows;
    if (!prepare_times(db.handle,
                       "SELECT unix_time, temperature_c, temperature_f, direction, wind_mph FROM record"
                       " WHERE unix_time > ?1 AND unix_time <= ?2 AND station_id = ?3 ORDER BY unix_time, id",
                       rows, std::max(now - REPORT_DAYS * DAY_SECONDS, ARCHIVE_EPOCH - 1), last_true)) {
        return failed();
    }
    sqlite3_bind_value(rows.handle, 3, sqlite3_column_value(latest.handle, 0));
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(rows.handle)) == SQLITE_ROW) {
        ReportRow row;
        Impossible reason = Impossible::time;
        if (row_at(rows.handle, row, reason)) {
            archive.rows.push_back(row);
        } else {
            ++archive.skipped[static_cast<int>(reason)];
        }
    }
    if (code != SQLITE_DONE) return failed();
    return archive;
}

std::int64_t report_end(const ReportArchive& archive) {
    return archive.rows.empty() ? archive.now : std::max(archive.now, archive.rows.back().time);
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
                                  Quantity quantity, std::int64_t end) {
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
