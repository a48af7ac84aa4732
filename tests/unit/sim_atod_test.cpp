// The quad A/D converter model, played from the master's side slot by slot.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "sim/chips/quad_converter.h"
#include "sim/chips/registry.h"
#include "sim/fields.h"
#include "support/chip_master.h"

namespace {

using namespace std::chrono_literals;
using sim::Power;
using tessel_test::ChipMaster;
using tessel_test::crc16_good;
using Bytes = std::vector<std::uint8_t>;

const sim::Rom CONVERTER = sim::make_rom(0x20, 0x000000A1B2C3);

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Bench {
  ChipMaster master;
  sim::QuadConverter* chip;

  explicit Bench(bool vcc = false) {
    chip = &master.add(std::make_unique<sim::QuadConverter>(CONVERTER, vcc));
  }

  // Write memory as a host does it, checking every CRC16 and read-back.
  void write(std::uint16_t address, const Bytes& data) {
    ASSERT_TRUE(master.select(CONVERTER));
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto a = static_cast<std::uint16_t>(address + i);
      Bytes covered;
      std::uint16_t seed = 0;
      if (i == 0) {
        covered = {0x55, static_cast<std::uint8_t>(a & 0xFF), static_cast<std::uint8_t>(a >> 8)};
        master.exchange(covered);
      } else {
        seed = a;  // later bytes: the CRC starts from the byte's address
      }
      master.byte(data[i]);
      covered.push_back(data[i]);
      const Bytes reply = master.read(3);
      ASSERT_TRUE(crc16_good(covered, reply[0], reply[1], seed)) << "address " << a;
      ASSERT_EQ(reply[2], chip->memory()[a]) << "read-back is the byte as stored";
    }
  }

  // The host's usual set-up: 8 bits, 5.12 V on every channel.
  void configure(std::uint8_t resolution = 0x08, std::uint8_t range = 0x01) {
    write(0x08, {resolution, range, resolution, range, resolution, range, resolution, range,
                 0x00, 0x00});
  }

  // 0x3C with mask and preset; returns true when its CRC16 checks.
  bool start(std::uint8_t mask = 0x0F, std::uint8_t preset = 0x00) {
    EXPECT_TRUE(master.select(CONVERTER));
    const Bytes head = {0x3C, mask, preset};
    master.exchange(head);
    const Bytes crc = master.read(2);
    return crc16_good(head, crc[0], crc[1]);
  }

  // Read memory from an address: what arrives up to the end of its page, and
  // whether the page's CRC16 (over command, address and data) checks.
  std::pair<Bytes, bool> read_page(std::uint16_t address) {
    EXPECT_TRUE(master.select(CONVERTER));
    const Bytes head = {0xAA, static_cast<std::uint8_t>(address & 0xFF),
                        static_cast<std::uint8_t>(address >> 8)};
    master.exchange(head);
    const Bytes data = master.read(8 - address % 8);
    const Bytes crc = master.read(2);
    return {data, crc16_good(cat(head, data), crc[0], crc[1])};
  }

  std::array<std::uint16_t, 4> results() {
    auto [data, good] = read_page(0);
    EXPECT_TRUE(good);
    std::array<std::uint16_t, 4> r{};
    for (int k = 0; k < 4; ++k) r[k] = static_cast<std::uint16_t>(data[2 * k] | (data[2 * k + 1] << 8));
    return r;
  }
};

TEST(SimAtod, PowerOnMemoryReadPageByPageWithCrc16) {
  Bench bench;
  ASSERT_TRUE(bench.master.select(CONVERTER));
  const Bytes head = {0xAA, 0x00, 0x00};
  bench.master.exchange(head);
  const Bytes pages[] = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0x08, 0x8C, 0x08, 0x8C, 0x08, 0x8C, 0x08, 0x8C},
      {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF},
  };
  for (std::size_t p = 0; p < 4; ++p) {
    const Bytes data = bench.master.read(8);
    const Bytes crc = bench.master.read(2);
    if (p < 3) {
      EXPECT_EQ(data, pages[p]) << "page " << p;
    }
    // The first page's CRC covers command and address too; later ones only data.
    EXPECT_TRUE(crc16_good(p == 0 ? cat(head, data) : data, crc[0], crc[1])) << "page " << p;
  }
  EXPECT_EQ(bench.master.read(2), (Bytes{0xFF, 0xFF})) << "past the end the line stays high";

  // From the middle of a page: to its end, then the CRC.
  auto [data, good] = bench.read_page(0x0B);
  EXPECT_EQ(data, (Bytes{0x8C, 0x08, 0x8C, 0x08, 0x8C}));
  EXPECT_TRUE(good);
}

TEST(SimAtod, WriteMemoryStoresTheHostImageWithAddressSeededCrc) {
  Bench bench;
  bench.configure();
  const Bytes want = {0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes(bench.chip->memory().begin() + 8, bench.chip->memory().begin() + 18), want);

  // The second byte's CRC is seeded with its address, not with 0.
  ASSERT_TRUE(bench.master.select(CONVERTER));
  bench.master.exchange({0x55, 0x10, 0x00, 0x20});
  bench.master.read(3);
  bench.master.byte(0x30);
  const Bytes reply = bench.master.read(3);
  EXPECT_TRUE(crc16_good(Bytes{0x30}, reply[0], reply[1], 0x0011));
  EXPECT_FALSE(crc16_good(Bytes{0x30}, reply[0], reply[1], 0x0000));
  EXPECT_EQ(reply[2], 0x30);
}

TEST(SimAtod, ReadBackShowsWhatTheChipKept) {
  struct Case {
    std::uint16_t address;
    std::uint8_t written, kept;
  };
  const Case cases[] = {
      {0x08, 0xFF, 0xCF},  // resolution byte: bits 4-5 do not exist
      {0x09, 0xFF, 0xBD},  // range byte: bits 1 and 6 do not exist
      {0x09, 0x01, 0x01},  // writing 0 clears the power-on flag
      {0x00, 0x55, 0x00},  // results are read only
      {0x18, 0x12, 0x00},  // calibration is read only
      {0x1C, 0x40, 0x40},  // the supply byte is writable
      {0x17, 0x80, 0x80},  // alarm limits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Bench bench;
    ASSERT_TRUE(bench.master.select(CONVERTER));
    const Bytes covered = {0x55, static_cast<std::uint8_t>(c.address), 0x00, c.written};
    bench.master.exchange(covered);
    const Bytes reply = bench.master.read(3);
    EXPECT_TRUE(crc16_good(covered, reply[0], reply[1]));
    EXPECT_EQ(reply[2], c.kept);
    EXPECT_EQ(bench.chip->memory()[c.address], c.kept);
  }
  // Past the last address the chip does not answer.
  Bench bench;
  ASSERT_TRUE(bench.master.select(CONVERTER));
  bench.master.exchange({0x55, 0x20, 0x00, 0x11});
  EXPECT_EQ(bench.master.read(3), (Bytes{0xFF, 0xFF, 0xFF}));
}

TEST(SimAtod, ConversionResultsFollowResolutionAndRange) {
  struct Case {
    const char* name;
    std::uint8_t resolution, range;
    double volts;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"0 V", 0x08, 0x01, 0.0, 0x0000},
      {"full scale 5.12", 0x08, 0x01, 5.12, 0xFF00},
      {"half scale", 0x08, 0x01, 2.56, 0x8000},
      {"vane high", 0x08, 0x01, 4.64, 0xE800},
      {"vane low", 0x08, 0x01, 0.06, 0x0300},
      {"over the 2.56 V range", 0x08, 0x00, 4.0, 0xFF00},
      {"16 bits, 2.56 V", 0x00, 0x00, 1.28, 0x8000},
      {"16 bits, full", 0x00, 0x00, 2.56, 0xFFFF},
      {"12 bits, 5.12 V", 0x0C, 0x01, 1.0, 0x3200},
      {"1 bit", 0x01, 0x01, 3.0, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.configure(c.resolution, c.range);
    for (int k = 0; k < 4; ++k) bench.chip->set_input_volts(k, k == 2 ? c.volts : 0.5);
    ASSERT_TRUE(bench.start());
    bench.master.wait(6ms, Power::strong_pullup);
    EXPECT_EQ(bench.master.byte(0xFF), 0xFF) << "conversion finished";
    EXPECT_EQ(bench.results()[2], c.want);
  }
}

TEST(SimAtod, ConversionNeedsPower) {
  struct Case {
    const char* name;
    bool vcc;
    void (*between)(Bench&);  // after the CRC, before the first read slot
    bool converted;
    std::uint8_t status;  // the byte read after it
  };
  const Case cases[] = {
      {"strong pull-up after a gap", false,
       [](Bench& b) {
         b.master.wait(3ms);
         b.master.wait(6ms, Power::strong_pullup);
       },
       true, 0xFF},
      // The first read slot finds it busy and ends it unfinished.
      {"no pull-up", false, [](Bench& b) { b.master.wait(9ms); }, false, 0xFE},
      {"pull-up too short", false, [](Bench& b) { b.master.wait(1ms, Power::strong_pullup); }, false,
       0xFE},
      {"reset during the conversion", false,
       [](Bench& b) {
         b.master.wait(1ms, Power::strong_pullup);
         b.master.reset();
         b.master.wait(6ms, Power::strong_pullup);
       },
       false, 0xFF},
      {"own supply, weak pull-up", true, [](Bench& b) { b.master.wait(6ms); }, true, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(c.vcc);
    bench.configure();
    for (int k = 0; k < 4; ++k) bench.chip->set_input_volts(k, 1.28);
    // Preset every result to all ones, so an unfinished conversion shows.
    ASSERT_TRUE(bench.start(0x0F, 0xAA));
    c.between(bench);
    EXPECT_EQ(bench.master.byte(0xFF), c.status);
    const auto results = bench.results();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(results[k], c.converted ? 0x4000 : 0xFFFF) << k;
  }
}

TEST(SimAtod, PoweredConverterReadsBusyUntilDone) {
  Bench bench(true);
  bench.configure();
  ASSERT_TRUE(bench.start());
  // Four channels of 8 bits: 0.16 ms + 32 x 0.08 ms = 2.72 ms.
  EXPECT_FALSE(bench.master.slot(true));
  bench.master.wait(2ms);
  EXPECT_FALSE(bench.master.slot(true));
  bench.master.wait(1ms);
  EXPECT_TRUE(bench.master.slot(true));
}

TEST(SimAtod, MaskAndPresetPickTheChannels) {
  Bench bench(true);
  bench.configure();
  for (int k = 0; k < 4; ++k) bench.chip->set_input_volts(k, 2.56);
  ASSERT_TRUE(bench.start(0x0F));
  bench.master.wait(5ms);
  ASSERT_EQ(bench.results(), (std::array<std::uint16_t, 4>{0x8000, 0x8000, 0x8000, 0x8000}));
  for (int k = 0; k < 4; ++k) bench.chip->set_input_volts(k, 5.12);
  // Channel B only, with presets asked for A (clear) and B (set): only B's applies
  // and is then overwritten by its conversion.
  ASSERT_TRUE(bench.start(0x02, 0x09));
  bench.master.wait(5ms);
  EXPECT_EQ(bench.results(), (std::array<std::uint16_t, 4>{0x8000, 0xFF00, 0x8000, 0x8000}));
}

// The host's table for the A/D-method vane and its match rule (within 0.25 V).
constexpr double HOST_TABLE[16][4] = {
    {0.06, 4.64, 4.64, 4.64}, {0.06, 0.06, 4.60, 4.60}, {4.64, 0.06, 4.64, 4.64},
    {4.62, 0.06, 0.06, 4.60}, {4.64, 4.64, 0.06, 4.64}, {4.60, 4.60, 0.06, 0.06},
    {4.64, 4.64, 4.64, 0.06}, {2.36, 4.62, 4.60, 0.06}, {2.38, 4.66, 4.66, 4.66},
    {3.20, 3.20, 4.66, 4.64}, {4.66, 2.38, 4.66, 4.66}, {4.66, 3.18, 3.20, 4.64},
    {4.66, 4.66, 2.38, 4.66}, {4.66, 4.66, 3.18, 3.18}, {4.66, 4.66, 4.66, 2.38},
    {0.06, 4.62, 4.62, 2.34},
};

int host_direction(const std::array<std::uint16_t, 4>& raw) {
  for (int d = 0; d < 16; ++d) {
    bool match = true;
    for (int k = 0; k < 4 && match; ++k) {
      const double diff = HOST_TABLE[d][k] - raw[k] * (1.0 / 65535) * 5.12;
      match = diff >= -0.25 && diff <= 0.25;
    }
    if (match) return d;
  }
  return 16;
}

TEST(SimAtod, WindVaneVoltagesDecodeToTheEnvironmentsDirection) {
  Bench bench;
  bench.chip->set_wind_vane(true);
  bench.configure();
  for (int direction = 0; direction < 16; ++direction) {
    bench.master.environment().wind_direction = direction;
    ASSERT_TRUE(bench.start());
    bench.master.wait(6ms, Power::strong_pullup);
    EXPECT_EQ(host_direction(bench.results()), direction);
  }
  // A direction that changes with time is read at the conversion's time.
  bench.master.environment().wind_direction = sim::Signal::points({{0.0, 3.0}, {100.0, 3.0}, {101.0, 9.0}});
  bench.master.wait(std::chrono::seconds(101));
  ASSERT_TRUE(bench.start());
  bench.master.wait(6ms, Power::strong_pullup);
  EXPECT_EQ(host_direction(bench.results()), 9);
}

TEST(SimAtod, AnswersTheAlarmSearchUntilConfigured) {
  Bench bench;
  EXPECT_EQ(bench.master.search(0xEC).size(), 1u) << "power-on flags set";
  bench.configure();
  EXPECT_TRUE(bench.master.search(0xEC).empty());
  // A high limit below the result, with its alarm enabled, raises the alarm.
  bench.chip->set_input_volts(0, 4.0);
  bench.write(0x09, {0x09});  // 5.12 V, high alarm enabled
  bench.write(0x11, {0x80});
  ASSERT_TRUE(bench.start(0x01));
  bench.master.wait(6ms, Power::strong_pullup);
  EXPECT_EQ(bench.chip->memory()[0x09] & 0x20, 0x20);
  EXPECT_EQ(bench.master.search(0xEC).size(), 1u);
}

TEST(SimAtod, WithoutSupplyTheMemoryDoesNotOutlastBeingCutOff) {
  for (bool vcc : {false, true}) {
    Bench bench(vcc);
    bench.configure();
    bench.chip->set_present(false);
    bench.master.wait(10ms, Power::off);
    bench.chip->set_present(true);
    auto [data, good] = bench.read_page(0x08);
    EXPECT_TRUE(good);
    EXPECT_EQ(data, vcc ? (Bytes{0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x08, 0x01})
                        : (Bytes{0x08, 0x8C, 0x08, 0x8C, 0x08, 0x8C, 0x08, 0x8C}))
        << "vcc " << vcc;
  }
}

TEST(SimAtod, WorksAtOverdriveAfterAnOverdriveMatch) {
  Bench bench;
  bench.chip->poke(0x00, 0x34);
  bench.chip->poke(0x01, 0x12);
  ASSERT_EQ(bench.master.reset(), sim::Presence::present);
  bench.master.byte(0x69);
  bench.master.set_speed(sim::Speed::overdrive);
  for (std::uint8_t b : CONVERTER) bench.master.byte(b);
  const Bytes head = {0xAA, 0x00, 0x00};
  bench.master.exchange(head);
  const Bytes data = bench.master.read(8);
  const Bytes crc = bench.master.read(2);
  EXPECT_EQ(data[0], 0x34);
  EXPECT_EQ(data[1], 0x12);
  EXPECT_TRUE(crc16_good(cat(head, data), crc[0], crc[1]));
  // Normal-speed slots pass it by; a normal-speed reset brings it back.
  bench.master.set_speed(sim::Speed::normal);
  EXPECT_EQ(bench.master.read(2), (Bytes{0xFF, 0xFF}));
  EXPECT_TRUE(bench.master.select(CONVERTER));
  bench.master.exchange(head);
  EXPECT_EQ(bench.master.read(2), (Bytes{0x34, 0x12}));
}

TEST(SimAtod, ScenarioFields) {
  auto device = sim::make_device({CONVERTER, {{"vcc", true}, {"volts", {0.5, 1.0, 2.0, 5.0}}}});
  auto* chip = dynamic_cast<sim::QuadConverter*>(device.get());
  ASSERT_NE(chip, nullptr);
  EXPECT_TRUE(chip->vcc());
  EXPECT_DOUBLE_EQ(chip->input_volts(3, {}), 5.0);
  device = sim::make_device({CONVERTER, {{"wind_vane", true}}});
  EXPECT_TRUE(dynamic_cast<sim::QuadConverter*>(device.get())->wind_vane());

  struct Bad {
    nlohmann::json entry;
    const char* field;
  };
  const Bad bad[] = {
      {{{"volts", {1.0, 2.0}}}, "volts"},
      {{{"volts", {1.0, 2.0, 3.0, 6.0}}}, "volts[3]"},
      {{{"volts", {1.0, 2.0, 3.0, 4.0}}, {"wind_vane", true}}, "volts"},
      {{{"vcc", "yes"}}, "vcc"},
      {{{"range", 5}}, "range"},
  };
  for (const Bad& b : bad) {
    try {
      sim::make_device({CONVERTER, b.entry});
      ADD_FAILURE() << "accepted " << b.entry.dump();
    } catch (const sim::FieldError& e) {
      EXPECT_EQ(e.field(), b.field);
    }
  }
}

}  // namespace
