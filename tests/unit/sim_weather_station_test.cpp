// The two weather-station scenarios in examples/, read through the adapter model
// with the byte sequences a station host sends, from search to a full reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>

#include "sim/adapter.h"
#include "sim/scenario.h"
#include "support/chip_master.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tessel_test::check_crc16;
using tessel_test::check_crc8;

// A host at 9600 bit/s that talks to the adapter byte by byte.
class Host {
 public:
  // Keeps a reference to the scenario and builds the adapter on its bus, so the scenario must be
  // loaded first and must outlive the host.
  explicit Host(sim::Scenario& scenario) : scenario_(scenario), adapter_(*scenario.bus) {
    send({0xC1});  // the timing byte after power-up
  }

  sim::Time now() const { return clock_; }
  const sim::Environment& environment() const { return scenario_.context->environment; }

  // Returns all replies in order. One byte may bring none, one or several, so callers index the
  // result by what they know of the commands they sent.
  Bytes send(const Bytes& bytes) {
    Bytes out;
    for (std::uint8_t b : bytes) {
      // About a byte time at 9600 bit/s between bytes.
      clock_ = std::max(clock_, adapter_.time()) + 1ms;
      std::vector<sim::Adapter::Reply> replies;
      adapter_.receive(b, 9600, clock_, replies);
      for (const auto& r : replies) out.push_back(r.byte);
    }
    return out;
  }

  // Only simulated time passes. The adapter is run up to the new time so that whatever falls due
  // on the bus happens before the next byte.
  void wait(sim::Duration d) {
    clock_ += d;
    adapter_.idle(clock_);
  }

  // Every command goes through here first, because in data mode its byte would be written to the
  // bus instead of being obeyed.
  void to_command() {
    if (data_mode_) send({0xE3});
    data_mode_ = false;
  }

  bool reset() {
    to_command();
    const Bytes r = send({0xC5});
    // Only a single reply whose low two bits are 01 counts as presence; silence or any other code
    // is a failure.
    return r.size() == 1 && (r[0] & 0x03) == 1;
  }

  // Writes bytes to the bus and returns what was read in the same slots, so 0xFF serves as a read.
  // The adapter is left in data mode, and the next block then needs no 0xE1.
  Bytes block(const Bytes& bytes) {
    Bytes wire;
    if (!data_mode_) wire.push_back(0xE1);
    data_mode_ = true;
    for (std::uint8_t b : bytes) {
      wire.push_back(b);
      // A single 0xE3 would end data mode, so a data byte of that value is sent twice. The pair
      // gives one reply, which keeps the result as long as the input.
      if (b == 0xE3) wire.push_back(b);
    }
    return send(wire);
  }

  bool select(const sim::Rom& rom) {
    if (!reset()) return false;
    Bytes b = {0x55};
    b.insert(b.end(), rom.begin(), rom.end());
    // What is read back must equal what was sent; a difference means the line was disturbed during
    // the match.
    return block(b) == b;
  }

  // One slot in command mode; returns the bit read.
  bool bit(bool value) {
    to_command();
    const Bytes r = send({static_cast<std::uint8_t>(value ? 0x95 : 0x85)});
    return (r.at(0) & 0x03) == 0x03;
  }

  // A plain bit-by-bit search for every device of one family.
  std::vector<sim::Rom> family(std::uint8_t code) {
    // Each pass walks one full ROM and notes the last conflict at which it took 0; the next pass
    // takes 1 there. Two chips that differ at bit 8: the first pass takes 0 and sets branch to 8,
    // the second takes 1, finds no branch left, and the search ends.
    std::vector<sim::Rom> found;
    sim::Rom last{};
    int last_branch = -1;
    for (;;) {
      if (!reset()) return found;
      block({0xF0});
      sim::Rom rom{};
      int branch = -1;
      for (int i = 0; i < 64; ++i) {
        const bool b = bit(true), c = bit(true);
        // Two ones mean that no device answers. The pass is given up and whatever was found so far
        // is returned, so the list may be short.
        if (b && c) return found;
        bool take = b;
        // Two ones are already excluded, so equal bits are two zeros: devices with a 0 and with a
        // 1 here. Before the last branch the old path is repeated, at the branch 1 is taken,
        // beyond it 0.
        if (b == c) {
          take = i < last_branch ? ((last[i / 8] >> (i % 8)) & 1) != 0 : i == last_branch;
          if (!take) branch = i;
        }
        bit(take);
        if (take) rom[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      }
      // The filter comes after the whole walk, so other families on the bus cost a pass each but
      // do not stop the search.
      if (rom[0] == code) found.push_back(rom);
      if (branch < 0) return found;
      last = rom;
      last_branch = branch;
    }
  }

  // The byte sent with eight slots, the last arming the strong pull-up until ended.
  bool send_powered(std::uint8_t value) {
    to_command();
    Bytes wire = {0x3F};
    // Lowest bit first, one command per slot, because only a single slot can arm the pull-up. 0x44
    // becomes 85 85 95 85 85 85 95 87, the 0x02 in the last one doing the arming.
    for (int i = 0; i < 8; ++i)
      wire.push_back(static_cast<std::uint8_t>(0x85 | ((value >> i) & 1 ? 0x10 : 0) | (i == 7 ? 0x02 : 0)));
    const Bytes r = send(wire);
    std::uint8_t v = 0;
    // Reply 0 belongs to 0x3F, so the eight slots start at index 1.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint8_t>((r.at(1 + i) & 1) << i);
    return v == value;
  }

  // Raises the pull-up without sending a slot, for use after a block, whose bytes cannot arm it.
  // It lasts until level_normal(), which has to run before the next traffic.
  void strong_pullup() {
    to_command();
    send({0x3F, 0xED});
  }

  void level_normal() {
    to_command();
    send({0xF1});
  }

 private:
  sim::Scenario& scenario_;
  sim::Adapter adapter_;
  sim::Time clock_{};
  // Mirrors the adapter's own mode and must change with each 0xE1 or 0xE3 sent. Out of step,
  // commands would land on the bus or data would be taken as commands.
  bool data_mode_ = false;
};

// The exchange must run from the command byte to the two CRC bytes. The chips send the CRC16
// inverted, so a good exchange leaves the constant 0xB001 and not 0.
bool crc16_ok(const Bytes& exchange) { return check_crc16(exchange) == 0xB001; }

std::optional<std::uint32_t> counter_fetch(Host& host, const sim::Rom& rom) {
  if (!host.select(rom)) return std::nullopt;
  // Address 0x01FF, low byte first. The 14 bytes are three of command, one of data, four of
  // counter, four more and two of CRC, which puts the count at r[4] to r[7].
  Bytes b = {0xA5, 0xFF, 0x01};
  b.resize(14, 0xFF);
  const Bytes r = host.block(b);
  if (!crc16_ok(r)) return std::nullopt;
  // The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would
  // not fit an int.
  return r[4] | (r[5] << 8) | (r[6] << 16) | (static_cast<std::uint32_t>(r[7]) << 24);
}

std::optional<double> temperature_measure(Host& host, const sim::Rom& rom) {
  // The pull-up has to follow the last slot of 0x44 at once, which a select and a plain block
  // could not give.
  if (!host.select(rom) || !host.send_powered(0x44)) return std::nullopt;
  host.wait(1000ms);
  host.level_normal();
  if (!host.select(rom)) return std::nullopt;
  Bytes b(10, 0xFF);
  b[0] = 0xBE;
  const Bytes r = host.block(b);
  const Bytes pad(r.begin() + 1, r.end());
  // Byte 7 is the divisor below, so a zero is refused even when the CRC agrees.
  if (check_crc8(pad) != 0 || pad[7] == 0) return std::nullopt;
  const auto half = static_cast<std::int16_t>(pad[0] | (pad[1] << 8));
  return (half >> 1) - 0.25 + static_cast<double>(pad[7] - pad[6]) / pad[7];
}

// Volts on the four channels, one row per sixteenth of a turn; the row number is the direction
// returned. Any two rows differ by more than 0.5 V on some channel, so with a tolerance of 0.25 V
// no reading fits two of them.
constexpr double VANE_TABLE[16][4] = {
    {0.06, 4.64, 4.64, 4.64}, {0.06, 0.06, 4.60, 4.60}, {4.64, 0.06, 4.64, 4.64},
    {4.62, 0.06, 0.06, 4.60}, {4.64, 4.64, 0.06, 4.64}, {4.60, 4.60, 0.06, 0.06},
    {4.64, 4.64, 4.64, 0.06}, {2.36, 4.62, 4.60, 0.06}, {2.38, 4.66, 4.66, 4.66},
    {3.20, 3.20, 4.66, 4.64}, {4.66, 2.38, 4.66, 4.66}, {4.66, 3.18, 3.20, 4.64},
    {4.66, 4.66, 2.38, 4.66}, {4.66, 4.66, 3.18, 3.18}, {4.66, 4.66, 4.66, 2.38},
    {0.06, 4.62, 4.62, 2.34},
};

void atod_setup(Host& host, const sim::Rom& rom) {
  ASSERT_TRUE(host.select(rom));
  const Bytes image = {0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x00, 0x00};
  // The command and address go out only with the first byte; the rest follow in the same
  // transaction, so no reset may come between. Later CRCs start from the address and cover one
  // byte: for i = 1 the block is 01 FF FF FF with seed 9. The last byte returned is the value read
  // back from the chip, outside the CRC.
  for (std::size_t i = 0; i < image.size(); ++i) {
    const auto address = static_cast<std::uint16_t>(8 + i);
    Bytes b;
    std::uint16_t seed = address;
    if (i == 0) {
      b = {0x55, 0x08, 0x00};
      seed = 0;
    }
    b.push_back(image[i]);
    b.insert(b.end(), {0xFF, 0xFF, 0xFF});
    const Bytes r = host.block(b);
    ASSERT_EQ(check_crc16(Bytes(r.begin(), r.end() - 1), seed), 0xB001) << "address " << address;
    ASSERT_EQ(r.back(), image[i]);
  }
}

// Returns 0 to 15, or 16 for a failed exchange as well as for voltages that fit no row.
int atod_direction(Host& host, const sim::Rom& rom) {
  if (!host.select(rom)) return 16;
  const Bytes r = host.block({0x3C, 0x0F, 0x00, 0xFF, 0xFF});
  if (!crc16_ok(r)) return 16;
  // The conversion draws its power from the line, so the pull-up spans the whole wait and is ended
  // before the next read.
  host.strong_pullup();
  host.wait(6ms);
  host.level_normal();
  if (host.block({0xFF}) != Bytes{0xFF}) return 16;
  if (!host.select(rom)) return 16;
  Bytes b = {0xAA, 0x00, 0x00};
  b.resize(13, 0xFF);
  const Bytes m = host.block(b);
  if (!crc16_ok(m)) return 16;
  for (int d = 0; d < 16; ++d) {
    bool match = true;
    for (int k = 0; k < 4 && match; ++k) {
      // Low byte first, scaled so that 65535 is 5.12 V; 0x8000 comes to about 2.56 V.
      const double volts = (m[3 + 2 * k] + 256.0 * m[4 + 2 * k]) * (1.0 / 65535) * 5.12;
      const double diff = VANE_TABLE[d][k] - volts;
      match = diff >= -0.25 && diff <= 0.25;
    }
    if (match) return d;
  }
  return 16;
}

bool switch_apply(Host& host, const sim::Rom& rom, std::uint8_t status) {
  if (!host.select(rom)) return false;
  return crc16_ok(host.block({0x55, 0x07, 0x00, status, 0xFF, 0xFF}));
}

int switch_direction(Host& host, const sim::Rom& sw, const std::vector<sim::Rom>& vane) {
  // The eight chips sit on the even directions and are numbered against the direction count:
  // position 1 is 14, position 7 is 2. Odd directions show up as two neighbouring chips at once.
  static constexpr int VANE_DIRECTION[8] = {0, 14, 12, 10, 8, 6, 4, 2};
  int d = 16;
  if (switch_apply(host, sw, 0x3F)) {
    const auto found = host.family(0x01);
    auto position = [&](const sim::Rom& rom) {
      // An unknown ROM gives the size of the list, 8, which the checks below turn away before it
      // can index the table.
      return static_cast<int>(std::find(vane.begin(), vane.end(), rom) - vane.begin());
    };
    if (found.size() == 1 && position(found[0]) < 8) d = VANE_DIRECTION[position(found[0])];
    if (found.size() == 2 && position(found[0]) < 8 && position(found[1]) < 8) {
      const int d1 = VANE_DIRECTION[position(found[0])], d2 = VANE_DIRECTION[position(found[1])];
      // Neighbours are averaged: 14 and 12 give 13. The pair 0 and 14 straddles the wrap and would
      // average to 7, so it is set to 15.
      d = (d1 == 0 || d2 == 0) && (d1 == 14 || d2 == 14) ? 15 : (d1 + d2) / 2;
    }
  }
  // Runs after a failed reading too. Left on, the vane chips would stay visible to every later
  // search.
  EXPECT_TRUE(switch_apply(host, sw, 0x7F));
  EXPECT_TRUE(host.family(0x01).empty()) << "channel B off again";
  return d;
}

struct Station {
  sim::Rom thermometer{}, counter{}, direction{};
  std::vector<sim::Rom> vane;  // the switch method's chips, in position order
};

// The station's device list as the host keeps it in ini.txt: the example's
// ini file beside the scenario, one printed number a line, then the default
// direction.
std::vector<sim::Rom> ini_devices(const std::string& file) {
  std::vector<sim::Rom> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    sim::Rom rom{};
    // The length test drops the default direction line. An unreadable file gives an empty list,
    // which the caller's size check reports.
    if (line.size() == 16 && sim::parse_rom_text(line, rom)) out.push_back(rom);
  }
  return out;
}

void check_readings(const std::string& name, bool switch_method) {
  const std::string base = std::string(TESSEL_EXAMPLES_DIR) + "/" + name;
  sim::Scenario scenario;
  std::string error;
  ASSERT_TRUE(sim::load_scenario_file(base + ".json", scenario, error)) << error;
  const auto ini = ini_devices(base + ".ini.txt");
  Host host(scenario);
  Station st;
  const auto sensors = host.family(0x10);
  const auto counters = host.family(0x1D);
  const auto directions = host.family(switch_method ? 0x12 : 0x20);
  ASSERT_EQ(sensors.size(), 1u);
  ASSERT_EQ(counters.size(), 1u);
  ASSERT_EQ(directions.size(), 1u);
  st.thermometer = sensors[0];
  st.counter = counters[0];
  st.direction = directions[0];
  // The ini file names the same devices; for the switch method its first eight
  // lines are the vane chips in position order.
  ASSERT_EQ(ini.size(), switch_method ? 11u : 3u);
  for (const sim::Rom& rom : {st.thermometer, st.counter, st.direction})
    EXPECT_NE(std::find(ini.begin(), ini.end(), rom), ini.end()) << sim::rom_text(rom);
  if (switch_method) {
    st.vane.assign(ini.begin(), ini.begin() + 8);
    for (const sim::Rom& rom : st.vane) EXPECT_EQ(rom[0], 0x01);
    EXPECT_TRUE(host.family(0x01).empty()) << "the vane chips are behind channel B";
  } else {
    atod_setup(host, st.direction);
  }

  std::vector<int> directions_seen;
  for (int reading = 0; reading < 8; ++reading) {
    SCOPED_TRACE(reading);
    // Eight readings at this spacing cover about five minutes of simulated weather.
    host.wait(std::chrono::seconds(37));  // spread the readings over the weather's changes
    const auto c1 = counter_fetch(host, st.counter);
    const sim::Time t1 = host.now();
    const auto celsius = temperature_measure(host, st.thermometer);
    // Taken about 1000 ms after the conversion began, while the chip samples at its end, near 750
    // ms; hence the 250 ms taken off in the comparison.
    const sim::Time converted = host.now();
    const int before = host.environment().wind_direction_at(host.now());
    const int direction = switch_method ? switch_direction(host, st.direction, st.vane)
                                        : atod_direction(host, st.direction);
    const sim::Time read_at = host.now();
    const auto c2 = counter_fetch(host, st.counter);
    const sim::Time t2 = host.now();
    // Must come before the optionals are dereferenced below.
    ASSERT_TRUE(c1 && c2 && celsius);

    // The temperature is the air's at the second conversion, to a sixteenth.
    EXPECT_NEAR(*celsius, host.environment().temperature_at(converted - 250ms), 0.1);
    // The direction is the one the wind had while the vane was read (it may
    // turn on to the next sixteenth during the reading).
    const int after = host.environment().wind_direction_at(read_at);
    EXPECT_TRUE(direction == before || direction == after)
        << direction << " read, the wind went from " << before << " to " << after;
    directions_seen.push_back(direction);
    // The speed by the station's formula is the wind's over the interval.
    const double ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    // Unsigned subtraction survives a counter wrap: from 0xFFFFFFFE to 3 is 5 counts. Five counts
    // in 1250 ms give 2 mph. The interval contains the 1000 ms conversion wait, so one count is
    // worth less than 0.5 mph, within the 0.6 allowed.
    const double mph = static_cast<std::uint32_t>(*c2 - *c1) * 1000.0 / ms * 0.5;
    EXPECT_NEAR(mph, host.environment().wind_speed_at(t1 + (t2 - t1) / 2), 0.6);
  }
  // unique() drops only adjacent duplicates, hence the sort. At least three different directions
  // are required, so a vane stuck at one value cannot pass.
  std::sort(directions_seen.begin(), directions_seen.end());
  EXPECT_GT(std::unique(directions_seen.begin(), directions_seen.end()) - directions_seen.begin(), 2)
      << "the weather changes over the readings";
}

TEST(SimWeatherStation, AtodMethodExampleGivesTheEnvironmentsWeather) {
  check_readings("weather_ad", false);
}

TEST(SimWeatherStation, SwitchMethodExampleGivesTheEnvironmentsWeather) {
  check_readings("weather_switch", true);
}

}  // namespace
