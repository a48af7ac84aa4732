#pragma once
// Branch coupler (family 0x1F): switches its main and auxiliary branches onto the bus,
// enumerates the devices behind either branch, and puts its status byte into words.

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/types.h"

inline constexpr std::uint8_t COUPLER_FAMILY = 0x1F;

// The op of coupler_command.
inline constexpr std::int16_t COUPLER_ALL_LINES_OFF = 0;   // both branches off
inline constexpr std::int16_t COUPLER_DIRECT_MAIN_ON = 1;  // main on, no reset on it
inline constexpr std::int16_t COUPLER_AUX_ON = 2;          // auxiliary branch on
inline constexpr std::int16_t COUPLER_STATUS_RW = 3;       // read the status byte
inline constexpr std::int16_t COUPLER_MAIN_ON = 4;         // main on before a first search

// The longest status text has 258 characters.
inline constexpr std::size_t COUPLER_STATUS_TEXT_SIZE = 259;

// Sends the command op to the coupler rom after a bus reset (do_reset not 0) and match
// ROM, followed by nread + 1 read slots. reply (nread + 1 bytes) gets the byte read back
// with the last byte before the read slots, then the first nread read-slot bytes; for
// COUPLER_STATUS_RW reply[1] is the status byte. 1 when the coupler confirmed the
// command; 0 for an unknown op, an nread that does not fit one block, an absent coupler
// or a failed exchange. The port's current_rom is kept, so a branch search continues.
std::int16_t coupler_command(PortNumber port, const RomNumber& rom, std::int16_t op,
                             std::int16_t nread, std::uint8_t* reply, std::int16_t do_reset);

// Switches a branch on (main not 0: main, 0: auxiliary) and finds its first device
// (alarm_only: in alarm). 1 with the number in the port's current_rom; 0 when the
// coupler reports the branch empty, or on a failure.
std::int16_t branch_search_start(PortNumber port, const RomNumber& rom, std::int16_t alarm_only,
                                 std::int16_t main);
// The next device of the branch search begun by branch_search_start.
std::int16_t branch_search_continue(PortNumber port, const RomNumber& rom,
                                    std::int16_t alarm_only, std::int16_t main);
// Stores the numbers of the devices on one branch into output (room for max), in search
// order, and returns how many were stored. Sets branch_failed[port].
std::int16_t branch_collect(PortNumber port, const RomNumber& rom, RomNumber* output,
                            std::int16_t max, std::int16_t main);
// 1 when the last branch_collect on the port ended on a failed coupler command or search
// step, 0 when it ran to the end of the branch (or filled its room). A list that ended
// on a failure may miss devices.
extern std::array<std::uint8_t, PORT_SLOTS> branch_failed;

// Writes the eight lines describing a status byte into text (cut to size, always ended
// with a zero; COUPLER_STATUS_TEXT_SIZE holds the longest) and returns their length.
std::int16_t coupler_status_text(std::uint8_t status, char* text, std::size_t size);
