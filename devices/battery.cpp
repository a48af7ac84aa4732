#include "devices/battery.h"

#include <array>

#include "link/block.h"
#include "link/bus.h"
#include "net/crc.h"
#include "net/search.h"
#include "net/select.h"
#include "serial/timer.h"
#include "util/console.h"

namespace {

constexpr std::uint8_t CMD_RECALL = 0xB8;
constexpr std::uint8_t CMD_READ_SCRATCHPAD = 0xBE;
constexpr std::uint8_t CMD_WRITE_SCRATCHPAD = 0x4E;
constexpr std::uint8_t CMD_COPY_SCRATCHPAD = 0x48;
constexpr std::uint8_t CMD_CONVERT_VOLTAGE = 0xB4;
constexpr std::uint8_t CMD_CONVERT_TEMPERATURE = 0x44;
constexpr std::uint8_t PAGE_0 = 0x00;

// Page 0: configuration, temperature (2 bytes), voltage (2 bytes), three more.
constexpr std::size_t PAGE_SIZE = 8;
constexpr std::size_t CONFIG = 0;
constexpr std::size_t TEMPERATURE_LOW = 1;
constexpr std::size_t TEMPERATURE_HIGH = 2;
constexpr std::size_t VOLTAGE_LOW = 3;
constexpr std::size_t VOLTAGE_HIGH = 4;
// Configuration bit 3: the converter measures the supply (set) or the A/D pin (clear).
constexpr std::uint8_t INPUT_SUPPLY = 0x08;
// Status bit 6: the converter is still busy, the voltage bytes hold an older result.
constexpr std::uint8_t CONVERTER_BUSY = 0x40;
// Status bit 4: the temperature conversion is still running.
constexpr std::uint8_t TEMPERATURE_BUSY = 0x10;

constexpr float VOLTS_PER_COUNT = 0.01f;
// 655.35 V in both voltage bytes: never a reading (the chip measures up to 10 V).
constexpr std::uint8_t NO_RECALL_MARK = 0xFF;
// The top 13 bits of the temperature register, 0.03125 degrees Celsius per count.
constexpr int TEMPERATURE_SHIFT = 3;
constexpr double DEGREES_PER_COUNT = 0.03125;
// The chip's temperature conversion takes up to 10 ms.
constexpr std::int32_t TEMPERATURE_WAIT_MS = 10;

// The chip reads 0 while it copies or converts (at most 10 ms). The wait gives up well
// after that, also counted in polls, so a silent or failing link cannot hold it.
constexpr std::uint32_t BUSY_LIMIT_MS = 100;
constexpr int BUSY_POLLS_MAX = 64;
// Passes of a voltage reading that find the converter still set to the other input.
constexpr int VOLTAGE_PASSES_MAX = 4;
// Tries of one step whose exchange the line damaged (a selection, a check code, bytes
// lost, a recall or a conversion the chip did not take). Steps are read-only or are
// checked by reading back before they are repeated, so only the faults cost time.
constexpr int STEP_TRIES = 5;

constexpr float NO_VOLTAGE = -1.0f;
constexpr double NO_TEMPERATURE = -1.0;
constexpr double NO_RECALL = 0.0;

using Page = std::array<std::uint8_t, PAGE_SIZE>;

void address(PortNumber port, const RomNumber& rom) {
  RomNumber number = rom;
  rom_number(port, number, ROM_SET);
}

// Selects the chip, then sends one command block without a reset ahead of it.
bool command_block(PortNumber port, std::uint8_t* block, std::int16_t length) {
  return device_select(port) && bus_exchange_block(port, 0, block, length);
}

// Copies page 0 of the chip's memory into its scratchpad; the chip is selected already.
bool send_recall(PortNumber port) {
  std::array<std::uint8_t, 2> block = {CMD_RECALL, PAGE_0};
  return bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(block.size()));
}

// The selection and the recall in one exchange: a recall reaches no chip when the
// selection failed, so it does no harm then.
bool recall_page0(PortNumber port) {
  std::array<std::uint8_t, 2> block = {CMD_RECALL, PAGE_0};
  return device_select_block(port, block.data(), static_cast<std::int16_t>(block.size())) != 0;
}

// Reads the scratchpad's page 0; true with its 8 bytes in page and its CRC8 good.
bool read_page0(PortNumber port, Page& page) {
  std::array<std::uint8_t, 2 + PAGE_SIZE + 1> block{};
  block.fill(0xFF);
  block[0] = CMD_READ_SCRATCHPAD;
  block[1] = PAGE_0;
  // A read: it goes out with the selection, in one exchange.
  if (!device_select_block(port, block.data(), static_cast<std::int16_t>(block.size()))) return false;
  crc8_seed(port, 0);
  std::uint8_t check = 0;
  for (std::size_t i = 2; i < block.size(); ++i) check = crc8_add(port, block[i]);
  if (check != 0) return false;
  for (std::size_t i = 0; i < PAGE_SIZE; ++i) page[i] = block[2 + i];
  return true;
}

// Reads bytes until the chip stops answering 0 (its copy or conversion is done).
bool wait_until_done(PortNumber port) {
  const std::uint32_t start = timer_clock();
  for (int poll = 0; poll < BUSY_POLLS_MAX; ++poll) {
    if (bus_fetch_byte(port) != 0) return true;
    if (timer_clock() - start > BUSY_LIMIT_MS) return false;
  }
  return false;
}

bool measures_supply(const Page& page) { return (page[CONFIG] & INPUT_SUPPLY) != 0; }

// Sends a convert command to the selected chip with one byte of read slots straight
// after it, in one block: a chip that took the command is busy then and reads 0. The
// echo alone cannot tell: a chip cut off for a moment leaves the line to echo the byte,
// and the results it shows later are an earlier conversion's.
constexpr std::int16_t CONVERT_STARTED = 1;
constexpr std::int16_t CONVERT_NOT_ECHOED = 0;
constexpr std::int16_t CONVERT_NOT_BUSY = -1;
std::int16_t start_conversion(PortNumber port, std::uint8_t command) {
  std::array<std::uint8_t, 2> block = {command, 0xFF};
  if (!bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(block.size())) ||
      block[0] != command)
    return CONVERT_NOT_ECHOED;
  return block[1] == 0x00 ? CONVERT_STARTED : CONVERT_NOT_BUSY;
}

// Selects the chip and starts a conversion, again while that failed; before each retry
// the conversion that may have started after all is given its time. The result of the
// last try.
std::int16_t convert_retried(PortNumber port, std::uint8_t command) {
  std::int16_t started = CONVERT_NOT_ECHOED;
  for (int tries = 0; tries < STEP_TRIES && started != CONVERT_STARTED; ++tries) {
    if (tries > 0) timer_delay(TEMPERATURE_WAIT_MS);
    started = device_select(port) ? start_conversion(port, command) : CONVERT_NOT_BUSY;
  }
  return started;
}

// Page 0 recalled into the scratchpad and read, again while the line damaged that or
// `stale` says the page is not yet the one wanted (a result still being made, a recall
// the chip missed). Read-only, so a try costs only its exchanges.
// A read the line damaged is made again without a new recall: the scratchpad still
// holds the page; a stale page is recalled again after a wait.
template <typename Stale>
bool read_page0_retried(PortNumber port, Page& page, Stale stale) {
  int recalls = 0, reads = 0;
  bool recalled = false;
  while (recalls < STEP_TRIES && reads < STEP_TRIES) {
    if (!recalled) {
      ++recalls;
      recalled = recall_page0(port);
      if (!recalled) continue;
    }
    ++reads;
    if (!read_page0(port, page)) continue;
    if (!stale(page)) return true;
    recalled = false;
    timer_delay(TEMPERATURE_WAIT_MS);
  }
  return false;
}

bool never_stale(const Page&) { return false; }

}  // namespace

namespace {

// One write of the input choice (scratchpad, then copy); the page as read before it.
bool write_input(PortNumber port, std::int16_t supply, const Page& page) {
  // Only the input bit changes: the other page-0 bytes go back as they were read, so
  // the chip's other settings stay as they are.
  std::array<std::uint8_t, 2 + PAGE_SIZE> write{};
  write[0] = CMD_WRITE_SCRATCHPAD;
  write[1] = PAGE_0;
  for (std::size_t i = 0; i < PAGE_SIZE; ++i) write[2 + i] = page[i];
  // The copy takes only the configuration from the scratchpad; its voltage bytes are
  // marked, so that a later recall the chip missed (cut off for a moment while the echo
  // came back whole) shows the mark instead of the voltage of the other input.
  write[2 + VOLTAGE_LOW] = NO_RECALL_MARK;
  write[2 + VOLTAGE_HIGH] = NO_RECALL_MARK;
  if (supply)
    write[2 + CONFIG] |= INPUT_SUPPLY;
  else
    write[2 + CONFIG] &= static_cast<std::uint8_t>(~INPUT_SUPPLY);
  if (!command_block(port, write.data(), static_cast<std::int16_t>(write.size()))) return false;

  std::array<std::uint8_t, 2> copy = {CMD_COPY_SCRATCHPAD, PAGE_0};
  if (!command_block(port, copy.data(), static_cast<std::int16_t>(copy.size()))) return false;
  return wait_until_done(port);
}

}  // namespace

std::int16_t battery_set_input(PortNumber port, std::int16_t supply, const RomNumber& rom) {
  address(port, rom);
  // A write that failed is looked at (the page read again) before it is repeated. One
  // that went well is checked by the reading that follows: the page it reads shows the
  // input the conversion measured.
  for (int tries = 0; tries < STEP_TRIES; ++tries) {
    Page page{};
    if (!read_page0_retried(port, page, never_stale)) return 0;
    if (measures_supply(page) == (supply != 0)) return 1;
    if (write_input(port, supply, page)) return 1;
  }
  return 0;
}

std::int16_t battery_fetch_voltage(PortNumber port, std::int16_t supply, const RomNumber& rom,
                                   float& volts) {
  for (int pass = 0; pass < VOLTAGE_PASSES_MAX; ++pass) {
    if (!battery_set_input(port, supply, rom)) return 0;
    // A conversion or recall that did not happen would leave an old result (maybe of
    // the other input) in the page, so every step must succeed.
    const std::int16_t started = convert_retried(port, CMD_CONVERT_VOLTAGE);
    if (started == CONVERT_NOT_ECHOED) wrapped_print(2, "DIDN'T WRITE CORRECTLY\n");
    if (started != CONVERT_STARTED) return 0;
    // A poll the line lost outlasts the wait; the page's busy flag tells whether the
    // conversion had ended, so the read decides.
    wait_until_done(port);
    // A busy poll misread as done would pass an older result off as new, and a recall
    // the chip missed shows the mark the input's write left: read again, later.
    Page page{};
    const auto stale = [](const Page& p) {
      return (p[CONFIG] & CONVERTER_BUSY) != 0 ||
             (p[VOLTAGE_HIGH] == NO_RECALL_MARK && p[VOLTAGE_LOW] == NO_RECALL_MARK);
    };
    if (!read_page0_retried(port, page, stale)) return 0;
    // Set to the other input (the chip lost its setting): the conversion measured the
    // wrong one; go again.
    if (measures_supply(page) != (supply != 0)) continue;
    const unsigned counts = page[VOLTAGE_HIGH] * 256u + page[VOLTAGE_LOW];
    volts = static_cast<float>(counts) * VOLTS_PER_COUNT;
    return 1;
  }
  return 0;
}

float battery_read_voltage(PortNumber port, std::int16_t supply, const RomNumber& rom) {
  float volts = NO_VOLTAGE;
  return battery_fetch_voltage(port, supply, rom, volts) ? volts : NO_VOLTAGE;
}

std::int16_t battery_fetch_temperature(PortNumber port, const RomNumber& rom, double& degrees) {
  address(port, rom);
  // Without the conversion, or with it still running, the page holds an older reading.
  if (convert_retried(port, CMD_CONVERT_TEMPERATURE) != CONVERT_STARTED) return 0;
  timer_delay(TEMPERATURE_WAIT_MS);
  Page page{};
  const auto stale = [](const Page& p) { return (p[CONFIG] & TEMPERATURE_BUSY) != 0; };
  if (!read_page0_retried(port, page, stale)) return 0;
  const auto raw = static_cast<std::int16_t>(page[TEMPERATURE_HIGH] << 8 | page[TEMPERATURE_LOW]);
  degrees = (raw >> TEMPERATURE_SHIFT) * DEGREES_PER_COUNT;
  return 1;
}

double battery_read_temperature(PortNumber port, const RomNumber& rom) {
  address(port, rom);
  if (device_select(port)) bus_send_byte(port, CMD_CONVERT_TEMPERATURE);
  timer_delay(TEMPERATURE_WAIT_MS);
  // Without the selection the recall is skipped; a failed recall itself is reported.
  if (device_select(port) && !send_recall(port)) return NO_RECALL;
  Page page{};
  if (!read_page0(port, page)) return NO_TEMPERATURE;
  const auto raw = static_cast<std::int16_t>(page[TEMPERATURE_HIGH] << 8 | page[TEMPERATURE_LOW]);
  return (raw >> TEMPERATURE_SHIFT) * DEGREES_PER_COUNT;
}
