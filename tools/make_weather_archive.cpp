// make_weather_archive: fills a weather archive (the schema weather_station --archive
// writes) with records, for the report's benchmark, its browser test and the screenshot
// in docs/: either the rows read from standard input, or days of a made-up weather.
//
//   make_weather_archive FILE --rows < rows      one "unix_time celsius direction mph"
//                                                per line, direction -1 for not known
//   make_weather_archive FILE --days D [--interval S] [--gap-hours H] [--end T]
//       D days up to T (default: now) at one record per S seconds (default 2.3), with
//       the station off for H hours (default 0) two thirds into the span.

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "apps/weather/archive_schema.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DAY = 86400.0;

struct Row {
    std::int64_t time;
    double celsius;
    int direction;
    double mph;
};

int fail(sqlite3* db, const char* what) {
    std::fprintf(stderr, "make_weather_archive: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    return 1;
}

bool insert(sqlite3_stmt* statement, const Row& row) {
    char utc_text[32];
    const std::time_t when = static_cast<std::time_t>(row.time);
    std::tm utc{};
    gmtime_r(&when, &utc);
    std::strftime(utc_text, sizeof utc_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    sqlite3_bind_int64(statement, 1, 1);
    sqlite3_bind_text(statement, 2, utc_text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, row.time);
    sqlite3_bind_double(statement, 4, row.celsius);
    sqlite3_bind_double(statement, 5, row.celsius * 1.8 + 32.0);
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

// A day's warming and cooling on a slower drift, wind that rises by day with gusts and
// calm nights, and a vane turning over days; the vane is unread now and then.
Row made_up(std::int64_t t, std::mt19937& random) {
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double day_phase = 2 * PI * std::fmod(static_cast<double>(t) - 9 * 3600.0, DAY) / DAY;
    Row row;
    row.time = t;
    row.celsius = 12.0 - 6.0 * std::cos(day_phase) + 3.0 * std::sin(2 * PI * static_cast<double>(t) / (5 * DAY)) +
                  0.15 * noise(random);
    row.celsius = std::round(row.celsius * 16.0) / 16.0;  // the sensor's steps
    const double wind = 7.0 - 6.0 * std::cos(day_phase) + 4.0 * std::sin(2 * PI * static_cast<double>(t) / (0.7 * DAY)) +
                        1.5 * noise(random);
    row.mph = std::max(0.0, wind);
    const double turn = 8.0 + 7.5 * std::sin(2 * PI * static_cast<double>(t) / (2.3 * DAY)) + 0.6 * noise(random);
    row.direction = (static_cast<int>(std::floor(turn)) % 16 + 16) % 16;
    if (uniform(random) < 0.01) row.direction = -1;
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "Usage: make_weather_archive FILE --rows < rows\n"
                     "       make_weather_archive FILE --days D [--interval S] [--gap-hours H] [--end T]\n");
        return 1;
    }
    const char* path = argv[1];
    bool rows_from_input = false;
    double days = 0.0;
    double interval = 2.3;
    double gap_hours = 0.0;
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
        } else {
            std::fprintf(stderr, "make_weather_archive: unknown or incomplete argument %s\n", arg.c_str());
            return 1;
        }
    }
    if (!rows_from_input && (days <= 0.0 || interval <= 0.0)) {
        std::fprintf(stderr, "make_weather_archive: --rows, or --days with a positive count\n");
        return 1;
    }

    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) return fail(db, path);
    const std::string schema = std::string("PRAGMA journal_mode = WAL; BEGIN;") + ARCHIVE_SCHEMA +
                               "PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION) + ";" +
                               "INSERT INTO station (method, counter_rom, temperature_rom, direction_rom,"
                               " direction_offset) VALUES ('atod', '4600000005A0011D', 'EA000801E5A00110',"
                               " 'F00000000AA00120', 0);";
    if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "schema");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, ARCHIVE_INSERT_RECORD, -1, &statement, nullptr) != SQLITE_OK) {
        return fail(db, "insert");
    }
    std::size_t count = 0;
    bool ok = true;
    if (rows_from_input) {
        Row row{};
        long long t = 0;
        while (ok && std::scanf("%lld %lf %d %lf", &t, &row.celsius, &row.direction, &row.mph) == 4) {
            row.time = t;
            ok = insert(statement, row);
            ++count;
        }
    } else {
        std::mt19937 random(1);
        const double span = days * DAY;
        const double gap_start = span * 2.0 / 3.0;
        const double gap_end = gap_start + gap_hours * 3600.0;
        const double start = static_cast<double>(end) - span;
        for (double offset = interval; ok && offset <= span; offset += interval) {
            if (offset > gap_start && offset < gap_end) continue;
            ok = insert(statement, made_up(static_cast<std::int64_t>(start + offset), random));
            ++count;
        }
    }
    sqlite3_finalize(statement);
    if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "records");
    sqlite3_close(db);
    std::printf("%zu records\n", count);
    return 0;
}
