#pragma once
// The weather archive as another program reads it, for the tests of weather_station's
// outputs; header only, as these tests alone link SQLite.

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "apps/weather/archive_schema.h"
#include "support/weather_output.h"

namespace test_support {

// The archive as another program reads it, with a connection of its own.
class ArchiveReader {
  public:
    explicit ArchiveReader(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~ArchiveReader() { sqlite3_close(db_); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    bool ok() const { return db_ != nullptr; }

    // The first column of each row, as text ("" for NULL).
    std::vector<std::string> column(const std::string& sql) const {
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        if (!db_ || sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            return {"error: " + std::string(db_ ? sqlite3_errmsg(db_) : "not open")};
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(statement);
        return values;
    }
    std::string value(const std::string& sql) const {
        const auto values = column(sql);
        return values.empty() ? "" : values[0];
    }

    // Each record row written out as the console line it stands for.
    std::vector<std::string> record_lines() const {
        std::vector<std::string> lines;
        sqlite3_stmt* statement = nullptr;
        const char* sql =
            "SELECT unix_time, time_utc, temperature_c, temperature_f, direction, wind_mph"
            " FROM record ORDER BY id";
        if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return {"error"};
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const std::time_t when = sqlite3_column_int64(statement, 0);
            std::tm local{};
            std::tm utc{};
            localtime_r(&when, &local);
            gmtime_r(&when, &utc);
            char utc_text[32];
            std::strftime(utc_text, sizeof utc_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
            const double celsius = sqlite3_column_double(statement, 2);
            const double fahrenheit = sqlite3_column_double(statement, 3);
            const bool no_direction = sqlite3_column_type(statement, 4) == SQLITE_NULL;
            const int direction = no_direction ? 16 : sqlite3_column_int(statement, 4);
            char line[96];
            std::snprintf(line, sizeof line, "%02d:%02d:%02d,%5.1f, %02d,%5.1f", local.tm_hour,
                          local.tm_min, local.tm_sec, fahrenheit, direction,
                          sqlite3_column_double(statement, 5));
            std::string checked = line;
            // The other columns must agree with the ones the line shows.
            if (reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)) != std::string(utc_text)) {
                checked += " [time_utc differs]";
            }
            if (std::abs(celsius * 1.8 + 32 - fahrenheit) > 1e-3) checked += " [temperature_c differs]";
            if (!no_direction && direction > 15) checked += " [direction out of range]";
            lines.push_back(checked);
        }
        sqlite3_finalize(statement);
        return lines;
    }

    // Every row of a query as numbers, NULL as NaN.
    std::vector<std::vector<double>> numbers(const std::string& sql) const {
        std::vector<std::vector<double>> rows;
        sqlite3_stmt* statement = nullptr;
        if (!db_ || sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return rows;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<double>& row = rows.emplace_back();
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                row.push_back(sqlite3_column_type(statement, c) == SQLITE_NULL ? std::nan("")
                                                                               : sqlite3_column_double(statement, c));
            }
        }
        sqlite3_finalize(statement);
        return rows;
    }

  private:
    sqlite3* db_ = nullptr;
};

// What a summary row holds, as the checks below compute it again on their own.
struct ExpectedSummary {
    double readings = 0, without_direction = 0, celsius_sum = 0, celsius_min = 0, celsius_min_time = 0;
    double celsius_max = 0, celsius_max_time = 0, mph_sum = 0, gust = 0, gust_time = 0, east = 0, north = 0;

    // One reading, or one summary row's numbers (count first, as the tables order them).
    void add(double count, double without, double celsius_mean, double min, double min_time, double max,
             double max_time, double mph_mean, double gust_mph, double gust_at, double e, double n) {
        const bool first = readings == 0;
        if (first || min < celsius_min || (min == celsius_min && min_time < celsius_min_time)) {
            celsius_min = min;
            celsius_min_time = min_time;
        }
        if (first || max > celsius_max || (max == celsius_max && max_time < celsius_max_time)) {
            celsius_max = max;
            celsius_max_time = max_time;
        }
        if (first || gust_mph > gust || (gust_mph == gust && gust_at < gust_time)) {
            gust = gust_mph;
            gust_time = gust_at;
        }
        readings += count;
        without_direction += without;
        celsius_sum += celsius_mean * count;
        mph_sum += mph_mean * count;
        east += e;
        north += n;
    }
    void add_reading(double time, double celsius, double direction, double mph) {
        const bool known = !std::isnan(direction);
        const double radians = known ? direction * 22.5 * M_PI / 180.0 : 0.0;
        add(1, known ? 0 : 1, celsius, celsius, time, celsius, time, mph, mph, time, known ? std::sin(radians) : 0,
            known ? std::cos(radians) : 0);
    }
    // The vector mean in degrees from north, NaN when there is none.
    double direction() const {
        const double with = readings - without_direction;
        if (with <= 0 || std::hypot(east, north) < 1e-9 * with) return std::nan("");
        double degrees = std::atan2(east, north) * 180.0 / M_PI;
        return degrees < 0 ? degrees + 360.0 : degrees;
    }
    // The row's columns from `readings` on against these sums; "" when all agree.
    std::string differences(const std::vector<double>& row, std::size_t first) const {
        const double want[] = {readings,     without_direction, celsius_sum / readings, celsius_min,
                               celsius_min_time, celsius_max,   celsius_max_time,       mph_sum / readings,
                               gust,         gust_time,         direction(),            east,
                               north};
        const char* names[] = {"readings", "without_direction", "mean_c", "min_c", "min_unix", "max_c", "max_unix",
                               "mean_mph", "gust", "gust_unix", "direction", "east", "north"};
        std::string text;
        for (std::size_t i = 0; i < std::size(want); ++i) {
            double got = row[first + i];
            // Directions just west of north may round to either side of 0 = 360.
            if (i == 10 && !std::isnan(got) && !std::isnan(want[i])) got = want[i] + std::remainder(got - want[i], 360.0);
            const bool same = std::isnan(want[i]) ? std::isnan(got)
                                                  : !std::isnan(got) && std::abs(got - want[i]) <= 1e-9 * (1 + std::abs(want[i]));
            if (!same) text += std::string(" ") + names[i] + " " + std::to_string(got) + " want " + std::to_string(want[i]);
        }
        return text;
    }
};

// The archive's summaries against the rows they sum, one text per fault: each interval
// row against its readings (those from `readings_from` on: older ones may have been
// deleted), no two intervals overlapping, every reading in one interval or after its
// station's last (the interval under way), each day row against that local date's
// intervals (the local time zone of this process).
inline std::vector<std::string> summary_faults(const ArchiveReader& reader, double readings_from = -1e18) {
    std::vector<std::string> faults;
    const auto readings = reader.numbers(
        "SELECT station_id, unix_time, temperature_c, direction, wind_mph FROM record ORDER BY station_id, unix_time, id");
    const auto intervals = reader.numbers(
        "SELECT station_id, start_unix, length_s, readings, readings_without_direction, temperature_mean_c,"
        " temperature_min_c, temperature_min_unix, temperature_max_c, temperature_max_unix, wind_mean_mph, gust_mph,"
        " gust_unix, direction_deg, direction_east, direction_north FROM interval ORDER BY station_id, start_unix");
    const auto days = reader.numbers(
        "SELECT station_id, CAST(replace(date, '-', '') AS INTEGER), start_unix, readings, readings_without_direction,"
        " temperature_mean_c, temperature_min_c, temperature_min_unix, temperature_max_c, temperature_max_unix,"
        " wind_mean_mph, gust_mph, gust_unix, direction_deg, direction_east, direction_north FROM day"
        " ORDER BY station_id, date");
    std::size_t r = 0;
    std::vector<std::pair<std::pair<double, double>, ExpectedSummary>> day_sums;  // (station, date)
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        const auto& row = intervals[i];
        const double station = row[0], start = row[1], end = row[1] + row[2];
        const std::string name = "interval " + std::to_string(static_cast<long long>(start));
        if (i + 1 < intervals.size() && intervals[i + 1][0] == station && intervals[i + 1][1] < end) {
            faults.push_back(name + " overlaps the next");
        }
        // A station without intervals has its interval under way only.
        while (r < readings.size() && readings[r][0] < station) ++r;
        for (; r < readings.size() && readings[r][0] == station && readings[r][1] < start; ++r) {
            if (readings[r][1] >= readings_from) {
                faults.push_back("reading at " + std::to_string(static_cast<long long>(readings[r][1])) + " in no interval");
            }
        }
        ExpectedSummary sum;
        for (; r < readings.size() && readings[r][0] == station && readings[r][1] < end; ++r) {
            sum.add_reading(readings[r][1], readings[r][2], readings[r][3], readings[r][4]);
        }
        if (start >= readings_from) {
            const std::string wrong = sum.readings == 0 ? " no readings" : sum.differences(row, 3);
            if (!wrong.empty()) faults.push_back(name + ":" + wrong);
        }
        const std::time_t when = static_cast<std::time_t>(start);
        std::tm local{};
        localtime_r(&when, &local);
        const double date = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
        if (day_sums.empty() || day_sums.back().first != std::make_pair(station, date)) {
            day_sums.push_back({{station, date}, {}});
        }
        day_sums.back().second.add(row[3], row[4], row[5], row[6], row[7], row[8], row[9], row[10], row[11], row[12],
                                   row[14], row[15]);
        // Past a station's last interval, only the interval under way.
        if (i + 1 == intervals.size() || intervals[i + 1][0] != station) {
            while (r < readings.size() && readings[r][0] == station) ++r;
        }
    }
    if (day_sums.size() != days.size()) {
        faults.push_back(std::to_string(days.size()) + " day rows for " + std::to_string(day_sums.size()) + " dates");
    }
    for (std::size_t d = 0; d < std::min(days.size(), day_sums.size()); ++d) {
        const auto& row = days[d];
        const std::string name = "day " + std::to_string(static_cast<long long>(row[1]));
        if (std::make_pair(row[0], row[1]) != day_sums[d].first) {
            faults.push_back(name + " is not the date of the intervals");
            continue;
        }
        std::tm midnight{};
        midnight.tm_year = static_cast<int>(row[1]) / 10000 - 1900;
        midnight.tm_mon = static_cast<int>(row[1]) / 100 % 100 - 1;
        midnight.tm_mday = static_cast<int>(row[1]) % 100;
        midnight.tm_isdst = -1;
        if (row[2] != static_cast<double>(std::mktime(&midnight))) faults.push_back(name + ": start_unix");
        const std::string wrong = day_sums[d].second.differences(row, 3);
        if (!wrong.empty()) faults.push_back(name + ":" + wrong);
    }
    return faults;
}

// One reading of a version-1 archive; direction -1: not known.
struct V1Reading {
    int station;
    std::int64_t time;
    double celsius;
    int direction;
    double mph;
};

// A version-1 archive as weather_station wrote it before the summaries, with its schema
// and insert: station 1 of the values given ("method, counter_rom, temperature_rom,
// direction_rom, vane_roms, direction_offset"), station 2 another A/D station, and the
// readings in one transaction.
inline bool write_version1_archive(const std::string& path, const std::string& station1,
                                   const std::vector<V1Reading>& rows) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    const std::string setup = std::string("PRAGMA journal_mode = WAL; BEGIN; ") + ARCHIVE_SCHEMA +
                              "; PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION_READINGS) +
                              "; INSERT INTO station VALUES (1, " + station1 +
                              "), (2, 'atod', '1100000000000A1D', '2200000000000A10', '3300000000000A20', NULL, 3);";
    ok = ok && sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db, ARCHIVE_INSERT_RECORD, -1, &insert, nullptr) == SQLITE_OK;
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
        const V1Reading& r = rows[i];
        const std::time_t when = static_cast<std::time_t>(r.time);
        std::tm utc{};
        gmtime_r(&when, &utc);
        char utc_text[32];
        std::strftime(utc_text, sizeof utc_text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        sqlite3_bind_int(insert, 1, r.station);
        sqlite3_bind_text(insert, 2, utc_text, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, r.time);
        sqlite3_bind_double(insert, 4, r.celsius);
        sqlite3_bind_double(insert, 5, r.celsius * 1.8 + 32.0);
        if (r.direction >= 0) {
            sqlite3_bind_int(insert, 6, r.direction);
        } else {
            sqlite3_bind_null(insert, 6);
        }
        sqlite3_bind_double(insert, 7, r.mph);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Made-up readings of station 1 every `step` seconds in [from, to), with every direction
// and some unknown ones; the same for the same seed.
inline std::vector<V1Reading> made_up_readings(std::int64_t from, std::int64_t to, std::int64_t step,
                                               unsigned seed = 1) {
    std::vector<V1Reading> rows;
    std::uint32_t state = seed;
    const auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 8; };
    for (std::int64_t t = from; t < to; t += step) {
        const int direction = next() % 19;
        rows.push_back({1, t, static_cast<double>(next() % 800) / 16.0 - 10.0, direction > 15 ? -1 : direction,
                        static_cast<double>(next() % 400) / 10.0});
    }
    return rows;
}

// The console lines of the records, in order.
inline std::vector<std::string> lines_of(const std::vector<PrintedRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) lines.push_back(r.line);
    return lines;
}

}  // namespace test_support
