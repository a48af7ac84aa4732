#pragma once
// The weather archive as another program reads it, for the tests of weather_station's
// outputs; header only, as these tests alone link SQLite.

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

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

  private:
    sqlite3* db_ = nullptr;
};

// The console lines of the records, in order.
inline std::vector<std::string> lines_of(const std::vector<PrintedRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) lines.push_back(r.line);
    return lines;
}

}  // namespace test_support
