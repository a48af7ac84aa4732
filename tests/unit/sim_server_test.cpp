// The simulator served on a pty, with a host on the slave side: detection after a
// break, bit rates judged per byte, power-up on reopening, faults, events, the trace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/chips/rom_only.h"
#include "sim/simulator.h"
#include "support/host_line.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test_support::HostLine;

const Bytes DETECTED = {0x16, 0x44, 0x5A, 0x00, 0x93};

std::unique_ptr<sim::Simulator> serve(const char* json, sim::Timing timing = sim::Timing::fast,
                                      const std::string& trace = "") {
  std::string error;
  sim::Options options;
  options.timing = timing;
  options.trace_path = trace;
  auto s = sim::Simulator::start(json, options, error);
  EXPECT_TRUE(s) << error;
  return s;
}

// Opens the port as a program does: the timing byte first, then detection.
void attach(HostLine& host) {
  ASSERT_TRUE(host.ok()) << host.error();
  host.write({0xC1});
  std::this_thread::sleep_for(5ms);
  ASSERT_EQ(host.detect(), DETECTED);
}

// Waits (up to 5 s) until a counter of the simulator has reached `count`: what has
// no reply to the host does not happen at a known moment on a busy machine.
bool wait_count(sim::Simulator& sim, std::uint64_t sim::Counters::*counter, std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sim.counters().*counter < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ... bytes taken from the host in all.
bool wait_received(sim::Simulator& sim, std::uint64_t count) {
  return wait_count(sim, &sim::Counters::received, count);
}

// ... times the last user closed the port.
bool wait_closes(sim::Simulator& sim, std::uint64_t count) {
  return wait_count(sim, &sim::Counters::closes, count);
}

Bytes exchange(HostLine& host, const Bytes& bytes, std::size_t replies,
               std::chrono::milliseconds timeout = 300ms) {
  host.flush_input();
  host.write(bytes);
  return host.read(replies, timeout);
}

TEST(SimServer, DetectionAfterABreakFromAnyState) {
  for (sim::Timing timing : {sim::Timing::fast, sim::Timing::real}) {
    SCOPED_TRACE(timing == sim::Timing::fast ? "fast" : "real");
    auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})", timing);
    ASSERT_TRUE(sim);
    HostLine host(sim->slave_path());
    attach(host);
    EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});

    // From data mode, with other parameters set.
    EXPECT_EQ(exchange(host, {0x3B, 0xE1, 0xFF}, 2), (Bytes{0x3A, 0xFF}));
    EXPECT_EQ(host.detect(), DETECTED);
    EXPECT_EQ(exchange(host, {0x07}, 1), Bytes{0x08}) << "parameter 3 back to its default";

    // From 115200 bit/s: the host changes the rate after the adapter's reply is gone.
    host.flush_input();
    host.write({0xE3, 0x77});
    std::this_thread::sleep_for(5ms);
    host.set_rate(115200);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(exchange(host, {0x0F}, 1), Bytes{0x06});
    EXPECT_EQ(host.detect(), DETECTED);
    EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});

    const sim::Counters counters = sim->counters();
    EXPECT_EQ(counters.breaks, 3u);
    EXPECT_EQ(counters.wrong_rate, 0u);
  }
}

TEST(SimServer, ATimingByteThatIsNotFollowedByDetectionIsAnsweredLate) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  attach(host);
  std::this_thread::sleep_for(3ms);
  // 0xC1 after a flush and silence, but then nothing: a reset at regular speed.
  EXPECT_EQ(exchange(host, {0xC1}, 1), Bytes{0xCD});
  // Followed by something else: answered, then the rest in order.
  std::this_thread::sleep_for(3ms);
  EXPECT_EQ(exchange(host, {0xC1, 0x17}, 2), (Bytes{0xCD, 0x16}));
  EXPECT_EQ(sim->counters().breaks, 1u);
}

// A busy host may lose the processor between its flush and the detection bytes for
// longer than a lone 0xC1 is held; having flushed, it is still detecting.
TEST(SimServer, ADetectingHostSlowAfterItsFlushIsStillDetected) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  attach(host);
  // From data mode, where a 0xC1 taken as data would be echoed into the reply.
  EXPECT_EQ(exchange(host, {0xE1, 0xFF}, 1), Bytes{0xFF});
  std::this_thread::sleep_for(3ms);
  host.flush_input();
  host.write({0xC1});
  std::this_thread::sleep_for(4ms);
  host.flush_input();
  std::this_thread::sleep_for(150ms);
  host.write({0x17, 0x45, 0x5B, 0x0F, 0x91});
  EXPECT_EQ(host.read(5), DETECTED);
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD}) << "command mode after the reset";
  EXPECT_EQ(sim->counters().breaks, 2u);
}

// Read together, a flush and two 0xC1 do not show whether the flush came between
// them (a port opened, then detected at once): the second may be the timing byte.
TEST(SimServer, TwoTimingBytesReadTogetherAfterAFlush) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  ASSERT_TRUE(host.ok()) << host.error();
  host.flush_input();
  std::this_thread::sleep_for(3ms);
  host.write({0xC1, 0xC1});
  std::this_thread::sleep_for(4ms);
  host.flush_input();
  host.write({0x17, 0x45, 0x5B, 0x0F, 0x91});
  EXPECT_EQ(host.read(5), DETECTED);
  EXPECT_EQ(sim->counters().breaks, 1u) << "the second 0xC1 is the timing byte after a break";
}

// A byte the pty hands over only after the host, having sent it, changed its rate.
TEST(SimServer, AByteSentBeforeARateChangeCountsAtTheRateBefore) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  attach(host);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t received = sim->counters().received;
    host.flush_input();
    std::this_thread::sleep_for(20ms);
    host.write({0xE3, 0xC5});
    host.set_rate(19200);
    ASSERT_TRUE(wait_received(*sim, received + 2));
    EXPECT_EQ(sim->counters().wrong_rate, 0u);
    host.set_rate(9600);
    EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
  }
  // After the flush that starts an exchange, the rate in force is the rate.
  host.set_rate(19200);
  const std::uint64_t received = sim->counters().received;
  exchange(host, {0xC5}, 1, 50ms);
  ASSERT_TRUE(wait_received(*sim, received + 1));
  EXPECT_EQ(sim->counters().wrong_rate, 1u);
}

TEST(SimServer, AByteAtTheWrongBitRateIsLost) {
  struct Case {
    int rate;
    bool answered;
  };
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  attach(host);
  std::uint64_t lost = 0;
  for (const Case& c : {Case{19200, false}, Case{9600, true}, Case{115200, false},
                        Case{57600, false}, Case{38400, false}, Case{9600, true}}) {
    SCOPED_TRACE(c.rate);
    host.set_rate(c.rate);
    const Bytes reply = exchange(host, {0xC5}, 1);
    EXPECT_EQ(reply, c.answered ? Bytes{0xCD} : Bytes{});
    if (!c.answered) ++lost;
    EXPECT_EQ(sim->counters().wrong_rate, lost);
  }
}

TEST(SimServer, OpeningThePortAgainIsAPowerUp) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  {
    HostLine host(sim->slave_path());
    attach(host);
    exchange(host, {0xE1}, 0);  // leave the adapter in data mode
  }
  std::this_thread::sleep_for(100ms);
  HostLine host(sim->slave_path());
  ASSERT_TRUE(host.ok());
  // The first byte is the timing byte again, and the adapter is in command mode.
  EXPECT_EQ(exchange(host, {0xC5}, 1, 150ms), Bytes{});
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
  EXPECT_GE(sim->counters().power_ups, 1u);
  // Setting the line speed to 0 is a hang-up: another power-up.
  host.set_rate(0);
  std::this_thread::sleep_for(100ms);
  host.set_rate(9600);
  EXPECT_EQ(exchange(host, {0xC5}, 1, 150ms), Bytes{});
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
}

TEST(SimServer, FaultsAndEvents) {
  struct Case {
    const char* name;
    const char* json;
    Bytes reset_reply;
  };
  const Case cases[] = {
      {"every reply lost",
       R"({"devices": [{"family": 1, "serial": 1}], "faults": {"loss_rate": 1}})",
       {}},
      {"silent adapter",
       R"({"devices": [{"family": 1, "serial": 1}], "faults": {"silent": true}})",
       {}},
      {"silent later",
       R"({"devices": [{"family": 1, "serial": 1}],
                          "faults": {"silent": {"from": 1000}}})",
       {0xCD}},
      {"shorted bus",
       R"({"devices": [{"family": 1, "serial": 1}], "faults": {"shorted": true}})",
       {0xCC}},
      {"device gone at once",
       R"({"devices": [{"name": "d", "family": 1, "serial": 1}],
                                 "events": [{"at": 0, "name": "d", "action": "leave"}]})",
       {0xCF}},
      {"device back at once",
       R"({"devices": [{"name": "d", "family": 1, "serial": 1, "present": false}],
                                 "events": [{"at": 0, "name": "d", "action": "return"}]})",
       {0xCD}},
      {"program voltage",
       R"({"adapter": {"program_voltage": true}, "devices": [{"family": 1, "serial": 1}]})",
       {0xED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = serve(c.json);
    ASSERT_TRUE(sim);
    HostLine host(sim->slave_path());
    ASSERT_TRUE(host.ok());
    // Past the timing byte either way; a silent adapter does not take it.
    host.write({0xC1});
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(exchange(host, {0xC5}, 1, 150ms), c.reset_reply);
  }
}

TEST(SimServer, CorruptionFlipsOneBitOfEveryReply) {
  auto sim = serve(
      R"({"devices": [{"family": 1, "serial": 1}], "faults": {"corrupt_rate": 1, "seed": 3}})");
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  host.write({0xC1});
  std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 8; ++i) {
    const Bytes r = exchange(host, {0xC5}, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(__builtin_popcount(r[0] ^ 0xCD), 1);
  }
  EXPECT_EQ(sim->counters().corrupted, 8u);
}

TEST(SimServer, TestsReachTheDevicesWhileItRuns) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  attach(host);
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
  {
    auto hold = sim->lock();
    sim->find(sim::make_rom(1, 1))->set_present(false);
  }
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCF});
  {
    auto hold = sim->lock();
    sim->faults().shorted.push_back(sim::Window{});
  }
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCC});
}

TEST(SimServer, ASearchSplitIntoFourWritesAndBitsOneAtATime) {
  for (sim::Timing timing : {sim::Timing::fast, sim::Timing::real}) {
    SCOPED_TRACE(timing == sim::Timing::fast ? "fast" : "real");
    auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})", timing);
    ASSERT_TRUE(sim);
    HostLine host(sim->slave_path());
    attach(host);
    EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
    host.write({0xE1, 0xF0});
    std::this_thread::sleep_for(3ms);
    host.write({0xE3});  // the escape alone, its command in the next write
    std::this_thread::sleep_for(3ms);
    host.write({0xB5});
    Bytes map = {0xE1};
    map.insert(map.end(), 16, 0x00);
    host.write(map);
    host.write({0xE3, 0xA5});
    const Bytes reply = host.read(17);
    ASSERT_EQ(reply.size(), 17u);
    // One device: no discrepancy flags, and its number in the odd bits.
    const sim::Rom rom = sim::make_rom(1, 1);
    for (int i = 0; i < 64; ++i) {
      const int k = 2 * i;
      EXPECT_EQ((reply[1 + k / 8] >> (k % 8)) & 1, 0) << i;
      EXPECT_EQ((reply[1 + (k + 1) / 8] >> ((k + 1) % 8)) & 1, sim::rom_bit(rom, i)) << i;
    }
    // Single-bit commands, one per write: a read ROM bit by bit.
    EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
    for (int i = 0; i < 8; ++i) {
      const std::uint8_t slot = (0x33 >> i) & 1 ? 0x95 : 0x85;
      ASSERT_EQ(exchange(host, {slot}, 1).size(), 1u);
    }
    std::uint8_t family = 0;
    for (int i = 0; i < 8; ++i) {
      const Bytes r = exchange(host, {0x95}, 1);
      ASSERT_EQ(r.size(), 1u);
      family |= static_cast<std::uint8_t>((r[0] & 1) << i);
    }
    EXPECT_EQ(family, 0x01);
  }
}

TEST(SimServer, AScenarioBuiltInCode) {
  sim::Scenario scenario;
  scenario.program_voltage = true;
  auto& d = scenario.bus->add(std::make_unique<sim::RomOnlyDevice>(sim::make_rom(0x01, 9)));
  d.set_name("only");
  std::string error;
  auto sim = sim::Simulator::start(std::move(scenario), {}, error);
  ASSERT_TRUE(sim) << error;
  HostLine host(sim->slave_path());
  attach(host);
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xED});
  {
    auto hold = sim->lock();
    ASSERT_NE(sim->find<sim::RomOnlyDevice>("only"), nullptr);
    sim->find<sim::RomOnlyDevice>("only")->set_present(false);
  }
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xEF});
}

TEST(SimServer, LineFloorCountsEveryByteAndTheBusTime) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  attach(host);  // 7 bytes in, 5 out
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
  host.set_rate(19200);
  exchange(host, {0xC5}, 1, 50ms);  // lost, but it was on the line
  ASSERT_TRUE(wait_received(*sim, 9));
  const sim::Counters c = sim->counters();
  EXPECT_EQ(c.line_time, 14 * sim::byte_time(9600) + sim::byte_time(19200));
  EXPECT_GE(c.bus_time,
            sim::reset_duration(sim::Speed::normal) + sim::slot_duration(sim::Speed::normal));
}

TEST(SimServer, BusyTimeCountsLineAndBusWorkThatOverlapOnce) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})", sim::Timing::real);
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  attach(host);
  const sim::Counters before = sim->counters();
  Bytes block = {0xE1};
  block.insert(block.end(), 20, 0xFF);
  EXPECT_EQ(exchange(host, block, 20, 500ms).size(), 20u);
  const sim::Counters after = sim->counters();
  const sim::Duration byte = sim::byte_time(9600);
  const sim::Duration slots = 8 * sim::slot_duration(sim::Speed::normal);
  // The 21 bytes come in back to back; each data byte's slots end before the next byte
  // is in, so its reply goes out while the next one comes in and only the last reply
  // and the last byte's slots add to the bytes coming in. A loaded machine may hand the
  // write to the simulator in two pieces; each later piece can add at most one byte and
  // its slots. Counting line and bus in series would give 41 bytes and 160 slots.
  const sim::Duration busy = after.busy_time - before.busy_time;
  EXPECT_GE(busy, 22 * byte + slots);
  EXPECT_LE(busy, 22 * byte + slots + 2 * (byte + slots));
  EXPECT_EQ(after.line_time - before.line_time, 41 * byte);
  EXPECT_EQ(after.bus_time - before.bus_time, 20 * slots);
}

TEST(SimServer, TraceShowsEveryByteWithRateAndMode) {
  char dir[] = "/tmp/sim_trace_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string trace = std::string(dir) + "/trace.txt";
  {
    auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})", sim::Timing::fast, trace);
    ASSERT_TRUE(sim);
    HostLine host(sim->slave_path());
    attach(host);
    EXPECT_EQ(exchange(host, {0xE1, 0xFF}, 1), Bytes{0xFF});
    host.set_rate(19200);
    exchange(host, {0xE3}, 0);
    ASSERT_TRUE(wait_received(*sim, 10));
  }
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  for (const char* line :
       {"> C1   9600 command timing byte after a break", "> 17   9600 command",
        "< 16   9600 command", "< 93   9600 command", "> E1   9600 command", "> FF   9600 data",
        "< FF   9600 data", "> E3  19200 data    lost: the adapter is at 9600 bit/s",
        "host flushed its input"})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  std::remove(trace.c_str());
  rmdir(dir);
}

}  // namespace

namespace {

// Counts the simulated time the bus spends under the strong pull-up.
class PullupProbe : public sim::Device {
 public:
  using Device::Device;
  sim::Duration strong{};

 protected:
  void elapse(sim::Time from, sim::Time to, sim::Power power) override {
    if (power == sim::Power::strong_pullup) strong += to - from;
  }
};

// A pulse that runs until the host ends it lasts, in simulated time, at least as long
// as the host waited, however the host splits its writes and whether it reads first.
TEST(SimServer, FastTimingPulsesLastAsLongAsTheHostWaits) {
  struct Case {
    const char* name;
    bool read_between;  // the host reads the slot's reply before it starts waiting
    std::chrono::microseconds wait;
  };
  const Case cases[] = {{"reads the reply, then waits", true, 6000us},
                        {"waits at once after writing", false, 6000us},
                        {"a short wait", false, 300us}};
  sim::Scenario scenario;
  auto& probe = static_cast<PullupProbe&>(
      scenario.bus->add(std::make_unique<PullupProbe>(sim::make_rom(0x01, 7))));
  std::string error;
  sim::Options options;
  options.timing = sim::Timing::fast;
  auto sim = sim::Simulator::start(std::move(scenario), options, error);
  ASSERT_TRUE(sim) << error;
  HostLine host(sim->slave_path());
  attach(host);
  EXPECT_EQ(exchange(host, {0x3F}, 1), Bytes{0x3E}) << "strong pull-up until ended";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int short_pulses = 0;
    for (int i = 0; i < 40; ++i) {
      {
        auto hold = sim->lock();
        probe.strong = {};
      }
      host.flush_input();
      const auto armed = std::chrono::steady_clock::now();
      host.write({0x93});  // a slot writing 1, the pull-up armed after it
      if (c.read_between) {
        ASSERT_EQ(host.read(1).size(), 1u);
      }
      std::this_thread::sleep_until(armed + c.wait);
      const auto ended = std::chrono::steady_clock::now();
      host.write({0xF1});
      const Bytes r = host.read(c.read_between ? 1 : 2);
      ASSERT_EQ(r.back(), 0xEC);
      sim::Duration strong;
      {
        auto hold = sim->lock();
        strong = probe.strong;
      }
      if (strong < ended - armed) {
        ++short_pulses;
        ADD_FAILURE() << "pulse " << sim::seconds(strong) * 1e6 << " us, host waited "
                      << std::chrono::duration<double, std::micro>(ended - armed).count()
                      << " us";
      }
    }
    EXPECT_EQ(short_pulses, 0);
  }
}

}  // namespace

namespace {

std::unique_ptr<sim::Simulator> serve_with_latency(sim::Timing timing, sim::Duration latency) {
  std::string error;
  sim::Options options;
  options.timing = timing;
  options.latency = latency;
  auto s = sim::Simulator::start(R"({"devices": [{"family": 1, "serial": 1}]})", options, error);
  EXPECT_TRUE(s) << error;
  return s;
}

Bytes data_block(std::size_t bytes) {
  Bytes block = {0xE1};
  block.insert(block.end(), bytes, 0xFF);
  return block;
}

// A host killed in the middle of a block, and a new one on the same port at once: the
// replies still due to the old host are dropped, the adapter starts from power-up,
// and the new host's detection works every time.
TEST(SimServer, ANewHostAfterTheLastCloseStartsClean) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})", sim::Timing::real);
  ASSERT_TRUE(sim);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    {
      HostLine old_host(sim->slave_path());
      attach(old_host);
      old_host.flush_input();
      old_host.write(data_block(60));  // 60 ms of replies at 9600 bit/s
      ASSERT_EQ(old_host.read(3).size(), 3u);
    }  // closed with most of its replies still to come
    HostLine host(sim->slave_path());
    ASSERT_TRUE(host.ok());
    host.write({0xC1});
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(host.detect(), DETECTED);
    EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD}) << "command mode, nothing left over";
    EXPECT_EQ(host.read(1, 80ms), Bytes{}) << "no reply of the old block follows";
  }
  EXPECT_TRUE(wait_closes(*sim, 16)) << "each host closed the port once";
}

// Bytes the old host wrote but the simulator had not yet taken are the old host's:
// the new host's first byte is the timing byte of a fresh adapter.
TEST(SimServer, WhatTheOldHostLeftUnreadIsDiscarded) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  {
    HostLine old_host(sim->slave_path());
    attach(old_host);
    old_host.write({0xC5, 0xC5, 0xC5});  // answered, never read
    ASSERT_TRUE(wait_received(*sim, 10));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wait_closes(*sim, 1));
  HostLine host(sim->slave_path());
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host.read(3, 50ms), Bytes{}) << "the old replies are gone";
  EXPECT_EQ(exchange(host, {0xC5}, 1, 100ms), Bytes{}) << "the timing byte";
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
}

// Input and output flushes of the host show apart, and bytes written back to back,
// each followed by an input flush, are all taken. (An output flush right after a write
// can discard bytes the terminal has not yet passed on: that is the pty's own doing,
// which sim/README.md tells hosts about.)
TEST(SimServer, FlushesOfEitherDirectionAndBytesBetweenThem) {
  char dir[] = "/tmp/sim_trace_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string trace = std::string(dir) + "/trace.txt";
  struct Case {
    int queue;
    std::uint64_t input, output;
  };
  std::string t;
  {
    auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})", sim::Timing::fast, trace);
    ASSERT_TRUE(sim);
    HostLine host(sim->slave_path());
    attach(host);
    const int fd = ::open(sim->slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    for (const Case& c : {Case{TCIFLUSH, 1, 0}, Case{TCOFLUSH, 0, 1}, Case{TCIOFLUSH, 1, 1}}) {
      SCOPED_TRACE(c.queue);
      const sim::Counters before = sim->counters();
      tcflush(fd, c.queue);
      // Flushes that follow each other closely show as one: the exchange's own flush
      // comes only after this one has been seen.
      EXPECT_TRUE(wait_count(*sim, &sim::Counters::flushes, before.flushes + c.input));
      EXPECT_TRUE(
          wait_count(*sim, &sim::Counters::output_flushes, before.output_flushes + c.output));
      EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
      const sim::Counters after = sim->counters();
      EXPECT_EQ(after.flushes - before.flushes, c.input + 1);  // the exchange's own
      EXPECT_EQ(after.output_flushes - before.output_flushes, c.output);
    }
    const std::uint64_t received = sim->counters().received;
    for (int i = 0; i < 200; ++i) {
      const std::uint8_t b = 0xE3;  // command mode: no reply, no effect
      ASSERT_EQ(::write(fd, &b, 1), 1);
      tcflush(fd, TCIFLUSH);
    }
    EXPECT_TRUE(wait_received(*sim, received + 200));
    ::close(fd);
  }
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  t = text.str();
  EXPECT_NE(t.find("  host discarded its output\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  host flushed its input\n"), std::string::npos);
  std::remove(trace.c_str());
  rmdir(dir);
}

// With a latency the converter holds reply bytes until it has run out since the first
// held byte, or until 62 are held; then the host gets them together.
TEST(SimServer, ALatencyHoldsRepliesUntilItRunsOutOrTheBufferIsFull) {
  auto sim = serve_with_latency(sim::Timing::fast, 300ms);
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  ASSERT_TRUE(host.ok());
  host.write({0xC1});
  std::this_thread::sleep_for(5ms);
  host.flush_input();
  host.write(data_block(70));
  EXPECT_EQ(host.read(62, 250ms).size(), 62u) << "a full buffer goes at once";
  EXPECT_EQ(host.read(8, 150ms), Bytes{}) << "the rest waits for the latency";
  EXPECT_EQ(host.read(8, 2000ms).size(), 8u);
  EXPECT_EQ(exchange(host, {0xE3, 0xC5}, 1, 150ms), Bytes{}) << "one byte waits as well";
  EXPECT_EQ(host.read(1, 2000ms), Bytes{0xCD});
}

// Real timing: the time a lone reply waits in the converter is the latency share of
// the floor.
TEST(SimServer, TheLatencyShareOfTheFloor) {
  auto sim = serve_with_latency(sim::Timing::real, 20ms);
  ASSERT_TRUE(sim);
  HostLine host(sim->slave_path());
  attach(host);
  const sim::Counters before = sim->counters();
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
  EXPECT_EQ(exchange(host, {0xC5}, 1), Bytes{0xCD});
  const sim::Counters after = sim->counters();
  EXPECT_EQ(after.latency_time - before.latency_time, 2 * sim::Duration(20ms));
  EXPECT_GE(after.busy_time - before.busy_time,
            2 * (20ms + 2 * sim::byte_time(9600) + sim::reset_duration(sim::Speed::normal)));
}

}  // namespace

namespace {

// On a pty the exclusive flag of a host outlives its close (the master keeps the pair
// alive), which would lock out every later host that is not root. It is cleared when
// the last user closes the port, as the kernel does for a serial port.
TEST(SimServer, AHostThatTookThePortExclusivelyDoesNotLockOutTheNext) {
  auto sim = serve(R"({"devices": [{"family": 1, "serial": 1}]})");
  ASSERT_TRUE(sim);
  const std::string path = sim->slave_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
  ::close(fd);
  ASSERT_TRUE(wait_closes(*sim, 1));
  if (geteuid() != 0) {
    const int again = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(again, 0) << std::strerror(errno);
    if (again >= 0) ::close(again);
    return;
  }
  // Root passes the flag anyway: try as an ordinary user.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(::open(path.c_str(), O_RDWR | O_NOCTTY) >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
