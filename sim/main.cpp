// tessel_sim: serves a simulated KT139B adapter and its bus on a pseudo-terminal.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/scenario.h"
#include "sim/simulator.h"

#ifndef TESSEL_VERSION
// A build may define this itself. It must be a string literal, since --version joins it to the
// text before it at compile time.
#define TESSEL_VERSION "0.1.0"
#endif

namespace {

// Goes to stdout for --help and to stderr after a wrong command line. The ranges, defaults and
// exit statuses it promises are set in main, so a change there needs one here.
constexpr const char* USAGE =
    "Usage: tessel_sim [--timing real|fast] [--latency MS] [--no-break]\n"
    "                  [--keep-power] [--link PATH] [--trace FILE]\n"
    "                  [--counters FILE] SCENARIO\n"
    "Serves a simulated KT139B adapter and the bus of SCENARIO (a JSON file, see\n"
    "man tessel_scenario) on a pseudo-terminal. The first line of output is the\n"
    "terminal's path; hand it to a program as its port.\n"
    "\n"
    "  --timing real  pace replies at the line's bit rate, and slots and pulses at\n"
    "                 their real duration (the default)\n"
    "  --timing fast  answer at once\n"
    "  --latency MS   hand replies over as a USB-serial converter does: held until\n"
    "                 MS milliseconds (0-1000) after the first held byte, or until\n"
    "                 62 bytes are held (default 0: each byte as it is complete)\n"
    "  --no-break     a converter that never sends a break: the adapter answers\n"
    "                 the 0xC1 after it as a bus reset (held bytes outlast a host\n"
    "                 flush, with or without this)\n"
    "  --keep-power   the adapter has its own supply: it keeps its state when the\n"
    "                 last user closes the port or drops the line speed to 0\n"
    "  --link PATH    also make PATH a symbolic link to the terminal (removed at\n"
    "                 the end)\n"
    "  --trace FILE   log every byte both ways with time, bit rate and adapter mode\n"
    "  --counters FILE  write the byte counts and the line, bus and busy times at\n"
    "                 the end and on each SIGUSR1 (busy: the floor a host can reach,\n"
    "                 latency: its part spent in the converter's holding)\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Ends on SIGINT, SIGTERM or SIGHUP.\n"
    "\n"
    "Exit status:\n"
    "  0  after SIGINT, SIGTERM or SIGHUP, and after --help or --version\n"
    "  1  the terminal, the link or the trace file cannot be made\n"
    "  2  a wrong command line, or a scenario that cannot be loaded\n";

// Written whole to a temporary name and renamed, so a reader never sees half a file.
// `snapshot` counts the writes, so a reader that sent SIGUSR1 knows when its copy is in.
bool write_counters(const std::string& path, sim::Simulator& simulator, unsigned snapshot) {
  // One copy, taken under the simulator's counter lock, so the counts agree with each other. The
  // time printed below is read separately and may be slightly later.
  const sim::Counters c = simulator.counters();
  const auto us = [](sim::Duration d) {
    // Cuts off fractions of a microsecond: 1.9 us prints as 1.
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  // Beside the target, so the rename stays within one file system; a rename across two would fail.
  const std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "snapshot %u\n", snapshot);
  std::fprintf(f, "sim_time_us %lld\n", us(simulator.now()));
  std::fprintf(f, "received %llu\n", static_cast<unsigned long long>(c.received));
  std::fprintf(f, "sent %llu\n", static_cast<unsigned long long>(c.sent));
  std::fprintf(f, "lost %llu\n", static_cast<unsigned long long>(c.lost));
  std::fprintf(f, "wrong_rate %llu\n", static_cast<unsigned long long>(c.wrong_rate));
  std::fprintf(f, "flushes %llu\n", static_cast<unsigned long long>(c.flushes));
  std::fprintf(f, "writes %llu\n", static_cast<unsigned long long>(c.writes));
  std::fprintf(f, "output_flushes %llu\n", static_cast<unsigned long long>(c.output_flushes));
  std::fprintf(f, "closes %llu\n", static_cast<unsigned long long>(c.closes));
  std::fprintf(f, "line_time_us %lld\n", us(c.line_time));
  std::fprintf(f, "bus_time_us %lld\n", us(c.bus_time));
  std::fprintf(f, "busy_time_us %lld\n", us(c.busy_time));
  std::fprintf(f, "latency_time_us %lld\n", us(c.latency_time));
  std::fprintf(f, "late_samples %llu\n", static_cast<unsigned long long>(c.late_samples));
  std::fprintf(f, "late_median_us %lld\n", us(c.late_median));
  std::fprintf(f, "late_p90_us %lld\n", us(c.late_p90));
  std::fprintf(f, "write_median_us %lld\n", us(c.write_median));
  std::fprintf(f, "spin_time_us %lld\n", us(c.spin_time));
  // Closing flushes the buffered text, so a full disk may show only here. The rename runs only
  // after a good close; until then the previous counters stay in place.
  const bool written = std::fclose(f) == 0;
  return written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Returns the exit status for a wrong command line, so that main can report and leave in one
// statement.
int usage_error(const char* what) {
  std::fprintf(stderr, "tessel_sim: %s\n%s", what, USAGE);
  return 2;
}

}  // namespace

// The order matters: arguments and scenario are checked before anything is created, signals are
// blocked before the simulator starts its threads, and the link exists before the path is printed.
// After that main only waits for signals; the simulator's own threads do the work.
int main(int argc, char** argv) {
  sim::Options options;
  options.timing = sim::Timing::real;
  std::string link, scenario_path, counters_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and moves `i` onto it, so the loop does not
    // read it again. With "--timing fast" at 1 and 2, it returns argv[2] and the loop goes on at
    // 3. Null means the command line ended. A value that begins with a dash is taken as it is.
    auto value = [&](const char* option) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)option;
      return argv[++i];
    };
    // Acts at once: wrong arguments before it have already ended the run, and those after it are
    // not looked at.
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("tessel_sim (Tessel Net tools) " TESSEL_VERSION);
      return 0;
    }
    if (arg == "--timing") {
      const char* v = value("--timing");
      if (!v) return usage_error("--timing needs real or fast");
      if (std::strcmp(v, "real") == 0) {
        options.timing = sim::Timing::real;
      } else if (std::strcmp(v, "fast") == 0) {
        options.timing = sim::Timing::fast;
      } else {
        return usage_error("--timing must be real or fast");
      }
    } else if (arg == "--latency") {
      const char* v = value("--latency");
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it on success, so an old value would look
      // like an error.
      errno = 0;
      const long ms = v ? std::strtol(v, &end, 10) : -1;
      // `end == v` means no digits and `*end` means text after them: "20" passes, "20ms" stops at
      // the m and "1001" is out of range. The null test comes first because `end` is set only when
      // there is a value.
      if (!v || end == v || *end != '\0' || errno != 0 || ms < 0 || ms > 1000)
        return usage_error("--latency needs a whole number of milliseconds, 0 to 1000");
      options.latency = std::chrono::milliseconds(ms);
    } else if (arg == "--no-break") {
      options.no_break = true;
    } else if (arg == "--keep-power") {
      options.keep_power = true;
    } else if (arg == "--link") {
      const char* v = value("--link");
      // An empty path is refused because an empty `link` means further down that no link is
      // wanted.
      if (!v || !*v) return usage_error("--link needs a path");
      link = v;
    } else if (arg == "--trace") {
      const char* v = value("--trace");
      if (!v || !*v) return usage_error("--trace needs a file name");
      options.trace_path = v;
    } else if (arg == "--counters") {
      const char* v = value("--counters");
      if (!v || !*v) return usage_error("--counters needs a file name");
      counters_path = v;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage_error(("unknown option " + arg).c_str());
    } else if (scenario_path.empty()) {
      scenario_path = arg;
    } else {
      return usage_error("only one scenario file");
    }
  }
  if (scenario_path.empty()) return usage_error("no scenario file");

  sim::Scenario scenario;
  std::string error;
  // The error already begins with the scenario's path, so it is printed without the program's
  // name.
  if (!sim::load_scenario_file(scenario_path, scenario, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }

  // The signals are taken by sigwait below; every thread inherits the block. A hang-up
  // of the controlling terminal ends the simulator as cleanly as SIGINT and SIGTERM.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigset_t taken = stop_signals;
  sigaddset(&taken, SIGUSR1);
  // Must come before the simulator starts. In a thread that did not block them, these signals
  // would take their default action and end the process, SIGUSR1 included. One that arrives during
  // the start stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);

  auto simulator = sim::Simulator::start(std::move(scenario), options, error);
  if (!simulator) {
    std::fprintf(stderr, "tessel_sim: %s\n", error.c_str());
    return 1;
  }
  if (!link.empty()) {
    // lstat looks at the link itself, so a link whose terminal is gone is found too; stat would
    // follow it and report nothing there.
    struct stat st {};
    // Replace a stale link from an earlier run, but never a real file.
    if (lstat(link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "tessel_sim: %s exists and is not a symbolic link\n", link.c_str());
        return 1;
      }
      // symlink does not replace an existing name, so the old link has to go first.
      unlink(link.c_str());
    }
    // Leaving here destroys the simulator, whose destructor stops its threads and closes the
    // terminal.
    if (symlink(simulator->slave_path().c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "tessel_sim: cannot make the link %s: %s\n", link.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  std::printf("%s\n", simulator->slave_path().c_str());
  // Into a pipe stdout is buffered, and main now blocks: without the flush, a program waiting for
  // the path would not get it.
  std::fflush(stdout);

  unsigned snapshot = 0;
  // Does nothing without --counters. The number rises before the write, so the first file says 1,
  // and a failed write uses up its number as well.
  const auto report = [&] {
    if (!counters_path.empty() && !write_counters(counters_path, *simulator, ++snapshot))
      std::fprintf(stderr, "tessel_sim: %s: cannot be written: %s\n", counters_path.c_str(),
                   std::strerror(errno));
  };
  int signal_number = 0;
  for (;;) {
    // sigwait returns an error number instead of a signal when it fails; the wait then starts
    // again.
    if (sigwait(&taken, &signal_number) != 0) continue;
    if (signal_number != SIGUSR1) break;
    report();
  }
  // Joins both threads, so the last report holds final counts. The object stays alive, and its
  // counters and clock can still be read.
  simulator->stop();
  report();
  if (!link.empty()) unlink(link.c_str());
  return 0;
}
