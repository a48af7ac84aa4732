// The weather station's long faulted run (scripts/soak, not ctest: it is disabled here).
// Many stations at once, each on its own simulator with real timing: 1e-2 corruption
// and loss, the vane's chip off the bus for 2 ms or 2 s every half minute, and on two of
// them two replugs (the simulator killed and started again on the same --link path).
// Every record is checked against the steady weather; the figures go to standard output.
//
//   TESSEL_SOAK_SECONDS (default 450) and TESSEL_SOAK_STATIONS (default 48) size it;
//   TESSEL_SOAK_CLEAN=1 leaves the line clean, so the recovery times are the blips' own.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/truth_checker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::bin_path;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;
using test_support::TempDir;
using test_support::Timing;

// blips() writes the scenario's events from this and the test works out the return moments from it
// again, so both loops must step through the same schedule.
constexpr int BLIP_EVERY_S = 30;

// Takes positive numbers only: an unset variable, text without leading digits, 0 or a negative
// number gives the fallback. "45s" counts as 45, since atoi stops at the first character that is
// not a digit.
int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Builds the inside of a JSON array: chip k has a serial ending in k and sits at vane position k,
// and the comma goes before all but the first entry.
std::string vane_chips() {
  std::string chips;
  for (int k = 0; k < 8; ++k)
    chips += std::string(k ? "," : "") + R"({"family": "0x01", "serial": "0x00000738B00)" +
             std::to_string(k) + R"(", "vane_position": )" + std::to_string(k) + "}";
  return chips;
}

// What sets the two kinds of station apart. The texts are borrowed pointers, so whatever they
// point into has to outlive the Method.
struct Method {
  bool by_switch;
  int direction;
  const char* devices;
  const char* ini;
};

// A named string at namespace scope, because the switch Method keeps its c_str(). That Method is
// built inside the test, after this string has been initialised.
const std::string SWITCH_DEVICES =
    R"({"family": "0x10", "serial": "0x000801E5B001"},
       {"family": "0x1D", "serial": "0x00000005B001"},
       {"name": "vane", "family": "0x12", "serial": "0x00000005B773",
        "branches": {"B": [)" + vane_chips() + "]}}";

const Method ATOD = {false, 6,
                     R"({"family": "0x10", "serial": "0x000801E5A001"},
                        {"family": "0x1D", "serial": "0x00000005A001"},
                        {"name": "vane", "family": "0x20", "serial": "0x0000000AA001",
                         "wind_vane": true})",
                     "F00000000AA00120\nEA000801E5A00110\n4600000005A0011D\n0\n"};

// The vane's chip leaves every half minute, for 2 ms and 2 s in turn.
std::string blips(int seconds) {
  std::string events;
  for (int at = BLIP_EVERY_S, k = 0; at < seconds; at += BLIP_EVERY_S, ++k) {
    // Even k is the short blip, odd k the long one: k = 0 leaves at 30 and returns at 30.002, k =
    // 1 leaves at 60 and returns at 62.
    const double back = at + (k % 2 == 0 ? 0.002 : 2.0);
    events += std::string(events.empty() ? "" : ",") + R"({"at": )" + std::to_string(at) +
              R"(, "name": "vane", "action": "leave"}, {"at": )" + std::to_string(back) +
              R"(, "name": "vane", "action": "return"})";
  }
  return events;
}

// The time is when collect() found the line, not when the program printed it, so it is late by up
// to one round of the polling loop.
struct Line {
  Clock::time_point seen;
  std::string text;
};

// Members are destroyed from the last to the first: the program goes before its simulator, and the
// directory object outlives both. Keep that order when adding fields.
struct Station {
  bool by_switch = false;
  int direction = 0;
  bool replugs = false;
  TempDir dir;
  std::string scenario;
  std::string link;
  // Set anew at each start, so after a replug it no longer marks the beginning of the run.
  Clock::time_point sim_started;
  // Start moments of the replacement simulators; its size is also the index of the next replug
  // due.
  std::vector<Clock::time_point> replugged;
  std::unique_ptr<SimulatorProcess> sim;
  std::unique_ptr<Process> program;
  // Offset in the program's output of the first character not yet cut into a line.
  std::size_t read_up_to = 0;
  std::vector<Line> lines;

  void start_simulator() {
    // The new simulator is built before the assignment destroys the old one, so on a replug the
    // old process must already be gone and the link path free.
    sim = std::make_unique<SimulatorProcess>(scenario, Timing::real,
                                             std::vector<std::string>{"--link", link});
    sim_started = Clock::now();
  }
  void collect() {
    const std::string out = program->out();
    // Cuts off whole lines only. With "ab\ncd" it stores "ab" and moves read_up_to to 3; "cd"
    // waits for its newline in a later call.
    for (std::size_t end; (end = out.find('\n', read_up_to)) != std::string::npos;) {
      lines.push_back({Clock::now(), out.substr(read_up_to, end - read_up_to)});
      read_up_to = end + 1;
    }
  }
};

bool is_record(const std::string& line, int& direction) {
  int h, m, s;
  double t, mph;
  // All six conversions must succeed. The direction may already be overwritten when a line fails
  // at the speed, so callers may use it only after a true result.
  if (std::sscanf(line.c_str(), "%d:%d:%d,%lf, %d,%lf", &h, &m, &s, &t, &direction, &mph) != 6)
    return false;
  return true;
}

// Seconds from each moment to the first record after it that carries the direction.
std::vector<double> recovery_times(const Station& s, const std::vector<Clock::time_point>& from) {
  std::vector<double> times;
  for (const Clock::time_point t : from) {
    for (const Line& l : s.lines) {
      // 16 stands for a record without a direction, so such records are passed over. A moment with
      // no later record that has one adds nothing, and the result can be shorter than the list of
      // moments.
      int d = 16;
      if (l.seen > t && is_record(l.text, d) && d != 16) {
        times.push_back(std::chrono::duration<double>(l.seen - t).count());
        break;
      }
    }
  }
  return times;
}

// Works on its own copy, so sorting leaves the caller's order alone. With an even count the median
// is the upper middle value: 3 for 1, 2, 3, 4.
std::string summary(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "median %.1f s, worst %.1f s (%zu)", v[v.size() / 2], v.back(),
                v.size());
  return text;
}

TEST(WeatherSoak, DISABLED_LongFaultedRunGivesNoWrongRecord) {
  const int seconds = setting("TESSEL_SOAK_SECONDS", 450);
  const int count = setting("TESSEL_SOAK_STATIONS", 48);
  const char* rate = setting("TESSEL_SOAK_CLEAN", 0) ? "0" : "0.01";
  // In each ini line the twelve digits after the first two are a serial from SWITCH_DEVICES and
  // the last two its family, so the two lists have to change together.
  const Method by_switch = {true, 7, SWITCH_DEVICES.c_str(),
                            "5C00000738B00001\n6B00000738B00101\n3200000738B00201\n"
                            "0500000738B00301\n8000000738B00401\nB700000738B00501\n"
                            "EE00000738B00601\nD900000738B00701\nDF00000005B77312\n"
                            "96000801E5B00110\n3A00000005B0011D\n0\n"};
  std::vector<std::unique_ptr<Station>> stations;
  for (int i = 0; i < count; ++i) {
    // Methods alternate, so the first two stations, which are the ones replugged, cover both. With
    // fewer than two stations the switch method has no passes and the check at the end fails.
    const Method& m = i % 2 == 0 ? ATOD : by_switch;
    auto s = std::make_unique<Station>();
    s->by_switch = m.by_switch;
    s->direction = m.direction;
    s->replugs = i < 2;
    // The seed is the station's number plus one, which gives the stations different fault
    // sequences that stay the same from run to run.
    s->scenario = s->dir.write(
        "station.json",
        std::string(R"({"devices": [)") + m.devices +
            R"(], "environment": {"temperature": 22.5, "wind_speed": 10.0, "wind_direction": )" +
            std::to_string(m.direction) +
            R"(}, "faults": {"corrupt_rate": )" + rate + R"(, "loss_rate": )" + rate +
            R"(, "seed": )" +
            std::to_string(i + 1) + R"(}, "events": [)" + blips(seconds) + "]}");
    s->dir.write("ini.txt", m.ini);
    s->link = s->dir.path() + "/kt139b";
    // The simulator has to come first: the program is given the link as its port.
    s->start_simulator();
    s->program = std::make_unique<Process>(bin_path("weather_station"),
                                           std::vector<std::string>{s->link},
                                           ProcessOptions{s->dir.path(), "", false});
    stations.push_back(std::move(s));
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  // For the default 450 s the replugs fall due at 150 s and 300 s.
  std::vector<Clock::time_point> replug_at = {start + std::chrono::seconds(seconds / 3),
                                              start + std::chrono::seconds(2 * seconds / 3)};
  while (Clock::now() < end) {
    for (auto& s : stations) {
      s->collect();
      // The size check comes before the indexing, so a station that has had both replugs does not
      // read past the end of replug_at.
      if (s->replugs && s->replugged.size() < replug_at.size() &&
          Clock::now() >= replug_at[s->replugged.size()]) {
        std::filesystem::remove(s->link);  // as udev removes a by-id name on unplug
        s->sim->process().send_signal(SIGKILL);
        // Waits until the killed process has gone, so that its successor can take over the same
        // link path.
        s->sim->process().wait_exit(10s);
        // This holds up the whole loop: lines that other stations print meanwhile are stamped only
        // when polling goes on.
        std::this_thread::sleep_for(2s);
        s->start_simulator();
        // Recovery is counted from the new simulator's start, not from the unplugging.
        s->replugged.push_back(s->sim_started);
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  // All are signalled before any is waited for, so the stations shut down side by side.
  for (auto& s : stations) s->program->send_signal(SIGTERM);

  // Index 0 is the A/D method and 1 the switch method, here and in blip_recovery.
  test_support::CheckResult all[2];
  std::vector<double> blip_recovery[2], replug_recovery;
  for (auto& s : stations) {
    ASSERT_TRUE(s->program->wait_exit(30s).has_value());
    // Picks up what was printed after the last poll, now that the program has ended and its output
    // is complete.
    s->collect();
    test_support::WeatherTruth truth;
    truth.temperature_c = test_support::exactly(22.5);
    truth.directions = {s->direction};
    truth.wind_mph = test_support::exactly(10.0);
    const test_support::CheckResult r = test_support::check_weather(s->program->out(), truth);
    test_support::CheckResult& sum = all[s->by_switch ? 1 : 0];
    sum.values += r.values;
    sum.failures += r.failures;
    sum.passes += r.passes;
    sum.passes_without_value += r.passes_without_value;
    sum.wrong.insert(sum.wrong.end(), r.wrong.begin(), r.wrong.end());
    // The blips of the simulator that ran from the start (a replugged one restarts them).
    std::vector<Clock::time_point> returns;
    for (int at = BLIP_EVERY_S, k = 0; at < seconds; at += BLIP_EVERY_S, ++k) {
      const auto back = s->sim_started + std::chrono::milliseconds(k % 2 == 0 ? at * 1000 + 2
                                                                              : at * 1000 + 2000);
      // Replugged stations are left out because sim_started no longer fits their early blips. A
      // return in the last 10 s is skipped, as the run may end before a record can follow it.
      if (!s->replugs && back < end - 10s) returns.push_back(back);
    }
    for (double t : recovery_times(*s, returns)) blip_recovery[s->by_switch ? 1 : 0].push_back(t);
    for (double t : recovery_times(*s, s->replugged)) replug_recovery.push_back(t);
  }
  for (int m = 0; m < 2; ++m) {
    const test_support::CheckResult& r = all[m];
    std::printf("weather_station, %s method: %zu readings, %zu records, %zu wrong, %zu without a "
                "record; recovery after a blip: %s\n",
                m ? "switch" : "A/D", r.passes, r.passes - r.passes_without_value, r.wrong.size(),
                r.passes_without_value, summary(blip_recovery[m]).c_str());
    for (const std::string& w : r.wrong) std::printf("  wrong: %s\n", w.c_str());
    EXPECT_TRUE(r.wrong.empty());
    // Without this a station that printed no records at all would pass, having no wrong ones. The
    // recovery times are printed but not checked.
    EXPECT_GT(r.passes, r.passes_without_value) << (m ? "switch" : "A/D") << " method: no record";
  }
  std::printf("weather_station: recovery after a replug: %s\n", summary(replug_recovery).c_str());
}

}  // namespace
