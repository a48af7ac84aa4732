// weather_station as a process: its argument and port rules, the setup failure, and
// live records against tessel_sim until SIGINT or SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::CTRL_C_LINE;
using test_support::exited_with;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;
using test_support::TempDir;
using test_support::examples_path;
using test_support::test_scenario_path;

// The banner's last line with the blank line after it. Tests join it to the text expected next,
// which proves that nothing is printed in between.
constexpr const char* BANNER_END =
    "Output [Time, Temp1(F),Temp2(F).., Direction Serial Number(s), Wind speed(MPH)]\n\n";
// The expected text word for word, line breaks included, as it is searched for in one piece with
// BANNER_END.
constexpr const char* USAGE =
    "Tessel Net name required on command line!\n"
    " (example: \"COM1\" (Win32 KT139),\"/dev/cua0\" (Linux KT139),\"1\" (Win32 Zenrac)\n";

TEST(WeatherStationProgram, WrongArgumentCountPrintsBannerAndUsageWithStatusOne) {
    // One argument is right, so the cases are one too few and one too many.
    const std::vector<std::vector<std::string>> cases = {{}, {"COM1", "COM2"}};
    for (const auto& args : cases) {
        // A fresh directory for each case, so an ini.txt found there at the end could only come
        // from this run.
        TempDir dir;
        Process program(bin_path("weather_station"), args, ProcessOptions{dir.path(), "", false});
        const auto status = program.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, exited_with(1)) << args.size() << " arguments";
        const std::string out = program.out();
        // Position 0 means the banner opens the output, with nothing ahead of its first newline.
        EXPECT_EQ(out.find("\n/---------------------------------------------\n"), 0u) << out;
        EXPECT_NE(out.find(std::string(BANNER_END) + USAGE), std::string::npos) << out;
        EXPECT_EQ(out.find("Port opened"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ini.txt"));
    }
}

TEST(WeatherStationProgram, HelpAndVersionExitZero) {
    const struct {
        const char* arg;
        const char* text;
    } cases[] = {{"--help", "Usage: weather_station [OPTION]... PORT\n"}, {"--version", "weather_station "}};
    for (const auto& c : cases) {
        Process program(bin_path("weather_station"), {c.arg});
        const auto status = program.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << c.arg;
        EXPECT_EQ(*status, exited_with(0)) << c.arg;
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(program.out().rfind(c.text, 0), 0u) << program.out();
    }
}

TEST(WeatherStationProgram, PortThatCannotBeOpenedPrintsTheErrorsWithStatusOne) {
    struct Case {
        const char* name;
        const char* port;
    };
    // Three ways to fail: a path that does not exist, a name that is no path, and a device that
    // opens as a file but is not a terminal.
    const Case cases[] = {{"missing device", "/nonexistent/tty-weather"},
                          {"unknown name", "LPT1"},
                          {"not a serial line", "/dev/null"}};
    for (const auto& c : cases) {
        TempDir dir;
        Process program(bin_path("weather_station"), {c.port}, ProcessOptions{dir.path(), "", false});
        const auto status = program.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, exited_with(1)) << c.name;
        const std::string out = program.out();
        EXPECT_NE(out.find("Error "), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(out.find("Port opened"), std::string::npos) << c.name;
        // The closing line belongs to a port that was opened, so it must be absent here as well.
        EXPECT_EQ(out.find("Closing port"), std::string::npos) << c.name;
    }
}

// A record line: time of day, temperature (F), direction, speed (MPH).
const std::regex RECORD(R"((\d\d):(\d\d):(\d\d),( *-?\d+\.\d), (\d\d),( *\d+\.\d)\n)");

// The values of one RECORD match. The time of day is matched but not kept.
struct Record {
    double temperature;
    int direction;
    double speed;
};

// Finds records anywhere in the output and passes over other text. The pattern ends in a newline,
// so a last line still being written is not counted yet.
std::vector<Record> records(const std::string& out) {
    std::vector<Record> found;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), RECORD); it != std::sregex_iterator();
         ++it) {
        const auto& m = *it;
        // Groups 1 to 3 are the time. "10:00:05,  72.5, 06, 10.0" gives 72.5, 6 and 10.0: stod
        // skips the leading spaces and stoi reads "06" as decimal.
        found.push_back({std::stod(m[4]), std::stoi(m[5]), std::stod(m[6])});
    }
    return found;
}

// Waits until the output holds at least count record lines.
bool wait_for_records(Process& program, std::size_t count, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Parses the whole output again each time round, so the count covers everything since the
        // program started, not just what is new.
        if (records(program.out()).size() >= count) return true;
        // The program has no reason to print this text, so the call serves as a pause of up to 100
        // ms between two looks at the output.
        if (program.wait_for("\x01never\x01", 100ms)) return true;
    }
    // One last look, for records that arrived during the final pause.
    return records(program.out()).size() >= count;
}

// Binary mode keeps the bytes as they are, so two files can be compared exactly. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A station program on a simulated bus, in its own working directory.
struct StationRun {
    // ini_file is the path of a file to copy, not its text; an empty path starts the program
    // without an ini.txt.
    StationRun(const std::string& scenario, const std::string& ini_file,
               test_support::Timing timing = test_support::Timing::fast)
        : sim(scenario, timing) {
        if (!ini_file.empty()) dir.write("ini.txt", file_text(ini_file));
        // Started last, in the body: the program needs the simulator's port name, and its ini.txt
        // has to be in place before it looks for one.
        program = std::make_unique<Process>(bin_path("weather_station"),
                                            std::vector<std::string>{sim.pty_path()},
                                            ProcessOptions{dir.path(), "", false});
    }
    // The order matters: the simulator is started before the program and, as members are destroyed
    // in reverse, outlives it.
    TempDir dir;
    SimulatorProcess sim;
    std::unique_ptr<Process> program;
};

TEST(WeatherStationProgram, AtodStationLogsRecordsUntilInterrupted) {
    // Both signals must give the same orderly ending with status 0; they differ only in the
    // notice. Each gets a station of its own.
    for (const int signal : {SIGINT, SIGTERM}) {
        StationRun run(examples_path("weather_ad.json"), examples_path("weather_ad.ini.txt"));
        ASSERT_FALSE(run.sim.pty_path().empty());
        Process& program = *run.program;
        ASSERT_TRUE(program.wait_for("The Found Weather Station\n", 15s)) << program.out();
        // Waiting for three records first ensures that the signal arrives in the logging loop and
        // not during setup.
        ASSERT_TRUE(wait_for_records(program, 3, 20s)) << program.out();
        program.send_signal(signal);
        const auto status = program.wait_exit(15s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, exited_with(0)) << signal;

        const std::string out = program.out();
        // One unbroken text from the banner to the end of setup, so an extra message or another
        // order of the devices fails the test.
        const std::string head = std::string(BANNER_END) + "Port opened: " + run.sim.pty_path() + "\n" +
                                 "Found KT617\nF00000000AA00120\n" + "Found KT315\nEA000801E5A00110\n" +
                                 "Found KT551\n4600000005A0011D\n" + "The Found Weather Station\n";
        EXPECT_NE(out.find(head), std::string::npos) << out;
        const std::string closing = "Closing port " + run.sim.pty_path() + ".\n";
        ASSERT_GE(out.size(), closing.size());
        // Compares the end of the output, so nothing may follow the closing line.
        EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
        // The signal lands within a pass (its two-second temperature reading): that
        // pass still ends with its record, then the notice has a line of its own.
        const std::string notice =
            signal == SIGINT ? CTRL_C_LINE : "<< SIGTERM received, stopping >>\n";
        EXPECT_NE(out.find(notice + closing), std::string::npos) << out;
        // The example weather: 12-24 degrees C, 4-25 mph, the vane turning slowly.
        const auto logged = records(out);
        ASSERT_GE(logged.size(), 3u) << out;
        for (const auto& r : logged) {
            // The limits are in Fahrenheit with 0.2 to spare: 12 degrees C is 53.6, so at least
            // 53.4; 24 is 75.2, so at most 75.4.
            EXPECT_GE(r.temperature, 1.8 * 12 + 32 - 0.2);
            EXPECT_LE(r.temperature, 1.8 * 24 + 32 + 0.2);
            EXPECT_GE(r.direction, 0);
            EXPECT_LE(r.direction, 1);
            // Five percent either way on the speed: from 3.8 to 26.25 mph.
            EXPECT_GE(r.speed, 4.0 * 0.95);
            EXPECT_LE(r.speed, 25.0 * 1.05);
        }
        // One line per pass: as many lines as records, then the notice and the closing.
        const std::string body = out.substr(out.find(head) + head.size());
        std::size_t newlines = 0;
        for (char ch : body) newlines += ch == '\n';
        // With three records the body must hold five newlines. A stray message or a line that does
        // not parse would make the count differ.
        EXPECT_EQ(newlines, logged.size() + 2) << body;
    }
}

TEST(WeatherStationProgram, MissingIniTxtIsWrittenAndTheStationRuns) {
    // The empty path leaves the directory without an ini.txt, so the program has to find the
    // devices on the bus by itself.
    StationRun run(examples_path("weather_ad.json"), "");
    Process& program = *run.program;
    ASSERT_TRUE(program.wait_for("The Default Wind Direction is 0\n", 15s)) << program.out();
    ASSERT_TRUE(program.wait_for("The Found Weather Station\n", 5s)) << program.out();
    ASSERT_TRUE(wait_for_records(program, 1, 15s)) << program.out();
    program.send_signal(SIGINT);
    const auto status = program.wait_exit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, exited_with(0));
    // The example file doubles as the expected result: what the program writes for this bus must
    // match it byte for byte.
    EXPECT_EQ(file_text(run.dir.path() + "/ini.txt"), file_text(examples_path("weather_ad.ini.txt")));
}

TEST(WeatherStationProgram, SwitchStationLogsRecords) {
    StationRun run(examples_path("weather_switch.json"), examples_path("weather_switch.ini.txt"));
    Process& program = *run.program;
    ASSERT_TRUE(program.wait_for("The Found Weather Station\n", 15s)) << program.out();
    // Also keeps the range checks below from passing on an empty list of records.
    ASSERT_TRUE(wait_for_records(program, 2, 15s)) << program.out();
    program.send_signal(SIGINT);
    const auto status = program.wait_exit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, exited_with(0));
    const std::string out = program.out();
    EXPECT_EQ(records(out).size() >= 2, true);
    // The example wind swings between directions 2 and 10.
    for (const auto& r : records(out)) {
        // Bounds rather than exact values, as the direction depends on when a reading falls within
        // the swing.
        EXPECT_GE(r.direction, 2) << out;
        EXPECT_LE(r.direction, 10) << out;
    }
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

TEST(WeatherStationProgram, VaneBetweenContactsShowsDirection16) {
    StationRun run(test_scenario_path("weather_switch_no_vane.json"), examples_path("weather_switch.ini.txt"));
    Process& program = *run.program;
    ASSERT_TRUE(wait_for_records(program, 2, 20s)) << program.out();
    program.send_signal(SIGINT);
    ASSERT_TRUE(program.wait_exit(15s).has_value());
    // The program must go on logging with 16 in the direction's place instead of dropping the
    // record or reporting an error.
    for (const auto& r : records(program.out())) EXPECT_EQ(r.direction, 16);
    EXPECT_NE(program.out().find(", 16,"), std::string::npos);
}

TEST(WeatherStationProgram, SensorUnpluggedWhileRunning) {
    // Real timing: the speed is checked, and fast timing's clock runs ahead of the host's.
    StationRun run(test_scenario_path("weather_sensor_leaves.json"), examples_path("weather_ad.ini.txt"),
                   test_support::Timing::real);
    Process& program = *run.program;
    const std::string missing = "\nError reading temperature, verify device present:0\n";
    // Two messages are needed: the stretch between the first and the last is examined below, and
    // with a single one it would be empty.
    ASSERT_TRUE(program.wait_for_count(missing, 2, 20s)) << program.out();
    // Records come back when the sensor returns.
    const std::size_t before = records(program.out()).size();
    // Counted from the records already there, so those logged before the sensor left cannot
    // satisfy the wait.
    ASSERT_TRUE(wait_for_records(program, before + 2, 20s)) << program.out();
    program.send_signal(SIGINT);
    const auto status = program.wait_exit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, exited_with(0));

    const std::string out = program.out();
    // No record line follows an error message before the sensor is back; the speed
    // stays right across the counter's wrap (10 mph).
    for (const auto& r : records(out)) {
        // 72.5 F is 22.5 degrees C. The check covers the records before and after the gap, so a
        // false value on the sensor's return would show.
        EXPECT_NEAR(r.temperature, 72.5, 0.2);
        EXPECT_EQ(r.direction, 6);
        EXPECT_NEAR(r.speed, 10.0, 0.5);
    }
    const auto first_error = out.find(missing);
    const auto last_error = out.rfind(missing);
    // Runs from the start of the first message to the start of the last, which takes in all the
    // passes between them.
    const std::string between = out.substr(first_error, last_error - first_error);
    EXPECT_TRUE(records(between).empty()) << between;
}

TEST(WeatherStationProgram, AdapterThatFallsSilentForAWhile) {
    StationRun run(test_scenario_path("weather_adapter_silent.json"), examples_path("weather_ad.ini.txt"));
    Process& program = *run.program;
    // Passes fail with their messages while the adapter is silent, and the records
    // come back when it answers again.
    ASSERT_TRUE(program.wait_for("Error reading", 20s)) << program.out();
    const std::size_t before = records(program.out()).size();
    // Two more than were there after the first error, which shows that logging has resumed.
    ASSERT_TRUE(wait_for_records(program, before + 2, 25s)) << program.out();
    program.send_signal(SIGTERM);
    const auto status = program.wait_exit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, exited_with(0));
    for (const auto& r : records(program.out())) {
        // 50 F is 10 degrees C. Damaged values around the silence would fail here, as all records
        // of the run are checked.
        EXPECT_NEAR(r.temperature, 50.0, 0.2);
        EXPECT_EQ(r.direction, 12);
    }
}

// A station that is not on the bus is looked for again a few times, a pause that
// doubles between them; then the program ends with status 2, so a service restarts it.
TEST(WeatherStationProgram, SetupFailureIsRetriedThenClosesThePortWithStatusTwo) {
    StationRun run(examples_path("empty.json"), "");
    Process& program = *run.program;
    // No signal is sent: the program must end by itself. The limit has to cover the pauses of 1, 2
    // and 4 s, 7 s together, besides the four searches.
    const auto status = program.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, exited_with(2));
    const std::string out = program.out();
    // Each line names what is missing; the file is looked for once.
    const std::string attempt =
        "Station setup failed: no KT315 found on the bus, no KT617 found on the bus, no KT551 "
        "found on the bus";
    // The message about the file stands once, ahead of the retry lines. As the whole text is
    // matched in one piece, a repeat at a later attempt would break it.
    std::string tail = "Port opened: " + run.sim.pty_path() + "\nerror opening file but try to create file\n";
    // Three retry lines for four attempts: the last failure has no retry to announce, so the
    // closing line follows directly and the reason goes to standard error.
    for (const char* retry : {"1 s (attempt 2", "2 s (attempt 3", "4 s (attempt 4"})
        tail += attempt + "; trying again in " + retry + " of 4)\n";
    tail += "Closing port " + run.sim.pty_path() + ".\n";
    EXPECT_NE(out.find(tail), std::string::npos) << out;
    EXPECT_NE(program.err().find("the station setup failed: no KT315 found on the bus, no KT617 "
                                 "found on the bus, no KT551 found on the bus\n"),
              std::string::npos)
        << program.err();
    // A search that found nothing must not leave a file behind, or the next start would read it
    // instead of searching the bus.
    EXPECT_FALSE(std::filesystem::exists(run.dir.path() + "/ini.txt"));
}

}  // namespace
