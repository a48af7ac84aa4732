// The long faulted runs (scripts/soak; not part of ctest): each device program against
// tessel_sim with reply bytes corrupted and lost at 1e-3 and at 1e-2, the chips fed from
// the data line dropping off for 2 ms every few seconds, and the adapter unplugged and
// plugged in again twice (the simulator killed and started again on the same --link).
// The truth checker judges every value printed; one table row per program and rate:
// values printed, wrong values, passes without a value, and how long the program went
// without a value after a drop and after a replug.
//
// TESSEL_SOAK_SECONDS: the length of each looping run (default 60).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/roms.h"
#include "support/truth_checker.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;
using Clock = std::chrono::steady_clock;

long run_seconds() {
  const char* text = std::getenv("TESSEL_SOAK_SECONDS");
  const long seconds = text ? std::strtol(text, nullptr, 10) : 60;
  return seconds > 5 ? seconds : 5;
}

struct Rate {
  const char* name;
  double corrupt, loss;
};
constexpr Rate RATES[] = {{"1e-3", 0.001, 0.001}, {"1e-2", 0.01, 0.01}};

std::string faults(const Rate& rate, int seed) {
  return R"("faults": {"corrupt_rate": )" + std::to_string(rate.corrupt) + R"(, "loss_rate": )" +
         std::to_string(rate.loss) + R"(, "seed": )" + std::to_string(seed) + "}";
}

// A 2 ms drop of each named device every `every` simulated seconds, for `until` seconds.
std::string drops(const std::vector<std::string>& names, double every, double until) {
  std::string events;
  for (double t = every; t < until; t += every)
    for (const std::string& name : names) {
      if (!events.empty()) events += ",";
      events += R"({"at": )" + std::to_string(t) + R"(, "name": ")" + name +
                R"(", "action": "leave"}, {"at": )" + std::to_string(t + 0.002) +
                R"(, "name": ")" + name + R"(", "action": "return"})";
    }
  return R"("events": [)" + events + "]";
}

// What a looping run measured.
struct Row {
  std::string program, rate;
  CheckResult checked;
  double longest_gap_s = 0;         // the longest time without a good value
  std::vector<double> replug_s;     // from each new adapter to the first good value
  bool ran = false;
};

// Output size over time, sampled while the program runs, so that an offset in the
// output can be given the time it was printed.
class Timeline {
 public:
  void sample(std::size_t size) { samples_.push_back({Clock::now(), size}); }
  Clock::time_point time_of(std::size_t offset) const {
    for (const auto& [time, size] : samples_)
      if (size > offset) return time;
    return samples_.empty() ? Clock::now() : samples_.back().first;
  }

 private:
  std::vector<std::pair<Clock::time_point, std::size_t>> samples_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One looping program on a scenario for the run's length with two replugs; `good` gives
// the output offsets of the values that were printed and true.
Row run_looping(const std::string& program, const std::string& rate, const std::string& scenario_json,
                const std::string& ini, int stop_status,
                const std::function<CheckResult(const std::string&)>& check,
                const std::function<std::vector<std::size_t>(const std::string&)>& good) {
  Row row{program, rate, {}, 0, {}, false};
  TempDir dir;
  const std::string scenario = dir.write("soak.json", scenario_json);
  if (!ini.empty()) dir.write("ini.txt", ini);
  const std::string link = dir.path() + "/kt139b";
  const std::vector<std::string> link_args{"--link", link};
  auto sim = std::make_unique<SimulatorProcess>(scenario, Timing::fast, link_args);
  if (sim->pty_path().empty()) return row;
  Process process(bin_path(program), {link}, ProcessOptions{dir.path(), "", false});
  Timeline timeline;
  std::vector<Clock::time_point> plugged_in;
  const auto start = Clock::now();
  const auto length = std::chrono::seconds(run_seconds());
  int replugs = 0;
  while (Clock::now() - start < length) {
    timeline.sample(process.out().size());
    // Two replugs, at a third and two thirds of the run; unplugged for a second.
    if (replugs < 2 && Clock::now() - start > length * (replugs + 1) / 3) {
      std::filesystem::remove(link);
      sim->process().send_signal(SIGKILL);
      sim->process().wait_exit(10s);
      for (int i = 0; i < 50; ++i) {
        timeline.sample(process.out().size());
        std::this_thread::sleep_for(20ms);
      }
      sim = std::make_unique<SimulatorProcess>(scenario, Timing::fast, link_args);
      plugged_in.push_back(Clock::now());
      ++replugs;
    }
    std::this_thread::sleep_for(20ms);
  }
  process.send_signal(SIGINT);
  const auto status = process.wait_exit(60s);
  timeline.sample(process.out().size());
  EXPECT_EQ(status, exited_with(stop_status)) << program << " " << rate << ": " << process.err();
  const std::string out = process.out();
  row.checked = check(out);
  row.ran = true;

  std::vector<Clock::time_point> times;
  for (std::size_t offset : good(out)) times.push_back(timeline.time_of(offset));
  Clock::time_point last = start;
  for (const auto& t : times) {
    row.longest_gap_s = std::max(row.longest_gap_s, seconds(t - last));
    last = t;
  }
  for (const auto& plugged : plugged_in) {
    const auto next = std::find_if(times.begin(), times.end(), [&](auto t) { return t >= plugged; });
    row.replug_s.push_back(next == times.end() ? -1.0 : seconds(*next - plugged));
  }
  return row;
}

// Offsets of every match of `pattern` in out.
std::vector<std::size_t> offsets(const std::string& out, const std::regex& pattern) {
  std::vector<std::size_t> at;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator(); ++it)
    at.push_back(static_cast<std::size_t>(it->position(0)));
  return at;
}

std::string converter(const RomNumber& rom, const std::array<double, 4>& v, bool vcc) {
  return R"({"name": ")" + rom_text(rom) + R"(", "rom": ")" + rom_text(rom) + R"(", "vcc": )" +
         (vcc ? "true" : "false") + R"(, "volts": [)" + std::to_string(v[0]) + "," +
         std::to_string(v[1]) + "," + std::to_string(v[2]) + "," + std::to_string(v[3]) + "]}";
}

constexpr double DROP_EVERY_S = 3.0;       // simulated seconds between drops
constexpr double EVENTS_UNTIL_S = 3000.0;  // beyond any run's simulated time

Row atod_row(const Rate& rate) {
  const ConverterTruth parasitic{rom_of(0x20, 0x5001), {0.0, 2.5, 3.98, 5.1}};
  const ConverterTruth supplied{rom_of(0x20, 0x5002), {4.0, 3.3, 0.06, 1.0}};
  const std::string json = R"({"devices": [)" + converter(parasitic.rom, parasitic.volts, false) +
                           "," + converter(supplied.rom, supplied.volts, true) + "], " +
                           drops({rom_text(parasitic.rom)}, DROP_EVERY_S, EVENTS_UNTIL_S) + ", " +
                           faults(rate, 21) + "}";
  static const std::regex reading(R"(\n\n[0-9A-F]{16}  \d)");
  return run_looping(
      "atod_test", rate.name, json, "", 0,
      [&](const std::string& out) { return check_atod_output(out, {parasitic, supplied}); },
      [](const std::string& out) { return offsets(out, reading); });
}

Row humidity_row(const Rate& rate) {
  const RomNumber a = rom_of(0x26, 0x5001), b = rom_of(0x26, 0x5002);
  const std::string json =
      R"({"environment": {"temperature": 23.5, "humidity": 72.5}, "devices": [{"name": "a", "rom": ")" +
      rom_text(a) + R"("}, {"rom": ")" + rom_text(b) + R"(", "supply_volts": 4.6}], )" +
      drops({"a"}, DROP_EVERY_S, EVENTS_UNTIL_S) + ", " + faults(rate, 22) + "}";
  static const std::regex reading("The humidity is:");
  const HumidityTruth truth{exactly(23.5), exactly(72.5), {{5.0, -1.0}, {4.6, -1.0}}};
  return run_looping(
      "humidity_test", rate.name, json, "", 0,
      [&](const std::string& out) { return check_humidity_output(out, truth); },
      [](const std::string& out) { return offsets(out, reading); });
}

Row bus_scan_row(const Rate& rate) {
  std::vector<RomNumber> roms;
  for (std::uint64_t s = 1; s <= 8; ++s) roms.push_back(rom_of(s % 2 ? 0x01 : 0x28, s * 0x010101));
  roms = in_search_order(roms);
  std::string devices;
  for (std::size_t i = 0; i < roms.size(); ++i)
    devices += std::string(i ? "," : "") + R"({"name": "d)" + std::to_string(i) + R"(", "rom": ")" +
               rom_text(roms[i]) + R"("})";
  const std::string json = R"({"devices": [)" + devices + "], " +
                           drops({"d2", "d5"}, DROP_EVERY_S, EVENTS_UNTIL_S) + ", " +
                           faults(rate, 23) + "}";
  static const std::regex device_line(R"(\n\(\d+\) [0-9A-F]{16})");
  return run_looping(
      "bus_scan", rate.name, json, "", 0,
      [&](const std::string& out) { return check_bus_scan_output(out, roms); },
      [](const std::string& out) { return offsets(out, device_line); });
}

Row weather_row(const Rate& rate) {
  const RomNumber t = rom_of(0x10, 0x5A01), c = rom_of(0x1D, 0x5A01), v = rom_of(0x20, 0x5A01);
  const std::string json =
      R"({"environment": {"temperature": 21.5, "wind_speed": 12, "wind_direction": 6},
          "devices": [{"rom": ")" + rom_text(t) + R"("}, {"rom": ")" + rom_text(c) +
      R"("}, {"name": "vane", "rom": ")" + rom_text(v) + R"(", "wind_vane": true}], )" +
      drops({"vane"}, DROP_EVERY_S * 4, EVENTS_UNTIL_S) + ", " + faults(rate, 24) + "}";
  const std::string ini = rom_text(v) + "\n" + rom_text(t) + "\n" + rom_text(c) + "\n0\n";
  static const std::regex record(R"(\n\d\d:\d\d:\d\d,)");
  const WeatherTruth truth{exactly(21.5), {6}, exactly(12.0)};
  return run_looping(
      "weather_station", rate.name, json, ini, 0,
      [&](const std::string& out) { return check_weather(out, truth); },
      [](const std::string& out) { return offsets(out, record); });
}

// The one-shot programs, run again and again for the run's length at a rate; each run
// starts on a fresh adapter (a replug is every start).
struct OneShot {
  std::string program, rate;
  CheckResult checked;
  std::size_t runs = 0, bad_status = 0;
  std::size_t not_attached = 0;  // runs whose adapter detection met a fault (status 1)
  std::string first_bad;  // the status and output of the first run that ended badly
};

void add(CheckResult& into, const CheckResult& r) {
  into.values += r.values;
  into.failures += r.failures;
  into.passes += r.passes;
  into.passes_without_value += r.passes_without_value;
  into.incomplete += r.incomplete;
  into.wrong.insert(into.wrong.end(), r.wrong.begin(), r.wrong.end());
}

OneShot run_one_shots(const std::string& program, const Rate& rate, const std::string& devices,
                      const std::string& input,
                      const std::function<CheckResult(const std::string&)>& check) {
  OneShot result{program, rate.name, {}, 0, 0, 0, {}};
  const auto start = Clock::now();
  for (int seed = 100; Clock::now() - start < std::chrono::seconds(run_seconds() / 3); ++seed) {
    TempDir dir;
    const std::string scenario =
        dir.write("one.json", R"({"devices": [)" + devices + "], " + faults(rate, seed) + "}");
    SimulatorProcess sim(scenario);
    if (sim.pty_path().empty()) continue;
    Process run(bin_path(program), {sim.pty_path()}, ProcessOptions{dir.path(), input, false});
    const auto status = run.wait_exit(120s);
    ++result.runs;
    // A damaged detection reply fails the start as it should: said, status 1.
    if (status == exited_with(1) &&
        run.out().find("Error 5: KT139B Adapter Not Detected") != std::string::npos) {
      ++result.not_attached;
      continue;
    }
    if (status != exited_with(0) && result.bad_status++ == 0)
      result.first_bad = (status ? "exit " + std::to_string(status->code) + " signal " +
                                       std::to_string(status->signal)
                                 : std::string("did not end")) +
                         "\n" + run.out() + "\n" + run.err();
    add(result.checked, check(run.out()));
  }
  return result;
}

std::string gap_text(double s) {
  char text[32];
  std::snprintf(text, sizeof text, s < 0 ? "none" : "%.1f s", s);
  return text;
}

TEST(LongRuns, EveryProgramPrintsOnlyTrueValues) {
  std::vector<std::future<Row>> looping;
  std::vector<std::future<OneShot>> one_shots;
  const RomNumber sw = rom_of(0x12, 0x6001), sw1 = rom_of(0x12, 0x6002);
  const RomNumber addr = rom_of(0x05, 0x6001);
  const RomNumber main_device = rom_of(0x01, 0x6001), aux_device = rom_of(0x01, 0x6002);
  const RomNumber coupler = rom_of(0x1F, 0x6001);
  const std::vector<RomNumber> switches = in_search_order({sw, sw1});
  for (const Rate& rate : RATES) {
    looping.push_back(std::async(std::launch::async, atod_row, rate));
    looping.push_back(std::async(std::launch::async, humidity_row, rate));
    looping.push_back(std::async(std::launch::async, bus_scan_row, rate));
    looping.push_back(std::async(std::launch::async, weather_row, rate));
    one_shots.push_back(std::async(std::launch::async, [=] {
      return run_one_shots(
          "switch_test", rate,
          R"({"rom": ")" + rom_text(sw) + R"(", "supply": true}, {"rom": ")" + rom_text(sw1) +
              R"(", "channels": 1, "level_a": "low"})",
          "0\n1\n0\n1\n2\n", [=](const std::string& out) {
            return check_switch_output(out, {{sw, 2, true, true, true}, {sw1, 1, false, false, true}});
          });
    }));
    one_shots.push_back(std::async(std::launch::async, [=] {
      return run_one_shots("addr_switch_test", rate, R"({"rom": ")" + rom_text(addr) + R"("})", "",
                           [=](const std::string& out) {
                             return check_addr_switch_output(out, {{addr, true}});
                           });
    }));
    one_shots.push_back(std::async(std::launch::async, [=] {
      return run_one_shots(
          "coupler_test", rate,
          R"({"rom": ")" + rom_text(coupler) + R"(", "branches": {"main": [{"rom": ")" +
              rom_text(main_device) + R"("}], "aux": [{"rom": ")" + rom_text(aux_device) + R"("}]}})",
          "", [=](const std::string& out) {
            return check_coupler_output(out, {{main_device}, {aux_device}});
          });
    }));
  }

  std::printf("\n| Program | rate | values printed | wrong | passes (without a value) | "
              "longest time without a value | first value after each replug |\n"
              "|---|---|---|---|---|---|---|\n");
  for (auto& f : looping) {
    const Row row = f.get();
    ASSERT_TRUE(row.ran) << row.program << " " << row.rate << ": the simulator did not start";
    std::string replugs;
    for (double s : row.replug_s) replugs += (replugs.empty() ? "" : ", ") + gap_text(s);
    std::printf("| `%s` | %s | %zu | %zu | %zu (%zu) | %s | %s |\n", row.program.c_str(),
                row.rate.c_str(), row.checked.values, row.checked.wrong.size(), row.checked.passes,
                row.checked.passes_without_value, gap_text(row.longest_gap_s).c_str(),
                replugs.c_str());
    EXPECT_TRUE(row.checked.wrong.empty()) << row.program << " " << row.rate << ": "
                                           << describe(row.checked);
    // A run that printed nothing would pass the check above without proving anything.
    EXPECT_GT(row.checked.values, 0u) << row.program << " " << row.rate << ": no value printed";
  }
  for (auto& f : one_shots) {
    const OneShot one = f.get();
    std::printf("| `%s` | %s | %zu | %zu | %zu runs (%zu not attached), %zu steps (%zu without "
                "a value) | n/a (one-shot) | each run starts on a new adapter |\n",
                one.program.c_str(), one.rate.c_str(), one.checked.values, one.checked.wrong.size(),
                one.runs, one.not_attached, one.checked.passes, one.checked.passes_without_value);
    EXPECT_TRUE(one.checked.wrong.empty()) << one.program << " " << one.rate << ": "
                                           << describe(one.checked);
    EXPECT_EQ(one.bad_status, 0u) << one.program << " " << one.rate << ": " << one.first_bad;
    EXPECT_GT(one.checked.values, 0u) << one.program << " " << one.rate << ": no value printed";
  }
}

}  // namespace
