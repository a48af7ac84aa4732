#pragma once
// The weather archive: every record also stored in an SQLite database, one row per
// record, committed before the record's console line is printed. A database that
// cannot be used costs one line on standard error and no record: records are held in
// memory (up to ARCHIVE_HELD_MAX) and written when the database works again.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

#include "apps/weather/record.h"
#include "apps/weather/station.h"

struct sqlite3;
struct sqlite3_stmt;

// About a day of records at one per 2.3 s; past it the oldest held record goes first.
inline constexpr std::size_t ARCHIVE_HELD_MAX = 40000;

struct WeatherArchive {
    std::string path;                  // empty: no archive, every call does nothing
    WeatherStation station{};
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    std::int64_t station_id = 0;       // the station's row, found at the first write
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
void archive_open(WeatherArchive& archive, const char* path, const WeatherStation& station);
// Stores one record, with any records held before it, in one transaction. When the path
// no longer leads to the open file (deleted, moved away, replaced), says so and opens or
// creates the archive at the path again first.
void archive_store(WeatherArchive& archive, const WeatherRecord& record);
// Tries once more to store what is held, reports what could not be, and closes.
void archive_close(WeatherArchive& archive);
