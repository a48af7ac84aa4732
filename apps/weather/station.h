#pragma once
// The weather station: which chips make it up (from "ini.txt" or found on the bus),
// and one reading of temperature, wind direction and wind speed.

#include <array>
#include <cstddef>
#include <cstdint>

#include "devices/atod.h"
#include "util/types.h"

// The weather station works on this port slot.
inline constexpr PortNumber STATION_PORT = 1;
// Directions step around the compass in sixteenths; this one means "not known".
inline constexpr std::int16_t NO_DIRECTION = 16;
inline constexpr std::size_t VANE_CHIPS = 8;
inline constexpr std::uint8_t VANE_FAMILY = 0x01;
// Room for the reasons of a failed setup: a few chips with their numbers.
inline constexpr std::size_t SETUP_FAILURE_SIZE = 160;
// A reading's exchange that the line damaged is tried this many times in all before
// the reading counts as failed.
inline constexpr int STATION_READ_TRIES = 5;

struct WeatherStation {
    RomNumber direction_rom{};    // the KT617 (A/D method) or the KT773 (switch method)
    RomNumber temperature_rom{};  // the KT315
    RomNumber counter_rom{};      // the KT551
    // The KT738 chips of the switch method; entry k stands for vane position k.
    std::array<RomNumber, VANE_CHIPS> vane_roms{};
    atod_control control{};       // as written into the KT617
    std::int16_t switch_method = 0;
    std::int16_t atod_method = 0;
    std::int16_t direction_found = 0;
    std::int16_t temperature_found = 0;
    std::int16_t counter_found = 0;
    std::int16_t vane_count = 0;
    std::int16_t direction_offset = 0;  // subtracted from every direction read
    // Set by a failed station_setup when the failure came from the bus (a device that did
    // not answer, a write that failed): trying again may succeed. Clear when the station
    // itself is wrong (an incomplete ini.txt, a file that cannot be written).
    std::int16_t setup_may_succeed_later = 0;
    // What the setup has done so far, kept for station_setup_again: each chip that
    // answered, the converter's settings written and read back, the file read.
    std::int16_t direction_answered = 0;
    std::int16_t temperature_answered = 0;
    std::int16_t counter_answered = 0;
    std::int16_t converter_written = 0;
    std::int16_t read_from_file = 0;
    std::int16_t file_unreadable = 0;  // an ini.txt is there but cannot be read: never replaced
    // What the last failed setup attempt could not do (which chip, which step), for the
    // program's message; empty after a complete setup.
    char setup_failure[SETUP_FAILURE_SIZE] = {};
};

// Reads "ini.txt" in the current directory, or, when it is missing, finds an A/D-method
// station on the bus and writes the file. Configures the KT617. 1 when the station is
// complete and every listed device answered.
std::int16_t station_setup(PortNumber port, WeatherStation& station);

// A later attempt after a failed station_setup: redoes only what failed (a chip that did
// not answer, a search cut short, the converter's settings) and keeps what the earlier
// attempts found. Same result as station_setup; prints no Found line again.
std::int16_t station_setup_again(PortNumber port, WeatherStation& station);

// Whether try number `attempt` (0 first) of a reading's exchange is to be made. The
// first always is. A later one is not when the adapter itself stopped answering during
// the two tries before (the re-detection after the failed exchange got no answer
// either), since each try would then only wait out the line. Takes the codes off the
// error stack.
bool station_worth_trying(int attempt);

// A verify damaged on the line looks like a chip that does not answer: rom (which
// becomes the port's current_rom) counts as absent only when it does not answer three
// times. 1 when it answered.
std::int16_t station_chip_answers(PortNumber port, const RomNumber& rom);

// Writes the station's control image into the KT617 (the settings the readings rely on);
// 1 when the chip holds them (a write the line damaged is read back and repeated).
std::int16_t station_write_converter(PortNumber port, const WeatherStation& station);

// One record: temperature in degrees F (written only when it was read), direction
// 0..15 or NO_DIRECTION, speed in miles per hour. 1 when both counter readings and the
// temperature reading succeeded.
std::int16_t station_read(PortNumber port, const WeatherStation& station, float& temperature,
                          std::int16_t& direction, double& speed);
// The direction corrected by direction_offset, 0..15, or NO_DIRECTION.
std::int16_t wind_direction(PortNumber port, const WeatherStation& station);
// The direction as the vane gives it, 0..15, or NO_DIRECTION.
std::int16_t wind_direction_raw(PortNumber port, const WeatherStation& station);
