#pragma once
// The weather archive's tables, as weather_station writes them and weather_report and
// the archive generator of the benchmarks read or fill them.

// Kept in PRAGMA user_version. Version 1 held the readings only (ARCHIVE_SCHEMA);
// version 2 adds the summaries (ARCHIVE_SCHEMA_SUMMARIES), and weather_station brings a
// version-1 archive up to it in place. A database of another version is left untouched.
inline constexpr int ARCHIVE_SCHEMA_VERSION = 2;
inline constexpr int ARCHIVE_SCHEMA_VERSION_READINGS = 1;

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

// The summaries that version 2 adds beside the readings. An interval row sums the
// readings whose unix_time lies in [start_unix, start_unix + length_s); a day row sums
// the intervals that start on that local date (the station's time zone). The direction
// sums are of unit vectors (north +1 north, east +1 east) so that rows merge exactly;
// direction_deg is their vector mean, NULL when no reading had a direction.
inline constexpr const char* ARCHIVE_SCHEMA_SUMMARIES =
    "CREATE TABLE interval ("
    " station_id INTEGER NOT NULL REFERENCES station(id),"
    " start_unix INTEGER NOT NULL,"
    " length_s INTEGER NOT NULL CHECK (length_s > 0),"
    " readings INTEGER NOT NULL CHECK (readings > 0),"
    " readings_without_direction INTEGER NOT NULL,"
    " temperature_mean_c REAL NOT NULL,"
    " temperature_min_c REAL NOT NULL,"
    " temperature_min_unix INTEGER NOT NULL,"
    " temperature_max_c REAL NOT NULL,"
    " temperature_max_unix INTEGER NOT NULL,"
    " wind_mean_mph REAL NOT NULL,"
    " gust_mph REAL NOT NULL,"
    " gust_unix INTEGER NOT NULL,"
    " direction_deg REAL,"
    " direction_east REAL NOT NULL,"
    " direction_north REAL NOT NULL,"
    " PRIMARY KEY (station_id, start_unix));"
    "CREATE INDEX interval_by_time ON interval(start_unix);"
    "CREATE TABLE day ("
    " station_id INTEGER NOT NULL REFERENCES station(id),"
    " date TEXT NOT NULL,"                 // local date, YYYY-MM-DD
    " start_unix INTEGER NOT NULL,"        // local midnight that starts it
    " readings INTEGER NOT NULL CHECK (readings > 0),"
    " readings_without_direction INTEGER NOT NULL,"
    " temperature_mean_c REAL NOT NULL,"
    " temperature_min_c REAL NOT NULL,"
    " temperature_min_unix INTEGER NOT NULL,"
    " temperature_max_c REAL NOT NULL,"
    " temperature_max_unix INTEGER NOT NULL,"
    " wind_mean_mph REAL NOT NULL,"
    " gust_mph REAL NOT NULL,"
    " gust_unix INTEGER NOT NULL,"
    " direction_deg REAL,"                 // the dominant direction: the vector mean
    " direction_east REAL NOT NULL,"
    " direction_north REAL NOT NULL,"
    " PRIMARY KEY (station_id, date));"
    "CREATE INDEX day_by_time ON day(start_unix);";

// The columns of a summary in both tables, in the order archive_bind_summary binds them.
#define ARCHIVE_SUMMARY_COLUMNS                                                               \
    "readings, readings_without_direction, temperature_mean_c, temperature_min_c,"            \
    " temperature_min_unix, temperature_max_c, temperature_max_unix, wind_mean_mph, gust_mph," \
    " gust_unix, direction_deg, direction_east, direction_north"

inline constexpr const char* ARCHIVE_INSERT_RECORD =
    "INSERT INTO record (station_id, time_utc, unix_time, temperature_c, temperature_f,"
    " direction, wind_mph) VALUES (?, ?, ?, ?, ?, ?, ?)";
