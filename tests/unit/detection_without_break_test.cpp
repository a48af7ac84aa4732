// Detection through USB-serial converters: a break that never arrives, an adapter that
// stays powered across a close, and reply bytes a converter holds past the host's
// flush. The simulator's side first (what such a converter does to the bytes), then
// the library's detection on it, start after start.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/adapter.h"
#include "link/bus.h"
#include "sim/simulator.h"
#include "support/host_line.h"
#include "support/simulated_port.h"
#include "util/error.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test_support::drain_errors;
using test_support::HostLine;

constexpr const char* ONE_DEVICE = R"({"devices": [{"family": 1, "serial": 1}]})";
const Bytes DETECTED = {0x16, 0x44, 0x5A, 0x00, 0x93};

std::unique_ptr<sim::Simulator> serve(sim::Duration latency, bool no_break, bool keep_power) {
  std::string error;
  sim::Options options;
  options.timing = sim::Timing::real;
  options.latency = latency;
  options.no_break = no_break;
  options.keep_power = keep_power;
  auto s = sim::Simulator::start(ONE_DEVICE, options, error);
  EXPECT_TRUE(s) << error;
  return s;
}

// Without the break the detection's 0xC1 is a bus reset; the converter holds its answer
// for the latency, so it survives the flush and comes in front of the probe's answer.
TEST(NoBreakConverter, TheResetAnswerOutlastsTheFlush) {
  struct Case {
    const char* name;
    bool no_break;
    Bytes want;
  };
  const Case cases[] = {
      {"break passed on", false, DETECTED},
      {"no break", true, {0xCD, 0x16, 0x44, 0x5A, 0x00, 0x93}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = serve(30ms, c.no_break, false);
    ASSERT_TRUE(sim);
    HostLine host(sim->slave_path());
    ASSERT_TRUE(host.ok()) << host.error();
    host.write({0xC1});  // the open's timing byte after power-up
    std::this_thread::sleep_for(5ms);
    // A detection as the library makes one; a pty carries no break.
    host.flush_input();
    host.write({0xC1});
    std::this_thread::sleep_for(4ms);
    host.flush_input();
    host.write({0x17, 0x45, 0x5B, 0x0F, 0x91});
    EXPECT_EQ(host.read(c.want.size(), 300ms), c.want);
    EXPECT_EQ(host.read(1, 100ms), Bytes{}) << "nothing after the answer";
    EXPECT_EQ(sim->counters().breaks, c.no_break ? 0u : 1u);
  }
}

// An adapter with its own supply keeps its parameters when the host closes the port;
// one fed from the line starts again from its defaults.
TEST(NoBreakConverter, KeepPowerKeepsTheAdapterAcrossAClose) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "own supply" : "fed from the line");
    auto sim = serve(0ms, true, keep);
    ASSERT_TRUE(sim);
    {
      HostLine host(sim->slave_path());
      ASSERT_TRUE(host.ok()) << host.error();
      host.write({0xC1});
      std::this_thread::sleep_for(5ms);
      host.flush_input();
      host.write({0x3B});  // parameter 3 := 5
      EXPECT_EQ(host.read(1, 300ms), Bytes{0x3A});
    }
    const auto closes_by = std::chrono::steady_clock::now() + 5s;
    while (sim->counters().closes < 1 && std::chrono::steady_clock::now() < closes_by)
      std::this_thread::sleep_for(1ms);
    HostLine again(sim->slave_path());
    ASSERT_TRUE(again.ok()) << again.error();
    // After power-up this is the timing byte; to a powered adapter a bus reset.
    again.write({0xC1});
    EXPECT_EQ(again.read(1, 100ms), keep ? Bytes{0xCD} : Bytes{});
    again.flush_input();
    again.write({0x07});  // read parameter 3
    EXPECT_EQ(again.read(1, 300ms), keep ? Bytes{0x0A} : Bytes{0x08});
  }
}

// The library's detection, start after start, on the cases a converter can make: with
// and without the break, latencies of a UART, a tuned and a default converter, and an
// adapter that stays powered between the starts. Every start must succeed with a clean
// error stack and a working bus.
TEST(NoBreakDetection, EveryStartSucceeds) {
  struct Case {
    const char* name;
    int latency_ms;
    bool no_break;
    bool keep_power;
  };
  const Case cases[] = {
      {"break, 0 ms", 0, false, false},      {"break, 1 ms", 1, false, false},
      {"break, 16 ms", 16, false, false},    {"no break, 0 ms", 0, true, false},
      {"no break, 1 ms", 1, true, false},    {"no break, 16 ms", 16, true, false},
      {"break, 16 ms, powered", 16, false, true},
      {"no break, 16 ms, powered", 16, true, true},
  };
  constexpr int STARTS = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = serve(std::chrono::milliseconds(c.latency_ms), c.no_break, c.keep_power);
    ASSERT_TRUE(sim);
    int good = 0;
    for (int start = 0; start < STARTS; ++start) {
      const bool attached = port_attach(0, sim->slave_path().c_str()) == 1;
      const std::string errors = drain_errors();
      // The adapter answers: a reset finds the device.
      const bool works = attached && bus_reset(0) == 1;
      EXPECT_EQ(errors, "") << "start " << start;
      drain_errors();
      if (attached) port_detach(0);
      good += works ? 1 : 0;
      // The next start opens a port the simulator has seen closed.
      const auto closes_by = std::chrono::steady_clock::now() + 5s;
      while (sim->counters().closes < static_cast<std::uint64_t>(start + 1) &&
             std::chrono::steady_clock::now() < closes_by)
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(good, STARTS);
    const sim::Counters counters = sim->counters();
    // Both sides: the simulator saw a break at every start, or at none.
    EXPECT_EQ(counters.breaks, c.no_break ? 0u : static_cast<std::uint64_t>(STARTS));
    EXPECT_EQ(counters.wrong_rate, 0u);
  }
}

}  // namespace
