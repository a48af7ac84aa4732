// Programs started again and again on tessel_sim's converter switches: no break, the
// converter's latency, an adapter that stays powered between the programs. Every start
// detects the adapter and finds the bus.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace test_support;
using std::chrono::milliseconds;

TEST(NoBreakStarts, CouplerTestStartsOnEveryConverter) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;
  };
  const Case cases[] = {
      {"no break, 16 ms", {"--no-break", "--latency", "16"}},
      {"no break, 16 ms, powered", {"--no-break", "--keep-power", "--latency", "16"}},
      {"break, 16 ms, powered", {"--keep-power", "--latency", "16"}},
  };
  constexpr int STARTS = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatorProcess sim(examples_path("coupler_test.json"), Timing::real, c.switches);
    ASSERT_FALSE(sim.pty_path().empty());
    for (int start = 0; start < STARTS; ++start) {
      Process program(bin_path("coupler_test"), {sim.pty_path()});
      const auto status = program.wait_exit(milliseconds(20000));
      ASSERT_TRUE(status.has_value()) << "start " << start;
      EXPECT_EQ(*status, exited_with(0)) << "start " << start << "\n" << program.out();
      EXPECT_EQ(program.out().find("Error 5"), std::string::npos) << program.out();
      EXPECT_NE(program.out().find("Closing port " + sim.pty_path() + "."), std::string::npos)
          << program.out();
    }
  }
}

}  // namespace
