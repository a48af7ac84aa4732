// The temperature sensor model, played from the master's side slot by slot.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "sim/chips/registry.h"
#include "sim/chips/temperature_sensor.h"
#include "sim/fields.h"
#include "support/chip_master.h"

namespace {

using namespace std::chrono_literals;
using sim::Power;
using tessel_test::ChipMaster;

// The bench registers the chip under this ROM and every select in these tests addresses the same
// value, so the two cannot drift apart.
const sim::Rom SENSOR = sim::make_rom(0x10, 0x0000080012AB);

// One bus with one sensor, built afresh for each case so that no reading, EEPROM byte or brown-out
// count carries over. The chip is handed to the master as a unique_ptr; the raw pointer is only
// for looking at the model's state and must not be deleted or used after the bench is gone.
struct Bench {
  ChipMaster master;
  sim::TemperatureSensor* chip;

  explicit Bench(bool parasite = true) {
    chip = &master.add(std::make_unique<sim::TemperatureSensor>(SENSOR, parasite));
  }

  // Select and send 0x44; the conversion starts after its last slot.
  void start_conversion() {
    // A failed ASSERT leaves only this helper, not the calling test, so after a failed select 0x44
    // is not sent but the test still runs on.
    ASSERT_TRUE(master.select(SENSOR));
    master.byte(0x44);
  }

  // The default of 1000 ms leaves a margin over the conversion time, which
  // PullupMustLastTheConversionTime brackets between 749 and 751 ms.
  void convert_powered(sim::Duration pullup = 1000ms) {
    start_conversion();
    master.wait(pullup, Power::strong_pullup);
  }

  std::vector<std::uint8_t> read_scratchpad() {
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(master.select(SENSOR));
    master.byte(0xBE);
    return master.read(9);
  }
};

// What a host makes of the scratchpad: the truncated degree, less a quarter,
// plus the counter's fraction.
double host_degrees(const std::vector<std::uint8_t>& pad) {
  // Low byte first, in two's complement half degrees. The cast to 16 bits restores the sign: 0xFE
  // 0xFF is 0xFFFE, so -2, which is -1.0 °C.
  const auto half = static_cast<std::int16_t>(pad[0] | (pad[1] << 8));
  const double per = pad[7], remain = pad[6];
  // The shift rounds down, not towards zero, and the fraction relies on that. For -0.5 °C half is
  // -1, which shifts to -1; with remain 4 of 16 the result is -1 - 0.25 + 0.75 = -0.5.
  return (half >> 1) - 0.25 + (per - remain) / per;
}

TEST(SimTemperature, ConversionGivesTheAirTemperatureToASixteenth) {
  struct Case {
    double celsius;
    std::uint8_t low, sign;  // the half-degree reading
  };
  // The expected bytes are the nearest half degree: 20.3 gives 41 halves (0x29), -10.2 gives -20
  // (0xEC). 24.74 and -24.76 lie close to a quarter, where the rounding tips: 49 halves (0x31) and
  // -50 (0xCE).
  const Case cases[] = {
      {25.0, 0x32, 0x00},  {25.5, 0x33, 0x00}, {-1.0, 0xFE, 0xFF},  {-0.5, 0xFF, 0xFF},
      {-55.0, 0x92, 0xFF}, {125.0, 0xFA, 0x00}, {0.0, 0x00, 0x00},  {20.3, 0x29, 0x00},
      {-10.2, 0xEC, 0xFF}, {85.0, 0xAA, 0x00}, {24.74, 0x31, 0x00}, {-24.76, 0xCE, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.celsius);
    Bench bench;
    bench.master.environment().temperature = c.celsius;
    bench.convert_powered();
    const auto pad = bench.read_scratchpad();
    // Running the CRC over the eight data bytes and then the CRC byte itself leaves 0 when they
    // agree.
    EXPECT_EQ(tessel_test::check_crc8(pad), 0) << "CRC8 over all nine bytes";
    EXPECT_EQ(pad[0], c.low);
    EXPECT_EQ(pad[1], c.sign);
    EXPECT_EQ(pad[4], 0xFF);
    EXPECT_EQ(pad[5], 0xFF);
    EXPECT_EQ(pad[7], 16);
    // Readings come in sixteenths, so the nearest one is at most 1/32 away; 20.3 reads as 20.3125.
    // The 1e-9 allows for floating-point error at that bound.
    EXPECT_NEAR(host_degrees(pad), c.celsius, 1.0 / 32 + 1e-9);
  }
}

TEST(SimTemperature, WorkedExampleBytes) {
  // 25.0 °C: 0x32 0x00, remain 12 of 16; 25.5 °C: the same whole degree
  // (0x33 >> 1), remain 4.
  for (auto [celsius, remain] : {std::pair{25.0, 12}, std::pair{25.5, 4}}) {
    Bench bench;
    bench.master.environment().temperature = celsius;
    bench.convert_powered();
    const auto pad = bench.read_scratchpad();
    // The half-degree bit is shifted out because the counter carries the fraction: 25 - 0.25 +
    // 4/16 = 25.0 and 25 - 0.25 + 12/16 = 25.5. Both are exact in binary, so no tolerance is
    // needed below.
    EXPECT_EQ(pad[0] >> 1, 0x32 >> 1);
    EXPECT_EQ(pad[6], remain);
    EXPECT_DOUBLE_EQ(host_degrees(pad), celsius);
  }
}

TEST(SimTemperature, ParasiteConversionWithoutFullPullupLeavesPowerOnValue) {
  struct Case {
    const char* name;
    // A plain function pointer is enough as the lambdas capture nothing; whatever they disturb has
    // to come in through the bench.
    void (*disturb)(Bench&);
  };
  const Case cases[] = {
      {"no pull-up at all", [](Bench& b) { b.master.wait(1000ms, Power::normal); }},
      {"pull-up too short",
       [](Bench& b) {
         b.master.wait(500ms, Power::strong_pullup);
         b.master.wait(500ms, Power::normal);
       }},
      {"a read slot in the middle",
       [](Bench& b) {
         // The strong pull-up adds up to 1000 ms here, but neither stretch lasts the conversion
         // time alone. The case shows that the chip does not pick up an interrupted conversion
         // when the pull-up returns.
         b.master.wait(300ms, Power::strong_pullup);
         b.master.slot(true);
         b.master.wait(700ms, Power::strong_pullup);
       }},
      {"a reset in the middle",
       [](Bench& b) {
         b.master.wait(300ms, Power::strong_pullup);
         b.master.reset();
         b.master.wait(700ms, Power::strong_pullup);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.master.environment().temperature = 21.0;
    // Without this step 0xAA could simply mean that nothing was ever converted. After a reading of
    // 42 half degrees (21.0 °C) it can only come from a return to the power-on value.
    bench.convert_powered();  // a good reading first
    ASSERT_EQ(bench.read_scratchpad()[0], 42);
    bench.start_conversion();
    c.disturb(bench);
    const auto pad = bench.read_scratchpad();
    EXPECT_EQ(pad[0], 0xAA) << "85 °C, the power-on value";
    EXPECT_EQ(pad[1], 0x00);
    EXPECT_EQ(tessel_test::check_crc8(pad), 0);
    EXPECT_DOUBLE_EQ(host_degrees(pad), 85.0);
    // Exactly one: the good conversion must not count, and a disturbed one counts once however
    // long the power stays away.
    EXPECT_EQ(bench.chip->brown_outs(), 1);
  }
}

TEST(SimTemperature, PullupMustLastTheConversionTime) {
  // Just under and just over the conversion time, then normal level.
  for (auto [pullup, converted] : {std::pair{749ms, false}, std::pair{751ms, true}}) {
    Bench bench;
    bench.master.environment().temperature = 30.0;
    bench.convert_powered(pullup);
    // In the 749 ms case this drops the pull-up while the chip is still converting; in the 751 ms
    // case the conversion is over and the normal level does no harm.
    bench.master.wait(10ms, Power::normal);
    EXPECT_EQ(bench.read_scratchpad()[0], converted ? 60 : 0xAA) << pullup.count();
  }
}

TEST(SimTemperature, PoweredChipConvertsOnWeakPullupAndReportsBusy) {
  Bench bench(false);
  bench.master.environment().temperature = -5.0;
  // No strong pull-up follows, since this chip has its own supply. The parasite chip of the
  // earlier test loses its conversion under the same conditions.
  bench.start_conversion();
  // Read slots answer 0 while the conversion runs, 1 once it is done.
  EXPECT_FALSE(bench.master.slot(true));
  // The two waits place the slots on either side of the conversion time: about 400 ms is still
  // busy, about 800 ms is done.
  bench.master.wait(400ms);
  EXPECT_FALSE(bench.master.slot(true));
  bench.master.wait(400ms);
  EXPECT_TRUE(bench.master.slot(true));
  const auto pad = bench.read_scratchpad();
  EXPECT_EQ(pad[0], 0xF6);
  EXPECT_EQ(pad[1], 0xFF);
  EXPECT_EQ(bench.chip->brown_outs(), 0);
}

TEST(SimTemperature, ReadingIsTakenWhenTheConversionEnds) {
  Bench bench;
  // 10 °C until 1 s, rising to 30 °C at 2 s.
  bench.master.environment().temperature = sim::Signal::points({{1.0, 10.0}, {2.0, 30.0}});
  bench.convert_powered(1000ms);  // ends at about 0.75 s
  EXPECT_NEAR(host_degrees(bench.read_scratchpad()), 10.0, 1.0 / 32);
  bench.master.wait(700ms);  // now past 1.75 s: the conversion ends near 2.5 s
  // This conversion starts on the ramp, where the air is at about 25 °C, and ends after 2 s. A
  // reading of 30 therefore rules out a sample taken at the start.
  bench.convert_powered(1000ms);
  EXPECT_NEAR(host_degrees(bench.read_scratchpad()), 30.0, 1.0 / 32);
}

TEST(SimTemperature, CutOffFromTheLineOnlyAPoweredChipKeepsItsReading) {
  for (bool parasite : {true, false}) {
    Bench bench(parasite);
    bench.chip->set_alarm_limits(40, -20);
    bench.master.environment().temperature = 21.0;
    bench.convert_powered();
    bench.chip->set_present(false);  // unplugged, or behind a switch that opened
    bench.master.wait(10ms, Power::off);
    bench.chip->set_present(true);
    const auto pad = bench.read_scratchpad();
    // 42 half degrees is the 21.0 °C reading, kept by the chip's own supply; the parasite chip
    // falls back to 85 °C.
    EXPECT_EQ(pad[0], parasite ? 0xAA : 42) << "parasite " << parasite;
    EXPECT_EQ(pad[2], 40) << "the alarm bytes come back from EEPROM";
  }
}

// Read power supply 0xB4: hosts read one slot or a whole byte, after a match
// or a skip ROM; a parasite-powered chip reads 0 in every slot until the reset.
TEST(SimTemperature, PowerSupplyQueryAnswersInEveryReadSlotUntilTheReset) {
  struct Case {
    const char* name;
    bool skip_rom;
    std::size_t slots;
  };
  const Case cases[] = {
      {"match, one slot", false, 1},
      {"match, a byte", false, 8},
      {"skip ROM, a byte", true, 8},
      {"skip ROM, three bytes", true, 24},
  };
  for (bool parasite : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (parasite ? ", parasite" : ", supplied"));
      Bench bench(parasite);
      // Skip ROM names no chip, so it needs a reset of its own before 0xCC; select() brings its
      // reset with it.
      if (c.skip_rom) {
        bench.master.reset();
        bench.master.byte(0xCC);
      } else {
        ASSERT_TRUE(bench.master.select(SENSOR));
      }
      bench.master.byte(0xB4);
      // A read slot is a written 1 that the chip may pull low. Going on to 24 slots shows that the
      // answer does not run out after one bit or one byte.
      for (std::size_t i = 0; i < c.slots; ++i)
        ASSERT_EQ(bench.master.slot(true), !parasite)
            << "slot " << i << ": 0 means powered from the data line";
      // After the reset the chip answers as usual.
      const auto pad = bench.read_scratchpad();
      // Comparing with the model's own scratchpad shows that the reset inside select() ended the
      // query and that no bits of it leaked into the read.
      const auto want = bench.chip->scratchpad();
      EXPECT_EQ(pad, std::vector<std::uint8_t>(want.begin(), want.end()));
      EXPECT_EQ(tessel_test::check_crc8(pad), 0);
    }
}

TEST(SimTemperature, AlarmBytesWriteCopyAndRecall) {
  Bench bench;
  ASSERT_TRUE(bench.master.select(SENSOR));
  bench.master.exchange({0x4E, 30, 0xF6});  // high 30, low -10
  auto pad = bench.read_scratchpad();
  EXPECT_EQ(pad[2], 30);
  EXPECT_EQ(pad[3], 0xF6);
  EXPECT_EQ(tessel_test::check_crc8(pad), 0);

  // Not yet copied: a recall brings back the EEPROM's bytes.
  ASSERT_TRUE(bench.master.select(SENSOR));
  bench.master.byte(0xB8);
  pad = bench.read_scratchpad();
  EXPECT_EQ(pad[2], 0x7F);
  EXPECT_EQ(pad[3], 0x80);

  // The recall has overwritten the scratchpad, so the bytes must be written again before 0x48 has
  // anything new to copy.
  ASSERT_TRUE(bench.master.select(SENSOR));
  bench.master.exchange({0x4E, 30, 0xF6});
  ASSERT_TRUE(bench.master.select(SENSOR));
  bench.master.byte(0x48);
  EXPECT_EQ(bench.chip->eeprom_high(), 30);
  EXPECT_EQ(bench.chip->eeprom_low(), -10);
  // A brown-out recalls the copied bytes.
  bench.start_conversion();
  // The conversion is left without its strong pull-up, which resets the chip. The 30 and 0xF6
  // below are now the EEPROM's, no longer the defaults 0x7F and 0x80.
  bench.master.wait(100ms, Power::normal);
  pad = bench.read_scratchpad();
  EXPECT_EQ(pad[2], 30);
  EXPECT_EQ(pad[3], 0xF6);
}

// Alarm bytes written and not copied last through a conversion that kept its power;
// a power-on reset (a brown-out, or cut off from the line) brings the EEPROM's back.
TEST(SimTemperature, UncopiedAlarmBytesLastOnlyWhileThePowerDoes) {
  struct Case {
    const char* name;
    Power during;
    bool cut_off;
    std::uint8_t high;
  };
  // The cut-off case keeps the strong pull-up on, so the loss of the bytes can be put down to the
  // absence alone.
  const Case cases[] = {{"powered conversion", Power::strong_pullup, false, 30},
                        {"brown-out", Power::normal, false, 0x7F},
                        {"cut off", Power::strong_pullup, true, 0x7F}};
  for (const Case& c : cases) {
    Bench bench;
    ASSERT_TRUE(bench.master.select(SENSOR));
    bench.master.exchange({0x4E, 30, 0xF6});
    bench.start_conversion();
    if (c.cut_off) {
      // No time passes between the two calls: being taken off the line is enough for the reset,
      // however short the gap.
      bench.chip->set_present(false);
      bench.chip->set_present(true);
    }
    bench.master.wait(1000ms, c.during);
    const auto pad = bench.read_scratchpad();
    EXPECT_EQ(pad[2], c.high) << c.name;
    EXPECT_EQ(pad[3], c.high == 30 ? 0xF6 : 0x80) << c.name;
    // The conversion has either finished within the 1000 ms or been cancelled by the reset; it
    // must not still be pending.
    EXPECT_EQ(bench.chip->converting(), false) << c.name;
  }
}

TEST(SimTemperature, AlarmSearchFindsSensorsOutsideTheirLimits) {
  struct Case {
    double celsius;
    bool alarm;
  };
  // Both limits are inclusive: 30.0 and -10.0 already raise the alarm. -9.5 °C is -19 half
  // degrees, which shifts down to -10, while -9.0 stays at -9.
  for (const Case c : {Case{20.0, false}, Case{30.0, true}, Case{35.5, true}, Case{-10.0, true},
                       // The limits are compared with the truncated degree: -9.5 is -10.
                       Case{-9.5, true}, Case{-9.0, false}}) {
    Bench bench;
    bench.chip->set_alarm_limits(30, -10);
    bench.master.environment().temperature = c.celsius;
    // Has to come before the conversion, because the alarm state is the result of one; the air
    // temperature alone must not set it.
    EXPECT_TRUE(bench.master.search(0xEC).empty()) << "no alarm before a conversion";
    bench.convert_powered();
    const auto found = bench.master.search(0xEC);
    EXPECT_EQ(found.size(), c.alarm ? 1u : 0u) << c.celsius;
    // The ordinary search finds the chip in every case, so an empty alarm search means no alarm,
    // not a missing chip.
    EXPECT_EQ(bench.master.search().size(), 1u);
  }
}

TEST(SimTemperature, ScenarioFields) {
  const nlohmann::json good = {{"family", "0x10"}, {"parasite", false}, {"high_alarm", 40},
                               {"low_alarm", -20}};
  auto device = sim::make_device({SENSOR, good});
  // The factory returns a general device; the cast gives null if the family field led to some
  // other model.
  auto* sensor = dynamic_cast<sim::TemperatureSensor*>(device.get());
  ASSERT_NE(sensor, nullptr);
  EXPECT_FALSE(sensor->parasite());
  EXPECT_EQ(sensor->eeprom_high(), 40);
  EXPECT_EQ(sensor->eeprom_low(), -20);

  struct Bad {
    nlohmann::json entry;
    const char* field;
  };
  // One entry each for a wrong type, a value that does not fit a signed byte, and a key that is
  // refused. The error must name the field at fault.
  const Bad bad[] = {
      {{{"parasite", 1}}, "parasite"},
      {{{"high_alarm", 200}}, "high_alarm"},
      {{{"temperature", 20}}, "temperature"},
  };
  for (const Bad& b : bad) {
    try {
      sim::make_device({SENSOR, b.entry});
      // Reached only if nothing was thrown. An exception of another type passes the catch and
      // fails the test through the framework.
      ADD_FAILURE() << "accepted " << b.entry.dump();
    } catch (const sim::FieldError& e) {
      EXPECT_EQ(e.field(), b.field);
    }
  }
}

}  // namespace
