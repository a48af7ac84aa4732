// One weather record: temperature, wind direction by either vane method, wind speed.

#include <array>
#include <cstdio>

#include "apps/weather/station.h"
#include "devices/atod.h"
#include "devices/counter.h"
#include "devices/switch.h"
#include "devices/temperature.h"
#include "net/search.h"
#include "net/select.h"
#include "serial/timer.h"

namespace {

// The anemometer's revolutions are counted on this page of the counter chip.
constexpr std::uint16_t WIND_COUNTER_PAGE = 15;

// The direction each vane chip stands for, by its position in vane_roms.
constexpr std::array<std::int16_t, VANE_CHIPS> vane_direction = {0, 14, 12, 10, 8, 6, 4, 2};

// Channel A-D volts the vane gives for each direction.
constexpr double atod_direction_table[16][ATOD_CHANNELS] = {
    {0.06, 4.64, 4.64, 4.64}, {0.06, 0.06, 4.60, 4.60}, {4.64, 0.06, 4.64, 4.64},
    {4.62, 0.06, 0.06, 4.60}, {4.64, 4.64, 0.06, 4.64}, {4.60, 4.60, 0.06, 0.06},
    {4.64, 4.64, 4.64, 0.06}, {2.36, 4.62, 4.60, 0.06}, {2.38, 4.66, 4.66, 4.66},
    {3.20, 3.20, 4.66, 4.64}, {4.66, 2.38, 4.66, 4.66}, {4.66, 3.18, 3.20, 4.64},
    {4.66, 4.66, 2.38, 4.66}, {4.66, 4.66, 3.18, 3.18}, {4.66, 4.66, 4.66, 2.38},
    {0.06, 4.62, 4.62, 2.34}};
constexpr double MATCH_TOLERANCE = 0.25;

constexpr float FAHRENHEIT_SCALE = 1.8f;
constexpr float FAHRENHEIT_ZERO = 32.0f;
constexpr double MS_PER_SECOND = 1000.0;
// The wind speed in miles per hour is half the counter's rise per second.
constexpr double COUNTS_TO_MPH = 0.5;
constexpr std::int32_t SWITCH_RETRY_MS = 10;
// A whole temperature measurement takes two seconds: tried again, but only while the
// sensor answers (an unplugged one would only stretch the pass).
constexpr int TEMPERATURE_TRIES = 3;
// A vane search is an exchange per chip and one more, any of which the line may spoil,
// and a failed step starts the search over: it gets more tries than one exchange.
constexpr int VANE_SEARCH_TRIES = 2 * STATION_READ_TRIES;
// channel_info bit: channel B off.
constexpr std::int16_t CHANNEL_B_OFF = 0x02;

// The counter read again while the line damages it (a read changes nothing in the chip).
// time is taken as soon as the count was read, so that a retry does not stretch the
// interval the wind speed is measured over.
bool fetch_count(PortNumber port, const WeatherStation& station, std::uint32_t& count,
                 std::uint32_t& time) {
    for (int k = 0; k < STATION_READ_TRIES && station_worth_trying(k); ++k) {
        if (counter_fetch(port, station.counter_rom, WIND_COUNTER_PAGE, count) != 0) {
            time = timer_clock();
            return true;
        }
    }
    time = timer_clock();
    return false;
}

// Channel B switched on or off. A write whose answer the line damaged may have been
// done all the same: the switch is asked first and written again only when it is not
// in the state wanted.
bool set_channel_b(PortNumber port, const WeatherStation& station, bool on) {
    switch_settings settings;
    settings.channel_b_on = on ? 1 : 0;
    settings.channel_a_on = 0;
    for (int k = 0; k < STATION_READ_TRIES && station_worth_trying(k); ++k) {
        if (k == 1) {
            timer_delay(SWITCH_RETRY_MS);
        }
        if (switch_apply(port, station.direction_rom, settings) != 0) {
            return true;
        }
        const std::int16_t info = switch_query(port, 0);
        if (info >= 0 && ((info & CHANNEL_B_OFF) == 0) == on) {
            return true;
        }
    }
    return false;
}

// The vane chips behind channel B. A search that ended on a failed step may have missed
// the second chip, and one chip where the vane lies between two would give a wrong
// direction; a discrepancy flag damaged on the line also ends a search early, without
// any check code noticing, so a one-chip answer needs a second search that agrees.
// Searched again while the line spoils the answer. -1 when it never held.
std::int16_t collect_vane(PortNumber port, std::array<RomNumber, VANE_CHIPS>& found) {
    for (int k = 0; k < VANE_SEARCH_TRIES && station_worth_trying(k); ++k) {
        const std::int16_t n =
            collect_family(port, found.data(), VANE_FAMILY, static_cast<std::int16_t>(VANE_CHIPS));
        if (search_failed[port] != 0) {
            continue;
        }
        if (n != 1) {
            return n;
        }
        std::array<RomNumber, VANE_CHIPS> again{};
        const std::int16_t m =
            collect_family(port, again.data(), VANE_FAMILY, static_cast<std::int16_t>(VANE_CHIPS));
        if (search_failed[port] == 0 && m == 1 && again[0] == found[0]) {
            return 1;
        }
    }
    return -1;
}

std::int16_t find_vane(const WeatherStation& station, const RomNumber& rom, std::int16_t skip) {
    for (std::size_t k = 0; k < VANE_CHIPS; ++k) {
        if (static_cast<std::int16_t>(k) != skip && station.vane_roms[k] == rom) {
            return static_cast<std::int16_t>(k);
        }
    }
    return -1;
}

std::int16_t direction_by_switch(PortNumber port, const WeatherStation& station) {
    std::int16_t d = NO_DIRECTION;
    std::array<RomNumber, VANE_CHIPS> found{};
    std::int16_t n = 0;

    if (set_channel_b(port, station, true)) {
        n = collect_vane(port, found);
    } else {
        std::printf("Error on setting up the switch\n");
    }

    if (n == 1) {
        const std::int16_t k = find_vane(station, found[0], -1);
        if (k >= 0) {
            d = vane_direction[static_cast<std::size_t>(k)];
        }
    } else if (n == 2) {
        // The vane lies between two chips. A chip not among vane_roms gives no direction.
        const std::int16_t k1 = find_vane(station, found[0], -1);
        const std::int16_t k2 = k1 >= 0 ? find_vane(station, found[1], k1) : -1;
        if (k2 >= 0) {
            const std::int16_t d1 = vane_direction[static_cast<std::size_t>(k1)];
            const std::int16_t d2 = vane_direction[static_cast<std::size_t>(k2)];
            // Between chip 0 (direction 0) and the chip of direction 14 lies 15.
            if ((d1 == 0 && d2 == 14) || (d1 == 14 && d2 == 0)) {
                d = 15;
            } else {
                d = static_cast<std::int16_t>((d1 + d2) / 2);
            }
        }
    }

    if (!set_channel_b(port, station, false)) {
        std::printf("Failed to close channel B\n");
    }
    return d;
}

enum class Converted { volts, no_conversion, no_results };

// A conversion and the read of its results; the driver makes each again while the line
// damages it, so trying here as well would only multiply its tries.
Converted convert_and_fetch(PortNumber port, const WeatherStation& station, atod_volts& volts) {
    if (atod_start_conversion(port, 0, station.direction_rom) == 0) {
        return Converted::no_conversion;
    }
    if (atod_fetch_volts(port, 0, station.direction_rom, volts, station.control) == 0) {
        return Converted::no_results;
    }
    return Converted::volts;
}

// A converter that lost power for a moment comes back on its power-on settings, which a
// whole read shows: only then are the settings written again (and read back),
// and the reading made once more. A read that noise spoiled rewrites nothing.
std::int16_t direction_by_atod(PortNumber port, const WeatherStation& station) {
    atod_volts volts{};
    Converted got = convert_and_fetch(port, station, volts);
    if (got == Converted::no_results && atod_settings_lost[port] != 0 &&
        station_write_converter(port, station) != 0) {
        got = convert_and_fetch(port, station, volts);
    }
    if (got == Converted::no_conversion) {
        return NO_DIRECTION;
    }
    if (got == Converted::no_results) {
        std::printf("\n");
        std::printf("\nError reading channel, verify device present: %d\n", device_confirm(port, 0));
        return NO_DIRECTION;
    }
    for (std::int16_t k = 0; k < 16; ++k) {
        bool match = true;
        for (std::size_t channel = 0; channel < ATOD_CHANNELS && match; ++channel) {
            const double difference = atod_direction_table[k][channel] - volts[channel];
            match = difference >= -MATCH_TOLERANCE && difference <= MATCH_TOLERANCE;
        }
        if (match) {
            return k;
        }
    }
    return NO_DIRECTION;
}

}  // namespace

std::int16_t wind_direction_raw(PortNumber port, const WeatherStation& station) {
    if (station.switch_method != 0) {
        return direction_by_switch(port, station);
    }
    if (station.atod_method != 0) {
        return direction_by_atod(port, station);
    }
    return NO_DIRECTION;
}

std::int16_t wind_direction(PortNumber port, const WeatherStation& station) {
    const std::int16_t raw = wind_direction_raw(port, station);
    if (raw == NO_DIRECTION) {
        return raw;
    }
    // Reduced into 0..15 so that any default direction in the file gives a compass point.
    int d = (raw - station.direction_offset) % 16;
    if (d < 0) {
        d += 16;
    }
    return static_cast<std::int16_t>(d);
}

std::int16_t station_read(PortNumber port, const WeatherStation& station, float& temperature,
                          std::int16_t& direction, double& speed) {
    std::int16_t result = 1;
    std::uint32_t c1 = 0;
    std::uint32_t c2 = 0;

    std::uint32_t t1 = 0;
    std::uint32_t t2 = 0;

    if (!fetch_count(port, station, c1, t1)) {
        std::printf("\nError reading counter, verify device present:%d\n", device_confirm(port, 0));
        result = 0;
    }

    float celsius = 0.0f;
    std::int16_t measured = temperature_measure(port, station.temperature_rom, celsius);
    std::int16_t present = 1;
    for (int k = 1; k < TEMPERATURE_TRIES && measured == 0; ++k) {
        present = station_chip_answers(port, station.temperature_rom);
        if (present == 0) {
            break;
        }
        measured = temperature_measure(port, station.temperature_rom, celsius);
    }
    if (measured != 0) {
        temperature = static_cast<float>(static_cast<double>(FAHRENHEIT_SCALE) * celsius +
                                         static_cast<double>(FAHRENHEIT_ZERO));
    } else {
        // The answer of a sensor just asked is not asked for again.
        std::printf("\nError reading temperature, verify device present:%d\n",
                    present != 0 ? device_confirm(port, 0) : 0);
        result = 0;
    }

    direction = wind_direction(port, station);

    if (!fetch_count(port, station, c2, t2)) {
        std::printf("Error reading counter, verify device present:%d\n", device_confirm(port, 0));
        result = 0;
    }

    // Unsigned differences keep a counter wrap (and a clock wrap) right.
    const std::uint32_t rise = c2 - c1;
    const std::uint32_t elapsed = t2 - t1;
    speed = elapsed == 0 ? 0.0 : rise * MS_PER_SECOND / elapsed * COUNTS_TO_MPH;
    return result;
}
