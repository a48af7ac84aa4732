// humidity_test as a process against tessel_sim: the blocks of the example bus, values
// that agree with the simulated environment (humidity within 0.5 %RH, temperature within
// 0.1 degrees Celsius), the clamping of supply and humidity, a sensor that leaves while
// the loop runs, and the stop by Ctrl-C with its status.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/roms.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::CTRL_C_LINE;
using test_support::take_ctrl_c_line;
using test_support::examples_path;
using test_support::exited_with;
using test_support::Process;
using test_support::SimulatorProcess;
using test_support::TempDir;

// One printed block: its four numbers as parsed, and in text the exact characters matched, with
// the newline before and the blank line after, so that joined texts can be compared with the raw
// output.
struct Block {
  double humidity;
  double temperature;
  double supply;
  double output;
  std::string text;
};

// Every block in the program's output, in order.
std::vector<Block> blocks(const std::string& out) {
  // Static, so the pattern is compiled once. It demands the exact labels and the fixed decimals
  // (four for humidity, two for the rest) as well as the closing blank line, so a block cut short
  // by the stop is not counted.
  static const std::regex block(
      "\nThe humidity is:  (-?[0-9]+\\.[0-9]{4})\n"
      "Given that the temp was:   (-?[0-9]+\\.[0-9]{2})\n"
      "and the volt supply was:   (-?[0-9]+\\.[0-9]{2})\n"
      "with the volt output was:  (-?[0-9]+\\.[0-9]{2})\n\n");
  std::vector<Block> found;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), block); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    found.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m.str()});
  }
  return found;
}

// The sensor's output for a humidity and temperature: Vs (0.16 + 0.0062 RH25), with
// RH25 = RH (1.0546 - 0.00216 T).
double sensor_volts(double supply, double humidity, double temperature) {
  // For 5.0 V, 55 % and 22.5 degrees: 1.0546 - 0.0486 = 1.006, RH25 = 55.33, the factor is 0.16 +
  // 0.343 = 0.503, and the output is about 2.52 V.
  return supply * (0.16 + 0.0062 * humidity * (1.0546 - 0.00216 * temperature));
}

// Runs humidity_test until `count` blocks are out, then stops it with Ctrl-C.
std::string run_blocks(const std::string& scenario, std::size_t count) {
  // Declared before the program, so it is destroyed after it and the port outlives its user. When
  // it does not start, the returned text holds no blocks, and the callers' checks on the block
  // count fail with that text as the message.
  SimulatorProcess sim(scenario);
  if (sim.pty_path().empty()) return "simulator did not start: " + sim.process().err();
  Process program(bin_path("humidity_test"), {sim.pty_path()});
  // The mark is the first line of a block, so seeing it count + 1 times means the count blocks
  // before it are complete. EXPECT rather than ASSERT, because ASSERT cannot be used in a function
  // that returns a value, and the program still has to be stopped.
  EXPECT_TRUE(program.wait_for_count("The humidity is:", count + 1, 30s)) << program.out();
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait_exit(20s), exited_with(0)) << program.out();
  return program.out();
}

TEST(HumidityTestProgram, ExampleBusPrintsABlockPerSensorAndPassUntilCtrlC) {
  const std::string out = run_blocks(examples_path("humidity_test.json"), 6);
  // Only blocks, the Ctrl-C line and the release.
  std::string rest = out;
  EXPECT_NE(rest.find(std::string(CTRL_C_LINE) + "Port released.\n"), std::string::npos) << out;
  // The Ctrl-C line has to be out of rest before the blocks are parsed, since the comparison below
  // allows nothing but blocks and the release line.
  ASSERT_TRUE(take_ctrl_c_line(rest)) << out;
  const auto found = blocks(rest);
  ASSERT_GE(found.size(), 6u) << out;
  std::string all;
  for (const Block& b : found) all += b.text;
  // Joining the matched texts must give back the whole output, so a stray line between blocks or a
  // half-printed block fails here even though the pattern skips it.
  EXPECT_EQ(rest, all + "Port released.\n");
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Block& b = found[i];
    // The sensor with 4.9 V is found first; humidity swings 25-65 %, temperature 18-26.
    EXPECT_EQ(b.supply, i % 2 == 0 ? 4.90 : 5.00) << b.text;
    // The limits are the environment's swing widened by the allowed error: 0.5 for humidity, 0.1
    // for temperature.
    EXPECT_GE(b.humidity, 24.5) << b.text;
    EXPECT_LE(b.humidity, 65.5) << b.text;
    EXPECT_GE(b.temperature, 17.9) << b.text;
    EXPECT_LE(b.temperature, 26.1) << b.text;
  }
}

TEST(HumidityTestProgram, ReadingsAgreeWithTheEnvironment) {
  struct Case {
    double humidity;
    double temperature;
    double supply;
  };
  // All supplies lie between 4.0 and 5.8 V, so no clamping disturbs the comparison. The last case
  // has a temperature below zero, which covers the minus sign in the output and the correction
  // growing above 1.0546.
  const Case cases[] = {{55.0, 22.5, 5.0}, {20.0, 30.0, 4.6}, {85.0, 5.0, 5.5}, {40.0, -10.0, 5.0}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string scenario = dir.write(
        "constant.json", R"({"environment": {"humidity": )" + std::to_string(c.humidity) +
                             R"(, "temperature": )" + std::to_string(c.temperature) +
                             R"(}, "devices": [{"family": "0x26", "serial": 9, "supply_volts": )" +
                             std::to_string(c.supply) + "}]}");
    const std::string out = run_blocks(scenario, 2);
    const auto found = blocks(out);
    ASSERT_GE(found.size(), 2u) << out;
    for (const Block& b : found) {
      EXPECT_NEAR(b.humidity, c.humidity, 0.5) << b.text;
      EXPECT_NEAR(b.temperature, c.temperature, 0.1) << b.text;
      EXPECT_NEAR(b.supply, c.supply, 0.005) << b.text;
      // The output is printed to two decimals, so rounding alone can account for 0.005 of the
      // tolerance.
      EXPECT_NEAR(b.output, sensor_volts(c.supply, c.humidity, c.temperature), 0.011) << b.text;
    }
  }
}

TEST(HumidityTestProgram, SupplyAndHumidityAreClampedToTheirRanges) {
  // The expected values are strings because the printed digits are compared; a null humidity is
  // not checked.
  struct Case {
    const char* name;
    const char* fields;
    const char* humidity;
    const char* supply;
    const char* output;
  };
  // At 25 degrees the correction is 1.0006. 4.9 V of 5.0 is 0.98, which gives (0.98 - 0.16) /
  // 0.0062 / 1.0006, about 132 %, shown as 100; 0.5 V is 0.10, below the 0.16 offset, so the
  // result is negative and shown as 0. In the supply cases the output voltage must still appear
  // unchanged.
  const Case cases[] = {
      {"output above the sensor's range", R"("supply_volts": 5.0, "input_volts": 4.9)",
       "100.0000", "5.00", "4.90"},
      {"output below the zero offset", R"("supply_volts": 5.0, "input_volts": 0.5)", "0.0000",
       "5.00", "0.50"},
      {"supply above 5.8 V", R"("supply_volts": 6.2, "input_volts": 2.0)", nullptr, "5.80",
       "2.00"},
      {"supply below 4.0 V", R"("supply_volts": 3.0, "input_volts": 1.2)", nullptr, "4.00",
       "1.20"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string scenario =
        dir.write("clamp.json", std::string(R"({"environment": {"temperature": 25.0},
          "devices": [{"family": "0x26", "serial": 10, )") + c.fields + "}]}");
    const std::string out = run_blocks(scenario, 1);
    const auto found = blocks(out);
    ASSERT_FALSE(found.empty()) << c.name << ": " << out;
    const std::string& text = found.front().text;
    if (c.humidity) {
      EXPECT_NE(text.find(std::string("The humidity is:  ") + c.humidity + "\n"), std::string::npos)
          << c.name << ": " << text;
    }
    EXPECT_NE(text.find(std::string("and the volt supply was:   ") + c.supply + "\n"),
              std::string::npos)
        << c.name << ": " << text;
    EXPECT_NE(text.find(std::string("with the volt output was:  ") + c.output + "\n"),
              std::string::npos)
        << c.name << ": " << text;
  }
}

TEST(HumidityTestProgram, AFifthSensorIsNeverRead) {
  TempDir dir;
  // Supplies of 4.1 to 4.5 V tell the sensors (serials 1 to 5) apart.
  std::string devices;
  std::vector<RomNumber> roms;
  for (int serial = 1; serial <= 5; ++serial) {
    devices += std::string(devices.empty() ? "" : ", ") + R"({"family": "0x26", "serial": )" +
               std::to_string(serial) + R"(, "supply_volts": 4.)" + std::to_string(serial) + "}";
    roms.push_back(test_support::rom_of(0x26, static_cast<std::uint64_t>(serial)));
  }
  // Which sensor comes fifth depends on the search order and not on the serial, so it is worked
  // out here.
  const auto order = test_support::in_search_order(roms);
  // Byte 1 of the ROM number holds the low byte of the serial: serial 3 gives 4.3 V, matching the
  // scenario. This holds only for one-digit serials.
  const auto supply_of = [](const RomNumber& rom) { return 4.0 + rom[1] / 10.0; };
  // Eight blocks are two full passes of four sensors, so the order is also checked on the second
  // pass.
  std::string out = run_blocks(dir.write("five.json", R"({"devices": [)" + devices + "]}"), 8);
  take_ctrl_c_line(out);
  const auto found = blocks(out);
  ASSERT_GE(found.size(), 8u) << out;
  for (std::size_t i = 0; i < found.size(); ++i)
    EXPECT_NEAR(found[i].supply, supply_of(order[i % 4]), 1e-9) << found[i].text;
  char last[64];
  // Formatted just as the program prints it, so that the search for it is a real test of absence.
  std::snprintf(last, sizeof last, "and the volt supply was:   %.2f\n", supply_of(order[4]));
  EXPECT_EQ(out.find(last), std::string::npos) << "the fifth in search order is read";
}

TEST(HumidityTestProgram, SensorThatLeavesDropsOutAndTheLoopGoesOn) {
  TempDir dir;
  const std::string scenario = dir.write("leaves.json", R"({
    "environment": {"humidity": 50, "temperature": 20},
    "devices": [
      {"name": "staying", "family": "0x26", "serial": 1, "supply_volts": 4.9},
      {"name": "leaving", "family": "0x26", "serial": 2, "supply_volts": 5.2}],
    "events": [{"at": 1.0, "name": "leaving", "action": "leave"}]})");
  SimulatorProcess sim(scenario);
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Process program(bin_path("humidity_test"), {sim.pty_path()});
  // The leaving sensor must have been read at least once, or its absence later would prove
  // nothing.
  ASSERT_TRUE(program.wait_for("and the volt supply was:   5.20\n", 20s)) << program.out();
  // Simulated time runs at least as fast as the real clock: the event is past after 1 s.
  std::this_thread::sleep_for(1200ms);
  // Counted only after the event is past; a count taken earlier could miss blocks printed while
  // the sensor was still there.
  const std::size_t left_at = program.count("and the volt supply was:   5.20\n");
  // Five more blocks from the staying sensor show that the loop still makes passes, which gives
  // the unchanged count below its meaning.
  ASSERT_TRUE(program.wait_for_count("and the volt supply was:   4.90\n",
                                     program.count("and the volt supply was:   4.90\n") + 5, 30s))
      << program.out();
  program.send_signal(SIGINT);
  ASSERT_EQ(program.wait_exit(20s), exited_with(0)) << program.out();
  EXPECT_EQ(program.count("and the volt supply was:   5.20\n"), left_at)
      << "the list is rebuilt every pass, so the sensor that left is not read again";
}

}  // namespace
