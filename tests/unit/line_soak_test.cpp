// The drivers on a noisy line, many times over: the library on a pty against the
// simulator, whose reply bytes are corrupted and lost at 1e-3 each. Counter, A/D and
// dual switch transactions are each good (the true value), failed (the driver says
// so) or wrong (the driver reports success with a value the simulated chip does not
// hold). Wrong must stay at zero.
//
// TESSEL_SOAK_TRANSACTIONS sets the total (default 600, for the test suite);
// scripts/soak runs it with tens of thousands and records the counts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices/atod.h"
#include "devices/counter.h"
#include "devices/switch.h"
#include "sim/chips/counter.h"
#include "sim/chips/dual_switch.h"
#include "support/roms.h"
#include "support/simulated_port.h"
#include "util/error.h"

namespace {

using test_support::rom_of;
using test_support::SimulatedPort;

struct Tally {
  long good = 0, failed = 0, wrong = 0;
  long total() const { return good + failed + wrong; }
};

long transactions_wanted() {
  const char* text = std::getenv("TESSEL_SOAK_TRANSACTIONS");
  const long n = text ? std::strtol(text, nullptr, 10) : 0;
  return n > 0 ? n : 600;
}

// Fixed counts on pages 12-15 (no anemometer), fixed A/D inputs on a supplied
// converter (it keeps its settings), and a dual switch with both channels.
constexpr std::uint32_t PAGE_COUNTS[4] = {7, 65536 + 300, 0xDEADBEEF, 4294967295u};
constexpr double VOLTS[4] = {0.5, 1.28, 3.3, 4.6};
const RomNumber COUNTER = rom_of(0x1D, 0x50AC);
const RomNumber CONVERTER = rom_of(0x20, 0x50AC);
const RomNumber SWITCH = rom_of(0x12, 0x50AC);

std::string scenario() {
  return std::string(R"({"faults": {"corrupt_rate": 0.001, "loss_rate": 0.001, "seed": 11},
    "devices": [
      {"family": "0x1D", "serial": "0x50AC", "anemometer": false,
       "counts": [7, 65836, 3735928559, 4294967295]},
      {"family": "0x20", "serial": "0x50AC", "vcc": true, "volts": [0.5, 1.28, 3.3, 4.6]},
      {"family": "0x12", "serial": "0x50AC"}]})");
}

TEST(LineSoak, CounterAtodAndSwitchTransactionsNeverReportAWrongValue) {
  SimulatedPort bus(scenario());
  ASSERT_TRUE(bus.ready()) << bus.error();
  const PortNumber port = bus.port();

  // The converter's settings, written until they go in whole.
  atod_control control{};
  char message[ATOD_MESSAGE_SIZE];
  atod_default_control(port, CONVERTER, control, message, sizeof message);
  int tries = 0;
  while (!atod_store_control(port, 0, CONVERTER, control.data(), 8, 17)) ASSERT_LT(++tries, 20);

  Tally counter, atod, apply, query;
  const long wanted = transactions_wanted();
  // One 8-bit step of the 5.12 V range.
  const double step = 5.12 / 256;
  sim::DualSwitch* dual = nullptr;
  {
    auto hold = bus.sim().lock();
    sim::Rom number{};
    for (std::size_t i = 0; i < number.size(); ++i) number[i] = SWITCH[i];
    dual = dynamic_cast<sim::DualSwitch*>(bus.sim().find(number));
  }
  ASSERT_NE(dual, nullptr);

  for (long round = 0; counter.total() + atod.total() + apply.total() + query.total() < wanted;
       ++round) {
    // Counter: one page per round, in turn.
    const auto page = static_cast<std::uint16_t>(12 + round % 4);
    std::uint32_t count = 0;
    if (!counter_fetch(port, COUNTER, page, count))
      ++counter.failed;
    else if (count == PAGE_COUNTS[page - 12])
      ++counter.good;
    else
      ++counter.wrong;

    // A/D: a conversion and a read. A failed conversion leaves the last results,
    // which are the same inputs' values, so the read decides.
    atod_start_conversion(port, 0, CONVERTER);
    atod_volts volts{};
    if (!atod_fetch_volts(port, 0, CONVERTER, volts, control)) {
      ++atod.failed;
    } else {
      bool right = true;
      for (std::size_t k = 0; k < 4; ++k)
        right = right && std::fabs(static_cast<double>(volts[k]) - VOLTS[k]) <= step;
      ++(right ? atod.good : atod.wrong);
    }

    // Switch: set the channels (a pattern of all four states), then read them back;
    // both are checked against the simulated chip.
    switch_settings settings;
    settings.channel_a_on = static_cast<std::uint8_t>(round & 1);
    settings.channel_b_on = static_cast<std::uint8_t>((round >> 1) & 1);
    const bool applied = switch_apply(port, SWITCH, settings) != 0;
    bool a_on = false, b_on = false;
    std::uint8_t info_now = 0;
    {
      auto hold = bus.sim().lock();
      a_on = dual->channel_on(0);
      b_on = dual->channel_on(1);
      info_now = dual->channel_info();
    }
    if (!applied)
      ++apply.failed;
    else if (a_on == (settings.channel_a_on != 0) && b_on == (settings.channel_b_on != 0))
      ++apply.good;
    else
      ++apply.wrong;
    const std::int16_t info = switch_query(port, 0);
    if (info < 0) {
      ++query.failed;
    } else {
      // Channel states and levels, both channels present, supply; not the activity
      // latches, which the read itself may change.
      constexpr std::uint8_t STEADY = 0xCF;
      std::uint8_t info_after = 0;
      {
        auto hold = bus.sim().lock();
        info_after = dual->channel_info();
      }
      const bool right =
          (info & STEADY) == (info_after & STEADY) && (info_now & STEADY) == (info_after & STEADY);
      ++(right ? query.good : query.wrong);
    }
    while (error_pending()) error_pop();
  }

  const sim::Counters seen = bus.sim().counters();
  std::printf(
      "line soak: %ld transactions; reply bytes %llu, corrupted %llu, lost %llu\n"
      "  counter  good %ld failed %ld wrong %ld\n"
      "  A/D      good %ld failed %ld wrong %ld\n"
      "  switch write  good %ld failed %ld wrong %ld\n"
      "  switch read   good %ld failed %ld wrong %ld\n",
      counter.total() + atod.total() + apply.total() + query.total(),
      static_cast<unsigned long long>(seen.sent + seen.lost),
      static_cast<unsigned long long>(seen.corrupted), static_cast<unsigned long long>(seen.lost),
      counter.good, counter.failed, counter.wrong, atod.good, atod.failed, atod.wrong, apply.good,
      apply.failed, apply.wrong, query.good, query.failed, query.wrong);
  EXPECT_EQ(counter.wrong + atod.wrong + apply.wrong + query.wrong, 0);
  // The line was noisy, and still most transactions went through.
  EXPECT_GT(seen.corrupted + seen.lost, 0u);
  // A transaction carries some 30 to 45 reply bytes, so at these rates up to one in ten
  // meets a fault; which kind is hit most depends on where the seeded faults fall.
  for (const Tally* t : {&counter, &atod, &apply, &query}) EXPECT_GT(t->good, 5 * t->failed);
}

}  // namespace
