#pragma once
// The weather archive: every record also stored in an SQLite database, one row per
// record, committed before the record's console line is printed. A database that
// cannot be used costs one line on standard error and no record: records are held in
// memory (up to ARCHIVE_HELD_MAX) and written when the database works again.
// Beside the readings, the archive sums them per interval (ARCHIVE_INTERVAL_DEFAULT_S
// unless set) and per local day; an interval's row goes in with the reading that closes
// it, in the same transaction. A version-1 archive (readings only) gets its summaries,
// in one transaction, when it is first opened.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "apps/weather/reading_summary.h"
#include "apps/weather/record.h"
#include "apps/weather/station.h"

// The interval lengths a station may use: whole divisors of a day, so that every local
// day that starts on a whole hour starts an interval too.
inline constexpr std::time_t ARCHIVE_INTERVAL_DEFAULT_S = 300;
inline constexpr std::time_t ARCHIVE_INTERVAL_MIN_S = 60;
inline constexpr std::time_t ARCHIVE_INTERVAL_MAX_S = 3600;
inline constexpr std::time_t ARCHIVE_DAY_S = 86400;
inline constexpr long ARCHIVE_KEEP_DAYS_MAX = 36500;

struct ArchiveSettings {
    std::time_t interval_s = ARCHIVE_INTERVAL_DEFAULT_S;
    long keep_readings_days = 0;  // 0: keep every reading
};

// True for a length archive_open takes: ARCHIVE_INTERVAL_MIN_S to _MAX_S, dividing a day.
bool archive_interval_valid(long seconds);

struct sqlite3;
struct sqlite3_stmt;

// About a day of records at one per 2.3 s; past it the oldest held record goes first.
inline constexpr std::size_t ARCHIVE_HELD_MAX = 40000;

struct WeatherArchive {
    std::string path;                  // empty: no archive, every call does nothing
    WeatherStation station{};
    ArchiveSettings settings;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    std::int64_t station_id = 0;       // the station's row, found at the first write
    // The interval under way: [open_start, open_end), summed from its readings in the
    // table when it closes. Known once station_id is; none after a reading went into
    // an interval that already had its row.
    bool interval_open = false;
    std::time_t open_start = 0;
    std::time_t open_end = 0;
    bool prune_due = false;            // --keep-readings: look for old readings now
    std::deque<WeatherRecord> held;    // not yet stored, oldest first
    std::string trouble;               // the reason reported; empty while it works
    std::size_t dropped = 0;           // held records given up since it last worked
    std::time_t synced_at = 0;         // the last commit that waited for the disk
    bool file_known = false;           // the open file's identity below was taken
    dev_t file_device = 0;             // the file the connection writes, as stat shows it
    ino_t file_inode = 0;
};

// Opens (or creates) the archive at path for this station; nullptr leaves the archive
// off. A failure is reported and the open is tried again with the next record.
void archive_open(WeatherArchive& archive, const char* path, const WeatherStation& station,
                  const ArchiveSettings& settings = {});
// Stores one record, with any records held before it, in one transaction. When the path
// no longer leads to the open file (deleted, moved away, replaced), says so and opens or
// creates the archive at the path again first.
void archive_store(WeatherArchive& archive, const WeatherRecord& record);
// Binds a summary's columns (ARCHIVE_SUMMARY_COLUMNS) from parameter `first` on; the
// station and the archive generator of the tests write rows alike with it.
void archive_bind_summary(sqlite3_stmt* statement, int first, const ReadingSummary& summary);
// Tries once more to store what is held, reports what could not be, and closes.
void archive_close(WeatherArchive& archive);
