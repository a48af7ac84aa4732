#pragma once
// Device search with the adapter's search accelerator (one exchange per device found),
// the per-port current RomNumber through which the search hands back what it found and
// callers name the device to address, family-primed search and collection, and the
// single-bit access to byte arrays that the search and the verify block use.

#include <array>
#include <cstdint>

#include "util/types.h"

// Bus ROM commands that start a search.
inline constexpr std::uint8_t ROM_SEARCH = 0xF0;
inline constexpr std::uint8_t ROM_ALARM_SEARCH = 0xEC;

// branch_point values besides a bit position 1..64.
inline constexpr std::uint16_t BRANCH_START = 0;   // the next step starts a new search
inline constexpr std::uint16_t BRANCH_NONE = 255;  // the last step met no 0-branch discrepancy
inline constexpr std::uint16_t BRANCH_FAMILY = 64; // set by search_prime_family

// Per-port search state, indexed by PortNumber, all zero at program start.
// current_rom: the device found by the last successful step, or the one a caller placed
// there with rom_number (read 0). Drivers address the device named here.
extern std::array<RomNumber, PORT_SLOTS> current_rom;
// Position (1..64, counted from the first bit on the bus) where the last step took the
// 0 branch at a discrepancy; BRANCH_START or BRANCH_NONE otherwise.
extern std::array<std::uint16_t, PORT_SLOTS> branch_point;
// Set when the last step found the last device; the next step then ends the search.
extern std::array<std::uint8_t, PORT_SLOTS> search_done;
// 1 when the last step failed (codes 1, 9, 10 or 3), 0 after a step that found a device
// or ended the search. A list collected by a search that ended on a failed step may miss
// devices, so it must not be taken as what is on the bus.
extern std::array<std::uint8_t, PORT_SLOTS> search_failed;

// Starts a new search (clears search_done and branch_point) and makes its first step.
std::int16_t search_first(PortNumber port, std::int16_t do_reset, std::int16_t alarm_only);
// One search step: 1 with the device found in current_rom; 0 at the end of the search
// (nothing sent, no code) or on a failure (codes 1, 9, 10 or 3). Every 0 leaves the
// port idle, so the next step starts the search over. The reset (do_reset not 0) and
// the search go out in one exchange. A number with family code 0 is no device type: the
// step goes on past it to the next device (or to the end of the search); the all-zero
// number that a bus held low answers is a failure (code 3). A step whose reply the line
// damaged (bytes lost after a good reset, a CRC8 that fails, a branch in the CRC byte)
// is made again, up to 4 tries, each recording its code; one that lands off the branch
// it asked for has the step before made again for its true branch point.
std::int16_t search_next(PortNumber port, std::int16_t do_reset, std::int16_t alarm_only);

// read not 0: copies the port's current_rom into rom; read 0: copies rom into it.
inline constexpr std::int16_t ROM_GET = 1;
inline constexpr std::int16_t ROM_SET = 0;
void rom_number(PortNumber port, RomNumber& rom, std::int16_t read);

// current_rom := family followed by seven 0 bytes, branch_point := 64, search_done := 0:
// the next search_next returns the first device of that family, if one is present.
void search_prime_family(PortNumber port, std::uint8_t family);

// Collects the RomNumbers of the devices of one family into output, which needs room
// for max numbers. Returns how many were stored: at most max - 1 when max is 2 or more,
// at most 1 when max is 1 (one search step only). Records no code of its own; when the
// collection ended on a failed step, search_failed[port] is 1.
std::int16_t collect_family(PortNumber port, RomNumber* output, std::uint8_t family,
                            std::int16_t max);

// Bit number n lives in byte n / 8 at position n % 8 (0 = least significant).
// op BITMAP_SET: sets the bit to 1 when value is not 0, else to 0, and returns 1.
// Any other op: returns the bit and changes nothing.
inline constexpr std::int16_t BITMAP_GET = 0;
inline constexpr std::int16_t BITMAP_SET = 1;
std::int16_t bitmap_bit(std::int16_t op, std::int16_t value, std::uint16_t bit,
                        std::uint8_t* bytes);
