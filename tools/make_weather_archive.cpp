// make_weather_archive: fills a weather archive (the schema weather_station --archive
// writes, version 2: readings with their interval and day summaries, folded as the
// station folds them) for the report's benchmark, its tests and the screenshot in docs/:
// either the rows read from standard input, or days of a made-up weather.
//
//   make_weather_archive FILE --rows [OPTIONS] < rows   one "unix_time celsius direction
//                                                        mph" per line, direction -1 for
//                                                        not known
//   make_weather_archive FILE --days D [--interval S] [--gap-hours H] [--end T] [OPTIONS]
//       D days up to T (default: now) at one reading per S seconds (default 2.3), with
//       the station off for H hours (default 0) two thirds into the span.
// OPTIONS:
//   --archive-interval L   the intervals' length in seconds (default 300)
//   --readings-days R      store readings of the last R days only; the summaries of
//                          the days before come from made-up readings one per
//                          --summary-step seconds (default 60), which are not stored
//   --schema 1             readings only, as version 1 had them (no summaries)
// As at the station, the interval that holds the last reading is still open: it is in
// neither table.

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "apps/report/summaries.h"
#include "apps/weather/archive.h"
#include "apps/weather/archive_schema.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DAY = 86400.0;

int fail(sqlite3* db, const char* what) {
    std::fprintf(stderr, "make_weather_archive: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    return 1;
}

bool insert_reading(sqlite3_stmt* statement, const ReportRow& row) {
    char utc_text[32];
    const std::time_t when = static_cast<std::time_t>(row.time);
    std::tm utc{};
    gmtime_r(&when, &utc);
    std::strftime(utc_text, sizeof utc_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    sqlite3_bind_int64(statement, 1, 1);
    sqlite3_bind_text(statement, 2, utc_text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, row.time);
    sqlite3_bind_double(statement, 4, row.celsius);
    sqlite3_bind_double(statement, 5, row.fahrenheit);
    if (row.direction >= 0) {
        sqlite3_bind_int(statement, 6, row.direction);
    } else {
        sqlite3_bind_null(statement, 6);
    }
    sqlite3_bind_double(statement, 7, row.mph);
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return done;
}

constexpr const char* INSERT_INTERVAL =
    "INSERT INTO interval (station_id, start_unix, length_s, " ARCHIVE_SUMMARY_COLUMNS
    ") VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
constexpr const char* INSERT_DAY =
    "INSERT INTO day (station_id, start_unix, date, " ARCHIVE_SUMMARY_COLUMNS
    ") VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// ?2 is the interval's length or the day's date.
bool insert_summary(sqlite3_stmt* statement, const SummaryRow& row, bool day) {
    const ReadingSummary& s = row.summary;
    sqlite3_bind_int64(statement, 1, row.start);
    if (day) {
        const std::string date = local_text(row.start, "%Y-%m-%d");
        sqlite3_bind_text(statement, 2, date.c_str(), -1, SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_int64(statement, 2, row.length);
    }
    archive_bind_summary(statement, 3, s);
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return done;
}

// A day's warming and cooling on a slower drift, wind that rises by day with gusts and
// calm nights, and a vane turning over days; the vane is unread now and then.
ReportRow made_up(std::int64_t t, std::mt19937& random) {
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double day_phase = 2 * PI * std::fmod(static_cast<double>(t) - 9 * 3600.0, DAY) / DAY;
    const double season = -9.0 * std::cos(2 * PI * std::fmod(static_cast<double>(t) - 20 * DAY, 365.25 * DAY) /
                                          (365.25 * DAY));
    ReportRow row;
    row.time = t;
    row.celsius = 12.0 + season - 6.0 * std::cos(day_phase) +
                  3.0 * std::sin(2 * PI * static_cast<double>(t) / (5 * DAY)) + 0.15 * noise(random);
    row.celsius = std::round(row.celsius * 16.0) / 16.0;  // the sensor's steps
    row.fahrenheit = static_cast<float>(row.celsius * 1.8 + 32.0);
    const double wind = 7.0 - 6.0 * std::cos(day_phase) + 4.0 * std::sin(2 * PI * static_cast<double>(t) / (0.7 * DAY)) +
                        1.5 * noise(random);
    row.mph = std::max(0.0, wind);
    const double turn = 8.0 + 7.5 * std::sin(2 * PI * static_cast<double>(t) / (2.3 * DAY)) + 0.6 * noise(random);
    row.direction = (static_cast<int>(std::floor(turn)) % 16 + 16) % 16;
    if (uniform(random) < 0.01) row.direction = -1;
    return row;
}

// Readings in, summaries out as the station closes them: an interval when a reading
// falls past its end, its day with it.
class Archive {
public:
    Archive(sqlite3* db, sqlite3_stmt* reading, sqlite3_stmt* interval, sqlite3_stmt* day, std::int64_t length)
        : db_(db), reading_(reading), interval_(interval), day_(day), length_(length) {}

    bool add(const ReportRow& row, bool store) {
        if (store && !insert_reading(reading_, row)) return false;
        ++readings_;
        if (interval_ == nullptr) return true;
        summaries_add_reading(open_, row, length_);
        if (open_.size() < 2) return true;
        const SummaryRow closed = open_.front();
        open_.erase(open_.begin());
        if (!days_.empty() && days_.back().start != local_day_start(closed.start)) {
            if (!insert_summary(day_, days_.back(), true)) return false;
            days_.clear();
        }
        summaries_add_to_days(days_, closed);
        ++intervals_;
        return insert_summary(interval_, closed, false);
    }

    // The day of the last closed interval; the open interval stays out, as at the station.
    bool finish() { return days_.empty() || insert_summary(day_, days_.back(), true); }

    std::size_t readings() const { return readings_; }
    std::size_t intervals() const { return intervals_; }

private:
    sqlite3* db_;
    sqlite3_stmt* reading_;
    sqlite3_stmt* interval_;
    sqlite3_stmt* day_;
    std::int64_t length_;
    std::vector<SummaryRow> open_;
    std::vector<SummaryRow> days_;
    std::size_t readings_ = 0;
    std::size_t intervals_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "Usage: make_weather_archive FILE --rows [OPTIONS] < rows\n"
                     "       make_weather_archive FILE --days D [--interval S] [--gap-hours H] [--end T] [OPTIONS]\n"
                     "OPTIONS: --archive-interval L, --readings-days R, --summary-step S, --schema 1\n");
        return 1;
    }
    const char* path = argv[1];
    bool rows_from_input = false;
    double days = 0.0;
    double interval = 2.3;
    double gap_hours = 0.0;
    double readings_days = -1.0;
    double summary_step = 60.0;
    long long length = DEFAULT_INTERVAL_SECONDS;
    int schema = SUMMARIES_SCHEMA_VERSION;
    std::int64_t end = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--rows") {
            rows_from_input = true;
        } else if (arg == "--days" && has_value) {
            days = std::atof(argv[++i]);
        } else if (arg == "--interval" && has_value) {
            interval = std::atof(argv[++i]);
        } else if (arg == "--gap-hours" && has_value) {
            gap_hours = std::atof(argv[++i]);
        } else if (arg == "--end" && has_value) {
            end = std::atoll(argv[++i]);
        } else if (arg == "--archive-interval" && has_value) {
            length = std::atoll(argv[++i]);
        } else if (arg == "--readings-days" && has_value) {
            readings_days = std::atof(argv[++i]);
        } else if (arg == "--summary-step" && has_value) {
            summary_step = std::atof(argv[++i]);
        } else if (arg == "--schema" && has_value) {
            schema = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "make_weather_archive: unknown or incomplete argument %s\n", arg.c_str());
            return 1;
        }
    }
    if (!rows_from_input && (days <= 0.0 || interval <= 0.0 || summary_step <= 0.0)) {
        std::fprintf(stderr, "make_weather_archive: --rows, or --days with a positive count\n");
        return 1;
    }
    if (length < 60 || length > 3600 || 86400 % length != 0 || (schema != 1 && schema != SUMMARIES_SCHEMA_VERSION)) {
        std::fprintf(stderr, "make_weather_archive: --archive-interval divides a day, 60 to 3600; --schema is 1 or 2\n");
        return 1;
    }

    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) return fail(db, path);
    const bool summaries = schema == SUMMARIES_SCHEMA_VERSION;
    const std::string sql = std::string("PRAGMA journal_mode = WAL; BEGIN;") + ARCHIVE_SCHEMA +
                            (summaries ? ARCHIVE_SCHEMA_SUMMARIES : "") + "PRAGMA user_version = " +
                            std::to_string(schema) + ";" +
                            "INSERT INTO station (method, counter_rom, temperature_rom, direction_rom,"
                            " direction_offset) VALUES ('atod', '4600000005A0011D', 'EA000801E5A00110',"
                            " 'F00000000AA00120', 0);";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "schema");
    sqlite3_stmt* statements[3] = {};
    const char* texts[3] = {ARCHIVE_INSERT_RECORD, INSERT_INTERVAL, INSERT_DAY};
    for (int k = 0; k < (summaries ? 3 : 1); ++k) {
        if (sqlite3_prepare_v2(db, texts[k], -1, &statements[k], nullptr) != SQLITE_OK) return fail(db, "insert");
    }
    Archive archive(db, statements[0], statements[1], statements[2], length);
    bool ok = true;
    if (rows_from_input) {
        ReportRow row{};
        long long t = 0;
        while (ok && std::scanf("%lld %lf %d %lf", &t, &row.celsius, &row.direction, &row.mph) == 4) {
            row.time = t;
            // The station stores the °F it printed and the °C taken from it.
            row.fahrenheit = row.celsius * 1.8 + 32.0;
            ok = archive.add(row, true);
        }
    } else {
        std::mt19937 random(1);
        const double span = days * DAY;
        const double gap_start = span * 2.0 / 3.0;
        const double gap_end = gap_start + gap_hours * 3600.0;
        const double start = static_cast<double>(end) - span;
        const double stored_from = readings_days < 0.0 ? 0.0 : span - readings_days * DAY;
        for (double offset = interval; ok && offset <= span;) {
            const bool store = offset >= stored_from;
            if (!(offset > gap_start && offset < gap_end)) {
                ok = archive.add(made_up(static_cast<std::int64_t>(start + offset), random), store);
            }
            offset += store ? interval : summary_step;
        }
    }
    ok = ok && (!summaries || archive.finish());
    for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
    if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "records");
    sqlite3_close(db);
    std::printf("%zu readings, %zu intervals\n", archive.readings(), archive.intervals());
    return 0;
}
