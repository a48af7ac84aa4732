// The programs when the adapter or the bus fails under them: an adapter that goes
// silent and comes back, a shorted bus, a device that leaves and returns, the
// simulator killed (the pty goes away) and started again on the same --link path, and
// a second program on a port that is in use. Each time the program reports errors,
// every pass stays bounded in time, it does not spin the CPU, it ends on SIGINT with
// the port released, and it resumes when the fault is gone.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/truth_checker.h"
#include "support/roms.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::bin_path;
using test_support::take_ctrl_c_line;
using test_support::exited_with;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::rom_of;
using test_support::rom_text;
using test_support::SimulatorProcess;
using test_support::TempDir;

// User plus system CPU time of a running process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start after its ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Watches a running program for `span`: how long its output stood still at most, and
// which part of the wall time it spent on the CPU.
struct Watch {
  std::chrono::milliseconds longest_silence{0};
  double cpu_share = 0;
};
Watch watch(Process& program, std::chrono::milliseconds span, const char* what) {
  Watch w;
  const double cpu_before = cpu_seconds(program.pid());
  const auto start = Clock::now();
  auto last_change = start;
  std::size_t size = program.out().size();
  while (Clock::now() - start < span) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = program.out().size();
    if (now != size) {
      size = now;
      last_change = Clock::now();
    }
    w.longest_silence =
        std::max(w.longest_silence,
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_change));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  w.cpu_share = (cpu_seconds(program.pid()) - cpu_before) / wall;
  std::printf("%s: output paused %lld ms at most, CPU %.1f %% of the wall time\n", what,
              static_cast<long long>(w.longest_silence.count()), 100 * w.cpu_share);
  return w;
}

// A busy loop would take close to all of one CPU; a program waiting on its line a few
// percent at most.
constexpr double CPU_SHARE_LIMIT = 0.25;

const std::regex RECORD(R"(\d\d:\d\d:\d\d, *-?\d+\.\d, \d\d, *\d+\.\d\n)");

std::size_t records(const std::string& text) {
  return static_cast<std::size_t>(std::distance(
      std::sregex_iterator(text.begin(), text.end(), RECORD), std::sregex_iterator()));
}

// Waits until the output holds `count` more records than it did at `from` (a size).
bool wait_records(Process& program, std::size_t from, std::size_t count,
                  std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (records(program.out().substr(from)) >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// An A/D-method station: converter, sensor, counter, and its ini.txt.
std::string station_devices() {
  return R"("devices": [{"name": "sensor", "family": "0x10", "serial": "0x6A01"},
                        {"name": "counter", "family": "0x1D", "serial": "0x6A01"},
                        {"name": "vane", "family": "0x20", "serial": "0x6A01", "wind_vane": true}])";
}
std::string station_ini() {
  return rom_text(rom_of(0x20, 0x6A01)) + "\n" + rom_text(rom_of(0x10, 0x6A01)) + "\n" +
         rom_text(rom_of(0x1D, 0x6A01)) + "\n0\n";
}

// The simulator ends cleanly on SIGTERM (in the sanitizer build: without a report).
void expect_sim_stops(SimulatorProcess& sim) {
  sim.process().send_signal(SIGTERM);
  EXPECT_EQ(sim.process().wait_exit(20s), exited_with(0)) << sim.process().err();
}

// SIGINT ends the program with its status, the closing line, and the port free for
// the next program.
void expect_clean_stop(Process& program, const std::string& port, int status) {
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(20s), exited_with(status)) << program.out();
  EXPECT_NE(program.out().find("Closing port " + port + ".\n"), std::string::npos);
  Process next(bin_path("bus_scan"), {port});
  EXPECT_TRUE(next.wait_for("Port opened: " + port + "\n", 20s))
      << "the port was not released: " << next.out() << next.err();
}

// The CPU limit below means something only if a spinning process breaks it.
TEST(AdapterFaults, TheCpuWatchSeesABusyLoop) {
  Process spin("/bin/sh", {"-c", "while :; do :; done"});
  const Watch w = watch(spin, 1s, "a busy loop");
  EXPECT_GT(w.cpu_share, 0.5);
}

// A fault of the adapter or the bus for a few seconds under weather_station.
struct Spell {
  const char* name;
  const char* faults;  // the scenario's "faults" object
};

class StationThroughASpell : public testing::TestWithParam<Spell> {};

TEST_P(StationThroughASpell, ReportsErrorsThenDetectsTheAdapterAgainAndRecordsResume) {
  const Spell& spell = GetParam();
  TempDir dir;
  // Simulated seconds; fast timing runs them a little ahead of the clock.
  const std::string scenario =
      dir.write("spell.json", "{" + station_devices() + R"(, "faults": )" + spell.faults + "}");
  dir.write("ini.txt", station_ini());
  SimulatorProcess sim(scenario);
  ASSERT_FALSE(sim.pty_path().empty());
  Process program(bin_path("weather_station"), {sim.pty_path()},
                  ProcessOptions{dir.path(), "", false});
  ASSERT_TRUE(wait_records(program, 0, 2, 30s)) << program.out();
  ASSERT_TRUE(program.wait_for("Error reading counter, verify device present:0\n", 30s))
      << program.out();
  const Watch w = watch(program, 3s, spell.name);
  EXPECT_LT(w.longest_silence, 8s);
  EXPECT_LT(w.cpu_share, CPU_SHARE_LIMIT);
  // Once the fault is gone the library detects the adapter anew and the records go on.
  const std::size_t mark = program.out().size();
  EXPECT_TRUE(wait_records(program, mark, 2, 40s)) << program.out().substr(mark);
  expect_clean_stop(program, sim.pty_path(), 0);
  expect_sim_stops(sim);
}

INSTANTIATE_TEST_SUITE_P(
    AdapterFaults, StationThroughASpell,
    testing::Values(Spell{"SilentAdapter", R"({"silent": {"from": 7, "until": 12}})"},
                    Spell{"ShortedBus", R"({"shorted": {"from": 7, "until": 12}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdapterFaults, ShortedBusEmptiesThePassesUntilItIsFreed) {
  std::vector<RomNumber> roms = {rom_of(0x01, 0x6B01), rom_of(0x28, 0x6B02), rom_of(0x10, 0x6B03)};
  roms = test_support::in_search_order(roms);
  std::string list;
  for (std::size_t i = 0; i < roms.size(); ++i)
    list += "(" + std::to_string(i + 1) + ") " + rom_text(roms[i]) + "\n";
  const std::string full =
      "-------------------- Start of search\n" + list + "-------------------- End of search\n\n";
  const std::string empty =
      "-------------------- Start of search\n-------------------- End of search\n\n";
  TempDir dir;
  std::string json = test_support::plain_bus_json(roms);
  json.insert(1, R"("faults": {"shorted": {"from": 3, "until": 7}},)");
  SimulatorProcess sim(dir.write("shorted.json", json));
  ASSERT_FALSE(sim.pty_path().empty());
  Process scan(bin_path("bus_scan"), {sim.pty_path()});
  ASSERT_TRUE(scan.wait_for(full, 20s)) << scan.out();
  ASSERT_TRUE(scan.wait_for(empty, 20s)) << scan.out();
  const Watch w = watch(scan, 2s, "bus_scan, shorted bus");
  EXPECT_LT(w.longest_silence, 3s);
  EXPECT_LT(w.cpu_share, CPU_SHARE_LIMIT);
  ASSERT_TRUE(scan.wait_for(full, 30s)) << "the bus came back: " << scan.out();
  // Every pass lists the devices in order until the short cut it off (a pass that
  // the short began in ends early): the short hides devices, it does not invent any.
  const std::string out = scan.out();
  const std::string start = "-------------------- Start of search\n";
  const std::string end = "-------------------- End of search\n\n";
  std::size_t passes = 0;
  for (std::size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
    const std::size_t stop = out.find(end, at);
    if (stop == std::string::npos) break;  // the pass under way
    const std::string lines = out.substr(at + start.size(), stop - at - start.size());
    EXPECT_EQ(list.substr(0, lines.size()), lines) << lines;
    ++passes;
  }
  EXPECT_GT(passes, 3u);
  expect_clean_stop(scan, sim.pty_path(), 0);
  expect_sim_stops(sim);
}

TEST(AdapterFaults, CounterThatLeavesAndReturnsStopsAndResumesTheRecords) {
  TempDir dir;
  const std::string scenario = dir.write("leaves.json", "{" + station_devices() + R"(, "events": [
        {"at": 6, "name": "counter", "action": "leave"},
        {"at": 11, "name": "counter", "action": "return"}]})");
  dir.write("ini.txt", station_ini());
  SimulatorProcess sim(scenario);
  ASSERT_FALSE(sim.pty_path().empty());
  Process program(bin_path("weather_station"), {sim.pty_path()},
                  ProcessOptions{dir.path(), "", false});
  ASSERT_TRUE(wait_records(program, 0, 1, 30s)) << program.out();
  ASSERT_TRUE(program.wait_for("\nError reading counter, verify device present:0\n", 30s))
      << program.out();
  const Watch w = watch(program, 2s, "counter gone");
  EXPECT_LT(w.longest_silence, 6s);
  EXPECT_LT(w.cpu_share, CPU_SHARE_LIMIT);
  const std::size_t mark = program.out().size();
  EXPECT_TRUE(wait_records(program, mark, 2, 30s)) << program.out().substr(mark);
  expect_clean_stop(program, sim.pty_path(), 0);
  expect_sim_stops(sim);
}

// The adapter unplugged and plugged in again: the simulator dies with its pty, and a
// new one serves the same --link path.
TEST(AdapterFaults, SimulatorKilledAndStartedAgainOnTheSameLink) {
  TempDir dir;
  const std::string scenario = dir.write("station.json", "{" + station_devices() + "}");
  const std::string link = dir.path() + "/kt139b";
  dir.write("ini.txt", station_ini());
  auto sim = std::make_unique<SimulatorProcess>(scenario, test_support::Timing::fast,
                                                std::vector<std::string>{"--link", link});
  ASSERT_FALSE(sim->pty_path().empty());
  Process program(bin_path("weather_station"), {link}, ProcessOptions{dir.path(), "", false});
  ASSERT_TRUE(wait_records(program, 0, 2, 30s)) << program.out();

  // Unplugged: the device's name goes first (as udev removes a by-id link), so that the
  // path cannot lead to a pty of someone else once the dead one's number is reused.
  std::filesystem::remove(link);
  sim->process().send_signal(SIGKILL);
  ASSERT_TRUE(sim->process().wait_exit(10s).has_value());
  std::size_t mark = program.out().size();
  ASSERT_TRUE(program.wait_for("Error reading counter, verify device present:0\n", 20s))
      << program.out().substr(mark);
  // With the pty gone every pass still ends, without spinning.
  const Watch w = watch(program, 4s, "weather_station, pty gone");
  EXPECT_LT(w.longest_silence, 8s);
  EXPECT_LT(w.cpu_share, CPU_SHARE_LIMIT);
  EXPECT_EQ(records(program.out().substr(mark)), 0u) << "no record without an adapter";

  // Plugged in again: the serial layer reopens the path and the records resume.
  sim = std::make_unique<SimulatorProcess>(scenario, test_support::Timing::fast,
                                           std::vector<std::string>{"--link", link});
  ASSERT_FALSE(sim->pty_path().empty());
  mark = program.out().size();
  EXPECT_TRUE(wait_records(program, mark, 2, 40s)) << program.out().substr(mark);
  EXPECT_NE(program.err().find("the serial line is back"), std::string::npos) << program.err();
  // Standard output names the reading that failed; standard error says why.
  EXPECT_NE(program.err().find("the serial line failed: the adapter or its USB-serial converter is gone"),
            std::string::npos)
      << program.err();
  expect_clean_stop(program, link, 0);
  expect_sim_stops(*sim);
  // The new adapter's chips start from power-up: no record may come from their
  // power-on state. The default weather: 20 degrees C, calm, direction 0.
  test_support::WeatherTruth truth;
  truth.temperature_c = test_support::exactly(20.0);
  truth.directions = {0};
  truth.wind_mph = test_support::exactly(0.0);
  EXPECT_TRUE(test_support::check_weather_output(program.out(), truth).empty()) << program.out();
}

TEST(AdapterFaults, SigintWhileThePtyIsGoneEndsTheProgramAndFreesThePath) {
  TempDir dir;
  const std::string scenario = dir.write("station.json", "{" + station_devices() + "}");
  const std::string link = dir.path() + "/kt139b";
  auto sim = std::make_unique<SimulatorProcess>(scenario, test_support::Timing::fast,
                                                std::vector<std::string>{"--link", link});
  ASSERT_FALSE(sim->pty_path().empty());
  Process scan(bin_path("bus_scan"), {link});
  ASSERT_TRUE(scan.wait_for_count("-------------------- End of search\n", 2, 20s)) << scan.out();
  std::filesystem::remove(link);  // unplugged, as above
  sim->process().send_signal(SIGKILL);
  ASSERT_TRUE(sim->process().wait_exit(10s).has_value());
  const Watch w = watch(scan, 2s, "bus_scan, pty gone");
  EXPECT_LT(w.longest_silence, 5s);
  EXPECT_LT(w.cpu_share, CPU_SHARE_LIMIT);
  scan.send_signal(SIGINT);
  EXPECT_EQ(scan.wait_exit(20s), exited_with(0)) << scan.out();
  EXPECT_NE(scan.out().find("Closing port " + link + ".\n"), std::string::npos);
  // A new adapter on the path is free for the next program.
  sim = std::make_unique<SimulatorProcess>(scenario, test_support::Timing::fast,
                                           std::vector<std::string>{"--link", link});
  Process next(bin_path("bus_scan"), {link});
  // The handler is in place once the first pass has ended.
  EXPECT_TRUE(next.wait_for_count("-------------------- End of search\n", 2, 20s)) << next.out();
  next.send_signal(SIGINT);
  EXPECT_EQ(next.wait_exit(20s), exited_with(0)) << next.out();
  expect_sim_stops(*sim);
}

TEST(ExclusivePort, SecondProgramIsRefusedAndTheFirstGoesOnUndisturbed) {
  std::vector<RomNumber> roms = {rom_of(0x01, 0x6C01), rom_of(0x28, 0x6C02), rom_of(0x01, 0x6C03)};
  roms = test_support::in_search_order(roms);
  std::string list;
  for (std::size_t i = 0; i < roms.size(); ++i)
    list += "(" + std::to_string(i + 1) + ") " + rom_text(roms[i]) + "\n";
  const std::string full =
      "-------------------- Start of search\n" + list + "-------------------- End of search\n\n";
  TempDir dir;
  SimulatorProcess sim(dir.write("bus.json", test_support::plain_bus_json(roms)));
  ASSERT_FALSE(sim.pty_path().empty());
  Process first(bin_path("bus_scan"), {sim.pty_path()});
  ASSERT_TRUE(first.wait_for_count(full, 2, 20s)) << first.out();

  struct Second {
    const char* program;
    const char* refusal;  // what it prints on standard output
    int status;
  };
  const Second seconds[] = {{"bus_scan", "Error 8: Open COM Failed\r\n", 1},
                            {"atod_test", "Error 8: Open COM Failed\r\n", 1},
                            {"humidity_test", "Failed to acquire port.\n", 1}};
  for (const Second& s : seconds) {
    Process second(bin_path(s.program), {sim.pty_path()});
    EXPECT_EQ(second.wait_exit(20s), exited_with(s.status)) << s.program;
    EXPECT_NE(second.out().find(s.refusal), std::string::npos) << s.program << ": " << second.out();
    EXPECT_EQ(second.out().find("Port opened"), std::string::npos) << s.program;
    EXPECT_NE(second.err().find(sim.pty_path()), std::string::npos)
        << s.program << " says why on standard error: " << second.err();
  }
  const std::size_t before = first.count(full);
  ASSERT_TRUE(first.wait_for_count(full, before + 3, 20s)) << first.out();
  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait_exit(20s), exited_with(0));
  // Every pass of the first program, before, during and after, is whole.
  std::string out = first.out();
  take_ctrl_c_line(out);
  std::size_t starts = 0, whole = 0;
  for (std::size_t at = out.find("-------------------- Start"); at != std::string::npos;
       at = out.find("-------------------- Start", at + 1)) {
    ++starts;
    whole += out.compare(at, full.size(), full) == 0;
  }
  EXPECT_EQ(whole, starts) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  expect_sim_stops(sim);
}

}  // namespace
