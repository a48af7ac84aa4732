// Lines to the journal carry their priority: weather_station run with both standard
// streams on one pipe that JOURNAL_STREAM names, as systemd runs a service. Records and
// notices are <6>, a broker that cannot be reached <4>, the errors of a port that
// cannot be opened <3>; without JOURNAL_STREAM nothing changes (the other tests).

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/mqtt_broker.h"
#include "support/process.h"
#include "support/weather_output.h"
#include "support/weather_stations.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::exited_with;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;
using test_support::TempDir;

// weather_station with standard error on standard output and JOURNAL_STREAM set to
// that pipe's device and inode.
std::unique_ptr<Process> journal_station(const TempDir& dir, const std::vector<std::string>& args) {
    std::string command = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\"";
    for (std::size_t k = 0; k < args.size(); ++k) command += " \"$" + std::to_string(k + 1) + "\"";
    std::vector<std::string> argv{"-c", command + " 2>&1", bin_path("weather_station")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>("/bin/sh", argv, ProcessOptions{dir.path(), "", false});
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

TEST(WeatherJournal, EveryLineCarriesItsPriority) {
    // A station publishing to a port nobody listens on: records and a warning.
    TempDir dir;
    dir.write("ini.txt", test_support::ATOD_STATION_INI);
    SimulatorProcess sim(dir.write("station.json", test_support::STEADY_AD_STATION));
    auto station = journal_station(dir, {"--mqtt", "127.0.0.1:" + std::to_string(mqtt_test::free_port()),
                                         sim.pty_path()});
    ASSERT_TRUE(station->wait_for_count("\n<6>", 12, 30s)) << station->out();
    ASSERT_TRUE(station->wait_for("<4>weather_station: MQTT broker 127.0.0.1:", 20s)) << station->out();
    station->send_signal(SIGTERM);
    EXPECT_EQ(station->wait_exit(15s), exited_with(0));
    std::size_t records = 0;
    for (const std::string& line : lines(station->out())) {
        ASSERT_GE(line.size(), 3u);
        const std::string priority = line.substr(0, 3);
        if (line.find("cannot reach it") != std::string::npos ||
            line.find("not acknowledged") != std::string::npos) {
            EXPECT_EQ(priority, "<4>") << line;
        } else {
            EXPECT_EQ(priority, "<6>") << line;
        }
        // A record line: "HH:MM:SS, 72.5, 06, 10.0".
        records += line.size() > 11 && line[5] == ':' && line[8] == ':' && line[11] == ',';
    }
    EXPECT_GE(records, 1u) << station->out();

    // A port that cannot be opened: what says so is an error.
    TempDir other;
    auto refused = journal_station(other, {other.path() + "/no-such-port"});
    EXPECT_EQ(refused->wait_exit(15s), exited_with(1));
    bool error_line = false;
    for (const std::string& line : lines(refused->out())) {
        // The error stack's lines, and the reason on standard error.
        const bool is_error = line.find("Error ") != std::string::npos || line.find("no-such-port:") != std::string::npos;
        EXPECT_EQ(line.substr(0, 3), is_error ? "<3>" : "<6>") << line;
        error_line |= is_error;
    }
    EXPECT_TRUE(error_line) << refused->out();
}

}  // namespace
