// The archive's interval and day summaries, driven through archive_open/_store/_close
// on a real SQLite file with records of chosen times: every number against the rows it
// sums, across restarts, stops, changes of length, a clock that goes back, a locked
// database, a DST night, the migration of a version-1 archive and --keep-readings.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/weather/archive.h"
#include "apps/weather/reading_summary.h"
#include "e2e/archive_reader.h"
#include "support/process.h"

namespace {

using test_support::ArchiveReader;
using test_support::made_up_readings;
using test_support::summary_faults;
using test_support::TempDir;
using test_support::V1Reading;
using test_support::write_version1_archive;

// Central European time: its autumn night has 25 hours.
constexpr const char* ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";
// The default station's row in the version-1 files: all chips zero.
constexpr const char* ZERO_STATION = "'atod', '0000000000000000', '0000000000000000', '0000000000000000', NULL, 0";

class ArchiveSummaries : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        saved_zone_ = zone ? zone : "";
        had_zone_ = zone != nullptr;
        setenv("TZ", ZONE, 1);
        tzset();
        path_ = dir_.path() + "/weather.db";
    }
    void TearDown() override {
        if (had_zone_) {
            setenv("TZ", saved_zone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    static std::time_t local(int year, int month, int day, int hour, int minute) {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_isdst = -1;
        return std::mktime(&t);
    }
    static WeatherRecord reading(std::time_t t, double celsius, int direction, double mph) {
        WeatherRecord r;
        r.time = t;
        r.celsius = celsius;
        r.fahrenheit = celsius * 1.8 + 32.0;
        r.direction = static_cast<std::int16_t>(direction);
        r.mph = mph;
        return r;
    }
    // Records every `step` seconds in [from, to), values made up from the time.
    void store_span(WeatherArchive& archive, std::time_t from, std::time_t to, std::time_t step) {
        for (const V1Reading& r : made_up_readings(from, to, step, static_cast<unsigned>(from))) {
            archive_store(archive, reading(r.time, r.celsius, r.direction < 0 ? NO_DIRECTION : r.direction, r.mph));
        }
    }
    void expect_sound(double readings_from = -1e18) {
        ArchiveReader reader(path_);
        ASSERT_TRUE(reader.ok());
        EXPECT_EQ(reader.value("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(reader.value("PRAGMA user_version"), "2");
        const auto faults = summary_faults(reader, readings_from);
        EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << (faults.empty() ? "" : faults[0]);
    }
    std::string interval_row(std::time_t start) {
        return ArchiveReader(path_).value("SELECT length_s || ' ' || readings FROM interval WHERE start_unix = " +
                                          std::to_string(start));
    }
    std::string count_in(std::time_t from, std::time_t to) {
        return ArchiveReader(path_).value("SELECT count(*) FROM record WHERE unix_time >= " + std::to_string(from) +
                                          " AND unix_time < " + std::to_string(to));
    }

    TempDir dir_;
    std::string path_;
    WeatherStation station_{};

  private:
    std::string saved_zone_;
    bool had_zone_ = false;
};

TEST_F(ArchiveSummaries, EveryRowSumsItsReadingsAcrossRestartsStopsLengthsAndAClockGoingBack) {
    // From the evening before the autumn clock change into its morning.
    const std::time_t t0 = local(2026, 10, 24, 21, 0);
    const std::time_t t1 = local(2026, 10, 25, 5, 0);
    ASSERT_EQ(t1 - t0, 9 * 3600);  // one hour more than the clock shows
    {
        WeatherArchive archive;
        archive_open(archive, path_.c_str(), station_);
        store_span(archive, t0, t1 + 130, 23);  // stops 2 min 10 s into an interval
        archive_close(archive);
    }
    // The interval under way has no row until a reading past it arrives.
    EXPECT_EQ(interval_row(t1), "");
    expect_sound();
    {
        // Started again within it: its earlier readings are counted once with the new ones.
        WeatherArchive archive;
        archive_open(archive, path_.c_str(), station_);
        store_span(archive, t1 + 140, t1 + 290, 23);
        archive_close(archive);
    }
    EXPECT_EQ(interval_row(t1), "");
    const std::time_t later = t1 + 2 * 3600 + 7;
    {
        // Stopped across intervals: the one under way closes with the first reading after.
        WeatherArchive archive;
        archive_open(archive, path_.c_str(), station_);
        archive_store(archive, reading(later, 5.0, 3, 1.0));
        EXPECT_EQ(interval_row(t1), "300 " + count_in(t1, t1 + 300));
        store_span(archive, later + 20, later + 200, 20);
        archive_close(archive);
    }
    {
        // Another length: the interval under way (started at 300 s) grows to the hour.
        WeatherArchive archive;
        archive_open(archive, path_.c_str(), station_, {3600, 0});
        store_span(archive, later + 210, later + 2 * 3600, 31);
        archive_close(archive);
    }
    EXPECT_EQ(interval_row(later - 7), "3600 " + count_in(later - 7, later - 7 + 3600));
    {
        // And back to a minute, within the hour under way: it is cut at minute boundaries.
        WeatherArchive archive;
        archive_open(archive, path_.c_str(), station_, {60, 0});
        const std::time_t at = later - 7 + 2 * 3600 + 1000;
        store_span(archive, at, at + 600, 13);
        // The clock goes back by an hour, into intervals that have their rows.
        const std::time_t back = later - 7 + 3600 + 100;
        const std::string before = interval_row(later - 7 + 3600);
        archive_store(archive, reading(back, -3.0, 15, 9.0));
        EXPECT_EQ(interval_row(later - 7 + 3600), "3600 " + count_in(later - 7 + 3600, later - 7 + 7200));
        EXPECT_NE(interval_row(later - 7 + 3600), before);
        archive_store(archive, reading(back + 2, -3.5, 1, 8.0));
        store_span(archive, at + 600, at + 900, 13);
        archive_close(archive);
    }
    expect_sound();
    ArchiveReader reader(path_);
    // Two local dates, the second 25 hours long, and every reading of them in its row.
    EXPECT_EQ(reader.column("SELECT date FROM day"), (std::vector<std::string>{"2026-10-24", "2026-10-25"}));
    EXPECT_EQ(reader.value("SELECT start_unix FROM day WHERE date = '2026-10-25'"),
              std::to_string(local(2026, 10, 25, 0, 0)));
}

TEST_F(ArchiveSummaries, ReadingsHeldWhileLockedGoInWithTheIntervalsTheyClose) {
    const std::time_t t0 = local(2026, 6, 1, 12, 0);
    WeatherArchive archive;
    archive_open(archive, path_.c_str(), station_);
    store_span(archive, t0, t0 + 200, 20);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Across two interval boundaries while the other writer holds the lock.
    for (std::time_t t : {t0 + 250, t0 + 320, t0 + 610}) archive_store(archive, reading(t, 20.0, 4, 3.0));
    EXPECT_EQ(archive.held.size(), 3u);
    EXPECT_EQ(interval_row(t0), "");
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    archive_store(archive, reading(t0 + 620, 21.0, 5, 2.0));
    EXPECT_TRUE(archive.held.empty());
    EXPECT_EQ(interval_row(t0), "300 " + count_in(t0, t0 + 300));
    EXPECT_EQ(interval_row(t0 + 300), "300 1");
    archive_close(archive);
    expect_sound();
}

TEST_F(ArchiveSummaries, DirectionIsTheVectorMeanAcrossNorth) {
    struct Case {
        const char* name;
        std::vector<int> directions;  // NO_DIRECTION: not known
        double degrees;               // NaN: no mean direction
    };
    const double none = std::nan("");
    const Case cases[] = {
        {"NNW and NNE", {15, 1}, 0.0},
        {"NW to NE", {14, 15, 0, 1}, 348.75},  // the plain mean of 315, 337.5, 0, 22.5 is 168.75
        {"N, N, NNW", {0, 0, 15}, 360.0 - std::atan2(std::sin(M_PI / 8), 2 + std::cos(M_PI / 8)) * 180 / M_PI},
        {"W and N", {12, 0}, 315.0},
        {"E", {4, NO_DIRECTION}, 90.0},
        {"N and S cancel", {0, 8}, none},
        {"none known", {NO_DIRECTION, NO_DIRECTION}, none},
    };
    const std::time_t t0 = local(2026, 3, 1, 10, 0);
    WeatherArchive archive;
    archive_open(archive, path_.c_str(), station_);
    std::time_t start = t0;
    for (const Case& c : cases) {
        std::time_t t = start;
        for (int d : c.directions) archive_store(archive, reading(t += 10, 1.0, d, 2.0));
        start += 300;
    }
    archive_store(archive, reading(start, 1.0, 0, 2.0));  // closes the last case's interval
    archive_close(archive);
    ArchiveReader reader(path_);
    start = t0;
    for (const Case& c : cases) {
        const auto row = reader.numbers("SELECT direction_deg, readings_without_direction FROM interval"
                                        " WHERE start_unix = " + std::to_string(start));
        start += 300;
        ASSERT_EQ(row.size(), 1u) << c.name;
        if (std::isnan(c.degrees)) {
            EXPECT_TRUE(std::isnan(row[0][0])) << c.name << ": " << row[0][0];
        } else {
            // 0 and 360 are the same direction; the column keeps [0, 360).
            EXPECT_GE(row[0][0], 0.0) << c.name;
            EXPECT_LT(row[0][0], 360.0) << c.name;
            EXPECT_NEAR(std::remainder(row[0][0] - c.degrees, 360.0), 0.0, 1e-9) << c.name << ": " << row[0][0];
        }
        int unknown = 0;
        for (int d : c.directions) unknown += d == NO_DIRECTION;
        EXPECT_EQ(row[0][1], unknown) << c.name;
    }
    expect_sound();
}

TEST_F(ArchiveSummaries, Version1ArchiveGetsEverySummaryOnceOnFirstOpen) {
    const std::time_t t0 = local(2026, 3, 27, 18, 0);  // across the spring change: a 23-hour day
    std::vector<V1Reading> rows = made_up_readings(t0, t0 + 3 * 86400, 97);
    const std::time_t last = rows.back().time;  // station 1's last reading
    for (V1Reading r : made_up_readings(t0 + 500, t0 + 86400, 301, 7)) {
        r.station = 2;  // another station's readings in the same file
        rows.push_back(r);
    }
    ASSERT_TRUE(write_version1_archive(path_, ZERO_STATION, rows));
    for (int run = 0; run < 2; ++run) {
        WeatherArchive archive;
        archive_open(archive, path_.c_str(), station_, {600, 0});
        ASSERT_NE(archive.db, nullptr);
        archive_close(archive);
        expect_sound();
        ArchiveReader reader(path_);
        // Every interval closed, the last one too: every reading is in a row.
        EXPECT_EQ(reader.value("SELECT sum(readings) FROM interval"), std::to_string(rows.size())) << run;
        EXPECT_EQ(reader.value("SELECT count(DISTINCT station_id) FROM interval"), "2");
        EXPECT_EQ(reader.value("SELECT count(*) FROM interval WHERE length_s <> 600"), "0");
        EXPECT_EQ(reader.value("SELECT count(*) FROM day WHERE station_id = 1"), "4");
    }
    // A reading into the last interval goes into its row.
    WeatherArchive archive;
    archive_open(archive, path_.c_str(), station_, {600, 0});
    archive_store(archive, reading(last + 1, 9.0, 2, 2.0));
    archive_close(archive);
    expect_sound();
}

TEST_F(ArchiveSummaries, KeepReadingsDeletesOldReadingsInBatchesAndKeepsTheirSummaries) {
    const std::time_t end = local(2026, 5, 20, 12, 0);
    const std::vector<V1Reading> rows = made_up_readings(end - 10 * 86400, end, 60);
    ASSERT_TRUE(write_version1_archive(path_, ZERO_STATION, rows));
    const std::time_t cutoff = end + 100 - 3 * 86400;
    const std::string old_count = "SELECT count(*) FROM record WHERE unix_time < " + std::to_string(cutoff);
    const std::string summaries = "SELECT group_concat(start_unix || readings || temperature_mean_c || "
                                  "quote(direction_deg), ' ') FROM (SELECT * FROM interval ORDER BY start_unix)";
    const std::string day_summaries = "SELECT group_concat(date || readings || gust_mph, ' ') FROM day";
    WeatherArchive archive;
    archive_open(archive, path_.c_str(), station_, {300, 3});
    const std::string intervals_before = ArchiveReader(path_).value(summaries);
    const std::string days_before = ArchiveReader(path_).value(day_summaries);
    const long old = std::stol(ArchiveReader(path_).value(old_count));
    ASSERT_GT(old, 3000);
    archive_store(archive, reading(end + 100, 10.0, 3, 3.0));
    // One batch a record while there is more.
    EXPECT_EQ(std::stol(ArchiveReader(path_).value(old_count)), old - 1000);
    for (int k = 0; k < old / 1000 + 1; ++k) archive_store(archive, reading(end + 101 + k, 10.0, 3, 3.0));
    archive_close(archive);
    ArchiveReader reader(path_);
    EXPECT_EQ(reader.value(old_count), "0");
    EXPECT_EQ(reader.value("SELECT count(*) FROM record WHERE unix_time >= " + std::to_string(cutoff)),
              std::to_string(static_cast<long>(rows.size()) - old + 2 + old / 1000));
    EXPECT_EQ(reader.value(summaries), intervals_before);
    EXPECT_EQ(reader.value(day_summaries), days_before);
    expect_sound(static_cast<double>(summary_interval_start(cutoff, 300) + 300));
}

}  // namespace
