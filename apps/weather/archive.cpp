// The weather archive in SQLite: opening and creating the schema, storing records with
// those held from before, and saying once, on standard error, when it cannot.

#include "apps/weather/archive.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "apps/weather/archive_schema.h"

namespace {

// Long enough for another writer's short transaction, short against a two-second pass.
constexpr int BUSY_WAIT_MS = 200;
// Every commit survives the program's end, however abrupt; one at least this often also
// waits until it is on the disk, so that a power cut loses at most this much. (Waiting
// for the disk at every record costs a station more CPU than all its bus traffic, and
// wears an SD card.)
constexpr std::time_t DISK_SYNC_INTERVAL_S = 60;

// What went wrong, in words the station's owner can act on.
std::string reason(sqlite3* db, int code) {
    const int system_error = db ? sqlite3_system_errno(db) : 0;
    const int primary = code & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return "locked by another writer";
    if (primary == SQLITE_FULL || system_error == ENOSPC) return "the disk is full";
    if (primary == SQLITE_READONLY || system_error == EROFS) return "read-only";
    if (primary == SQLITE_NOTADB) return "not an SQLite database";
    if (primary == SQLITE_CORRUPT) return "the database is damaged";
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (system_error != 0) text += std::string(": ") + std::strerror(system_error);
    if (primary == SQLITE_CANTOPEN) return "cannot be opened (" + text + ")";
    if (primary != SQLITE_IOERR) return text;
    text = "cannot be written (" + text + ")";
    // SQLite keeps no errno for a refused write; a file size limit is the likely cause
    // that no free space shows.
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        text += "; the file size limit (ulimit -f) is " + std::to_string(limit.rlim_cur) + " bytes";
    }
    return text;
}

// Once until it works again: a reason that changes while it lasts (the open fails,
// then the write) is still one trouble for the owner.
void report(WeatherArchive& archive, const std::string& why) {
    if (!archive.trouble.empty()) return;
    archive.trouble = why;
    std::fprintf(stderr,
                 "weather_station: archive %s: %s; records are held in memory and stored "
                 "when it works again\n",
                 archive.path.c_str(), why.c_str());
}

void disconnect(WeatherArchive& archive) {
    sqlite3_finalize(archive.insert);
    archive.insert = nullptr;
    sqlite3_close(archive.db);
    archive.db = nullptr;
    archive.station_id = 0;
    archive.file_known = false;
}

// One SQL text that returns at most one value of interest: its first column of the
// first row as an integer (or text into `text`). SQLITE_OK or the failing code.
int query(sqlite3* db, const char* sql, std::int64_t* number, std::string* text = nullptr) {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (code != SQLITE_OK) return code;
    code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
        if (number) *number = sqlite3_column_int64(statement, 0);
        const unsigned char* value = sqlite3_column_text(statement, 0);
        if (text && value) *text = reinterpret_cast<const char*>(value);
        code = SQLITE_OK;
    } else if (code == SQLITE_DONE) {
        code = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    return code;
}

// Creates the schema in a new database; refuses a database this program did not make
// or one made by a newer version, rather than write into it.
bool prepare_schema(WeatherArchive& archive) {
    sqlite3* db = archive.db;
    std::int64_t version = 0;
    int code = query(db, "PRAGMA user_version", &version);
    if (code != SQLITE_OK) {
        report(archive, reason(db, code));
        return false;
    }
    if (version == 0) {
        std::int64_t tables = 0;
        code = query(db, "SELECT count(*) FROM sqlite_schema", &tables);
        if (code == SQLITE_OK && tables != 0) {
            report(archive, "holds other data than a weather archive; it is left as it is");
            return false;
        }
        if (code == SQLITE_OK) code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) code = sqlite3_exec(db, ARCHIVE_SCHEMA, nullptr, nullptr, nullptr);
        const std::string set_version = "PRAGMA user_version = " + std::to_string(ARCHIVE_SCHEMA_VERSION);
        if (code == SQLITE_OK) code = sqlite3_exec(db, set_version.c_str(), nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (code != SQLITE_OK) {
            report(archive, reason(db, code));
            if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    } else if (version != ARCHIVE_SCHEMA_VERSION) {
        report(archive, "schema version " + std::to_string(version) + ", this program writes " +
                            std::to_string(ARCHIVE_SCHEMA_VERSION) + "; it is left as it is");
        return false;
    }
    return true;
}

bool connect(WeatherArchive& archive) {
    if (archive.db) return true;
    const int code = sqlite3_open_v2(archive.path.c_str(), &archive.db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3* db = archive.db;
    if (code != SQLITE_OK) {
        report(archive, reason(db, code));
        disconnect(archive);
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BUSY_WAIT_MS);
    // A file the system lets us read only opens read-only without an error.
    if (sqlite3_db_readonly(db, "main") == 1) {
        report(archive, "read-only");
        disconnect(archive);
        return false;
    }
    // WAL: a reader (weather_report) never blocks the logger.
    std::string mode;
    int step = query(db, "PRAGMA journal_mode = WAL", nullptr, &mode);
    if (step == SQLITE_OK && mode != "wal") {
        report(archive, "cannot be switched to WAL mode (journal mode " + mode + ")");
        disconnect(archive);
        return false;
    }
    if (step == SQLITE_OK) step = sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    archive.synced_at = 0;
    if (step != SQLITE_OK) {
        report(archive, reason(db, step));
        disconnect(archive);
        return false;
    }
    if (!prepare_schema(archive)) {
        disconnect(archive);
        return false;
    }
    step = sqlite3_prepare_v2(db, ARCHIVE_INSERT_RECORD, -1, &archive.insert, nullptr);
    if (step != SQLITE_OK) {
        report(archive, reason(db, step));
        disconnect(archive);
        return false;
    }
    // The file just read is the one the connection holds open; while it does, no other
    // file on that filesystem can get its inode number.
    struct stat file {};
    archive.file_known = stat(archive.path.c_str(), &file) == 0;
    archive.file_device = file.st_dev;
    archive.file_inode = file.st_ino;
    return true;
}

// SQLite writes on into the file it holds open, also once the path leads elsewhere:
// after an rm, every later record would go where nobody finds it. So before each
// store, one stat of the path (a system call against a two-second pass) tells whether
// it still leads to the open file; if not, the connection is closed and the store
// opens or creates the archive at the path. The WAL is first moved into the file it
// belongs to and emptied: SQLite's close leaves out both for a file that has moved, so
// an archive moved away would lack its latest records, and a new file at the path
// would take PATH-wal, still full of the old file's pages, for its own.
void follow_path(WeatherArchive& archive) {
    if (archive.db == nullptr || !archive.file_known) return;
    struct stat file {};
    const bool gone = stat(archive.path.c_str(), &file) != 0;
    // Another failure (a folder we may not search) tells nothing: go on as before.
    if (gone && errno != ENOENT && errno != ENOTDIR) return;
    if (!gone && file.st_dev == archive.file_device && file.st_ino == archive.file_inode) return;
    // A reader in the middle of its snapshot holds the WAL: tried again with the next
    // record, which goes to the old file meanwhile.
    if (sqlite3_wal_checkpoint_v2(archive.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
        return;
    }
    std::fprintf(stderr, "weather_station: archive %s: %s; records go on in the archive at that path\n",
                 archive.path.c_str(),
                 gone ? "the file was deleted or moved away" : "another file was put in its place");
    disconnect(archive);
}

std::string vane_list(const WeatherStation& station) {
    std::string list;
    for (const RomNumber& rom : station.vane_roms) {
        if (!list.empty()) list += ' ';
        list += record_rom_text(rom).data();
    }
    return list;
}

// The station's row: the one with the same chips and offset, else a new one. Inside the
// caller's transaction.
int find_station(WeatherArchive& archive) {
    const WeatherStation& s = archive.station;
    const RomText counter = record_rom_text(s.counter_rom);
    const RomText temperature = record_rom_text(s.temperature_rom);
    const RomText direction = record_rom_text(s.direction_rom);
    const std::string vanes = s.switch_method ? vane_list(s) : std::string();
    const char* method = s.switch_method ? "switch" : "atod";
    for (const char* sql :
         {"SELECT id FROM station WHERE method = ?1 AND counter_rom = ?2 AND temperature_rom = ?3"
          " AND direction_rom = ?4 AND vane_roms IS ?5 AND direction_offset = ?6",
          "INSERT INTO station (method, counter_rom, temperature_rom, direction_rom, vane_roms,"
          " direction_offset) VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id"}) {
        sqlite3_stmt* statement = nullptr;
        int code = sqlite3_prepare_v2(archive.db, sql, -1, &statement, nullptr);
        if (code != SQLITE_OK) return code;
        sqlite3_bind_text(statement, 1, method, -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, counter.data(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 3, temperature.data(), -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 4, direction.data(), -1, SQLITE_STATIC);
        if (s.switch_method) {
            sqlite3_bind_text(statement, 5, vanes.c_str(), -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_null(statement, 5);
        }
        sqlite3_bind_int(statement, 6, s.direction_offset);
        code = sqlite3_step(statement);
        if (code == SQLITE_ROW) archive.station_id = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        if (code == SQLITE_ROW) return SQLITE_OK;
        if (code != SQLITE_DONE) return code;
    }
    return SQLITE_ERROR;  // an insert that gave no id
}

int insert_record(WeatherArchive& archive, const WeatherRecord& r) {
    sqlite3_stmt* statement = archive.insert;
    const TimeText utc = record_utc_text(r.time);
    sqlite3_bind_int64(statement, 1, archive.station_id);
    sqlite3_bind_text(statement, 2, utc.data(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(r.time));
    sqlite3_bind_double(statement, 4, r.celsius);
    sqlite3_bind_double(statement, 5, r.fahrenheit);
    if (r.direction >= 0 && r.direction < NO_DIRECTION) {
        sqlite3_bind_int(statement, 6, r.direction);
    } else {
        sqlite3_bind_null(statement, 6);
    }
    sqlite3_bind_double(statement, 7, r.mph);
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

// Every held record in one transaction; all or none of them stored.
bool store_held(WeatherArchive& archive) {
    follow_path(archive);
    if (!connect(archive)) return false;
    sqlite3* db = archive.db;
    const std::time_t now = std::time(nullptr);
    // In WAL mode a FULL commit puts every commit before it on the disk too.
    const bool sync = now - archive.synced_at >= DISK_SYNC_INTERVAL_S || now < archive.synced_at;
    int code = SQLITE_OK;
    if (sync) code = sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK && archive.station_id == 0) code = find_station(archive);
    for (auto it = archive.held.begin(); code == SQLITE_OK && it != archive.held.end(); ++it) {
        code = insert_record(archive, *it);
    }
    if (code == SQLITE_OK) code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (sync && code == SQLITE_OK) {
        archive.synced_at = now;
        // Left at FULL if this fails: slower, never less safe.
        (void)sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    }
    if (code != SQLITE_OK) {
        report(archive, reason(db, code));
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        archive.station_id = 0;  // its row may have gone with the rollback
        // A lock passes; after anything else a fresh connection starts from what the
        // file holds.
        if ((code & 0xFF) != SQLITE_BUSY && (code & 0xFF) != SQLITE_LOCKED) disconnect(archive);
        return false;
    }
    if (!archive.trouble.empty()) {
        std::fprintf(stderr, "weather_station: archive %s: working again, %zu held records stored",
                     archive.path.c_str(), archive.held.size());
        if (archive.dropped != 0) std::fprintf(stderr, ", %zu dropped", archive.dropped);
        std::fprintf(stderr, "\n");
    }
    archive.held.clear();
    archive.trouble.clear();
    archive.dropped = 0;
    return true;
}

}  // namespace

void archive_open(WeatherArchive& archive, const char* path, const WeatherStation& station) {
    if (path == nullptr) return;
    archive.path = path;
    archive.station = station;
    // A file size limit must refuse the write, not end the logger.
    signal(SIGXFSZ, SIG_IGN);
    connect(archive);
}

void archive_store(WeatherArchive& archive, const WeatherRecord& record) {
    if (archive.path.empty()) return;
    if (archive.held.size() >= ARCHIVE_HELD_MAX) {
        if (archive.dropped == 0) {
            std::fprintf(stderr,
                         "weather_station: archive %s: %zu records held, the oldest are now "
                         "dropped\n",
                         archive.path.c_str(), ARCHIVE_HELD_MAX);
        }
        archive.held.pop_front();
        ++archive.dropped;
    }
    archive.held.push_back(record);
    store_held(archive);
}

void archive_close(WeatherArchive& archive) {
    if (archive.path.empty()) return;
    if (!archive.held.empty() && !store_held(archive)) {
        std::fprintf(stderr, "weather_station: archive %s: %zu records could not be stored\n",
                     archive.path.c_str(), archive.held.size() + archive.dropped);
    }
    disconnect(archive);
}
