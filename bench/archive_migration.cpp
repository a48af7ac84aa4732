// bench_archive_migration: how long weather_station takes to bring a version-1 archive
// (readings only) up to version 2 (interval and day summaries) on its first open. Makes
// a version-1 archive of DAYS days at one reading per 2.3 s (default: a year, 13.7
// million readings, about 1.1 GB) in DIR, then times archive_open on it.
//
//   bench_archive_migration DIR [--days DAYS]

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "apps/weather/archive.h"
#include "apps/weather/archive_schema.h"

namespace {

constexpr double READING_EVERY_S = 2.3;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bench_archive_migration: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  sqlite3_close(db);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--days") == 0)) {
    std::fprintf(stderr, "usage: bench_archive_migration DIR [--days DAYS]\n");
    return 1;
  }
  const long days = argc == 4 ? std::atol(argv[3]) : 365;
  const std::string path = std::string(argv[1]) + "/version1.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  const long long readings = static_cast<long long>(days * 86400 / READING_EVERY_S);
  const long long end = static_cast<long long>(std::time(nullptr));

  // The version-1 schema and insert of today's code; the readings made in SQL (a day's
  // warming and cooling, wind in gusts, a turning vane, some directions unknown).
  auto started = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return fail(db, "open");
  const std::string make =
      std::string("PRAGMA journal_mode = WAL; BEGIN; ") + ARCHIVE_SCHEMA + "; PRAGMA user_version = " +
      std::to_string(ARCHIVE_SCHEMA_VERSION_READINGS) +
      "; INSERT INTO station VALUES (1, 'atod', '0000000000000000', '0000000000000000', '0000000000000000',"
      " NULL, 0);"
      " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(readings - 1) +
      ") INSERT INTO record (station_id, time_utc, unix_time, temperature_c, temperature_f, direction, wind_mph)"
      " SELECT 1, strftime('%Y-%m-%dT%H:%M:%SZ', t, 'unixepoch'), t, c, c * 1.8 + 32,"
      " CASE WHEN i % 97 = 0 THEN NULL ELSE (i / 5000) % 16 END, abs((i * 37) % 400 - 200) / 10.0"
      " FROM (SELECT i, " + std::to_string(end) + " - CAST((" + std::to_string(readings) + " - i) * " +
      std::to_string(READING_EVERY_S) + " AS INTEGER) AS t,"
      " (abs((i % 37565) - 18782) / 18782.0) * 12 - 2 + (i % 7) / 16.0 AS c FROM n); COMMIT;";
  if (sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "fill");
  sqlite3_close(db);
  struct stat file {};
  stat(path.c_str(), &file);
  std::printf("version-1 archive: %ld days, %lld readings, %.2f GB, made in %.1f s\n", days, readings,
              static_cast<double>(file.st_size) / 1e9, seconds_since(started));

  // The station's first open: the summaries in one transaction, as weather_station does it.
  started = std::chrono::steady_clock::now();
  WeatherArchive archive;
  archive_open(archive, path.c_str(), WeatherStation{});
  const double took = seconds_since(started);
  if (archive.db == nullptr) {
    std::fprintf(stderr, "bench_archive_migration: the archive did not open\n");
    return 1;
  }
  archive_close(archive);
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return fail(db, "reopen");
  sqlite3_stmt* counts = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT (SELECT count(*) FROM interval), (SELECT count(*) FROM day),"
                         " (SELECT sum(readings) FROM interval)",
                         -1, &counts, nullptr) != SQLITE_OK ||
      sqlite3_step(counts) != SQLITE_ROW) {
    return fail(db, "count");
  }
  const long long intervals = sqlite3_column_int64(counts, 0);
  const long long day_rows = sqlite3_column_int64(counts, 1);
  const long long summed = sqlite3_column_int64(counts, 2);
  sqlite3_finalize(counts);
  sqlite3_close(db);
  stat(path.c_str(), &file);
  std::printf("migration to version 2: %.1f s (%.2f s per million readings); %lld intervals, %lld days,"
              " %lld readings summed%s; %.2f GB after\n",
              took, took / (static_cast<double>(readings) / 1e6), intervals, day_rows, summed,
              summed == readings ? "" : " (NOT all of them)", static_cast<double>(file.st_size) / 1e9);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  return summed == readings ? 0 : 1;
}
