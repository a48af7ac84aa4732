// The truth checker itself: it must flag the wrong outputs the programs once printed
// (the 2.56 V scaling after a converter's power loss, voltages after a failed
// conversion, humidities from failure values, repeated or foreign numbers) and pass
// true values and the programs' failure texts.

#include <gtest/gtest.h>

#include "support/roms.h"
#include "support/truth_checker.h"

namespace {

using namespace test_support;

// Feeds hand-written program outputs to the checker functions and compares their findings with
// expected counts; no bus or driver takes part. Each test first builds the truth the output is
// judged against, then runs texts that are right, wrong or report a failure. The counts are kept
// apart: a value can be read and still be wrong, and a reported failure or an empty pass is not in
// itself a wrong output. Where a case fails, describe() adds the checker's findings to the
// message.
const RomNumber CONVERTER = rom_of(0x20, 0x0F01);
const RomNumber SENSOR = rom_of(0x26, 0x2601);

TEST(TruthChecker, WeatherRecords) {
  // The temperature is in Celsius while the records print Fahrenheit: 21.5 * 1.8 + 32 = 70.7.
  const WeatherTruth truth{exactly(21.5), {6}, exactly(12.0)};
  struct Case {
    const char* name;
    const char* out;
    std::size_t wrong, values, failures;
  };
  // Small deviations pass (70.8 for 70.7, 12.3 for 12.0), but 71.0 does not. Direction 16 passes
  // without counting as a value, hence 2. Wrong values still count as values, whereas a cut record
  // yields one finding and no values. The key-abort text inside a record is skipped and its three
  // values are still read.
  const Case cases[] = {
      {"true record", "14:38:25, 70.7, 06, 12.3\n", 0, 3, 0},
      {"no direction is allowed", "14:38:25, 70.8, 16, 11.9\n", 0, 2, 0},
      {"temperature off", "14:38:25, 71.0, 06, 12.0\n", 1, 3, 0},
      {"direction off", "14:38:25, 70.7, 07, 12.0\n", 1, 3, 0},
      {"speed off", "14:38:25, 70.7, 06,  9.0\n", 1, 3, 0},
      {"cut record", "14:38:25, 70.7, 0\n", 1, 0, 0},
      {"failure lines", "\nError reading counter, verify device present:1\n", 0, 0, 1},
      {"Ctrl-C inside a record", "14:38:<< CTRL-C key abort >>25, 70.7, 06, 12.0\n", 0, 3, 0},
  };
  for (const Case& c : cases) {
    const CheckResult r = check_weather(c.out, truth);
    EXPECT_EQ(r.wrong.size(), c.wrong) << c.name << ": " << describe(r);
    EXPECT_EQ(r.values, c.values) << c.name;
    EXPECT_EQ(r.failures, c.failures) << c.name;
    // The second entry point returns just the list of wrong findings and must agree with the full
    // result.
    EXPECT_EQ(check_weather_output(c.out, truth).size(), c.wrong) << c.name;
  }
}

TEST(TruthChecker, AtodReadings) {
  // In the power-on range voltages come out halved, so channel 0 at 0.0 V cannot reveal it: that
  // case expects 3 wrong values out of 4.
  const std::vector<ConverterTruth> truth{{CONVERTER, {0.0, 2.5, 3.98, 5.1}}};
  const std::string head = "\n\n" + rom_text(CONVERTER);
  const std::string good = "  0.000   2.500   3.980   5.100 ";
  const std::string conversion = "\nError doing conversion, verify device present: 1\n";
  const std::string read = "\nError reading channel, verify device present: 1\n";
  struct Case {
    const char* name;
    std::string out;
    std::size_t wrong, values, without;
  };
  // After a lost setting 2.5 and 3.98 show as 5.000 and 5.100, while 0.020 is close enough to 0.0
  // and 5.100 is true: 2 wrong. Numbers after a failed conversion count as one finding for the
  // pass even when they match the truth. Readings under an unknown number are not counted as
  // values, and a number printed during set-up must not count as a pass without readings.
  const Case cases[] = {
      {"true", head + good + head + good, 0, 8, 0},
      {"power-on range", head + "  0.000   1.250   1.990   2.550 ", 3, 4, 0},
      {"after a lost setting", head + "  0.020   5.000   5.100   5.100 ", 2, 4, 0},
      {"stale after a failed conversion", head + conversion + good, 1, 4, 0},
      {"failure lines", head + conversion + read, 0, 0, 1},
      {"a converter not on the bus", "\n\n" + rom_text(rom_of(0x20, 9)) + good, 1, 0, 0},
      {"set-up lines are not readings",
       "Device(s) Found: \n" + rom_text(CONVERTER) + "\nA/D settings found\n" + head + good, 0, 4, 0},
  };
  for (const Case& c : cases) {
    const CheckResult r = check_atod_output(c.out, truth);
    EXPECT_EQ(r.wrong.size(), c.wrong) << c.name << ": " << describe(r);
    EXPECT_EQ(r.values, c.values) << c.name;
    EXPECT_EQ(r.passes_without_value, c.without) << c.name;
  }
}

// Takes the values as text so that a case fixes the exact digits printed. The order is humidity,
// temperature, supply, output; all four have the same type, so a swap would compile.
std::string humidity_block(const char* rh, const char* t, const char* vs, const char* vo) {
  return std::string("\nThe humidity is:  ") + rh + "\nGiven that the temp was:   " + t +
         "\nand the volt supply was:   " + vs + "\nwith the volt output was:  " + vo + "\n\n";
}

TEST(TruthChecker, HumidityBlocks) {
  // 72.5 %RH at 23.5 degrees on 5.00 V: the sensor puts 3.0397 V on the pin.
  const HumidityTruth truth{exactly(23.5), exactly(72.5), {{5.0, -1.0}}};
  struct Case {
    const char* name;
    std::string out;
    std::size_t wrong;
  };
  // A failure value spoils two lines, its own and the humidity computed from it: a supply of 4.00
  // turns about 72.6 into 97.2074. The true case shows the tolerance, with 3.06 accepted for
  // 3.0397 V and 72.6243 for 72.5.
  const Case cases[] = {
      {"true", humidity_block("72.6243", "23.50", "5.00", "3.06"), 0},
      {"failed supply read as 4.00", humidity_block("97.2074", "23.50", "4.00", "3.06"), 2},
      {"failed recall as 0.00 degrees", humidity_block("69.1288", "0.00", "5.00", "3.06"), 2},
      {"failed output as -1.00", humidity_block("0.0000", "23.50", "5.00", "-1.00"), 2},
      {"failure line", "\nError reading humidity sensor " + rom_text(SENSOR) + ": temperature\n", 0},
  };
  for (const Case& c : cases) {
    const CheckResult r = check_humidity_output(c.out, truth);
    EXPECT_EQ(r.wrong.size(), c.wrong) << c.name << ": " << describe(r);
  }
}

TEST(TruthChecker, NumberLists) {
  // The texts below are taken from the sorted list, so a comes before b in search order whichever
  // serial sorts first.
  const std::vector<RomNumber> bus = in_search_order({rom_of(0x01, 1), rom_of(0x01, 2)});
  const std::string a = rom_text(bus[0]), b = rom_text(bus[1]);
  const std::string start = "-------------------- Start of search\n";
  const std::string end = "-------------------- End of search\n\n";
  struct Case {
    const char* name;
    std::string out;
    std::size_t wrong, incomplete, without;
  };
  // A scan that lists fewer numbers than the bus holds is incomplete, not wrong. An empty scan
  // counts only as a pass without value, so the second case gives 1 and 1. A repeat fills the list
  // to two entries and is therefore wrong but not incomplete.
  const Case cases[] = {
      {"whole", start + "(1) " + a + "\n(2) " + b + "\n" + end, 0, 0, 0},
      {"short and empty", start + "(1) " + a + "\n" + end + start + end, 0, 1, 1},
      {"repeat", start + "(1) " + a + "\n(2) " + a + "\n" + end, 1, 0, 0},
      {"out of order", start + "(1) " + b + "\n(2) " + a + "\n" + end, 1, 0, 0},
      {"not on the bus", start + "(1) " + rom_text(rom_of(0x01, 3)) + "\n" + end, 1, 1, 0},
  };
  for (const Case& c : cases) {
    const CheckResult r = check_bus_scan_output(c.out, bus);
    EXPECT_EQ(r.wrong.size(), c.wrong) << c.name << ": " << describe(r);
    EXPECT_EQ(r.incomplete, c.incomplete) << c.name;
    EXPECT_EQ(r.passes_without_value, c.without) << c.name;
  }
  // The first number belongs to the main branch, the second to the auxiliary one.
  const CouplerTruth coupler{{bus[0]}, {bus[1]}};
  const std::string lists = "The device on the main branch\n1" + a +
                            "\n\nThe device on the Auxiliary branch\n1" + a + "\n\n";
  EXPECT_EQ(check_coupler_output(lists, coupler).wrong.size(), 1u) << "a main device on aux";
  // A short list is wrong unless it says that it may be incomplete.
  const std::string main_list = "The device on the main branch\n1" + a + "\n\n";
  const std::string flagged =
      "The device on the Auxiliary branch\n" + std::string(LIST_MAYBE_INCOMPLETE) + "\n\n";
  EXPECT_EQ(check_coupler_output(main_list + "The device on the Auxiliary branch\n\n", coupler)
                .wrong.size(),
            1u)
      << "an empty aux list shown as complete";
  // The notice turns the empty list from a wrong output into a reported failure, which is still
  // counted, as is the pass without a value.
  const CheckResult visible = check_coupler_output(main_list + flagged, coupler);
  EXPECT_TRUE(visible.wrong.empty()) << describe(visible);
  EXPECT_EQ(visible.failures, 1u);
  EXPECT_EQ(visible.passes_without_value, 1u);
}

TEST(TruthChecker, SwitchStates) {
  const RomNumber sw = rom_of(0x12, 1);
  const std::vector<SwitchTruth> truth{{sw, 2, false, true, true}};
  const std::string head = "\n" + rom_text(sw) + "\n";
  const std::string off =
      "Channel A and B\nNo Supply\nActivity on PIO-B\nActivity on PIO-A\nHi level on PIO B\n"
      "Hi level on PIO A\nChannel B off\nChannel A off\n";
  // Differs from the text above only in the supply line. It is what describing a failed query (-1,
  // every bit set) prints.
  const std::string all_bits =
      "Channel A and B\nSupply\nActivity on PIO-B\nActivity on PIO-A\nHi level on PIO B\n"
      "Hi level on PIO A\nChannel B off\nChannel A off\n";
  EXPECT_TRUE(check_switch_output(head + off, truth).wrong.empty());
  EXPECT_EQ(check_switch_output(head + all_bits, truth).wrong.size(), 1u) << "a failed read";
  // The message ahead of the block announces the failed read, so the same text is no longer a
  // finding.
  EXPECT_TRUE(check_switch_output("Switch not read\n" + head + all_bits, truth).wrong.empty());
  // A menu that misses a switch must say that it may be incomplete.
  const std::string listed = "0  " + rom_text(sw) + "\n1 To quit.\n";
  EXPECT_TRUE(check_switch_output(listed, truth).wrong.empty());
  EXPECT_EQ(check_switch_output("0 To quit.\n", truth).wrong.size(), 1u) << "a short menu";
  EXPECT_TRUE(check_switch_output(std::string(LIST_MAYBE_INCOMPLETE) + "\n0 To quit.\n", truth)
                  .wrong.empty());

  const std::vector<AddrSwitchTruth> addr{{rom_of(0x05, 1), true}};
  const std::string number = rom_text(addr[0].rom);
  // Active goes with low and not active with high. Both lines pass against the same truth, so this
  // checks that the two halves of a line agree.
  EXPECT_TRUE(check_addr_switch_output("Device " + number + " is active and is low.\nDevice " +
                                           number + " is not active and is high.\n",
                                       addr)
                  .wrong.empty());
  EXPECT_EQ(check_addr_switch_output("Device " + number + " is active and is high.\n", addr)
                .wrong.size(),
            1u);
}

}  // namespace
