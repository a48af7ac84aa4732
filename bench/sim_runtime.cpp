// bench_sim_runtime: what tessel_sim --timing real costs while it waits, and how late
// its reply bytes go out.
//
//   bench_sim_runtime [--bin DIR] [--examples DIR] [--quick]
//
// - Idle: the port open, the host silent. The simulator's CPU share and its threads'
//   wake-ups per second (context switches of all its threads).
// - The weather demo (scripts/demo): weather_station on the A/D station for some
//   readings. The simulator's CPU share.
// - Lateness: over the demo's readings and a few seconds of bus_scan, how late reply
//   bytes were handed to the terminal after their last bit was in (the simulator's own
//   measure), and how long the worker spun per reply byte.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child.h"
#include "counters_file.h"

namespace {

using namespace std::chrono_literals;
using bench::Child;
using bench::SimCounters;
using Clock = std::chrono::steady_clock;

// The build supplies both folders as defaults and --bin or --examples replaces them, so main must
// parse its arguments before the first run.
std::string bin_dir = TESSEL_BIN_DIR;
std::string examples_dir = TESSEL_EXAMPLES_DIR;
// Empty until main has made the temporary folder. The runs build the paths of their counters,
// error and station files on it.
std::string work_dir;

// Ends the whole benchmark from any depth. std::exit does not unwind the stack, so no local Child
// is destroyed on the way out, and the children have to be killed explicitly first.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_sim_runtime: %s\n", what.c_str());
  bench::kill_children();
  std::exit(1);
}

using bench::read_file;

// Summed over every thread of `pid` so far: CPU time in nanoseconds (from schedstat,
// which counts each thread on its own) and context switches (each one a wake-up).
struct ThreadTotals {
  long long cpu_ns = 0, wakeups = 0;
};

// Walks /proc/PID/task, which has one entry per live thread, and adds up what each reports. It
// returns false, with `out` untouched, when the folder cannot be opened. The totals run from each
// thread's start, so a caller needs two of them and takes the difference.
bool thread_totals(pid_t pid, ThreadTotals& out) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return false;
  out = {};
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    long long ns = 0;
    // The first field of schedstat is the time spent on the CPU. A thread that ends after readdir
    // listed it leaves a stream that fails to read, and it adds nothing.
    if (std::ifstream(task + "/schedstat") >> ns) out.cpu_ns += ns;
    std::ifstream status(task + "/status");
    std::string key;
    long long value = 0;
    // The status file is read word by word, so a label matches only as a whole word and the number
    // after it is the next extraction.
    while (status >> key)
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:")
        if (status >> value) out.wakeups += value;
  }
  closedir(dir);
  return true;
}

struct Sim {
  Child child;
  std::string counters, errors, port;
};

// Returns only once the simulator has printed its first line, which is taken as the port path;
// without one within 5 s the benchmark ends with the simulator's error output. `name` keeps the
// files of the separate runs apart.
Sim start_sim(const std::string& scenario, const std::string& name) {
  Sim sim;
  sim.counters = work_dir + "/" + name + ".counters";
  sim.errors = work_dir + "/" + name + ".err";
  sim.child = bench::spawn({bin_dir + "/tessel_sim", "--timing", "real", "--counters",
                            sim.counters, scenario},
                           "", false, sim.errors);
  if (sim.child.pid < 0 || !sim.child.next_line(sim.port, 5s))
    fail("tessel_sim did not start: " + read_file(sim.errors));
  return sim;
}

// Needs a simulator that is still running, so the runs call it before stop().
SimCounters snapshot(const Sim& sim) {
  const SimCounters c = bench::snapshot_counters(sim.child.pid, sim.counters);
  if (!c.ok) fail("no counters from tessel_sim in " + sim.counters);
  return c;
}

void stop(Sim& sim) {
  kill(sim.child.pid, SIGTERM);
  bench::reap(sim.child);
}

// Asks the program to end, then reads and drops its remaining lines until next_line gives up, so
// that it is not left waiting on output nobody takes while it is reaped.
void end_program(Child& c) {
  kill(c.pid, SIGINT);
  std::string line;
  while (c.next_line(line, 20s)) {
  }
  bench::reap(c);
}

// cpu_share is a fraction of one core, not a percentage, and the sum over threads can take it
// above 1.
struct Share {
  double seconds = 0, cpu_share = 0, wakeups_per_s = 0;
};

// CPU share and wake-ups of the simulator while `during` runs.
template <class During>
Share measure(pid_t pid, During during) {
  // Both readings of /proc lie outside the timed stretch, so the time they take does not lengthen
  // `seconds`. `during` must take some time, since both rates divide by it. For example, 5,000,000
  // ns of CPU over 10 s gives 0.005 / 10 = 0.0005, printed as 0.05 %.
  ThreadTotals before, after;
  if (!thread_totals(pid, before)) fail("cannot read the simulator's usage");
  const auto t0 = Clock::now();
  during();
  const auto t1 = Clock::now();
  if (!thread_totals(pid, after)) fail("cannot read the simulator's usage");
  Share s;
  s.seconds = std::chrono::duration<double>(t1 - t0).count();
  s.cpu_share = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e9 / s.seconds;
  s.wakeups_per_s = static_cast<double>(after.wakeups - before.wakeups) / s.seconds;
  return s;
}

Share bench_idle(double seconds) {
  Sim sim = start_sim(examples_dir + "/weather_ad.json", "idle");
  const int port = open(sim.port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (port < 0) fail("cannot open " + sim.port);
  std::this_thread::sleep_for(200ms);  // past the start and the open
  const Share s = measure(sim.child.pid, [&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  });
  close(port);
  stop(sim);
  return s;
}

// Tests only the punctuation of a line that starts like "12:34:56,", not the digits. The size test
// comes first because it keeps the indexing in range, and it also asks for at least one character
// after the comma.
bool is_record(const std::string& line) {
  return line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ',';
}

struct Lateness {
  long long bytes = 0, median_us = 0, p90_us = 0, write_us = 0;
  double spin_per_byte_us = 0;
};

Lateness lateness_of(const SimCounters& c) {
  Lateness l;
  l.bytes = c.late_samples;
  l.median_us = c.late_median_us;
  l.p90_us = c.late_p90_us;
  l.write_us = c.write_median_us;
  // The cast makes this a fractional division: 310 us of spinning over 20 bytes is 15.5. A run
  // without samples gives 0 instead of dividing by zero.
  l.spin_per_byte_us = c.late_samples > 0 ? double(c.spin_time_us) / double(c.late_samples) : 0;
  return l;
}

Share bench_demo(int readings, Lateness& late) {
  const std::string dir = work_dir + "/station";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + dir);
  // The temporary stream is closed at the end of this statement, so the settings are on disk
  // before the station starts.
  std::ofstream(dir + "/ini.txt") << read_file(examples_dir + "/weather_ad.ini.txt");
  Sim sim = start_sim(examples_dir + "/weather_ad.json", "demo");
  const std::string errors = work_dir + "/weather_station.err";
  Child station = bench::spawn({bin_dir + "/weather_station", sim.port}, dir, true, errors);
  // Skips other output until a record comes. The 60 s limit is checked only between lines, so a
  // call that begins its last wait at 59 s can last until about 89 s.
  const auto next_record = [&] {
    std::string line;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (!station.next_line(line, 30s)) return false;
      if (is_record(line)) return true;
    }
    return false;
  };
  // The first reading is awaited outside the measurement, which keeps the station's start out of
  // the CPU share. With `readings` at 3 the window runs from the first record to the fourth.
  if (!next_record()) fail("weather_station gave no reading: " + read_file(errors));
  const Share s = measure(sim.child.pid, [&] {
    for (int i = 0; i < readings; ++i)
      if (!next_record()) fail("weather_station stopped reading");
  });
  // Taken once with nothing subtracted, unlike the share, and before either process is told to
  // end.
  late = lateness_of(snapshot(sim));
  end_program(station);
  stop(sim);
  return s;
}

Lateness bench_scan(double seconds) {
  Sim sim = start_sim(examples_dir + "/three.json", "scan");
  Child scan = bench::spawn({bin_dir + "/bus_scan", sim.port}, "", true, work_dir + "/scan.err");
  // The scan is left to itself for this long, its start included, and is still running when the
  // counters are taken.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Lateness l = lateness_of(snapshot(sim));
  end_program(scan);
  stop(sim);
  return l;
}

const char* verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last without its value fails this test and falls through to the usage
    // message.
    if (a == "--bin" && i + 1 < argc) {
      bin_dir = argv[++i];
    } else if (a == "--examples" && i + 1 < argc) {
      examples_dir = argv[++i];
    } else if (a == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: bench_sim_runtime [--bin DIR] [--examples DIR] [--quick]\n");
      return 2;
    }
  }
  // Installed before the first child is spawned, so an interrupted benchmark does not leave a
  // simulator or host program running.
  struct sigaction interrupted {};
  interrupted.sa_handler = bench::kill_children_and_exit;
  sigaction(SIGINT, &interrupted, nullptr);
  sigaction(SIGTERM, &interrupted, nullptr);
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/tessel_sim_bench_XXXXXX";
  if (!mkdtemp(dir)) fail("cannot make a work folder");
  work_dir = dir;

  // The runs follow one another, each with its own simulator stopped before the next starts, so
  // they do not compete for the CPU.
  const Share idle = bench_idle(quick ? 3 : 10);
  Lateness demo_late;
  const Share demo = bench_demo(quick ? 3 : 10, demo_late);
  const Lateness scan_late = bench_scan(quick ? 2 : 4);

  std::printf("tessel_sim --timing real, idle: port open, host silent, %.0f s\n", idle.seconds);
  std::printf("  CPU share                 %8.4f %%\n", idle.cpu_share * 100);
  std::printf("  wake-ups per second       %8.2f  (all threads)\n", idle.wakeups_per_s);
  std::printf("\ntessel_sim during the weather demo (A/D station), %.0f s\n", demo.seconds);
  std::printf("  CPU share                 %8.4f %%\n", demo.cpu_share * 100);
  std::printf("  wake-ups per second       %8.1f\n", demo.wakeups_per_s);
  std::printf("\nreply bytes handed to the terminal after their last bit was in\n");
  std::printf("  %-14s %8s %10s %8s %13s %14s\n", "run", "bytes", "median us", "p90 us",
              "spin/byte us", "pty write us");
  // The first element spells out its pair type and so fixes the type of the list; the second is
  // converted to it.
  for (const auto& [name, l] : {std::pair{"weather demo", demo_late}, {"bus_scan", scan_late}})
    std::printf("  %-14s %8lld %10lld %8lld %13.1f %14lld\n", name, l.bytes, l.median_us,
                l.p90_us, l.spin_per_byte_us, l.write_us);

  // The goals are judged on the worse of the two runs: medians of 12 and 21 us count as 21 and
  // miss the 20 us goal.
  const long long late_median = std::max(demo_late.median_us, scan_late.median_us);
  const double spin = std::max(demo_late.spin_per_byte_us, scan_late.spin_per_byte_us);
  std::printf("\ngoals\n");
  // The limits are fractions while the printed figures are percentages, so 0.1 % is tested as
  // 0.001, on the unrounded value.
  std::printf("  tessel_sim idle CPU <= 0.1 %%                %7.4f%%  %s\n", idle.cpu_share * 100,
              verdict(idle.cpu_share <= 0.001));
  std::printf("  tessel_sim idle wake-ups <= 1 per second    %7.2f   %s\n", idle.wakeups_per_s,
              verdict(idle.wakeups_per_s <= 1.0));
  std::printf("  tessel_sim CPU in the weather demo <= 1 %%   %7.4f%%  %s\n", demo.cpu_share * 100,
              verdict(demo.cpu_share <= 0.01));
  std::printf("  reply lateness median <= 20 us              %7lld   %s\n", late_median,
              verdict(late_median <= 20));
  std::printf("  spin per reply byte <= 20 us                %7.1f   %s\n", spin,
              verdict(spin <= 20.0));
  // The text from /proc/loadavg brings its own newline. A missed goal shows only in the printout,
  // as the exit status is 0 whenever the runs complete.
  std::printf("\nload average at the end: %s", read_file("/proc/loadavg").c_str());
  return 0;
}
