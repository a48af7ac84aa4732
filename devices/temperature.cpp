#include "devices/temperature.h"

#include <array>

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "net/crc.h"
#include "net/search.h"
#include "net/select.h"
#include "serial/timer.h"

namespace {

constexpr std::uint8_t CMD_CONVERT = 0x44;
constexpr std::uint8_t CMD_READ_SCRATCHPAD = 0xBE;
// The conversion draws its current from the strong pull-up for this long.
constexpr std::int32_t CONVERSION_MS = 1000;
constexpr int TRIES = 2;
// Scratchpad positions within the exchanged block (block[0] is the command).
constexpr std::size_t TEMP_LOW = 1;
constexpr std::size_t TEMP_SIGN = 2;
constexpr std::size_t COUNT_REMAIN = 7;
constexpr std::size_t COUNT_PER_DEGREE = 8;

// What the scratchpad holds after the sensor powers up (85 degrees), before any
// conversion. A sensor plugged in while its convert command went by answers with it.
bool power_on_reading(const std::array<std::uint8_t, 10>& block) {
    return block[TEMP_LOW] == 0xAA && block[TEMP_SIGN] == 0x00 && block[COUNT_REMAIN] == 0x0C &&
           block[COUNT_PER_DEGREE] == 0x10;
}

}  // namespace

std::int16_t temperature_measure(PortNumber port, const RomNumber& rom, float& celsius) {
    RomNumber current = rom;
    rom_number(port, current, 0);
    std::int16_t stored = 0;
    bool power_on_seen = false;

    for (int attempt = 0; attempt < TRIES; ++attempt) {
        // Selection and convert command in one exchange, as are selection and reading.
        const std::int16_t convert = device_select_powered_byte(port, CMD_CONVERT);
        if (convert == SELECT_NOT_SELECTED) {
            continue;
        }
        if (convert != SELECT_DONE) {
            return 0;
        }
        timer_delay(CONVERSION_MS);
        std::array<std::uint8_t, 10> block{};
        block.fill(0xFF);
        block[0] = CMD_READ_SCRATCHPAD;
        // The selection ends the pull-up first, in the same exchange; a pull-up that
        // did not end ends the measurement.
        if (device_select_block(port, block.data(), static_cast<std::int16_t>(block.size())) == 0) {
            if (adapter_level[port] != LEVEL_NORMAL) {
                return 0;
            }
            continue;
        }
        crc8_seed(port, 0);
        std::uint8_t crc = 0;
        for (std::size_t i = 1; i < block.size(); ++i) {
            crc = crc8_add(port, block[i]);
        }
        if (crc != 0) {
            continue;
        }

        // Whole degrees, rounded toward minus infinity: the half-degree count halved.
        std::uint16_t whole = static_cast<std::uint8_t>(block[TEMP_LOW] >> 1);
        if ((block[TEMP_SIGN] & 0x01) != 0) {
            whole |= 0xFF80;
        }
        const double degrees = static_cast<std::int16_t>(whole);
        const double remain = block[COUNT_REMAIN];
        const double per_degree = block[COUNT_PER_DEGREE];
        const double d = per_degree - remain;
        // A count difference of exactly one on the first conversion is suspect.
        if (d == 1.0 && attempt == 0) {
            continue;
        }
        if (per_degree == 0.0) {
            return 0;
        }
        // The power-on value counts only when both conversions gave it: then it is
        // the air's temperature and not a sensor that missed its convert command.
        if (power_on_reading(block)) {
            const bool confirmed = power_on_seen;
            power_on_seen = true;
            if (!confirmed) {
                continue;
            }
        }
        celsius = static_cast<float>(degrees + (d / per_degree - 0.25));
        stored = 1;
    }
    return stored;
}
