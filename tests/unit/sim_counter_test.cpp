// The counter model, played from the master's side slot by slot.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/chips/counter.h"
#include "sim/chips/registry.h"
#include "sim/fields.h"
#include "support/chip_master.h"

namespace {

using namespace std::chrono_literals;
using sim::Power;
using tessel_test::ChipMaster;
using tessel_test::crc16_good;
using Bytes = std::vector<std::uint8_t>;

// Sends a simulated counter chip its commands over the bus and checks both the bytes it answers
// and the state read straight from the model. Bench joins one master with one chip. Its
// read_with_counter selects the chip, sends 0xA5 with an address and leaves the reply to
// next_page, which can be called again to take the following page of the same stream. Scratchpad
// work goes in a fixed order, write, read back, copy, each with its own selection, because the
// copy has to repeat the address and status byte that the read returns.
const sim::Rom COUNTER = sim::make_rom(0x1D, 0x00000000C0DE);

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Low byte first: 78 56 34 12 gives 0x12345678. The top byte is cast before the shift so that it
// cannot run into the sign bit of an int. The caller must supply four bytes from at.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct Bench {
  ChipMaster master;
  sim::Counter* chip;

  // The master takes over the chip, and the pointer is kept only to reach the model directly, so
  // it is good for as long as the master holds the device.
  Bench() { chip = &master.add(std::make_unique<sim::Counter>(COUNTER)); }

  // 0xA5 at an address: the bytes to the end of the page, counter, zeros, and
  // whether the CRC16 over command, address and all of them checks.
  struct Page {
    Bytes data;
    std::uint32_t count;
    Bytes zeros;
    bool good;
  };
  Page read_with_counter(std::uint16_t address) {
    EXPECT_TRUE(master.select(COUNTER));
    const Bytes head = {0xA5, static_cast<std::uint8_t>(address & 0xFF),
                        static_cast<std::uint8_t>(address >> 8)};
    master.exchange(head);
    // The chip sends data only up to the page end: 0x01FF leaves 1 byte, 0x01DC leaves 4, and a
    // page start leaves the full 32.
    return next_page(head, 32 - address % 32);
  }
  // The head is what the CRC16 covers before the data. It is the three command bytes for the first
  // page and empty for those that follow, where the CRC starts afresh. The reads must keep this
  // order, since they consume one continuous stream.
  Page next_page(const Bytes& head, std::size_t length) {
    Page p;
    p.data = master.read(length);
    const Bytes tail = master.read(8);
    p.count = le32(tail, 0);
    p.zeros.assign(tail.begin() + 4, tail.end());
    const Bytes crc = master.read(2);
    p.good = crc16_good(cat(cat(head, p.data), tail), crc[0], crc[1]);
    return p;
  }

  // Counter of page 15 as the station's host reads it (last byte of the page).
  std::uint32_t wind_count() {
    const Page p = read_with_counter(0x01FF);
    EXPECT_TRUE(p.good);
    return p.count;
  }
};

TEST(SimCounter, ReadWithCounterAtTheLastByteOfPage15) {
  for (std::uint32_t value : {16u, 0xFFFFFFFFu, 0x12345678u, 0u}) {
    Bench bench;
    // With the anemometer on, page 15 follows the wind. Off, the counter holds exactly the value
    // set.
    bench.chip->set_anemometer(false);
    bench.chip->set_count(15, value);
    bench.chip->memory()[0x01FF] = 0x5A;
    const auto p = bench.read_with_counter(0x01FF);
    EXPECT_EQ(p.data, Bytes{0x5A});
    EXPECT_EQ(p.count, value);
    EXPECT_EQ(p.zeros, (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(p.good) << "CRC16 over 0xA5, 0xFF, 0x01 and the eleven bytes";
  }
}

TEST(SimCounter, ReadRunsToThePageEndThenPageAfterPage) {
  Bench bench;
  bench.chip->set_anemometer(false);
  // The pattern keeps the low byte of a * 7, so address 0x1DC holds 3332 - 13 * 256 = 4.
  // Neighbouring addresses differ, which exposes a read that starts at the wrong place.
  for (std::size_t a = 0; a < 512; ++a) bench.chip->memory()[a] = static_cast<std::uint8_t>(a * 7);
  bench.chip->set_count(14, 1400);
  bench.chip->set_count(15, 1500);

  const auto p14 = bench.read_with_counter(0x01DC);  // four bytes before page 15
  EXPECT_EQ(p14.data, (Bytes{0x04, 0x0B, 0x12, 0x19}));  // 0x1DC * 7 ... 0x1DF * 7
  EXPECT_EQ(p14.count, 1400u);
  EXPECT_TRUE(p14.good);
  // The next page follows whole; its CRC covers only its own bytes.
  const auto p15 = bench.next_page({}, 32);
  EXPECT_EQ(p15.data.size(), 32u);
  EXPECT_EQ(p15.data[0], static_cast<std::uint8_t>(0x1E0 * 7));
  EXPECT_EQ(p15.count, 1500u);
  EXPECT_TRUE(p15.good);
  EXPECT_EQ(bench.master.read(2), (Bytes{0xFF, 0xFF})) << "end of memory";

  // A page without a counter reads all ones in its place.
  const auto p0 = bench.read_with_counter(0x0000);
  EXPECT_EQ(p0.data.size(), 32u);
  EXPECT_EQ(p0.count, 0xFFFFFFFFu);
  EXPECT_TRUE(p0.good);
}

TEST(SimCounter, PlainReadMemoryStreamsToTheEnd) {
  Bench bench;
  bench.chip->memory()[0x1FE] = 0x11;
  bench.chip->memory()[0x1FF] = 0x22;
  ASSERT_TRUE(bench.master.select(COUNTER));
  // The address goes low byte first, here 0x01FE. Two bytes of memory remain, and the two reads
  // after them find ones.
  bench.master.exchange({0xF0, 0xFE, 0x01});
  EXPECT_EQ(bench.master.read(4), (Bytes{0x11, 0x22, 0xFF, 0xFF}));
}

TEST(SimCounter, Page15RisesWithTheWindSoTheHostGetsItsSpeedBack) {
  struct Case {
    const char* name;
    sim::Signal wind;
    sim::Duration interval;
    double mph;  // what the host's formula should give
  };
  const Case cases[] = {
      {"calm", 0.0, 2200ms, 0.0},
      {"10 mph", 10.0, 2200ms, 10.0},
      {"3.5 mph", 3.5, 2000ms, 3.5},
      {"gale", 60.0, 2100ms, 60.0},
      // 0 to 20 mph over the 10 s: 10 mph on average.
      {"rising", sim::Signal::points({{0.0, 0.0}, {10.0, 20.0}}), 10000ms, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.master.environment().wind_speed = c.wind;
    const std::uint32_t c1 = bench.wind_count();
    const auto t1 = bench.master.now();
    bench.master.wait(c.interval - (bench.master.now() - t1));
    const std::uint32_t c2 = bench.wind_count();
    const double ms = std::chrono::duration<double, std::milli>(bench.master.now() - t1).count();
    // Half the rise per second, as the station computes it; a count is 0.5 mph·s.
    const double mph = static_cast<std::uint32_t>(c2 - c1) * 1000.0 / ms * 0.5;
    // The tolerance is one count, which over 2.2 s is about 0.23 mph.
    EXPECT_NEAR(mph, c.mph, 0.5 * 1000.0 / ms + 1e-9);
  }
}

TEST(SimCounter, CountsWhileCutOffAndWrapsAt2To32) {
  Bench bench;
  bench.master.environment().wind_speed = 20.0;
  // Sixteen counts short of the wrap. At 20 mph the chip adds 40 a second, so after one second it
  // stands near 24.
  bench.chip->set_count(15, 0xFFFFFFF0u);
  const std::uint32_t c1 = bench.wind_count();
  bench.master.wait(1000ms, Power::off);  // its own battery keeps it counting
  const std::uint32_t c2 = bench.wind_count();
  EXPECT_LT(c2, 0x100u) << "wrapped";
  EXPECT_NEAR(static_cast<double>(static_cast<std::uint32_t>(c2 - c1)), 40.0, 1.0);
  EXPECT_EQ(bench.chip->count(14), 0u) << "only page 15 has the anemometer";
}

// Another host writes memory the chip's way: write scratchpad (answered with a
// CRC16 once it reaches the scratchpad's end), read it back, copy it.
TEST(SimCounter, ScratchpadWriteReadAndCopyWithTheirCheckCodes) {
  struct Case {
    const char* name;
    std::uint16_t address;
    std::size_t length;  // bytes written
    int counter_page;    // whose counter the copy counts, or -1
  };
  // Each write runs to the last byte of its page, as the CRC16 answer requires. Only copies into
  // pages 12 and 13 raise a counter.
  const Case cases[] = {
      {"whole page 12", 12 * 32, 32, 12},
      {"tail of page 13", 13 * 32 + 20, 12, 13},
      {"page 3", 3 * 32, 32, -1},
      {"page 15 (the anemometer's)", 15 * 32 + 16, 16, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    // Otherwise wind could move page 15's counter between the two readings compared below.
    bench.chip->set_anemometer(false);
    bench.chip->set_count(12, 7);
    bench.chip->set_count(13, 70);
    const std::uint8_t ta1 = c.address & 0xFF, ta2 = c.address >> 8;
    Bytes data;
    for (std::size_t i = 0; i < c.length; ++i) data.push_back(static_cast<std::uint8_t>(0x30 + i));

    ASSERT_TRUE(bench.master.select(COUNTER));
    const Bytes write = cat({0x0F, ta1, ta2}, data);
    bench.master.exchange(write);
    const Bytes crc = bench.master.read(2);
    EXPECT_TRUE(crc16_good(write, crc[0], crc[1])) << "a write to the scratchpad's end gets its CRC16";

    ASSERT_TRUE(bench.master.select(COUNTER));
    bench.master.exchange({0xAA});
    const Bytes head = bench.master.read(3);
    // The offset wraps within the 32-byte scratchpad. For the tail of page 13, (436 + 12 - 1) % 32
    // is 31, and the other cases also end at 31.
    const std::uint8_t es = static_cast<std::uint8_t>((c.address + c.length - 1) % 32);
    EXPECT_EQ(head, (Bytes{ta1, ta2, es})) << "E the last offset written, no flags";
    EXPECT_EQ(bench.master.read(c.length), data);
    const Bytes rcrc = bench.master.read(2);
    EXPECT_TRUE(crc16_good(cat({0xAA}, cat(head, data)), rcrc[0], rcrc[1]));
    EXPECT_EQ(bench.master.read(1), Bytes{0xFF});

    const std::uint32_t before[4] = {bench.chip->count(12), bench.chip->count(13), bench.chip->count(14),
                                     bench.chip->count(15)};
    ASSERT_TRUE(bench.master.select(COUNTER));
    // The copy is accepted only with the same address and status byte that the scratchpad read
    // returned.
    bench.master.exchange({0x5A, ta1, ta2, es});
    EXPECT_EQ(bench.master.read(2), (Bytes{0xAA, 0xAA})) << "copy done";
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bench.chip->memory().begin() + c.address));
    EXPECT_EQ(bench.chip->scratch_es(), es | sim::Counter::ES_AA);
    // A copy counts once, however many bytes it moves, and the other three counters must stay as
    // they were.
    for (std::size_t page = 12; page <= 15; ++page)
      EXPECT_EQ(bench.chip->count(page), before[page - 12] + (static_cast<int>(page) == c.counter_page ? 1 : 0))
          << "page " << page;
    // The host sees the count through 0xA5 too.
    if (c.counter_page >= 0) {
      // Reading from the page's last byte keeps the reply to one data byte before the counter.
      const auto p = bench.read_with_counter(static_cast<std::uint16_t>(c.counter_page * 32 + 31));
      EXPECT_TRUE(p.good);
      EXPECT_EQ(p.count, before[c.counter_page - 12] + 1);
    }
  }
}

TEST(SimCounter, NoCopyWithAWrongCodeOrACutShortWriteAndNoCrcBeforeTheEnd) {
  Bench bench;
  ASSERT_TRUE(bench.master.select(COUNTER));
  // Address 0x0180 is offset 0 of page 12, so the two bytes end at offset 1 and the status byte
  // becomes 0x01. The copy below sends 0x00 and must be refused.
  bench.master.exchange({0x0F, 0x80, 0x01, 0x11, 0x22});  // page 12, two bytes
  EXPECT_EQ(bench.master.read(2), (Bytes{0xFF, 0xFF})) << "no CRC16 short of the end";
  ASSERT_TRUE(bench.master.select(COUNTER));
  bench.master.exchange({0x5A, 0x80, 0x01, 0x00});  // E/S is 0x01
  EXPECT_EQ(bench.master.read(1), Bytes{0xFF});
  EXPECT_EQ(bench.chip->memory()[0x180], 0x00);
  EXPECT_EQ(bench.chip->count(12), 0u);

  // A reset in the middle of a byte marks the scratchpad partial: no copy.
  ASSERT_TRUE(bench.master.select(COUNTER));
  bench.master.exchange({0x0F, 0x80, 0x01, 0x11});
  // Three slots leave the second data byte incomplete. The end offset stays at the last whole
  // byte, 0, and the partial flag is set.
  for (int i = 0; i < 3; ++i) bench.master.slot(true);
  bench.master.reset();
  EXPECT_EQ(bench.chip->scratch_es(), 0x00 | sim::Counter::ES_PF);
  ASSERT_TRUE(bench.master.select(COUNTER));
  // The code is read from the chip and therefore matches, so the partial flag alone must stop this
  // copy.
  bench.master.exchange({0x5A, 0x80, 0x01, bench.chip->scratch_es()});
  EXPECT_EQ(bench.master.read(1), Bytes{0xFF});
  EXPECT_EQ(bench.chip->memory()[0x180], 0x00);
  EXPECT_EQ(bench.chip->count(12), 0u);
}

TEST(SimCounter, ScenarioFields) {
  auto device = sim::make_device({COUNTER, {{"start_count", 4294967295.0}, {"memory", "01 02 03"}}});
  auto* chip = dynamic_cast<sim::Counter*>(device.get());
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->count(15), 0xFFFFFFFFu);
  EXPECT_EQ(chip->memory()[2], 0x03);
  // Replacing the device releases the first chip, so the old pointer must not be used until it is
  // fetched again. The four counts go to pages 12 to 15 in order.
  device = sim::make_device({COUNTER, {{"counts", {1, 2, 3, 4}}, {"anemometer", false}}});
  chip = dynamic_cast<sim::Counter*>(device.get());
  EXPECT_EQ(chip->count(12), 1u);
  EXPECT_EQ(chip->count(15), 4u);

  struct Bad {
    nlohmann::json entry;
    const char* field;
  };
  // The second entry is 2^32, one above the largest count. An error inside a list names the
  // element, and start_count is refused next to counts because both set page 15.
  const Bad bad[] = {
      {{{"start_count", -1}}, "start_count"},
      {{{"start_count", 4294967296.0}}, "start_count"},
      {{{"counts", {1, 2, 3}}}, "counts"},
      {{{"counts", {1, 2, "x", 4}}}, "counts[2]"},
      {{{"counts", {1, 2, 3, 4}}, {"start_count", 5}}, "start_count"},
      {{{"speed", 5}}, "speed"},
  };
  for (const Bad& b : bad) {
    try {
      sim::make_device({COUNTER, b.entry});
      // Reached only if make_device did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "accepted " << b.entry.dump();
    } catch (const sim::FieldError& e) {
      EXPECT_EQ(e.field(), b.field);
    }
  }
}

}  // namespace
