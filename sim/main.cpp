// tessel_sim: serves a simulated KT139B adapter and its bus on a pseudo-terminal.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/scenario.h"
#include "sim/simulator.h"

namespace {

constexpr const char* USAGE =
    "Usage: tessel_sim [--timing real|fast] [--link PATH] [--trace FILE] SCENARIO.json\n"
    "Serves a simulated KT139B adapter and the bus of SCENARIO.json on a pseudo-terminal.\n"
    "The first line of output is the terminal's path; hand it to a program as its port.\n"
    "  --timing real  pace replies at the line's bit rate and slots and pulses at their\n"
    "                 real duration (the default)\n"
    "  --timing fast  answer at once\n"
    "  --link PATH    also make PATH a symbolic link to the terminal (removed at the end)\n"
    "  --trace FILE   log every byte both ways with time, bit rate and adapter mode\n"
    "  --help, --version\n"
    "Ends on SIGINT or SIGTERM. A scenario that cannot be loaded ends it with status 2.\n";

int usage_error(const char* what) {
  std::fprintf(stderr, "tessel_sim: %s\n%s", what, USAGE);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim::Options options;
  options.timing = sim::Timing::real;
  std::string link, scenario_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* option) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)option;
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("tessel_sim 0.1.0");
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
    } else if (arg == "--link") {
      const char* v = value("--link");
      if (!v || !*v) return usage_error("--link needs a path");
      link = v;
    } else if (arg == "--trace") {
      const char* v = value("--trace");
      if (!v || !*v) return usage_error("--trace needs a file name");
      options.trace_path = v;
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
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto simulator = sim::Simulator::start(std::move(scenario), options, error);
  if (!simulator) {
    std::fprintf(stderr, "tessel_sim: %s\n", error.c_str());
    return 1;
  }
  if (!link.empty()) {
    struct stat st {};
    // Replace a stale link from an earlier run, but never a real file.
    if (lstat(link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "tessel_sim: %s exists and is not a symbolic link\n", link.c_str());
        return 1;
      }
      unlink(link.c_str());
    }
    if (symlink(simulator->slave_path().c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "tessel_sim: cannot make the link %s: %s\n", link.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  std::printf("%s\n", simulator->slave_path().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  simulator->stop();
  if (!link.empty()) unlink(link.c_str());
  return 0;
}
