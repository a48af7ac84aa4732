// weather_station on a line that is not clean: damaged and lost reply bytes, a vane
// converter that loses power, devices missing at setup, and the endings a service
// manager uses. Every record printed is checked against the scenario's weather.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/truth_checker.h"
#include "support/weather_output.h"
#include "support/weather_stations.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::exited_with;
using test_support::Process;
using test_support::printed_records;
using test_support::PrintedRecord;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;
using test_support::TempDir;
using test_support::Timing;
using test_support::wait_for_printed_records;

const char* const ATOD_DEVICES = test_support::ATOD_STATION_DEVICES;
const char* const ATOD_INI = test_support::ATOD_STATION_INI;
const char* const SWITCH_INI = test_support::SWITCH_STATION_INI;
std::string switch_devices() { return test_support::switch_station_devices(); }

std::string scenario(const std::string& devices, int direction, const std::string& extra = "") {
  return R"({"devices": [)" + devices + R"(],
  "environment": {"temperature": 22.5, "wind_speed": 10.0, "wind_direction": )" +
         std::to_string(direction) + "}" + extra + "}";
}

const auto wrong_records = test_support::wrong_weather_records;

using Station = test_support::WeatherStationRun;

// Damaged and lost bytes: a record may lack its direction (16), never show a wrong one.
// The vane at 7 lies between two chips, where a search cut short by a damaged step
// would find only one of them.
struct NoisyCase {
  const char* name;
  bool switch_method;
  int seed;
};

class NoisyLine : public ::testing::TestWithParam<NoisyCase> {};

TEST_P(NoisyLine, GivesNoWrongRecord) {
  const NoisyCase& c = GetParam();
  const std::string faults =
      R"(, "faults": {"corrupt_rate": 0.01, "loss_rate": 0.005, "seed": )" + std::to_string(c.seed) + "}";
  const int direction = c.switch_method ? 7 : 6;
  Station station(scenario(c.switch_method ? switch_devices() : ATOD_DEVICES, direction, faults),
                  c.switch_method ? SWITCH_INI : ATOD_INI, Timing::fast);
  Process& program = *station.program;
  EXPECT_TRUE(wait_for_printed_records(program, 10, 120s)) << program.out();
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(20s), exited_with(0)) << program.out();
  const std::string out = program.out();
  EXPECT_EQ((wrong_records(out, direction, false)), "") << out;
  std::size_t known = 0;
  for (const PrintedRecord& r : printed_records(out)) known += r.direction != 16;
  EXPECT_GT(known, 0u) << "most records carry the direction: " << out;
}

INSTANTIATE_TEST_SUITE_P(WeatherStationFaults, NoisyLine,
                         ::testing::Values(NoisyCase{"switch_seed_3", true, 3},
                                           NoisyCase{"switch_seed_11", true, 11},
                                           NoisyCase{"switch_seed_29", true, 29},
                                           NoisyCase{"atod_seed_5", false, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// The vane's converter off the bus for a moment comes back on its power-on settings
// (another range): no record may show a direction read on them, and the direction is
// back within a reading or two.
TEST(WeatherStationFaults, ConverterPowerBlipGivesNoWrongDirectionAndRecovers) {
  struct Case {
    const char* name;
    const char* leave;
    const char* back;
  };
  const Case cases[] = {{"2 ms", "4.000", "4.002"}, {"2 s", "4.0", "6.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string events = std::string(R"(, "events": [{"at": )") + c.leave +
                               R"(, "name": "vane", "action": "leave"}, {"at": )" + c.back +
                               R"(, "name": "vane", "action": "return"}])";
    Station station(scenario(ATOD_DEVICES, 6, events), ATOD_INI, Timing::real);
    Process& program = *station.program;
    ASSERT_TRUE(wait_for_printed_records(program, 8, 40s)) << program.out();
    program.send_signal(SIGINT);
    EXPECT_EQ(program.wait_exit(20s), exited_with(0)) << program.out();
    const std::string out = program.out();
    EXPECT_EQ((wrong_records(out, 6, true)), "") << out;
    // Records come every 2 s or so: the ones after 10 s of running show the direction.
    const std::vector<PrintedRecord> all = printed_records(out);
    for (std::size_t i = 5; i < all.size(); ++i) EXPECT_EQ(all[i].direction, 6) << out;
  }
}

// A device that does not answer at setup is tried again; one that never does ends the
// program with status 2 (a service manager restarts it), as does a station the file
// describes wrongly, at once.
TEST(WeatherStationFaults, SetupIsRetriedAndAFailureEndsWithStatusTwo) {
  const std::string late_counter =
      R"(, "events": [{"at": 1.0, "name": "anemometer", "action": "return"}])";
  std::string absent = ATOD_DEVICES;
  absent.replace(absent.find(R"("serial": "0x00000005A001")"), 26,
                 R"("serial": "0x00000005A001", "present": false)");
  {
    SCOPED_TRACE("the counter comes at 1 s");
    Station station(scenario(absent, 6, late_counter), ATOD_INI, Timing::real);
    Process& program = *station.program;
    ASSERT_TRUE(wait_for_printed_records(program, 2, 30s)) << program.out();
    program.send_signal(SIGINT);
    EXPECT_EQ(program.wait_exit(20s), exited_with(0));
    const std::string out = program.out();
    EXPECT_NE(out.find("Station setup failed: KT551 4600000005A0011D does not answer; trying "
                       "again in 1 s (attempt 2 of 4)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ((wrong_records(out, 6, true)), "") << out;
  }
  {
    SCOPED_TRACE("ini.txt names no counter");
    Station station(scenario(ATOD_DEVICES, 6), "F00000000AA00120\nEA000801E5A00110\n0\n",
                    Timing::fast);
    Process& program = *station.program;
    EXPECT_EQ(program.wait_exit(20s), exited_with(2)) << program.out();
    EXPECT_EQ(program.out().find("trying again"), std::string::npos) << program.out();
    EXPECT_NE(program.err().find("the station setup failed: ini.txt names no KT551\n"),
              std::string::npos)
        << program.err();
  }
  {
    SCOPED_TRACE("Ctrl-C while waiting to try again");
    Station station(scenario("", 0), "", Timing::fast);
    Process& program = *station.program;
    ASSERT_TRUE(program.wait_for("trying again in 1 s", 20s)) << program.out();
    program.send_signal(SIGINT);
    EXPECT_EQ(program.wait_exit(3s), exited_with(0)) << program.out();
    EXPECT_NE(program.out().find("<< CTRL-C key abort >>\nClosing port "), std::string::npos)
        << program.out();
  }
}

// The notice of a signal is a line of its own after the last whole record, so a log
// ends in lines that parse.
TEST(WeatherStationFaults, EveryLineOfALogStoppedBySignalParses) {
  struct Case {
    int signal;
    const char* notice;
  };
  const Case cases[] = {{SIGINT, "<< CTRL-C key abort >>"},
                        {SIGTERM, "<< SIGTERM received, stopping >>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    Station station(scenario(ATOD_DEVICES, 6), ATOD_INI, Timing::fast);
    Process& program = *station.program;
    ASSERT_TRUE(wait_for_printed_records(program, 2, 30s)) << program.out();
    program.send_signal(c.signal);
    EXPECT_EQ(program.wait_exit(20s), exited_with(0));
    std::string out = program.out();
    const std::string tail = "The Found Weather Station\n";
    out = out.substr(out.find(tail) + tail.size());
    const std::string ending = std::string(c.notice) + "\nClosing port " +
                               station.sim.pty_path() + ".\n";
    ASSERT_GE(out.size(), ending.size());
    EXPECT_EQ(out.substr(out.size() - ending.size()), ending) << out;
    out.erase(out.size() - ending.size());
    // Nothing but record lines before the ending.
    std::size_t lines = 0;
    for (const char ch : out) lines += ch == '\n';
    EXPECT_EQ(printed_records(out).size(), lines) << out;
  }
}

}  // namespace
