// humidity_test: prints the temperature-compensated relative humidity of every humidity
// sensor (a battery monitor chip with the sensor on its A/D input) on the Tessel Net,
// with the supply voltage, output voltage and temperature it was computed from, pass
// after pass until Ctrl-C (or SIGTERM).

#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/program.h"
#include "devices/battery.h"
#include "net/search.h"
#include "serial/timer.h"
#include "tests/start_search.h"
#include "util/console.h"

namespace {

constexpr PortNumber PORT = 0;
constexpr std::int16_t LIST_ROOM = 5;
constexpr std::int16_t SUPPLY = 1;
constexpr std::int16_t SENSOR_OUTPUT = 0;
// With no sensor a pass does nothing; the wait keeps the idle loop off the CPU.
constexpr std::int32_t IDLE_PASS_MS = 200;

// The sensor's output is ratiometric to its supply, which is taken as 4.0 to 5.8 V.
constexpr float SUPPLY_HIGH = 5.8f;
constexpr float SUPPLY_LOW = 4.0f;
// Output / supply = 0.16 + 0.0062 per %RH at 25 degrees Celsius.
constexpr double ZERO_OFFSET = 0.16;
constexpr double SLOPE = 161.29032258064515;  // 1 / 0.0062
// The temperature compensation: true RH = RH / (1.0546 - 0.00216 * T).
constexpr double TEMPERATURE_COEFFICIENT = -0.00216;
constexpr double COMPENSATION = 1.0546;
constexpr double RH_MIN = 0.0;
constexpr double RH_MAX = 100.0;

// A block of numbers only when all three inputs were read: a humidity worked out from a
// failure value would look like a reading. Otherwise one line names what failed.
void read_sensor(const RomNumber& rom) {
  float supply = 0.0f, output = 0.0f;
  double temperature = 0.0;
  const bool supply_read = battery_fetch_voltage(PORT, SUPPLY, rom, supply) != 0;
  const bool output_read = battery_fetch_voltage(PORT, SENSOR_OUTPUT, rom, output) != 0;
  const bool temperature_read = battery_fetch_temperature(PORT, rom, temperature) != 0;
  if (!supply_read || !output_read || !temperature_read) {
    std::printf("\n");
    std::printf("Error reading humidity sensor ");
    print_rom_number(rom);
    const char* separator = ": ";
    for (const auto& [read, what] : {std::pair{supply_read, "supply voltage"},
                                     {output_read, "output voltage"},
                                     {temperature_read, "temperature"}}) {
      if (read) continue;
      std::printf("%s%s", separator, what);
      separator = ", ";
    }
    std::printf("\n");
    std::printf("\n");
    return;
  }
  if (supply > SUPPLY_HIGH)
    supply = SUPPLY_HIGH;
  else if (supply < SUPPLY_LOW)
    supply = SUPPLY_LOW;
  const double uncompensated = (output / supply - ZERO_OFFSET) * SLOPE;
  double humidity = uncompensated / (temperature * TEMPERATURE_COEFFICIENT + COMPENSATION);
  if (humidity > RH_MAX)
    humidity = RH_MAX;
  else if (humidity < RH_MIN)
    humidity = RH_MIN;

  std::printf("\n");
  std::printf("The humidity is:  %4.4f\n", humidity);
  std::printf("Given that the temp was:   %2.2f\n", temperature);
  std::printf("and the volt supply was:   %2.2f\n", static_cast<double>(supply));
  std::printf("with the volt output was:  %2.2f\n", static_cast<double>(output));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* port_name = program_port_argument(
      argc, argv,
      {"humidity_test",
       "Prints the relative humidity of every humidity sensor on the Tessel Net, with\n"
       "the temperature and voltages it comes from, pass after pass, until Ctrl-C.",
       "  0  after Ctrl-C or SIGTERM\n"
       "  1  wrong number of arguments, or the port cannot be acquired\n"
       PROGRAM_COMMON_EXIT_STATUSES});
  if (!port_name) {
    wrapped_print(2, PROGRAM_USAGE);
    return PROGRAM_EXIT_USAGE_OR_PORT;
  }
  if (!program_attach_retrying(PORT, port_name)) {
    wrapped_print(2, "Failed to acquire port.\n");
    return PROGRAM_EXIT_USAGE_OR_PORT;
  }

  bool said_none = false;
  do {
    // The list is rebuilt every pass, so sensors added or removed show up at once.
    std::array<RomNumber, LIST_ROOM> list{};
    // A search that ended on a failed step may have missed sensors: tried again, quietly.
    const std::int16_t count =
        collect_family_retrying(PORT, list.data(), BATTERY_FAMILY, LIST_ROOM, nullptr);
    if (count == 0 && !said_none)
      std::printf("No humidity sensor found on the Tessel Network, searching again.\n");
    said_none = count == 0;
    if (count == 0) timer_delay(IDLE_PASS_MS);
    for (std::int16_t i = 0; i < count; ++i) read_sensor(list[static_cast<std::size_t>(i)]);
  } while (!program_stop_requested());

  program_release(PORT);
  wrapped_print(2, "Port released.\n");
  return program_exit_status();
}
