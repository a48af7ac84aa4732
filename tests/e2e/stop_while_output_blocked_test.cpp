// The looping programs as processes against tessel_sim with a reader that stops: a stop
// signal that comes while the program waits to write its line loses nothing, and a
// reader that has gone ends the program with status 3 after it has closed its outputs.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/archive_reader.h"
#include "support/process.h"
#include "support/weather_output.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Never printed by the programs; the test's own bytes that fill the paused pipe.
constexpr char FILLER = '\x01';

struct Program {
  const char* name;
  const char* scenario;  // in examples/
  const char* ini;       // copied to ini.txt in the working directory, or nullptr
  // One whole unit of output (a pass, a block or a record); the output from the first
  // one to the stop notice must be nothing but these.
  const char* unit;
  const char* line_end;  // what ends the last unit's line ahead of the stop notice
  const char* closing;   // the last line, after the stop notice; PORT is the port
};

const Program PROGRAMS[] = {
    {"bus_scan", "three.json", nullptr,
     R"(-------------------- Start of search\n(\(\d\) [0-9A-F]{16}\n){3})"
     R"(-------------------- End of search\n\n)",
     "", "Closing port PORT.\n"},
    {"atod_test", "atod_test.json", nullptr,
     R"(\n\n4E000000617A0220(  \d\.\d{3} ){4}\n\n17000000617A0120(  \d\.\d{3} ){4})",
     "\n", "Closing port PORT.\n"},
    {"humidity_test", "humidity_test.json", nullptr,
     R"(\nThe humidity is:  \d+\.\d{4}\nGiven that the temp was:   -?\d+\.\d\d\n)"
     R"(and the volt supply was:   \d\.\d\d\nwith the volt output was:  \d\.\d\d\n\n)",
     "", "Port released.\n"},
    {"weather_station", "weather_ad.json", "weather_ad.ini.txt",
     R"(\d\d:\d\d:\d\d,( *-?\d+\.\d), (\d\d),( *\d+\.\d)\n)", "", "Closing port PORT.\n"},
};

struct Stop {
  int signal;
  const char* notice;
};
const Stop STOPS[] = {{SIGINT, "<< CTRL-C key abort >>\n"},
                      {SIGTERM, "<< SIGTERM received, stopping >>\n"}};

bool is_station(const Program& p) { return std::string(p.name) == "weather_station"; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A program started on its example bus, in a directory of its own.
struct LoopingRun {
  explicit LoopingRun(const Program& p)
      : program(p), sim(examples_path(p.scenario)), archive(dir.path() + "/weather.db") {
    if (p.ini) dir.write("ini.txt", file_text(examples_path(p.ini)));
    std::vector<std::string> args = {sim.pty_path()};
    if (is_station(p)) args.insert(args.begin(), {"--archive", archive});
    process = std::make_unique<Process>(bin_path(p.name), args, ProcessOptions{dir.path(), "", false});
  }
  // Waits until `count` whole units are out.
  bool wait_for_units(std::size_t count) {
    const std::regex unit(program.unit);
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const std::string out = process->out();
      const auto n = static_cast<std::size_t>(
          std::distance(std::sregex_iterator(out.begin(), out.end(), unit), std::sregex_iterator()));
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The output from the first unit on, without the filler.
  std::string units_and_tail() const {
    std::string out = process->out();
    out.erase(std::remove(out.begin(), out.end(), FILLER), out.end());
    std::smatch first;
    if (!std::regex_search(out, first, std::regex(program.unit))) return "no unit in: " + out;
    return out.substr(static_cast<std::size_t>(first.position(0)));
  }

  const Program& program;
  TempDir dir;
  SimulatorProcess sim;
  std::string archive;
  std::unique_ptr<Process> process;
};

// The units at the front of text, taken off it; how many there were.
std::size_t take_units(std::string& text, const std::string& pattern) {
  const std::regex unit(pattern);
  std::size_t n = 0;
  std::smatch m;
  while (std::regex_search(text, m, unit, std::regex_constants::match_continuous) && m.length(0) > 0) {
    text.erase(0, static_cast<std::size_t>(m.length(0)));
    ++n;
  }
  return n;
}

TEST(StopWhileOutputBlocked, LastLineIsWholeAndTheStatusIsZero) {
  for (const Program& p : PROGRAMS) {
    for (const Stop& stop : STOPS) {
      SCOPED_TRACE(std::string(p.name) + ", signal " + std::to_string(stop.signal));
      LoopingRun run(p);
      ASSERT_FALSE(run.sim.pty_path().empty()) << run.sim.process().err();
      Process& program = *run.process;
      ASSERT_TRUE(run.wait_for_units(2)) << program.out();

      // The reader stops; the program fills the pipe and waits in its write.
      program.pause_output();
      ASSERT_GT(program.fill_output(FILLER), 0u);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!program.blocked_writing_output() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(program.blocked_writing_output()) << "never blocked in its write";
      program.send_signal(stop.signal);
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(program.blocked_writing_output()) << "the line was given up";
      // The reader reads the rest.
      program.resume_output();
      ASSERT_EQ(program.wait_exit(20s), exited_with(0)) << program.out();
      EXPECT_EQ(program.err(), "");

      std::string rest = run.units_and_tail();
      const std::size_t units = take_units(rest, p.unit);
      EXPECT_GE(units, 2u);
      EXPECT_EQ(rest, std::string(p.line_end) + stop.notice + replaced(p.closing, "PORT", run.sim.pty_path()));
      if (is_station(p)) {
        // Every stored record was printed, and nothing else.
        std::vector<std::string> printed;
        for (const auto& r : printed_records(program.out())) printed.push_back(r.line);
        EXPECT_EQ(printed.size(), units);
        EXPECT_EQ(ArchiveReader(run.archive).record_lines(), printed);
      }
    }
  }
}

// The reader goes away (SIGPIPE not ignored by the caller): status 3, not death by
// SIGPIPE; the station's archive is closed whole and holds every printed record.
TEST(StopWhileOutputBlocked, ClosedPipeEndsWithStatusThree) {
  for (const Program& p : {PROGRAMS[0], PROGRAMS[3]}) {
    SCOPED_TRACE(p.name);
    LoopingRun run(p);
    ASSERT_FALSE(run.sim.pty_path().empty()) << run.sim.process().err();
    Process& program = *run.process;
    ASSERT_TRUE(run.wait_for_units(2)) << program.out();
    program.close_output();
    ASSERT_EQ(program.wait_exit(20s), exited_with(3));
    EXPECT_EQ(program.err(), "");
    if (is_station(p)) {
      ArchiveReader reader(run.archive);
      EXPECT_EQ(reader.value("PRAGMA integrity_check"), "ok");
      std::vector<std::string> printed;
      for (const auto& r : printed_records(program.out())) printed.push_back(r.line);
      const auto stored = reader.record_lines();
      // The records read before the reader went, and those whose line found no reader.
      ASSERT_GE(stored.size(), printed.size());
      EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.begin() + static_cast<long>(printed.size())),
                printed);
    }
  }
}

}  // namespace
