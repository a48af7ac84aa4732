// bench_driver: runs the programs against tessel_sim --timing real and prints, for each,
// its wall time against the floor the simulator counted for the same traffic (line bytes
// both ways and bus work, overlaps once), its CPU time and its peak resident memory.
//
//   bench_driver [--bin DIR] [--examples DIR] [--quick]
//
// Wall time and floor are taken over the same window: from one pass boundary (or reading)
// to a later one, with a counters snapshot of the simulator at each end. The same
// programs also run behind a simulated USB-serial converter (tessel_sim --latency MS),
// whose latency is added to the floor once per exchange that a perfect host would need.
// Every goal is printed with this run's figure and whether it was met.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "counters_file.h"

namespace {

using namespace std::chrono_literals;
using bench::Child;
using bench::SimCounters;
using bench::Usage;
using Clock = std::chrono::steady_clock;

std::string bin_dir = TESSEL_BIN_DIR;
std::string examples_dir = TESSEL_EXAMPLES_DIR;
std::string work_dir;
int sim_number = 0;
// Whether this tessel_sim can hold its replies like a USB-serial converter.
bool sim_has_latency = false;

// The fixed waits of one A/D-station reading: two temperature conversions of 1000 ms,
// each followed by the 4 ms after ending the pull-up, and the A/D conversion's 6 ms of
// pull-up followed by the same 4 ms.
constexpr double STATION_WAITS_MS = 2 * (1000 + 4) + (6 + 4);

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_driver: %s\n", what.c_str());
  bench::kill_children();
  std::exit(1);
}

using bench::read_file;

struct Sim {
  Child child;
  std::string counters, errors, port;
  Usage usage;
};

bool simulator_offers_latency() {
  Child help = bench::spawn({bin_dir + "/tessel_sim", "--help"}, "", false, "/dev/null");
  bool found = false;
  std::string line;
  while (help.next_line(line, 5s))
    if (line.find("--latency") != std::string::npos) found = true;
  bench::reap(help);
  return found;
}

Sim start_sim(const std::string& scenario, int latency_ms = 0) {
  Sim sim;
  const std::string n = std::to_string(++sim_number);
  sim.counters = work_dir + "/counters" + n + ".txt";
  sim.errors = work_dir + "/sim" + n + ".err";
  std::vector<std::string> argv = {bin_dir + "/tessel_sim", "--timing", "real", "--counters",
                                   sim.counters};
  if (latency_ms > 0) {
    argv.push_back("--latency");
    argv.push_back(std::to_string(latency_ms));
  }
  argv.push_back(scenario);
  sim.child = bench::spawn(argv, "", false, sim.errors);
  if (sim.child.pid < 0 || !sim.child.next_line(sim.port, 5s))
    fail("tessel_sim did not start: " + read_file(sim.errors));
  return sim;
}

void stop_sim(Sim& sim) {
  kill(sim.child.pid, SIGTERM);
  sim.usage = bench::reap(sim.child);
}

SimCounters snapshot(const Sim& sim) {
  const SimCounters c = bench::snapshot_counters(sim.child.pid, sim.counters);
  if (!c.ok) fail("no counters from tessel_sim in " + sim.counters);
  return c;
}

// Reads lines until one starts with `prefix`; counts the lines that start with `count`.
bool wait_line(Child& c, const std::string& prefix, std::chrono::milliseconds timeout,
               const std::string& count = "", int* counted = nullptr) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!c.next_line(line, left)) return false;
    if (counted && !count.empty() && line.rfind(count, 0) == 0) ++*counted;
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void end_program(Child& c, Usage& usage) {
  kill(c.pid, SIGINT);
  std::string line;
  while (c.next_line(line, 20s)) {
  }
  usage = bench::reap(c);
}

// ---- bus_scan ----

struct ScanResult {
  int devices = 0, passes = 0, latency_ms = 0;
  double wall_s = 0, floor_s = 0, cpu_s = 0;
  double held_s = 0;  // the floor's share spent in the converter's hold
  long long received = 0, sent = 0, exchanges = 0;
  Usage program, sim;
};

std::string scan_scenario(int devices) {
  const std::string path = work_dir + "/bus" + std::to_string(devices) + ".json";
  std::ofstream out(path);
  out << "{\"devices\": [";
  // Serial numbers from a fixed sequence, so the search meets branches at every depth
  // and every run sees the same bus.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < devices; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out << (i ? ",\n" : "\n") << "{\"family\": 1, \"serial\": " << (x & 0xFFFFFFFFFFFFULL) << "}";
  }
  out << "]}\n";
  return path;
}

ScanResult bench_scan(int devices, int passes, int latency_ms = 0) {
  ScanResult r;
  r.devices = devices;
  r.passes = passes;
  r.latency_ms = latency_ms;
  Sim sim = start_sim(scan_scenario(devices), latency_ms);
  const std::string errors = work_dir + "/bus_scan.err";
  Child scan = bench::spawn({bin_dir + "/bus_scan", sim.port}, "", true, errors);
  int found = 0;
  if (!wait_line(scan, "-------------------- End of search", 60s, "(", &found))
    fail("bus_scan gave no first pass: " + read_file(errors));
  if (found != devices)
    fail("bus_scan found " + std::to_string(found) + " of " + std::to_string(devices) + " devices");
  const SimCounters before = snapshot(sim);
  const long long cpu_before = bench::cpu_ns(scan.pid);
  const auto start = Clock::now();
  found = 0;
  for (int p = 0; p < passes; ++p)
    if (!wait_line(scan, "-------------------- End of search", 60s, "(", &found))
      fail("bus_scan stopped during a pass");
  const auto stop = Clock::now();
  const long long cpu_after = bench::cpu_ns(scan.pid);
  const SimCounters after = snapshot(sim);
  r.cpu_s = cpu_before >= 0 && cpu_after >= 0 ? (cpu_after - cpu_before) / 1e9 : -1;
  if (found != devices * passes)
    fail("bus_scan missed devices: " + std::to_string(found) + " lines in " +
         std::to_string(passes) + " passes");
  end_program(scan, r.program);
  stop_sim(sim);
  r.sim = sim.usage;
  r.wall_s = seconds_between(start, stop);
  r.floor_s = (after.busy_time_us - before.busy_time_us) / 1e6;
  r.held_s = (after.latency_time_us - before.latency_time_us) / 1e6;
  r.received = after.received - before.received;
  r.sent = after.sent - before.sent;
  r.exchanges = after.exchanges - before.exchanges;
  return r;
}

// ---- device_select and a block, in a loop ----

struct LoopResult {
  const char* speed = "";
  long long iterations = 0, exchanges = 0;
  double wall_s = 0, floor_s = 0;
  Usage program, sim;
};

LoopResult bench_select(bool overdrive, double seconds) {
  LoopResult r;
  r.speed = overdrive ? "overdrive, 115200 bit/s" : "normal, 9600 bit/s";
  const std::string scenario = work_dir + "/eeprom.json";
  std::ofstream(scenario) << "{\"devices\": [{\"family\": \"0x23\", \"serial\": 1, "
                             "\"overdrive\": true}]}\n";
  Sim sim = start_sim(scenario);
  const std::string errors = work_dir + "/select_loop.err";
  Child loop = bench::spawn({bin_dir + "/bench_select_loop", sim.port,
                             std::to_string(sim.child.pid), sim.counters,
                             overdrive ? "overdrive" : "normal", std::to_string(seconds)},
                            "", false, errors);
  std::string line;
  if (!loop.next_line(line, std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 20000)))
    fail("bench_select_loop gave no result: " + read_file(errors));
  r.program = bench::reap(loop);
  stop_sim(sim);
  r.sim = sim.usage;
  long long failures = 0, wall_us = 0, busy_us = 0, received = 0, sent = 0;
  if (std::sscanf(line.c_str(),
                  "iterations %lld failures %lld wall_us %lld busy_us %lld received %lld sent %lld "
                  "exchanges %lld",
                  &r.iterations, &failures, &wall_us, &busy_us, &received, &sent,
                  &r.exchanges) != 7 ||
      failures != 0 || r.program.status != 0)
    fail("bench_select_loop: " + line + " " + read_file(errors));
  r.wall_s = wall_us / 1e6;
  r.floor_s = busy_us / 1e6;
  return r;
}

// ---- weather_station ----

struct StationResult {
  int readings = 0, latency_ms = 0;
  double wall_s = 0, floor_s = 0, cpu_s = 0;
  long long exchanges = 0;
  Usage program, sim;
};

bool is_record(const std::string& line) {
  return line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ',';
}

bool next_record(Child& c, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!c.next_line(line, left)) return false;
    if (is_record(line)) return true;
  }
  return false;
}

// At least `readings` readings, and on until `seconds` have passed.
// With archive, every record also goes into an SQLite archive, as a station left
// running keeps them, with its summaries at the shortest interval (a minute: two or
// more close within the two minutes).
StationResult bench_station(int readings, int latency_ms = 0, double seconds = 0,
                            bool archive = false) {
  StationResult r;
  r.latency_ms = latency_ms;
  const std::string dir = work_dir + "/station";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + dir);
  std::ofstream(dir + "/ini.txt") << read_file(examples_dir + "/weather_ad.ini.txt");
  Sim sim = start_sim(examples_dir + "/weather_ad.json", latency_ms);
  const std::string errors = work_dir + "/weather_station.err";
  std::vector<std::string> command = {bin_dir + "/weather_station"};
  if (archive) {
    std::remove((dir + "/archive.db").c_str());
    command.insert(command.end(), {"--archive", dir + "/archive.db", "--archive-interval", "60"});
  }
  command.push_back(sim.port);
  Child station = bench::spawn(command, dir, true, errors);
  if (!next_record(station, 60s)) fail("weather_station gave no reading: " + read_file(errors));
  const SimCounters before = snapshot(sim);
  const long long cpu_before = bench::cpu_ns(station.pid);
  const auto start = Clock::now();
  while (r.readings < readings || seconds_between(start, Clock::now()) < seconds) {
    if (!next_record(station, 30s)) fail("weather_station stopped reading");
    ++r.readings;
  }
  const auto stop = Clock::now();
  const long long cpu_after = bench::cpu_ns(station.pid);
  const SimCounters after = snapshot(sim);
  end_program(station, r.program);
  stop_sim(sim);
  r.sim = sim.usage;
  r.wall_s = seconds_between(start, stop);
  r.floor_s = (after.busy_time_us - before.busy_time_us) / 1e6;
  r.exchanges = after.exchanges - before.exchanges;
  r.cpu_s = cpu_before >= 0 && cpu_after >= 0 ? (cpu_after - cpu_before) / 1e9 : -1;
  return r;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bin" && i + 1 < argc) bin_dir = argv[++i];
    else if (a == "--examples" && i + 1 < argc) examples_dir = argv[++i];
    else if (a == "--quick") quick = true;
    else {
      std::fprintf(stderr, "usage: bench_driver [--bin DIR] [--examples DIR] [--quick]\n");
      return 2;
    }
  }
  struct sigaction stop {};
  stop.sa_handler = bench::kill_children_and_exit;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  char dir[] = "/tmp/tessel_bench_XXXXXX";
  if (!mkdtemp(dir)) fail("cannot make a work folder");
  work_dir = dir;

  sim_has_latency = simulator_offers_latency();

  // Passes per size: about four seconds of scanning each (one search step per device).
  const int scale = quick ? 4 : 1;
  std::vector<ScanResult> scans;
  for (const auto& [devices, passes] : {std::pair{1, 150}, {10, 15}, {100, 3}})
    scans.push_back(bench_scan(devices, std::max(1, passes / (devices == 100 ? 1 : scale))));
  // Behind a USB-serial converter: 10 devices, about three seconds each.
  std::vector<ScanResult> latency_scans;
  if (sim_has_latency)
    for (const auto& [latency, passes] : {std::pair{1, 10}, {16, 6}})
      latency_scans.push_back(bench_scan(10, std::max(2, passes / scale), latency));
  std::vector<LoopResult> loops;
  loops.push_back(bench_select(false, quick ? 1.0 : 4.0));
  loops.push_back(bench_select(true, quick ? 1.0 : 4.0));
  // The CPU goal is over two minutes of logging; --quick takes 20 seconds.
  const double station_seconds = quick ? 20 : 120;
  const StationResult station = bench_station(3, 0, station_seconds, true);
  std::vector<StationResult> latency_stations;
  if (sim_has_latency)
    for (const int latency : {1, 16}) latency_stations.push_back(bench_station(quick ? 2 : 4, latency));

  std::printf("bus_scan at 9600 bit/s (one exchange per device: the reset and the search step)\n");
  // The floor here is the line's and the bus's alone; the converter's hold is the
  // latency column, one latency per device (what a host with one exchange per step needs).
  std::printf("  %-7s %-7s %6s %12s %13s %14s %6s %13s %9s %13s\n", "latency", "devices",
              "passes", "wall/pass ms", "floor/pass ms", "+latency ms", "ratio",
              "per device ms", "exch/pass", "CPU/device us");
  double worst_ratio0 = 0, cpu100 = 0, ratio16 = -1;
  std::vector<ScanResult> all_scans = scans;
  all_scans.insert(all_scans.end(), latency_scans.begin(), latency_scans.end());
  for (const ScanResult& s : all_scans) {
    const double wall = s.wall_s / s.passes * 1e3;
    const double floor = (s.floor_s - s.held_s) / s.passes * 1e3;
    // A perfect host behind the converter waits one latency per device.
    const double held = static_cast<double>(s.latency_ms) * s.devices;
    const double ratio = wall / (floor + held);
    const double cpu_us = s.cpu_s / (static_cast<double>(s.devices) * s.passes) * 1e6;
    if (s.latency_ms == 0) worst_ratio0 = std::max(worst_ratio0, ratio);
    // Per device with the pass's own lines spread thin: the 100-device bus.
    if (s.latency_ms == 0 && s.devices == 100) cpu100 = cpu_us;
    if (s.latency_ms == 16) ratio16 = ratio;
    std::printf("  %4d ms %-7d %6d %12.2f %13.2f %14.2f %6.3f %13.3f %9.0f %13.0f\n",
                s.latency_ms, s.devices, s.passes, wall, floor, held, ratio, wall / s.devices,
                static_cast<double>(s.exchanges) / s.passes, cpu_us);
  }
  if (!sim_has_latency)
    std::printf("  1 and 16 ms: not measured (this tessel_sim has no --latency)\n");
  const double per1 = scans.front().wall_s / scans.front().passes / scans.front().devices;
  const double per100 = scans.back().wall_s / scans.back().passes / scans.back().devices;
  const double ratio100 = scans.back().wall_s / scans.back().floor_s;

  std::printf("\ndevice_select_block: selection and a 32-byte read in one exchange, in a loop\n");
  std::printf("  %-24s %6s %12s %13s %6s %9s %11s\n", "speed", "loops", "wall/loop ms",
              "floor/loop ms", "ratio", "exch/loop", "gap/exch ms");
  double worst_loop = 0;
  for (const LoopResult& l : loops) {
    const double ratio = l.wall_s / l.floor_s;
    worst_loop = std::max(worst_loop, ratio);
    std::printf("  %-24s %6lld %12.3f %13.3f %6.3f %9.1f %11.3f\n", l.speed, l.iterations,
                l.wall_s / l.iterations * 1e3, l.floor_s / l.iterations * 1e3, ratio,
                static_cast<double>(l.exchanges) / l.iterations,
                (l.wall_s - l.floor_s) * 1e3 / static_cast<double>(std::max(1LL, l.exchanges)));
  }

  const double reading = station.wall_s / station.readings;
  const double cpu_share = station.cpu_s / station.wall_s;
  std::printf("\nweather_station --archive --archive-interval 60, A/D station, %d readings over %.0f s\n",
              station.readings,
              station.wall_s);
  std::printf("  wall per reading          %9.1f ms\n", reading * 1e3);
  std::printf("  fixed waits per reading   %9.1f ms\n", STATION_WAITS_MS);
  std::printf("  line and bus floor        %9.1f ms\n", station.floor_s / station.readings * 1e3);
  // The 4 ms after each end of the pull-up overlap the line bytes of that exchange, so
  // waits and floor together can exceed what a perfect host would need by a little.
  std::printf("  wall / (waits + floor)    %9.3f\n",
              reading * 1e3 / (STATION_WAITS_MS + station.floor_s / station.readings * 1e3));
  std::printf("  exchanges per reading     %9.1f\n",
              static_cast<double>(station.exchanges) / station.readings);
  std::printf("  CPU per reading           %9.3f ms  (user + system)\n",
              station.cpu_s / station.readings * 1e3);
  std::printf("  CPU share of wall time    %9.4f %%\n", cpu_share * 100);
  // The kernel splits user and system time by sampling at its ticks; the sum is exact.
  std::printf("  CPU of the whole run      %9.3f ms  (start-up and %d readings or more)\n",
              (station.program.user_s + station.program.system_s) * 1e3, station.readings + 1);
  if (!latency_stations.empty()) {
    std::printf("\nweather_station behind a USB-serial converter, per reading\n");
    // The floor includes the converter's hold as the simulator counted it for this host's
    // exchanges; the ratio is the reading's wall time against waits and that floor.
    std::printf("  %-7s %8s %12s %13s %13s %6s %9s\n", "latency", "readings", "wall ms",
                "waits ms", "floor ms", "ratio", "exch");
    for (const StationResult& t : latency_stations) {
      const double wall = t.wall_s / t.readings * 1e3;
      const double floor = t.floor_s / t.readings * 1e3;
      std::printf("  %4d ms %8d %12.1f %13.1f %13.1f %6.3f %9.1f\n", t.latency_ms, t.readings,
                  wall, STATION_WAITS_MS, floor, wall / (STATION_WAITS_MS + floor),
                  static_cast<double>(t.exchanges) / t.readings);
    }
  }

  std::printf("\npeak resident memory (KiB)\n");
  long sim_rss = 0;
  for (const ScanResult& s : all_scans) sim_rss = std::max(sim_rss, s.sim.max_rss_kib);
  for (const LoopResult& l : loops) sim_rss = std::max(sim_rss, l.sim.max_rss_kib);
  sim_rss = std::max(sim_rss, station.sim.max_rss_kib);
  long scan_rss = 0;
  for (const ScanResult& s : all_scans) scan_rss = std::max(scan_rss, s.program.max_rss_kib);
  long station_rss = station.program.max_rss_kib;
  for (const StationResult& t : latency_stations)
    station_rss = std::max(station_rss, t.program.max_rss_kib);
  long loop_rss = std::max(loops[0].program.max_rss_kib, loops[1].program.max_rss_kib);
  std::printf("  %-22s %8ld\n", "bus_scan", scan_rss);
  std::printf("  %-22s %8ld\n", "weather_station", station_rss);
  std::printf("  %-22s %8ld  (the benchmark's host, not a program)\n", "bench_select_loop",
              loop_rss);
  std::printf("  %-22s %8ld  (the simulator, not a program)\n", "tessel_sim", sim_rss);

  const bool rss_met = scan_rss <= 4096 && station_rss <= 4096;
  char figure[32];
  const auto goal = [](const char* text, const char* value, bool met) {
    std::printf("  %-52s %9s  %s\n", text, value, verdict(met));
  };
  std::printf("\ngoals\n");
  std::snprintf(figure, sizeof figure, "%.3f", worst_ratio0);
  goal("bus_scan, latency 0: wall <= 1.02 x floor, 1-100 dev.", figure, worst_ratio0 <= 1.02);
  if (ratio16 >= 0) {
    std::snprintf(figure, sizeof figure, "%.3f", ratio16);
    goal("bus_scan, 16 ms: <= 1.1 x (floor + 1 latency/device)", figure, ratio16 <= 1.1);
  } else {
    std::printf("  %-52s %9s  %s\n", "bus_scan, 16 ms: <= 1.1 x (floor + 1 latency/device)", "",
                "not measured");
  }
  std::snprintf(figure, sizeof figure, "%.0f us", cpu100);
  goal("bus_scan CPU <= 150 us per device (100 devices)", figure, cpu100 <= 150);
  std::snprintf(figure, sizeof figure, "%.3f", ratio100);
  goal("bus_scan ratio at 100 devices <= 1.05", figure, ratio100 <= 1.05);
  std::snprintf(figure, sizeof figure, "%.4f", worst_loop);
  goal("select + block ratio <= 1.05, both speeds (worst)", figure, worst_loop <= 1.05);
  std::snprintf(figure, sizeof figure, "%+.1f%%", (per100 / per1 - 1) * 100);
  goal("time per device 1 -> 100 within 5 %", figure, std::abs(per100 / per1 - 1) <= 0.05);
  std::snprintf(figure, sizeof figure, "%.3f%%", cpu_share * 100);
  std::string cpu_goal = "weather_station --archive CPU <= 0.1 % of one CPU over " +
                         std::to_string(static_cast<int>(station_seconds)) + " s";
  goal(cpu_goal.c_str(), figure, cpu_share <= 0.001);
  goal("peak RSS <= 4 MiB per program", "", rss_met);
  std::printf("\nload average at the end: %s", read_file("/proc/loadavg").c_str());
  std::error_code ignored;
  std::filesystem::remove_all(work_dir, ignored);
  return 0;
}
