// humidity_test: prints the temperature-compensated relative humidity of every humidity
// sensor (a battery monitor chip with the sensor on its A/D input) on the Tessel Net,
// with the supply voltage, output voltage and temperature it was computed from, pass
// after pass until Ctrl-C (or SIGTERM).

#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/program.h"
#include "devices/battery.h"
#include "link/adapter.h"
#include "net/search.h"
#include "util/console.h"

namespace {

constexpr PortNumber PORT = 0;
constexpr std::int16_t LIST_ROOM = 5;
constexpr std::int16_t SUPPLY = 1;
constexpr std::int16_t SENSOR_OUTPUT = 0;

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

void read_sensor(const RomNumber& rom) {
  float supply = battery_read_voltage(PORT, SUPPLY, rom);
  if (supply > SUPPLY_HIGH)
    supply = SUPPLY_HIGH;
  else if (supply < SUPPLY_LOW)
    supply = SUPPLY_LOW;
  const float output = battery_read_voltage(PORT, SENSOR_OUTPUT, rom);
  const double uncompensated = (output / supply - ZERO_OFFSET) * SLOPE;
  const double temperature = battery_read_temperature(PORT, rom);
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
  if (!port_attach(PORT, port_name)) {
    wrapped_print(2, "Failed to acquire port.\n");
    return PROGRAM_EXIT_USAGE_OR_PORT;
  }

  do {
    // The list is rebuilt every pass, so sensors added or removed show up at once.
    std::array<RomNumber, LIST_ROOM> list{};
    const std::int16_t count = collect_family(PORT, list.data(), BATTERY_FAMILY, LIST_ROOM);
    for (std::int16_t i = 0; i < count; ++i) read_sensor(list[static_cast<std::size_t>(i)]);
  } while (!program_stop_requested());

  program_release(PORT);
  wrapped_print(2, "Port released.\n");
  return program_exit_status();
}
