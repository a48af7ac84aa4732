// The weather archive in SQLite: opening and creating the schema, storing records with
// those held from before, and saying once, on standard error, when it cannot.

#include "apps/weather/archive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <string>

#include "apps/weather/archive_schema.h"
#include "apps/weather/reading_summary.h"
#include "util/console.h"

namespace {

// Long enough for another writer's short transaction, short against a two-second pass.
constexpr int BUSY_WAIT_MS = 200;
// Every commit survives the program's end, however abrupt; one at least this often also
// waits until it is on the disk, so that a power cut loses at most this much. (Waiting
// for the disk at every record costs a station more CPU than all its bus traffic, and
// wears an SD card.)
constexpr std::time_t DISK_SYNC_INTERVAL_S = 60;

// Readings deleted for --keep-readings in one record's transaction: a few milliseconds
// of work; a year's backlog goes in some hours.
constexpr int PRUNE_BATCH = 1000;
constexpr std::time_t TIME_MIN = std::numeric_limits<std::time_t>::min();
constexpr std::time_t TIME_MAX = std::numeric_limits<std::time_t>::max();
// Local days last 23 to 25 hours; a day's intervals are looked for this far beyond its
// midnights, and picked by their local date.
constexpr std::time_t DAY_MARGIN_S = 3 * 3600;

// What went wrong, in words the station's owner can act on.
std::string reason(sqlite3* db, int code) {
    const int system_error = db ? sqlite3_system_errno(db) : 0;
    const int primary = code & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return "locked by another writer";
    if (primary == SQLITE_FULL || system_error == ENOSPC) return "the disk is full";
    if (primary == SQLITE_READONLY || system_error == EROFS) return "read-only";
    if (primary == SQLITE_NOTADB) return "not an SQLite database";
    if (primary == SQLITE_CORRUPT) return "the database is damaged";
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (system_error != 0) text += std::string(": ") + std::strerror(system_error);
    if (primary == SQLITE_CANTOPEN) return "cannot be opened (" + text + ")";
    if (primary != SQLITE_IOERR) return text;
    text = "cannot be written (" + text + ")";
    // SQLite keeps no errno for a refused write; a file size limit is the likely cause
    // that no free space shows.
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        text += "; the file size limit (ulimit -f) is " + std::to_string(limit.rlim_cur) + " bytes";
    }
    return text;
}

// Once until it works again: a reason that changes while it lasts (the open fails,
// then the write) is still one trouble for the owner.
void report(WeatherArchive& archive, const std::string& why) {
    if (!archive.trouble.empty()) return;
    archive.trouble = why;
    std::fprintf(stderr,
                 "weather_station: archive %s: %s; records are held in memory and stored "
                 "when it works again\n",
                 archive.path.c_str(), why.c_str());
}

void disconnect(WeatherArchive& archive) {
    sqlite3_finalize(archive.insert);
    archive.insert = nullptr;
    sqlite3_close(archive.db);
    archive.db = nullptr;
    archive.station_id = 0;
    archive.interval_open = false;
    archive.file_known = false;
}

// One SQL text that returns at most one value of interest: its first column of the
// first row as an integer (or text into `text`). SQLITE_OK or the failing code.
int query(sqlite3* db, const char* sql, std::int64_t* number, std::string* text = nullptr) {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (code != SQLITE_OK) return code;
    code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
        if (number) *number = sqlite3_column_int64(statement, 0);
        const unsigned char* value = sqlite3_column_text(statement, 0);
        if (text && value) *text = reinterpret_cast<const char*>(value);
        code = SQLITE_OK;
    } else if (code == SQLITE_DONE) {
        code = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    return code;
}

// A prepared statement that finalizes itself; `code` is the prepare's result.
struct Statement {
    Statement(sqlite3* db, const char* sql) { code = sqlite3_prepare_v2(db, sql, -1, &handle, nullptr); }
    ~Statement() { sqlite3_finalize(handle); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* handle = nullptr;
    int code = SQLITE_OK;
};


// A row's summary back; the sums come from the means (to a rounding of the last bit).
ReadingSummary column_summary(sqlite3_stmt* statement, int first) {
    ReadingSummary s;
    s.readings = sqlite3_column_int64(statement, first);
    s.without_direction = sqlite3_column_int64(statement, first + 1);
    const double count = static_cast<double>(s.readings);
    s.celsius_sum = sqlite3_column_double(statement, first + 2) * count;
    s.celsius_min = sqlite3_column_double(statement, first + 3);
    s.celsius_min_time = static_cast<std::time_t>(sqlite3_column_int64(statement, first + 4));
    s.celsius_max = sqlite3_column_double(statement, first + 5);
    s.celsius_max_time = static_cast<std::time_t>(sqlite3_column_int64(statement, first + 6));
    s.mph_sum = sqlite3_column_double(statement, first + 7) * count;
    s.gust_mph = sqlite3_column_double(statement, first + 8);
    s.gust_time = static_cast<std::time_t>(sqlite3_column_int64(statement, first + 9));
    s.direction_east = sqlite3_column_double(statement, first + 11);
    s.direction_north = sqlite3_column_double(statement, first + 12);
    return s;
}

int step_done(sqlite3_stmt* statement) {
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

// ?1 the station, ?2 and ?3 the times of a span [from, to).
void bind_station_span(sqlite3_stmt* statement, std::int64_t station, std::time_t from, std::time_t to) {
    sqlite3_bind_int64(statement, 1, station);
    sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(from));
    sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(to));
}

int write_interval(sqlite3* db, std::int64_t station, std::time_t start, std::time_t length,
                   const ReadingSummary& s) {
    Statement insert(db, "INSERT OR REPLACE INTO interval (station_id, start_unix, length_s, " ARCHIVE_SUMMARY_COLUMNS
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    if (insert.code != SQLITE_OK) return insert.code;
    sqlite3_bind_int64(insert.handle, 1, station);
    sqlite3_bind_int64(insert.handle, 2, static_cast<sqlite3_int64>(start));
    sqlite3_bind_int64(insert.handle, 3, static_cast<sqlite3_int64>(length));
    archive_bind_summary(insert.handle, 4, s);
    return step_done(insert.handle);
}

// Sums the station's readings in [from, to) per interval of `length` (the intervals cut
// to [from, to); 0: [from, to) is one) and writes a row for each, oldest first. The station closes one
// interval this way and the migration all of them, so both sum alike. `stop` is asked
// between intervals; true ends it with SQLITE_INTERRUPT.
template <typename Stop>
int write_intervals(sqlite3* db, std::int64_t station, std::time_t from, std::time_t to, std::time_t length,
                    Stop stop) {
    Statement readings(db,
                       "SELECT unix_time, temperature_c, temperature_f, direction, wind_mph FROM record"
                       " WHERE station_id = ?1 AND unix_time >= ?2 AND unix_time < ?3 ORDER BY unix_time, id");
    if (readings.code != SQLITE_OK) return readings.code;
    bind_station_span(readings.handle, station, from, to);
    ReadingSummary sum;
    std::time_t start = 0;
    std::time_t end = 0;
    int code = SQLITE_OK;
    for (;;) {
        const int step = sqlite3_step(readings.handle);
        if (step != SQLITE_ROW && step != SQLITE_DONE) return step;
        WeatherRecord r;
        if (step == SQLITE_ROW) {
            r.time = static_cast<std::time_t>(sqlite3_column_int64(readings.handle, 0));
            r.celsius = sqlite3_column_double(readings.handle, 1);
            r.fahrenheit = sqlite3_column_double(readings.handle, 2);
            r.direction = sqlite3_column_type(readings.handle, 3) == SQLITE_NULL
                              ? NO_DIRECTION
                              : static_cast<std::int16_t>(sqlite3_column_int(readings.handle, 3));
            r.mph = sqlite3_column_double(readings.handle, 4);
        }
        if (sum.readings > 0 && (step == SQLITE_DONE || r.time >= end)) {
            code = write_interval(db, station, start, end - start, sum);
            if (code == SQLITE_OK && stop()) code = SQLITE_INTERRUPT;
            if (code != SQLITE_OK) return code;
            sum = ReadingSummary{};
        }
        if (step == SQLITE_DONE) return SQLITE_OK;
        if (sum.readings == 0 && length == 0) {
            start = from;
            end = to;
        } else if (sum.readings == 0) {
            const std::time_t aligned = summary_interval_start(r.time, length);
            start = std::max(aligned, from);
            end = aligned <= to - length ? std::min(aligned + length, to) : to;
        }
        summary_add(sum, r);
    }
}

// A local date as a sortable number (YYYYMMDD).
int local_date(std::time_t time) {
    const std::tm local = local_tm(time);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

struct DaySum {
    std::time_t midnight = 0;
    ReadingSummary summary;
};

// Rewrites the day rows of the station's intervals that start in [from, to), each the
// merge of every interval of its local date (also those outside the range).
int write_days(sqlite3* db, std::int64_t station, std::time_t from, std::time_t to) {
    std::map<int, DaySum> days;
    const auto look = [&](std::time_t lo, std::time_t hi, bool add) {
        Statement rows(db, "SELECT start_unix, " ARCHIVE_SUMMARY_COLUMNS
                           " FROM interval WHERE station_id = ?1 AND start_unix >= ?2 AND start_unix < ?3"
                           " ORDER BY start_unix");
        if (rows.code != SQLITE_OK) return rows.code;
        bind_station_span(rows.handle, station, lo, hi);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(rows.handle)) == SQLITE_ROW) {
            const std::int64_t start = sqlite3_column_int64(rows.handle, 0);
            const int date = local_date(static_cast<std::time_t>(start));
            auto day = days.find(date);
            if (day == days.end() && !add) continue;
            if (day == days.end()) day = days.emplace(date, DaySum{static_cast<std::time_t>(local_day_start(start)), {}}).first;
            summary_merge(day->second.summary, column_summary(rows.handle, 1));
        }
        return step == SQLITE_DONE ? SQLITE_OK : step;
    };
    // The dates come from the range; their other intervals from beyond it.
    int code = look(from, to, true);
    if (code != SQLITE_OK || days.empty()) return code;
    std::map<int, DaySum> dates;
    dates.swap(days);
    for (auto& [number, day] : dates) days.emplace(number, DaySum{day.midnight, {}});
    const std::time_t lo = dates.begin()->second.midnight;
    const std::time_t hi = dates.rbegin()->second.midnight;
    code = look(lo > TIME_MIN + DAY_MARGIN_S ? lo - DAY_MARGIN_S : TIME_MIN,
                hi < TIME_MAX - ARCHIVE_DAY_S - 2 * DAY_MARGIN_S ? hi + ARCHIVE_DAY_S + 2 * DAY_MARGIN_S : TIME_MAX,
                false);
    if (code != SQLITE_OK) return code;
    Statement insert(db, "INSERT OR REPLACE INTO day (station_id, date, start_unix, " ARCHIVE_SUMMARY_COLUMNS
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    if (insert.code != SQLITE_OK) return insert.code;
    for (const auto& [number, day] : days) {
        if (day.summary.readings == 0) continue;
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", number / 10000, number / 100 % 100, number % 100);
        sqlite3_bind_int64(insert.handle, 1, station);
        sqlite3_bind_text(insert.handle, 2, text, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert.handle, 3, static_cast<sqlite3_int64>(day.midnight));
        archive_bind_summary(insert.handle, 4, day.summary);
        code = step_done(insert.handle);
        if (code != SQLITE_OK) return code;
    }
    return SQLITE_OK;
}

// Closes the interval under way: its row from its readings, then its day.
int close_interval(WeatherArchive& archive) {
    archive.interval_open = false;
    archive.prune_due = true;
    int code = write_intervals(archive.db, archive.station_id, archive.open_start, archive.open_end, 0,
                               [] { return false; });
    if (code == SQLITE_OK) code = write_days(archive.db, archive.station_id, archive.open_start, archive.open_end);
    return code;
}

// One row of the station's intervals: the last one starting at or before `time`
// (`before`), or the first one starting after it. False when there is none.
bool neighbour(sqlite3* db, std::int64_t station, std::time_t time, bool before, int& code,
               std::time_t& start, std::time_t& length, ReadingSummary* summary = nullptr) {
    Statement row(db, before ? "SELECT start_unix, length_s, " ARCHIVE_SUMMARY_COLUMNS
                               " FROM interval WHERE station_id = ?1 AND start_unix <= ?2"
                               " ORDER BY start_unix DESC LIMIT 1"
                             : "SELECT start_unix, length_s, " ARCHIVE_SUMMARY_COLUMNS
                               " FROM interval WHERE station_id = ?1 AND start_unix > ?2"
                               " ORDER BY start_unix LIMIT 1");
    code = row.code;
    if (code != SQLITE_OK) return false;
    sqlite3_bind_int64(row.handle, 1, station);
    sqlite3_bind_int64(row.handle, 2, static_cast<sqlite3_int64>(time));
    const int step = sqlite3_step(row.handle);
    if (step != SQLITE_ROW) {
        code = step == SQLITE_DONE ? SQLITE_OK : step;
        return false;
    }
    start = static_cast<std::time_t>(sqlite3_column_int64(row.handle, 0));
    length = static_cast<std::time_t>(sqlite3_column_int64(row.handle, 1));
    if (summary) *summary = column_summary(row.handle, 2);
    return true;
}

// The summaries after a reading went in: nothing while it falls in the interval under
// way. Else that interval closes, and the reading opens the next one, or, when the
// clock went back into an interval that has its row, goes into that row at once.
int summarise_reading(WeatherArchive& archive, const WeatherRecord& r) {
    if (archive.interval_open && r.time >= archive.open_start && r.time < archive.open_end) return SQLITE_OK;
    int code = archive.interval_open ? close_interval(archive) : SQLITE_OK;
    if (code != SQLITE_OK) return code;
    sqlite3* db = archive.db;
    const std::int64_t station = archive.station_id;
    std::time_t start = 0;
    std::time_t length = 0;
    ReadingSummary row;
    const bool has_before = neighbour(db, station, r.time, true, code, start, length, &row);
    if (code != SQLITE_OK) return code;
    if (has_before && r.time - start < length) {
        summary_add(row, r);
        code = write_interval(db, station, start, length, row);
        return code == SQLITE_OK ? write_days(db, station, start, start + 1) : code;
    }
    // A new interval, cut where it would overlap a row (made at another length).
    const std::time_t aligned = summary_interval_start(r.time, archive.settings.interval_s);
    archive.open_start = has_before ? std::max(aligned, start + length) : aligned;
    archive.open_end = aligned + archive.settings.interval_s;
    if (neighbour(db, station, r.time, false, code, start, length)) archive.open_end = std::min(archive.open_end, start);
    if (code != SQLITE_OK) return code;
    archive.interval_open = true;
    return SQLITE_OK;
}

// The interval under way when the station last stopped: its readings are those after
// the last interval row. It closes with the first reading past it, however much later.
// After a change of length it spans them all, from the new length's boundary before
// the first to the one after the last (not before the last row's end).
int load_open_interval(WeatherArchive& archive) {
    sqlite3* db = archive.db;
    const std::int64_t station = archive.station_id;
    archive.interval_open = false;
    archive.prune_due = true;
    int code = SQLITE_OK;
    std::time_t start = 0;
    std::time_t length = 0;
    const bool has_row = neighbour(db, station, TIME_MAX, true, code, start, length);
    if (code != SQLITE_OK) return code;
    const std::time_t summed_until = has_row ? start + length : TIME_MIN;
    Statement rest(db, "SELECT min(unix_time), max(unix_time) FROM record WHERE station_id = ?1 AND unix_time >= ?2");
    if (rest.code != SQLITE_OK) return rest.code;
    sqlite3_bind_int64(rest.handle, 1, station);
    sqlite3_bind_int64(rest.handle, 2, static_cast<sqlite3_int64>(summed_until));
    const int step = sqlite3_step(rest.handle);
    if (step != SQLITE_ROW) return step == SQLITE_DONE ? SQLITE_OK : step;
    if (sqlite3_column_type(rest.handle, 0) == SQLITE_NULL) return SQLITE_OK;  // nothing unsummed
    const std::time_t interval = archive.settings.interval_s;
    const std::time_t first = static_cast<std::time_t>(sqlite3_column_int64(rest.handle, 0));
    const std::time_t last = static_cast<std::time_t>(sqlite3_column_int64(rest.handle, 1));
    archive.open_start = std::max(summary_interval_start(first, interval), summed_until);
    archive.open_end = summary_interval_start(last, interval) + interval;
    archive.interval_open = true;
    return SQLITE_OK;
}

// --keep-readings: deletes a batch of the station's readings that are older than the
// days asked for and already summed (before the interval under way); more with the
// next record while a batch comes back full.
int prune_readings(WeatherArchive& archive, std::time_t now) {
    const long days = archive.settings.keep_readings_days;
    if (days <= 0 || !archive.prune_due) return SQLITE_OK;
    std::time_t before = now - static_cast<std::time_t>(days) * ARCHIVE_DAY_S;
    if (archive.interval_open) before = std::min(before, archive.open_start);
    Statement remove(archive.db,
                     "DELETE FROM record WHERE id IN (SELECT id FROM record WHERE station_id = ?1 AND"
                     " unix_time < ?2 ORDER BY unix_time LIMIT ?3)");
    if (remove.code != SQLITE_OK) return remove.code;
    sqlite3_bind_int64(remove.handle, 1, archive.station_id);
    sqlite3_bind_int64(remove.handle, 2, static_cast<sqlite3_int64>(before));
    sqlite3_bind_int(remove.handle, 3, PRUNE_BATCH);
    const int code = step_done(remove.handle);
    if (code == SQLITE_OK) archive.prune_due = sqlite3_changes(archive.db) == PRUNE_BATCH;
    return code;
}

// Version 1 to 2: the summary tables, every interval and day of every station summed
// from the readings at this run's length (the last interval too: a reading that falls
// in it later goes into its row), and the version, in one transaction.
int add_summaries(WeatherArchive& archive) {
    sqlite3* db = archive.db;
    std::int64_t readings = 0;
    int code = query(db, "SELECT count(*) FROM record", &readings);
    if (code != SQLITE_OK) return code;
    std::fprintf(stderr,
                 "weather_station: archive %s: schema version 1; adding the interval and day summaries of "
                 "its %lld readings (once)\n",
                 archive.path.c_str(), static_cast<long long>(readings));
    const auto began = std::chrono::steady_clock::now();
    code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) code = sqlite3_exec(db, ARCHIVE_SCHEMA_SUMMARIES, nullptr, nullptr, nullptr);
    {
        Statement stations(db, "SELECT id FROM station ORDER BY id");
        if (code == SQLITE_OK) code = stations.code;
        // Ctrl-C or SIGTERM ends it early, as it was before.
        const auto stop = [] { return ctrl_c_signal() != 0; };
        while (code == SQLITE_OK) {
            const int step = sqlite3_step(stations.handle);
            if (step != SQLITE_ROW) {
                if (step != SQLITE_DONE) code = step;
                break;
            }
            const std::int64_t station = sqlite3_column_int64(stations.handle, 0);
            code = write_intervals(db, station, TIME_MIN, TIME_MAX, archive.settings.interval_s, stop);
            if (code == SQLITE_OK) code = write_days(db, station, TIME_MIN, TIME_MAX);
        }
    }
    const std::string set_version = "PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION);
    if (code == SQLITE_OK) code = sqlite3_exec(db, set_version.c_str(), nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return code;
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::fprintf(stderr, "weather_station: archive %s: summaries added in %.1f s; now schema version %d\n",
                 archive.path.c_str(), took, ARCHIVE_SCHEMA_VERSION);
    return SQLITE_OK;
}

// Creates the schema in a new database; refuses a database this program did not make
// or one made by a newer version, rather than write into it.
bool prepare_schema(WeatherArchive& archive) {
    sqlite3* db = archive.db;
    std::int64_t version = 0;
    int code = query(db, "PRAGMA user_version", &version);
    if (code != SQLITE_OK) {
        report(archive, reason(db, code));
        return false;
    }
    if (version == 0) {
        std::int64_t tables = 0;
        code = query(db, "SELECT count(*) FROM sqlite_schema", &tables);
        if (code == SQLITE_OK && tables != 0) {
            report(archive, "holds other data than a weather archive; it is left as it is");
            return false;
        }
        if (code == SQLITE_OK) code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) code = sqlite3_exec(db, ARCHIVE_SCHEMA, nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) code = sqlite3_exec(db, ARCHIVE_SCHEMA_SUMMARIES, nullptr, nullptr, nullptr);
        const std::string set_version = "PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION);
        if (code == SQLITE_OK) code = sqlite3_exec(db, set_version.c_str(), nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            report(archive, reason(db, code));
            if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    } else if (version == ARCHIVE_SCHEMA_VERSION_READINGS) {
        code = add_summaries(archive);
        if ((code & 0xFF) == SQLITE_INTERRUPT && archive.trouble.empty()) {
            // The program ends: nothing is held, and the next start adds them.
            archive.trouble = "stopped";
            std::fprintf(stderr,
                         "weather_station: archive %s: stopped while adding the summaries; it stays at schema "
                         "version 1 until the next start adds them\n",
                         archive.path.c_str());
            return false;
        }
        if (code != SQLITE_OK) {
            report(archive, "the summaries could not be added (" + reason(db, code) +
                                "); it is left at schema version 1");
            return false;
        }
    } else if (version == ARCHIVE_SCHEMA_VERSION) {
        std::int64_t tables = 0;
        code = query(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('interval', 'day')",
                     &tables);
        if (code != SQLITE_OK || tables != 2) {
            report(archive, code != SQLITE_OK ? reason(db, code)
                                              : std::string("schema version 2 without its summary tables; it is "
                                                            "left as it is"));
            return false;
        }
    } else {
        report(archive, "schema version " + std::to_string(version) + ", this program writes " +
                            std::to_string(ARCHIVE_SCHEMA_VERSION) + "; it is left as it is");
        return false;
    }
    return true;
}

bool connect(WeatherArchive& archive) {
    if (archive.db) return true;
    // A new archive is readable by the owner's group (weather_report run as another user
    // in it) and not by everyone; SQLite gives the -wal and -shm files the same mode.
    const int made = ::open(archive.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (made >= 0) ::close(made);
    const int code = sqlite3_open_v2(archive.path.c_str(), &archive.db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3* db = archive.db;
    if (code != SQLITE_OK) {
        report(archive, reason(db, code));
        disconnect(archive);
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BUSY_WAIT_MS);
    // The -wal and -shm stay after the close: a reader that may not write the folder
    // cannot make them, and cannot read a WAL database without them.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // A file the system lets us read only opens read-only without an error.
    if (sqlite3_db_readonly(db, "main") == 1) {
        report(archive, "read-only");
        disconnect(archive);
        return false;
    }
    // WAL: a reader (weather_report) never blocks the logger.
    std::string mode;
    int step = query(db, "PRAGMA journal_mode = WAL", nullptr, &mode);
    if (step == SQLITE_OK && mode != "wal") {
        report(archive, "cannot be switched to WAL mode (journal mode " + mode + ")");
        disconnect(archive);
        return false;
    }
    if (step == SQLITE_OK) step = sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    archive.synced_at = 0;
    if (step != SQLITE_OK) {
        report(archive, reason(db, step));
        disconnect(archive);
        return false;
    }
    if (!prepare_schema(archive)) {
        disconnect(archive);
        return false;
    }
    step = sqlite3_prepare_v2(db, ARCHIVE_INSERT_RECORD, -1, &archive.insert, nullptr);
    if (step != SQLITE_OK) {
        report(archive, reason(db, step));
        disconnect(archive);
        return false;
    }
    // The file just read is the one the connection holds open; while it does, no other
    // file on that filesystem can get its inode number.
    struct stat file {};
    archive.file_known = stat(archive.path.c_str(), &file) == 0;
    archive.file_device = file.st_dev;
    archive.file_inode = file.st_ino;
    return true;
}

// SQLite writes on into the file it holds open, also once the path leads elsewhere:
// after an rm, every later record would go where nobody finds it. So before each
// store, one stat of the path (a system call against a two-second pass) tells whether
// it still leads to the open file; if not, the connection is closed and the store
// opens or creates the archive at the path. The WAL is first moved into the file it
// belongs to and emptied: SQLite's close leaves out both for a file that has moved, so
// an archive moved away would lack its latest records, and a new file at the path
// would take PATH-wal, still full of the old file's pages, for its own.
void follow_path(WeatherArchive& archive) {
    if (archive.db == nullptr || !archive.file_known) return;
    struct stat file {};
    const bool gone = stat(archive.path.c_str(), &file) != 0;
    // Another failure (a folder we may not search) tells nothing: go on as before.
    if (gone && errno != ENOENT && errno != ENOTDIR) return;
    if (!gone && file.st_dev == archive.file_device && file.st_ino == archive.file_inode) return;
    // A reader in the middle of its snapshot holds the WAL: tried again with the next
    // record, which goes to the old file meanwhile.
    if (sqlite3_wal_checkpoint_v2(archive.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
        return;
    }
    std::fprintf(stderr, "weather_station: archive %s: %s; records go on in the archive at that path\n",
                 archive.path.c_str(),
                 gone ? "the file was deleted or moved away" : "another file was put in its place");
    disconnect(archive);
}

std::string vane_list(const WeatherStation& station) {
    std::string list;
    for (const RomNumber& rom : station.vane_roms) {
        if (!list.empty()) list += ' ';
        list += record_rom_text(rom).data();
    }
    return list;
}

// The station's row: the one with the same chips and offset, else a new one. Inside the
// caller's transaction.
int find_station(WeatherArchive& archive) {
    const WeatherStation& s = archive.station;
    const RomText counter = record_rom_text(s.counter_rom);
    const RomText temperature = record_rom_text(s.temperature_rom);
    const RomText direction = record_rom_text(s.direction_rom);
    const std::string vanes = s.switch_method ? vane_list(s) : std::string();
    const char* method = s.switch_method ? "switch" : "atod";
    for (const char* sql :
         {"SELECT id FROM station WHERE method = ?1 AND counter_rom = ?2 AND temperature_rom = ?3"
          " AND direction_rom = ?4 AND vane_roms IS ?5 AND direction_offset = ?6",
          "INSERT INTO station (method, counter_rom, temperature_rom, direction_rom, vane_roms,"
          " direction_offset) VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id"}) {
        sqlite3_stmt* statement = nullptr;
        int code = sqlite3_prepare_v2(archive.db, sql, -1, &statement, nullptr);
        if (code != SQLITE_OK) return code;
        sqlite3_bind_text(statement, 1, method, -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, counter.data(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 3, temperature.data(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 4, direction.data(), -1, SQLITE_STATIC);
        if (s.switch_method) {
            sqlite3_bind_text(statement, 5, vanes.c_str(), -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_null(statement, 5);
        }
        sqlite3_bind_int(statement, 6, s.direction_offset);
        code = sqlite3_step(statement);
        if (code == SQLITE_ROW) archive.station_id = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        if (code == SQLITE_ROW) return SQLITE_OK;
        if (code != SQLITE_DONE) return code;
    }
    return SQLITE_ERROR;  // an insert that gave no id
}

int insert_record(WeatherArchive& archive, const WeatherRecord& r) {
    sqlite3_stmt* statement = archive.insert;
    const TimeText utc = record_utc_text(r.time);
    sqlite3_bind_int64(statement, 1, archive.station_id);
    sqlite3_bind_text(statement, 2, utc.data(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(r.time));
    sqlite3_bind_double(statement, 4, r.celsius);
    sqlite3_bind_double(statement, 5, r.fahrenheit);
    if (r.direction >= 0 && r.direction < NO_DIRECTION) {
        sqlite3_bind_int(statement, 6, r.direction);
    } else {
        sqlite3_bind_null(statement, 6);
    }
    sqlite3_bind_double(statement, 7, r.mph);
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

// Every held record in one transaction; all or none of them stored.
bool store_held(WeatherArchive& archive) {
    follow_path(archive);
    if (!connect(archive)) return false;
    sqlite3* db = archive.db;
    const std::time_t now = std::time(nullptr);
    // In WAL mode a FULL commit puts every commit before it on the disk too.
    const bool sync = now - archive.synced_at >= DISK_SYNC_INTERVAL_S || now < archive.synced_at;
    int code = SQLITE_OK;
    if (sync) code = sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK && archive.station_id == 0) {
        code = find_station(archive);
        if (code == SQLITE_OK) code = load_open_interval(archive);
    }
    // Each record with the summaries it closes.
    for (auto it = archive.held.begin(); code == SQLITE_OK && it != archive.held.end(); ++it) {
        code = insert_record(archive, *it);
        if (code == SQLITE_OK) code = summarise_reading(archive, *it);
    }
    if (code == SQLITE_OK && !archive.held.empty()) code = prune_readings(archive, archive.held.back().time);
    if (code == SQLITE_OK) code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (sync && code == SQLITE_OK) {
        archive.synced_at = now;
        // Left at FULL if this fails: slower, never less safe.
        (void)sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    }
    if (code != SQLITE_OK) {
        report(archive, reason(db, code));
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        // Its row may have gone with the rollback, and the interval's state with it.
        archive.station_id = 0;
        archive.interval_open = false;
        // A lock passes; after anything else a fresh connection starts from what the
        // file holds.
        if ((code & 0xFF) != SQLITE_BUSY && (code & 0xFF) != SQLITE_LOCKED) disconnect(archive);
        return false;
    }
    if (!archive.trouble.empty()) {
        std::fprintf(stderr, "weather_station: archive %s: working again, %zu held records stored",
                     archive.path.c_str(), archive.held.size());
        if (archive.dropped != 0) std::fprintf(stderr, ", %zu dropped", archive.dropped);
        std::fprintf(stderr, "\n");
    }
    archive.held.clear();
    archive.trouble.clear();
    archive.dropped = 0;
    return true;
}

}  // namespace

void archive_bind_summary(sqlite3_stmt* statement, int first, const ReadingSummary& s) {
    sqlite3_bind_int64(statement, first, s.readings);
    sqlite3_bind_int64(statement, first + 1, s.without_direction);
    sqlite3_bind_double(statement, first + 2, summary_mean_celsius(s));
    sqlite3_bind_double(statement, first + 3, s.celsius_min);
    sqlite3_bind_int64(statement, first + 4, static_cast<sqlite3_int64>(s.celsius_min_time));
    sqlite3_bind_double(statement, first + 5, s.celsius_max);
    sqlite3_bind_int64(statement, first + 6, static_cast<sqlite3_int64>(s.celsius_max_time));
    sqlite3_bind_double(statement, first + 7, summary_mean_mph(s));
    sqlite3_bind_double(statement, first + 8, s.gust_mph);
    sqlite3_bind_int64(statement, first + 9, static_cast<sqlite3_int64>(s.gust_time));
    double degrees = 0.0;
    if (summary_mean_direction(s, degrees)) {
        sqlite3_bind_double(statement, first + 10, degrees);
    } else {
        sqlite3_bind_null(statement, first + 10);
    }
    sqlite3_bind_double(statement, first + 11, s.direction_east);
    sqlite3_bind_double(statement, first + 12, s.direction_north);
}

bool archive_interval_valid(long seconds) {
    return seconds >= ARCHIVE_INTERVAL_MIN_S && seconds <= ARCHIVE_INTERVAL_MAX_S && ARCHIVE_DAY_S % seconds == 0;
}

void archive_open(WeatherArchive& archive, const char* path, const WeatherStation& station,
                  const ArchiveSettings& settings) {
    if (path == nullptr) return;
    archive.path = path;
    archive.station = station;
    archive.settings = settings;
    // A file size limit must refuse the write, not end the logger.
    signal(SIGXFSZ, SIG_IGN);
    connect(archive);
}

void archive_store(WeatherArchive& archive, const WeatherRecord& record) {
    if (archive.path.empty()) return;
    if (archive.held.size() >= ARCHIVE_HELD_MAX) {
        if (archive.dropped == 0) {
            std::fprintf(stderr,
                         "weather_station: archive %s: %zu records held, the oldest are now "
                         "dropped\n",
                         archive.path.c_str(), ARCHIVE_HELD_MAX);
        }
        archive.held.pop_front();
        ++archive.dropped;
    }
    archive.held.push_back(record);
    store_held(archive);
}

void archive_close(WeatherArchive& archive) {
    if (archive.path.empty()) return;
    if (!archive.held.empty() && !store_held(archive)) {
        std::fprintf(stderr, "weather_station: archive %s: %zu records could not be stored\n",
                     archive.path.c_str(), archive.held.size() + archive.dropped);
    }
    disconnect(archive);
}
