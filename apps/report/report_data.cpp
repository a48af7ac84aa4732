// Reading the archive: its readings of the last day, its summaries, and the readings it
// has not summarised yet, folded as the station folds them.

#include "apps/report/report_data.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "apps/weather/archive_schema.h"

static_assert(ARCHIVE_SCHEMA_VERSION <= SUMMARIES_SCHEMA_VERSION, "the report reads every archive version");

namespace {

struct Statement {
    sqlite3_stmt* handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

struct Connection {
    sqlite3* handle = nullptr;
    ~Connection() { sqlite3_close(handle); }
};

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

bool integer_at(sqlite3_stmt* statement, int column, std::int64_t& value) {
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) return false;
    value = sqlite3_column_int64(statement, column);
    return true;
}

bool true_celsius(double c) { return c >= SENSOR_LOWEST_C && c <= SENSOR_HIGHEST_C; }
bool true_mph(double mph) { return mph >= 0.0 && mph <= WIND_HIGHEST_MPH; }

// Columns: unix_time, temperature_c, temperature_f, direction, wind_mph. False with the
// reason when the row cannot be true.
bool row_at(sqlite3_stmt* statement, ReportRow& row, Impossible& reason) {
    // The query has already bounded the time; a real or text one is still no time.
    reason = Impossible::time;
    if (!integer_at(statement, 0, row.time)) return false;
    reason = Impossible::temperature;
    if (!number_at(statement, 1, row.celsius) || !number_at(statement, 2, row.fahrenheit)) return false;
    if (!true_celsius(row.celsius)) return false;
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
    return number_at(statement, 4, row.mph) && true_mph(row.mph);
}

// The columns both summary tables share, in this order.
constexpr const char* SUMMARY_COLUMNS =
    "start_unix, readings, readings_without_direction, temperature_mean_c, temperature_min_c,"
    " temperature_min_unix, temperature_max_c, temperature_max_unix, wind_mean_mph, gust_mph, gust_unix,"
    " direction_east, direction_north";

// A summary row that its readings can have made: counts that fit, extremes around the
// mean, times within the row's span, direction sums no longer than their count.
bool summary_at(sqlite3_stmt* statement, SummaryRow& row, std::int64_t span_end, std::int64_t last_true) {
    ReadingSummary& s = row.summary;
    double mean_c = 0.0, mean_mph = 0.0;
    std::int64_t min_time = 0, max_time = 0, gust_time = 0;
    if (!integer_at(statement, 0, row.start) || !integer_at(statement, 1, s.readings) ||
        !integer_at(statement, 2, s.without_direction) || !number_at(statement, 3, mean_c) ||
        !number_at(statement, 4, s.celsius_min) || !integer_at(statement, 5, min_time) ||
        !number_at(statement, 6, s.celsius_max) || !integer_at(statement, 7, max_time) ||
        !number_at(statement, 8, mean_mph) || !number_at(statement, 9, s.gust_mph) ||
        !integer_at(statement, 10, gust_time) || !number_at(statement, 11, s.direction_east) ||
        !number_at(statement, 12, s.direction_north)) {
        return false;
    }
    constexpr double ROUNDING = 1e-6;
    const std::int64_t with_direction = s.readings - s.without_direction;
    const auto in_row = [&](std::int64_t t) { return t >= row.start && t < span_end && t <= last_true; };
    if (s.readings < 1 || s.without_direction < 0 || with_direction < 0) return false;
    if (!true_celsius(s.celsius_min) || !true_celsius(s.celsius_max) || !true_mph(mean_mph) || !true_mph(s.gust_mph)) {
        return false;
    }
    if (mean_c < s.celsius_min - ROUNDING || mean_c > s.celsius_max + ROUNDING || mean_mph > s.gust_mph + ROUNDING) {
        return false;
    }
    if (!in_row(min_time) || !in_row(max_time) || !in_row(gust_time)) return false;
    const double most = static_cast<double>(with_direction) + ROUNDING;
    if (std::fabs(s.direction_east) > most || std::fabs(s.direction_north) > most) return false;
    s.celsius_sum = mean_c * static_cast<double>(s.readings);
    s.mph_sum = mean_mph * static_cast<double>(s.readings);
    s.celsius_min_time = static_cast<std::time_t>(min_time);
    s.celsius_max_time = static_cast<std::time_t>(max_time);
    s.gust_time = static_cast<std::time_t>(gust_time);
    return true;
}

constexpr std::int64_t LONGEST_DAY = 25 * 3600;

class Reader {
public:
    Reader(sqlite3* db, ReportArchive& archive) : db_(db), archive_(archive) {}

    // False with archive.error set when a query failed.
    bool read() {
        Statement version;
        if (!prepare(db_, "PRAGMA user_version", version) || sqlite3_step(version.handle) != SQLITE_ROW) return failed();
        archive_.schema = sqlite3_column_int(version.handle, 0);
        if (archive_.schema != 1 && archive_.schema != SUMMARIES_SCHEMA_VERSION) {
            archive_.error = archive_.schema == 0 ? "is not a weather archive"
                                                  : "has schema version " + std::to_string(archive_.schema) +
                                                        ", this program reads versions 1 and 2";
            return false;
        }
        // One read transaction for all that follows, so readings stored meanwhile do not mix in.
        if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
        return find_station() && count_bad_times() && (!archive_.has_station || (read_summaries() && read_rows()));
    }

private:
    bool failed() {
        archive_.error = std::string("cannot be read (") + sqlite3_errmsg(db_) + ")";
        return false;
    }

    bool summaries() const { return archive_.schema == SUMMARIES_SCHEMA_VERSION; }

    // The station of the latest reading that can be true, else of the latest day.
    bool find_station() {
        const char* of_reading =
            "SELECT r.station_id, r.unix_time, s.counter_rom, (SELECT count(*) FROM station)"
            " FROM record r JOIN station s ON s.id = r.station_id"
            " WHERE r.unix_time BETWEEN ?1 AND ?2 AND typeof(r.unix_time) = 'integer'"
            " ORDER BY r.unix_time DESC, r.id DESC LIMIT 1";
        const char* of_day =
            "SELECT d.station_id, NULL, s.counter_rom, (SELECT count(*) FROM station)"
            " FROM day d JOIN station s ON s.id = d.station_id"
            " WHERE d.start_unix BETWEEN ?1 AND ?2 ORDER BY d.start_unix DESC LIMIT 1";
        for (const char* sql : {of_reading, of_day}) {
            if (sql == of_day && !summaries()) break;
            Statement latest;
            if (!prepare_times(db_, sql, latest, ARCHIVE_EPOCH, last_true())) return failed();
            const int found = sqlite3_step(latest.handle);
            if (found != SQLITE_ROW && found != SQLITE_DONE) return failed();
            if (found == SQLITE_DONE) continue;
            archive_.has_station = true;
            station_ = sqlite3_column_int64(latest.handle, 0);
            if (sqlite3_column_type(latest.handle, 1) == SQLITE_INTEGER) {
                archive_.latest = sqlite3_column_int64(latest.handle, 1);
            }
            // A ROM number that is not text (NULL among them) is not known.
            if (sqlite3_column_type(latest.handle, 2) == SQLITE_TEXT) {
                archive_.station = reinterpret_cast<const char*>(sqlite3_column_text(latest.handle, 2));
            }
            const std::int64_t stations = sqlite3_column_int64(latest.handle, 3);
            archive_.other_stations = stations > 1 ? static_cast<std::size_t>(stations - 1) : 0;
            return true;
        }
        return true;
    }

    // Readings whose time cannot be true: of that station, or of any when none is known.
    // Text and blobs sort after every number, so "after the last true time" takes them
    // in. Kept apart, each term can use the time index (or, NULL being impossible, none).
    bool count_bad_times() {
        const std::string of_station = archive_.has_station ? " AND station_id = ?3" : "";
        const std::string sql = "SELECT (SELECT count(*) FROM record WHERE unix_time IS NULL" + of_station +
                                ") + (SELECT count(*) FROM record WHERE (unix_time < ?1 OR unix_time > ?2)" +
                                of_station + ")";
        Statement bad_times;
        if (!prepare_times(db_, sql.c_str(), bad_times, ARCHIVE_EPOCH, last_true())) return failed();
        if (archive_.has_station) sqlite3_bind_int64(bad_times.handle, 3, station_);
        if (sqlite3_step(bad_times.handle) != SQLITE_ROW) return failed();
        archive_.skipped[static_cast<int>(Impossible::time)] =
            static_cast<std::size_t>(sqlite3_column_int64(bad_times.handle, 0));
        return true;
    }

    bool read_summary_table(const std::string& sql, std::int64_t from, std::vector<SummaryRow>& into, bool days) {
        Statement rows;
        if (!prepare_times(db_, sql.c_str(), rows, from, last_true())) return failed();
        sqlite3_bind_int64(rows.handle, 3, station_);
        int code = SQLITE_ROW;
        while ((code = sqlite3_step(rows.handle)) == SQLITE_ROW) {
            SummaryRow row;
            // The start decides the span the row's times must lie in.
            row.start = sqlite3_column_int64(rows.handle, 0);
            row.length = days ? local_day_start(row.start + DAY_SECONDS * 3 / 2) - row.start
                              : sqlite3_column_int64(rows.handle, 13);
            // A day is 23 to 25 hours long: where the station keeps another time zone
            // than this report, its days' readings still lie within 25 hours.
            const std::int64_t span_end = row.start + (days ? LONGEST_DAY : row.length);
            if (row.length > 0 && summary_at(rows.handle, row, span_end, last_true())) {
                into.push_back(row);
            } else {
                ++archive_.skipped[static_cast<int>(Impossible::summary)];
            }
        }
        return code == SQLITE_DONE || failed();
    }

    bool read_summaries() {
        if (!summaries()) return true;
        const std::string columns = SUMMARY_COLUMNS;
        if (!read_summary_table("SELECT " + columns + " FROM day WHERE start_unix BETWEEN ?1 AND ?2"
                                " AND station_id = ?3 ORDER BY start_unix",
                                ARCHIVE_EPOCH, archive_.days, true) ||
            !read_summary_table("SELECT " + columns + ", length_s FROM interval WHERE start_unix BETWEEN ?1 AND ?2"
                                " AND station_id = ?3 ORDER BY start_unix",
                                archive_.now - INTERVAL_DAYS * DAY_SECONDS, archive_.intervals, false)) {
            return false;
        }
        // Readings from the end of the last interval on are not summarised yet.
        Statement last;
        if (!prepare(db_, "SELECT start_unix + length_s, length_s FROM interval WHERE station_id = ?1"
                          " ORDER BY start_unix DESC LIMIT 1", last)) {
            return failed();
        }
        sqlite3_bind_int64(last.handle, 1, station_);
        const int found = sqlite3_step(last.handle);
        if (found == SQLITE_ROW && sqlite3_column_int64(last.handle, 1) > 0) {
            unsummarised_ = sqlite3_column_int64(last.handle, 0);
            archive_.interval_length = sqlite3_column_int64(last.handle, 1);
        } else if (found != SQLITE_DONE && found != SQLITE_ROW) {
            return failed();
        }
        return true;
    }

    // The readings of the last day, and those not summarised yet (a version 1 archive:
    // all of them), folded into intervals and days.
    bool read_rows() {
        const std::int64_t day_from = archive_.now - DAY_SECONDS;
        Statement rows;
        if (!prepare_times(db_,
                           "SELECT unix_time, temperature_c, temperature_f, direction, wind_mph FROM record"
                           " WHERE unix_time >= ?1 AND unix_time <= ?2 AND station_id = ?3 ORDER BY unix_time, id",
                           rows, std::min(day_from + 1, unsummarised_), last_true())) {
            return failed();
        }
        sqlite3_bind_int64(rows.handle, 3, station_);
        std::vector<SummaryRow> pending;
        int code = SQLITE_ROW;
        while ((code = sqlite3_step(rows.handle)) == SQLITE_ROW) {
            ReportRow row;
            Impossible reason = Impossible::time;
            if (!row_at(rows.handle, row, reason)) {
                ++archive_.skipped[static_cast<int>(reason)];
                continue;
            }
            if (row.time > day_from) archive_.rows.push_back(row);
            if (row.time >= unsummarised_) summaries_add_reading(pending, row, archive_.interval_length);
        }
        if (code != SQLITE_DONE) return failed();
        if (!archive_.rows.empty()) archive_.latest = archive_.rows.back().time;
        const std::int64_t intervals_from = archive_.now - INTERVAL_DAYS * DAY_SECONDS;
        for (const SummaryRow& interval : pending) {
            summaries_add_to_days(archive_.days, interval);
            if (interval.start >= intervals_from) archive_.intervals.push_back(interval);
        }
        return true;
    }

    std::int64_t last_true() const { return archive_.now + CLOCK_SKEW_SECONDS; }

    sqlite3* db_;
    ReportArchive& archive_;
    std::int64_t station_ = 0;
    std::int64_t unsummarised_ = ARCHIVE_EPOCH;  // a version 1 archive: every reading
};

// A file: URI for the path, with the characters a URI gives meaning to escaped.
std::string file_uri(const std::string& path, const char* query) {
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char HEX[] = "0123456789ABCDEF";
            uri += '%';
            uri += HEX[static_cast<unsigned char>(c) >> 4];
            uri += HEX[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    return uri + query;
}

// One try at reading; `immutable` reads the file as it is, with no locks and no WAL.
bool read_with(const std::string& path, bool immutable, ReportArchive& archive, int& code) {
    Connection db;
    // No CREATE: a missing file is a missing archive, not a new empty one. One thread
    // uses the connection, so the per-call mutex that checking every cell would cost is
    // left out.
    const std::string uri = file_uri(path, immutable ? "?immutable=1" : "");
    code = sqlite3_open_v2(uri.c_str(), &db.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                           nullptr);
    if (code != SQLITE_OK) {
        archive.error = std::string("cannot be opened (") + sqlite3_errmsg(db.handle) + ")";
        return false;
    }
    sqlite3_busy_timeout(db.handle, 2000);
    Reader reader(db.handle, archive);
    const bool read = reader.read();
    code = sqlite3_extended_errcode(db.handle);
    return read;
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
    int code = SQLITE_OK;
    if (read_with(path, false, archive, code)) return archive;
    // An archive in WAL mode whose -shm is gone, in a folder this user cannot write,
    // cannot be opened for reading the usual way: SQLite would have to make the -shm.
    // With no -wal beside it either, no station has it open (a station writing it keeps
    // both), and the file itself is the whole archive: read it as it stands.
    const std::string wal = std::string(path) + "-wal";
    const bool cannot_share = (code & 0xff) == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_READONLY;
    if (!cannot_share || access(wal.c_str(), F_OK) == 0) return archive;
    ReportArchive again;
    again.now = now;
    if (read_with(path, true, again, code)) return again;
    return archive;
}

std::int64_t report_end(const ReportArchive& archive) {
    return archive.rows.empty() ? archive.now : std::max(archive.now, archive.rows.back().time);
}
