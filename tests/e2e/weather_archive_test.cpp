// weather_station --archive as a process against tessel_sim: every printed record is a
// row that reproduces its line, across SIGKILL and later runs, and a database that is
// read-only, locked or on a full disk costs one line on standard error and no record.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/archive_reader.h"
#include "support/process.h"
#include "support/weather_output.h"
#include "support/weather_stations.h"

namespace {

using namespace std::chrono_literals;
using test_support::ArchiveReader;
using test_support::bin_path;
using test_support::examples_path;
using test_support::exited_with;
using test_support::file_text;
using test_support::lines_of;
using test_support::printed_records;
using test_support::PrintedRecord;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;
using test_support::TempDir;
using test_support::wait_for_printed_records;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

constexpr const char* EXAMPLE_STATION_ROW = "atod 4600000005A0011D EA000801E5A00110 F00000000AA00120 NULL 0";

// A file that opens cleanly and is the archive this program writes, of these stations.
// Readings before `readings_from` may have been deleted.
void expect_sound_archive(const std::string& path, const std::vector<std::string>& stations = {EXAMPLE_STATION_ROW},
                          double readings_from = -1e18) {
    ArchiveReader reader(path);
    ASSERT_TRUE(reader.ok()) << path;
    EXPECT_EQ(reader.value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(reader.value("PRAGMA user_version"), "2");
    // One station row, the example station's chips, and every record belongs to it.
    EXPECT_EQ(reader.column("SELECT method || ' ' || counter_rom || ' ' || temperature_rom || ' ' ||"
                            " direction_rom || ' ' || quote(vane_roms) || ' ' || direction_offset"
                            " FROM station ORDER BY id"),
              stations);
    EXPECT_EQ(reader.value("SELECT count(*) FROM record WHERE station_id NOT IN (SELECT id FROM station)"), "0");
    // Every interval and day row sums the rows it stands for.
    const auto faults = test_support::summary_faults(reader, readings_from);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << (faults.empty() ? "" : faults[0]);
}

// weather_station --archive on the example A/D station, in a directory of its own.
struct ArchivedStation {
    explicit ArchivedStation(SimulatorProcess& sim, const TempDir& dir, const std::string& archive)
        : program(bin_path("weather_station"), {"--archive", archive, sim.pty_path()},
                  ProcessOptions{dir.path(), "", false}) {}
    Process program;
};

TEST(WeatherArchive, EveryPrintedRecordSurvivesSigkillAndALaterRunAppends) {
    TempDir dir;
    dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
    const std::string archive = dir.path() + "/weather.db";
    SimulatorProcess sim(examples_path("weather_ad.json"));
    ASSERT_FALSE(sim.pty_path().empty());

    // Killed right after a line, and at two points within the next pass, when the
    // commit of the next record may be under way.
    std::vector<std::string> printed;
    for (const auto delay : {0ms, 900ms, 1700ms}) {
        ArchivedStation run(sim, dir, archive);
        ASSERT_TRUE(wait_for_printed_records(run.program, 1, 20s)) << run.program.out();
        std::this_thread::sleep_for(delay);
        run.program.send_signal(SIGKILL);
        const auto status = run.program.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->signal, SIGKILL);
        EXPECT_EQ(run.program.err(), "");
        const auto lines = lines_of(printed_records(run.program.out()));
        printed.insert(printed.end(), lines.begin(), lines.end());

        expect_sound_archive(archive);
        auto stored = ArchiveReader(archive).record_lines();
        // The record being stored when the kill came may be in without its line.
        ASSERT_GE(stored.size(), printed.size()) << delay.count();
        ASSERT_LE(stored.size(), printed.size() + 1) << delay.count();
        const std::vector<std::string> stored_printed(stored.begin(),
                                                      stored.begin() + static_cast<long>(printed.size()));
        EXPECT_EQ(stored_printed, printed) << delay.count();
        if (stored.size() > printed.size()) printed.push_back(stored.back());
    }
}

// The output with every record line replaced by one mark per run of them.
std::string shape(std::string out, const std::vector<PrintedRecord>& records) {
    for (const auto& r : records) out.replace(out.find(r.line + "\n"), r.line.size() + 1, "<record>\n");
    for (auto at = out.find("<record>\n<record>\n"); at != std::string::npos;
         at = out.find("<record>\n<record>\n")) {
        out.erase(at, 9);
    }
    return out;
}

TEST(WeatherArchive, OutputIsTheSameWithTheArchive) {
    struct Run {
        TempDir dir;
        SimulatorProcess sim{examples_path("weather_ad.json")};
        std::unique_ptr<Process> program;
    };
    Run plain;
    Run archived;
    for (Run* run : {&plain, &archived}) {
        run->dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
        std::vector<std::string> args = {run->sim.pty_path()};
        if (run == &archived) args.insert(args.begin(), {"--archive", run->dir.path() + "/weather.db"});
        run->program = std::make_unique<Process>(bin_path("weather_station"), args,
                                                 ProcessOptions{run->dir.path(), "", false});
    }
    std::string shapes[2];
    for (Run* run : {&plain, &archived}) {
        Process& program = *run->program;
        ASSERT_TRUE(wait_for_printed_records(program, 2, 20s)) << program.out();
        program.send_signal(SIGINT);
        const auto status = program.wait_exit(15s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, exited_with(0));
        EXPECT_EQ(program.err(), "");
        // Apart from the record values, the two runs print the same, byte for byte.
        std::string out = program.out();
        const std::string pty = run->sim.pty_path();
        for (auto at = out.find(pty); at != std::string::npos; at = out.find(pty)) out.replace(at, pty.size(), "PTY");
        shapes[run == &archived] = shape(out, printed_records(out));
    }
    EXPECT_EQ(shapes[1], shapes[0]);
    EXPECT_NE(shapes[0].find("The Found Weather Station\n<record>\n"), std::string::npos) << shapes[0];
    EXPECT_EQ(ArchiveReader(archived.dir.path() + "/weather.db").record_lines(),
              lines_of(printed_records(archived.program->out())));
}

TEST(WeatherArchive, DatabaseOfSomethingElseIsLeftAsItIs) {
    struct Case {
        const char* name;
        const char* sql;     // what the file holds before the station starts
        const char* reason;  // in the line on standard error
        const char* after;   // the file's tables afterwards
    };
    const Case cases[] = {
        {"other tables", "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine');",
         "holds other data than a weather archive; it is left as it is", "notes"},
        {"newer schema", "CREATE TABLE record (x); PRAGMA user_version = 7;",
         "schema version 7, this program writes 2; it is left as it is", "record"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
        const std::string archive = dir.path() + "/weather.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(archive.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
        sqlite3_close(db);
        SimulatorProcess sim(examples_path("weather_ad.json"));
        ArchivedStation run(sim, dir, archive);
        // Logging goes on; the file is not written.
        ASSERT_TRUE(wait_for_printed_records(run.program, 1, 20s)) << run.program.out();
        run.program.send_signal(SIGINT);
        EXPECT_EQ(run.program.wait_exit(15s), exited_with(0));
        const std::string err = run.program.err();
        EXPECT_EQ(err.find("weather_station: archive " + archive + ": " + c.reason), 0u) << err;
        EXPECT_NE(err.find("records could not be stored"), std::string::npos) << err;
        ArchiveReader reader(archive);
        EXPECT_EQ(reader.column("SELECT name FROM sqlite_schema"), std::vector<std::string>{c.after}) << c.name;
    }
}

TEST(WeatherArchive, OptionErrorsAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // in the message on standard error; "" for getopt's own
    };
    const std::string interval_rule =
        ": the length is a number of seconds from 60 to 3600 that divides a day (86400), such as 60, 300 or 600\n";
    const std::string days_rule = ": the number of days is a whole number from 1 to 36500\n";
    const Case cases[] = {
        {{"--bogus", "COM1"}, ""},
        {{"COM1", "--archive"}, ""},
        {{"--archive", "a.db"}, ""},
        {{"--archive", "a.db", "COM1", "COM2"}, ""},
        {{"--archive", "a.db", "--archive-interval", "70", "COM1"}, "--archive-interval 70" + interval_rule},
        {{"--archive", "a.db", "--archive-interval", "7200", "COM1"}, "--archive-interval 7200" + interval_rule},
        {{"--archive", "a.db", "--archive-interval", "30", "COM1"}, "--archive-interval 30" + interval_rule},
        {{"--archive", "a.db", "--archive-interval", "300s", "COM1"}, "--archive-interval 300s" + interval_rule},
        {{"--archive", "a.db", "--archive-interval", "", "COM1"}, "--archive-interval " + interval_rule},
        {{"--archive", "a.db", "--keep-readings", "0", "COM1"}, "--keep-readings 0" + days_rule},
        {{"--archive", "a.db", "--keep-readings", "-3", "COM1"}, "--keep-readings -3" + days_rule},
        {{"--archive", "a.db", "--keep-readings", "99999999999999999999", "COM1"},
         "--keep-readings 99999999999999999999" + days_rule},
        {{"--archive-interval", "300", "COM1"}, "--archive-interval works with --archive FILE only\n"},
        {{"--keep-readings", "30", "COM1"}, "--keep-readings works with --archive FILE only\n"},
    };
    for (const auto& [args, error] : cases) {
        TempDir dir;
        Process program(bin_path("weather_station"), args, ProcessOptions{dir.path(), "", false});
        const auto status = program.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, exited_with(1)) << args[0] << " " << args[1];
        if (!error.empty()) {
            EXPECT_EQ(program.err(), "weather_station: " + error);
        }
        EXPECT_NE(program.out().find("Tessel Net name required on command line!\n"), std::string::npos);
        EXPECT_EQ(program.out().find("Port opened"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a.db"));
    }
}

// A small tmpfs of the test's own, where it may mount one.
class SmallFilesystem {
  public:
    explicit SmallFilesystem(const std::string& path) : path_(path) {
        std::filesystem::create_directory(path_);
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=512k") == 0;
    }
    ~SmallFilesystem() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return mounted_; }
    bool set_read_only(bool read_only) {
        const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        return mount("tmpfs", path_.c_str(), "tmpfs", flags, "size=512k") == 0;
    }
    // Writes a file until the filesystem is full.
    bool fill() {
        const std::string filler = path_ + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        const std::vector<char> block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    bool unfill() { return std::filesystem::remove(path_ + "/filler"); }

  private:
    std::string path_;
    bool mounted_ = false;
};

// One way a database stops taking records: made before the program starts or once it
// has stored a record, and lifted again.
struct Trouble {
    std::string reason;                                  // in the line on standard error
    bool before_start = false;                           // else after the first record
    std::function<bool(pid_t program)> make;
    std::function<bool()> lift;
};

void check_held_and_stored(const std::string& archive, Trouble& trouble) {
    TempDir dir;
    dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
    SimulatorProcess sim(examples_path("weather_ad.json"));
    ASSERT_FALSE(sim.pty_path().empty());
    if (trouble.before_start) {
        ASSERT_TRUE(trouble.make(0));
    }
    ArchivedStation run(sim, dir, archive);
    Process& program = run.program;
    std::size_t stored_before = 0;
    if (!trouble.before_start) {
        ASSERT_TRUE(wait_for_printed_records(program, 1, 20s)) << program.out();
        ASSERT_TRUE(trouble.make(program.pid()));
        stored_before = printed_records(program.out()).size();
    }
    // Two records go by while the database cannot take them: logging goes on, the
    // reason is said once, and nothing that was stored goes away.
    ASSERT_TRUE(wait_for_printed_records(program, stored_before + 2, 20s)) << program.out();
    const std::string line = "weather_station: archive " + archive + ": " + trouble.reason;
    EXPECT_EQ(occurrences(program.err(), line), 1u) << program.err();
    EXPECT_EQ(occurrences(program.err(), "\n"), 1u) << program.err();
    if (stored_before != 0) {
        EXPECT_EQ(ArchiveReader(archive).value("SELECT count(*) FROM record"), std::to_string(stored_before));
    }
    ASSERT_TRUE(trouble.lift());
    // The next record takes the held ones with it.
    const std::size_t printed = printed_records(program.out()).size();
    ASSERT_TRUE(wait_for_printed_records(program, printed + 1, 20s)) << program.out();
    program.send_signal(SIGINT);
    const auto status = program.wait_exit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, exited_with(0));
    EXPECT_NE(program.err().find("weather_station: archive " + archive + ": working again"), std::string::npos)
        << program.err();
    expect_sound_archive(archive);
    EXPECT_EQ(ArchiveReader(archive).record_lines(), lines_of(printed_records(program.out())));
}

TEST(WeatherArchive, ReadOnlyDatabaseHoldsRecordsUntilItIsWritable) {
    TempDir dir;
    if (geteuid() != 0) {
        // Permissions stop this user; the archive file exists, empty, without write bit.
        const std::string archive = dir.write("weather.db", "");
        Trouble trouble{"read-only", true, [&](pid_t) { return chmod(archive.c_str(), 0444) == 0; },
                        [&] { return chmod(archive.c_str(), 0644) == 0; }};
        check_held_and_stored(archive, trouble);
        return;
    }
    // Root writes through permissions; a filesystem mounted read-only stops it.
    SmallFilesystem place(dir.path() + "/mnt");
    if (!place.mounted()) GTEST_SKIP() << "running as root without the right to mount a tmpfs";
    const std::string archive = dir.path() + "/mnt/weather.db";
    std::ofstream(archive).close();
    Trouble trouble{"read-only", true, [&](pid_t) { return place.set_read_only(true); },
                    [&] { return place.set_read_only(false); }};
    check_held_and_stored(archive, trouble);
}

TEST(WeatherArchive, LockedDatabaseHoldsRecordsUntilTheOtherWriterIsDone) {
    TempDir dir;
    const std::string archive = dir.path() + "/weather.db";
    sqlite3* other = nullptr;
    Trouble trouble{"locked by another writer", false,
                    [&](pid_t) {
                        return sqlite3_open(archive.c_str(), &other) == SQLITE_OK &&
                               sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
                    },
                    [&] { return sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK; }};
    check_held_and_stored(archive, trouble);
    sqlite3_close(other);
}

TEST(WeatherArchive, FullDiskHoldsRecordsUntilThereIsRoom) {
    TempDir dir;
    SmallFilesystem place(dir.path() + "/mnt");
    if (!place.mounted()) GTEST_SKIP() << "no right to mount a tmpfs; the file size limit test stands in";
    const std::string archive = dir.path() + "/mnt/weather.db";
    Trouble trouble{"the disk is full", false, [&](pid_t) { return place.fill(); },
                    [&] { return place.unfill(); }};
    check_held_and_stored(archive, trouble);
}

TEST(WeatherArchive, FileSizeLimitHoldsRecordsUntilItIsRaised) {
    TempDir dir;
    const std::string archive = dir.path() + "/weather.db";
    pid_t limited = 0;
    const auto set_limit = [&](rlim_t bytes) {
        const rlimit limit{bytes, RLIM_INFINITY};
        return prlimit(limited, RLIMIT_FSIZE, &limit, nullptr) == 0;
    };
    // Every write past the first byte of a file is refused.
    Trouble trouble{"cannot be written", false,
                    [&](pid_t program) {
                        limited = program;
                        return set_limit(1);
                    },
                    [&] { return set_limit(RLIM_INFINITY); }};
    check_held_and_stored(archive, trouble);
}

// The archive's path made to lead elsewhere while the station runs.
struct PathCase {
    const char* name;
    std::function<bool(const std::string& archive, const TempDir& dir)> act;
    const char* event;     // in the line on standard error
    const char* moved_to;  // nullptr, or the old archive's new name, where it must be whole
};

// Deleted, moved away (a rotation) or replaced by another file mid-run: one line says
// so, and every later record goes to the archive at the path, made as a new one is; a
// moved archive keeps every record before. The stations run side by side.
TEST(WeatherArchive, DeletedMovedOrReplacedArchiveGoesOnAtItsPath) {
    const auto removed = [](const std::string& archive, const TempDir&) { return std::remove(archive.c_str()) == 0; };
    const PathCase cases[] = {
        {"deleted", removed, "the file was deleted or moved away", nullptr},
        {"deleted with its side files",
         [&](const std::string& archive, const TempDir& dir) {
             return removed(archive, dir) && std::remove((archive + "-wal").c_str()) == 0 &&
                    std::remove((archive + "-shm").c_str()) == 0;
         },
         "the file was deleted or moved away", nullptr},
        {"moved away",
         [](const std::string& archive, const TempDir& dir) {
             return std::rename(archive.c_str(), (dir.path() + "/old.db").c_str()) == 0;
         },
         "the file was deleted or moved away", "old.db"},
        {"replaced by an empty file",
         [](const std::string& archive, const TempDir& dir) {
             return std::rename(dir.write("new.db", "").c_str(), archive.c_str()) == 0;
         },
         "another file was put in its place", nullptr},
    };
    struct Run {
        TempDir dir;
        std::unique_ptr<SimulatorProcess> sim;
        std::unique_ptr<Process> program;
        std::size_t before = 0;  // records printed before the act, and right after it
        std::size_t after = 0;
    };
    std::vector<Run> runs(std::size(cases));
    for (Run& run : runs) {
        run.dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
        run.sim = std::make_unique<SimulatorProcess>(run.dir.write("station.json", test_support::STEADY_AD_STATION));
        run.program = std::make_unique<Process>(bin_path("weather_station"),
                                                std::vector<std::string>{"--archive", "weather.db", run.sim->pty_path()},
                                                ProcessOptions{run.dir.path(), "", false});
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Run& run = runs[i];
        ASSERT_TRUE(wait_for_printed_records(*run.program, 2, 20s)) << cases[i].name << run.program->out();
        run.before = printed_records(run.program->out()).size();
        ASSERT_TRUE(cases[i].act(run.dir.path() + "/weather.db", run.dir)) << cases[i].name;
        run.after = printed_records(run.program->out()).size();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Run& run = runs[i];
        Process& program = *run.program;
        ASSERT_TRUE(wait_for_printed_records(program, run.after + 3, 20s)) << cases[i].name << program.out();
        program.send_signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(15s), exited_with(0)) << cases[i].name;
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const PathCase& c = cases[i];
        Run& run = runs[i];
        const std::string out = run.program->out();
        const auto truth = test_support::check_weather(out, test_support::steady_ad_truth());
        EXPECT_TRUE(truth.wrong.empty()) << c.name << ": " << test_support::describe(truth);
        EXPECT_EQ(run.program->err(),
                  "weather_station: archive weather.db: " + std::string(c.event) +
                      "; records go on in the archive at that path\n")
            << c.name;
        const std::vector<std::string> printed = lines_of(printed_records(out));
        const std::string archive = run.dir.path() + "/weather.db";
        expect_sound_archive(archive);
        const std::vector<std::string> stored = ArchiveReader(archive).record_lines();
        // The first record of the new archive: the one stored after the act, or the one
        // whose store was under way while it happened.
        ASSERT_LE(stored.size(), printed.size()) << c.name;
        const std::size_t first = printed.size() - stored.size();
        EXPECT_GE(first, run.before) << c.name;
        EXPECT_LE(first, run.after + 1) << c.name;
        EXPECT_EQ(stored, std::vector<std::string>(printed.begin() + static_cast<long>(first), printed.end()))
            << c.name;
        if (c.moved_to) {
            const std::string old = run.dir.path() + "/" + c.moved_to;
            expect_sound_archive(old);
            EXPECT_EQ(ArchiveReader(old).record_lines(),
                      std::vector<std::string>(printed.begin(), printed.begin() + static_cast<long>(first)))
                << c.name;
        }
    }
}

// The example A/D station's row, as version 1 stored it.
constexpr const char* EXAMPLE_STATION = "'atod', '4600000005A0011D', 'EA000801E5A00110', 'F00000000AA00120', NULL, 0";

bool wait_for_error(Process& program, const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (program.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One run stopped by `signal` while it adds the summaries, then one that completes them.
void check_migration_stopped_and_completed(int signal) {
    TempDir dir;
    dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
    const std::string archive = dir.path() + "/weather.db";
    const std::int64_t now = std::time(nullptr);
    // A few days of readings (both stations), then enough of them, up to an hour ago,
    // that their summing takes a good part of a second.
    auto rows = test_support::made_up_readings(now - 20 * 86400, now - 17 * 86400, 61);
    rows.push_back({2, now - 19 * 86400, 3.5, 15, 2.0});
    ASSERT_TRUE(test_support::write_version1_archive(archive, EXAMPLE_STATION, rows));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(archive.c_str(), &db), SQLITE_OK);
    const std::string bulk =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 500000)"
        " INSERT INTO record (station_id, time_utc, unix_time, temperature_c, temperature_f, direction, wind_mph)"
        " SELECT 1, strftime('%Y-%m-%dT%H:%M:%SZ', t, 'unixepoch'), t, c, c * 1.8 + 32,"
        " CASE WHEN i % 17 = 16 THEN NULL ELSE i % 16 END, (i * 7) % 300 / 10.0"
        " FROM (SELECT i, " + std::to_string(now - 3600) + " - 2 * (500000 - i) AS t, (i % 640) / 16.0 - 10 AS c FROM n)";
    ASSERT_EQ(sqlite3_exec(db, bulk.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    const std::string total = ArchiveReader(archive).value("SELECT count(*) FROM record");
    const std::vector<std::string> both_stations = {EXAMPLE_STATION_ROW,
                                                    "atod 1100000000000A1D 2200000000000A10 3300000000000A20 NULL 3"};

    SimulatorProcess sim(examples_path("weather_ad.json"));
    ASSERT_FALSE(sim.pty_path().empty());
    {
        ArchivedStation run(sim, dir, archive);
        ASSERT_TRUE(wait_for_error(run.program, "adding the interval and day summaries", 30s)) << run.program.err();
        std::this_thread::sleep_for(150ms);
        run.program.send_signal(signal);
        const auto status = run.program.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        const std::string started = "weather_station: archive " + archive +
                                    ": schema version 1; adding the interval and day summaries of its " + total +
                                    " readings (once)\n";
        if (signal == SIGKILL) {
            EXPECT_EQ(run.program.err(), started);
        } else {
            // Ends at once, without a record.
            EXPECT_EQ(*status, exited_with(0));
            const std::string stopped = "weather_station: archive " + archive +
                                        ": stopped while adding the summaries; it stays at schema version 1 until"
                                        " the next start adds them\n";
            const std::string err = run.program.err();
            EXPECT_TRUE(err == started + stopped || err.find("summaries added in ") != std::string::npos) << err;
            EXPECT_EQ(printed_records(run.program.out()).size(), 0u);
        }
    }
    {
        ArchiveReader reader(archive);
        EXPECT_EQ(reader.value("PRAGMA integrity_check"), "ok");
        const std::string version = reader.value("PRAGMA user_version");
        const std::string tables =
            reader.value("SELECT count(*) FROM sqlite_schema WHERE name IN ('interval', 'day')");
        EXPECT_TRUE((version == "1" && tables == "0") || (version == "2" && tables == "2")) << version << " " << tables;
        if (version == "2") expect_sound_archive(archive, both_stations);
        EXPECT_EQ(reader.value("SELECT count(*) FROM record"), total);
    }
    ArchivedStation run(sim, dir, archive);
    ASSERT_TRUE(wait_for_printed_records(run.program, 1, 60s)) << run.program.out() << run.program.err();
    run.program.send_signal(SIGINT);
    EXPECT_EQ(run.program.wait_exit(15s), exited_with(0));
    const std::string err = run.program.err();
    EXPECT_TRUE(err.empty() || err.find("summaries added in ") != std::string::npos) << err;
    expect_sound_archive(archive, both_stations);
    ArchiveReader reader(archive);
    // Every earlier reading is in an interval now; both stations have theirs.
    EXPECT_EQ(reader.value("SELECT sum(readings) FROM interval"), total);
    EXPECT_EQ(reader.value("SELECT group_concat(station_id) FROM (SELECT DISTINCT station_id FROM day)"), "1,2");
}

// A version-1 archive of today's schema is brought up to version 2 as it is opened. A
// SIGKILL or a SIGTERM in the middle leaves it at version 1 without summary tables or
// at version 2 with complete ones; the next run completes it and logs on.
TEST(WeatherArchive, Version1ArchiveIsBroughtUpWholeOrNotAtAllWhenKilled) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
        check_migration_stopped_and_completed(signal);
    }
}

// The archive's options reach it: the migration sums at the length asked for, and the
// readings older than the days to keep go (their summaries stay).
TEST(WeatherArchive, IntervalLengthAndKeptDaysAreTheOnesAskedFor) {
    TempDir dir;
    dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
    const std::string archive = dir.path() + "/weather.db";
    const std::int64_t now = std::time(nullptr);
    const auto old = test_support::made_up_readings(now - 3 * 86400, now - 3 * 86400 + 3600, 13);
    const auto recent = test_support::made_up_readings(now - 3600, now - 600, 13, 5);
    auto rows = old;
    rows.insert(rows.end(), recent.begin(), recent.end());
    ASSERT_TRUE(test_support::write_version1_archive(archive, EXAMPLE_STATION, rows));
    SimulatorProcess sim(examples_path("weather_ad.json"));
    Process program(bin_path("weather_station"),
                    {"--archive", archive, "--archive-interval", "120", "--keep-readings", "2", sim.pty_path()},
                    ProcessOptions{dir.path(), "", false});
    ASSERT_TRUE(wait_for_printed_records(program, 1, 20s)) << program.out() << program.err();
    program.send_signal(SIGINT);
    EXPECT_EQ(program.wait_exit(15s), exited_with(0));
    ArchiveReader reader(archive);
    EXPECT_EQ(reader.value("SELECT group_concat(DISTINCT length_s) FROM interval"), "120");
    EXPECT_EQ(reader.value("SELECT count(*) FROM record WHERE unix_time < " + std::to_string(now - 2 * 86400)), "0");
    EXPECT_EQ(reader.value("SELECT sum(readings) FROM interval WHERE start_unix < " + std::to_string(now - 2 * 86400)),
              std::to_string(old.size()));
    EXPECT_EQ(reader.value("SELECT count(*) FROM record WHERE unix_time >= " + std::to_string(now - 2 * 86400)),
              std::to_string(recent.size() + printed_records(program.out()).size()));
    expect_sound_archive(archive, {EXAMPLE_STATION_ROW, "atod 1100000000000A1D 2200000000000A10 3300000000000A20 NULL 3"},
                         static_cast<double>(now - 2 * 86400 + 120));
}

// The -wal and -shm stay after a clean stop, as readable by the group as the archive:
// a reader of the group that may not write the folder needs both there.
TEST(WeatherArchive, SideFilesStayReadableByTheGroupAfterACleanStop) {
    const mode_t saved = umask(022);
    TempDir dir;
    dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
    const std::string archive = dir.path() + "/weather.db";
    SimulatorProcess sim(examples_path("weather_ad.json"));
    {
        ArchivedStation run(sim, dir, archive);
        ASSERT_TRUE(wait_for_printed_records(run.program, 1, 20s)) << run.program.out();
        run.program.send_signal(SIGTERM);
        EXPECT_EQ(run.program.wait_exit(15s), exited_with(0));
        EXPECT_EQ(run.program.err(), "");
    }
    umask(saved);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat file {};
        ASSERT_EQ(stat((archive + suffix).c_str(), &file), 0) << suffix;
        // Owner and group, not everyone.
        EXPECT_EQ(file.st_mode & 0777, 0640u) << suffix;
    }
    expect_sound_archive(archive);
}

}  // namespace
