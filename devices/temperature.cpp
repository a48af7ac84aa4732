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
constexpr std::uint8_t CMD_WRITE_SCRATCHPAD = 0x4E;  // the two alarm bytes, not their EEPROM
constexpr std::uint8_t CMD_RECALL = 0xB8;            // the alarm bytes back from EEPROM
// The conversion draws its current from the strong pull-up for this long.
constexpr std::int32_t CONVERSION_MS = 1000;
constexpr int TRIES = 2;
// Reading the scratchpad changes nothing in the chip, so a read that came back damaged
// or short is simply made again, without a new conversion.
constexpr int READ_TRIES = 3;
// Scratchpad positions within the exchanged block (block[0] is the command).
constexpr std::size_t TEMP_LOW = 1;
constexpr std::size_t TEMP_SIGN = 2;
constexpr std::size_t ALARM_HIGH = 3;
constexpr std::size_t ALARM_LOW = 4;
constexpr std::size_t COUNT_REMAIN = 7;
constexpr std::size_t COUNT_PER_DEGREE = 8;
// The marker in the alarm bytes: limits (126 and -127 degrees, or one nearer 85 when
// the byte holds that already) that the marked conversion at 85 degrees does not
// alarm on.
constexpr std::uint8_t MARK_HIGH = 0x7E;
constexpr std::uint8_t MARK_LOW = 0x81;

std::uint8_t mark(std::uint8_t held, std::uint8_t marker, std::int8_t toward_85) {
    return held == marker ? static_cast<std::uint8_t>(marker + toward_85) : marker;
}

using Scratchpad = std::array<std::uint8_t, 10>;

// What the scratchpad holds after the sensor powers up (85 degrees), before any
// conversion: a sensor that lost power during its conversion answers with it too.
bool power_on_reading(const Scratchpad& block) {
    return block[TEMP_LOW] == 0xAA && block[TEMP_SIGN] == 0x00 && block[COUNT_REMAIN] == 0x0C &&
           block[COUNT_PER_DEGREE] == 0x10;
}

enum class Read { done, failed, abort };

// Selects the sensor and reads its scratchpad into block[1..9], CRC8 checked, up to
// READ_TRIES times. abort: the pull-up did not end, the measurement must stop.
Read read_scratchpad(PortNumber port, Scratchpad& block) {
    for (int i = 0; i < READ_TRIES; ++i) {
        block.fill(0xFF);
        block[0] = CMD_READ_SCRATCHPAD;
        // The selection ends the pull-up first, in the same exchange.
        if (device_select_block(port, block.data(), static_cast<std::int16_t>(block.size())) == 0) {
            if (adapter_level[port] != LEVEL_NORMAL) {
                return Read::abort;
            }
            continue;
        }
        crc8_seed(port, 0);
        std::uint8_t crc = 0;
        for (std::size_t k = 1; k < block.size(); ++k) {
            crc = crc8_add(port, block[k]);
        }
        if (crc == 0) {
            return Read::done;
        }
    }
    return Read::failed;
}

// Sends a command block to the sensor after a selection of its own: a write must not
// reach a chip that a damaged number selected instead.
bool send_selected(PortNumber port, std::uint8_t* block, std::int16_t length) {
    if (device_select(port) == 0) {
        return false;
    }
    return bus_exchange_block(port, 0, block, length) != 0;
}

}  // namespace

std::int16_t temperature_measure(PortNumber port, const RomNumber& rom, float& celsius) {
    RomNumber current = rom;
    rom_number(port, current, 0);
    std::int16_t stored = 0;
    // The power-on value is also a true 85 degrees. To tell them apart, the conversion
    // after one is made with a marker in the alarm bytes, which the chip reloads from
    // its EEPROM when it powers up: the marker still there after the conversion proves
    // the chip kept its power through it.
    bool marker_set = false;
    bool marker_wanted = false;
    std::array<std::uint8_t, 2> marker{};

    for (int attempt = 0; attempt < TRIES; ++attempt) {
        bool marked = false;
        if (marker_wanted) {
            marker_wanted = false;
            marker_set = true;
            // The block comes back with the line's echo; the marker stays as meant.
            std::array<std::uint8_t, 3> write{CMD_WRITE_SCRATCHPAD, marker[0], marker[1]};
            marked = send_selected(port, write.data(), static_cast<std::int16_t>(write.size()));
        }
        // Selection and convert command in one exchange.
        const std::int16_t convert = device_select_powered_byte(port, CMD_CONVERT);
        if (convert == SELECT_NOT_SELECTED) {
            continue;
        }
        if (convert != SELECT_DONE) {
            return 0;
        }
        timer_delay(CONVERSION_MS);
        Scratchpad block{};
        const Read read = read_scratchpad(port, block);
        if (read == Read::abort) {
            return 0;
        }
        if (read == Read::failed) {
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
        if (power_on_reading(block)) {
            const bool kept_power =
                marked && block[ALARM_HIGH] == marker[0] && block[ALARM_LOW] == marker[1];
            if (!kept_power) {
                if (!marker_set) {
                    marker[0] = mark(block[ALARM_HIGH], MARK_HIGH, -1);
                    marker[1] = mark(block[ALARM_LOW], MARK_LOW, 1);
                    marker_wanted = true;
                }
                continue;
            }
        }
        celsius = static_cast<float>(degrees + (d / per_degree - 0.25));
        stored = 1;
    }
    // The user's alarm bytes back from EEPROM, as a power-on would bring them (also
    // after a marker that an earlier measurement could not take away).
    if (marker_set) {
        std::array<std::uint8_t, 1> recall{CMD_RECALL};
        send_selected(port, recall.data(), static_cast<std::int16_t>(recall.size()));
    }
    return stored;
}
