#pragma once
// The weather archive's tables, as weather_station writes them and weather_report and
// the archive generator of the benchmarks read or fill them.

// Kept in PRAGMA user_version; a database of another version is left untouched.
inline constexpr int ARCHIVE_SCHEMA_VERSION = 1;

inline constexpr const char* ARCHIVE_SCHEMA =
    "CREATE TABLE station ("
    " id INTEGER PRIMARY KEY,"
    " method TEXT NOT NULL CHECK (method IN ('atod', 'switch')),"
    " counter_rom TEXT NOT NULL,"       // the station's id
    " temperature_rom TEXT NOT NULL,"
    " direction_rom TEXT NOT NULL,"     // the A/D converter or the switch
    " vane_roms TEXT,"                  // switch method: vane positions 0-7, space apart
    " direction_offset INTEGER NOT NULL);"
    "CREATE TABLE record ("
    " id INTEGER PRIMARY KEY,"
    " station_id INTEGER NOT NULL REFERENCES station(id),"
    " time_utc TEXT NOT NULL,"
    " unix_time INTEGER NOT NULL,"
    " temperature_c REAL NOT NULL,"
    " temperature_f REAL NOT NULL,"
    " direction INTEGER CHECK (direction BETWEEN 0 AND 15),"  // NULL: not known
    " wind_mph REAL NOT NULL);"
    "CREATE INDEX record_by_time ON record(unix_time);";

inline constexpr const char* ARCHIVE_INSERT_RECORD =
    "INSERT INTO record (station_id, time_utc, unix_time, temperature_c, temperature_f,"
    " direction, wind_mph) VALUES (?, ?, ?, ?, ?, ?, ?)";
