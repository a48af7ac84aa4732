#pragma once
// Single-step bus operations, each one exchange with the adapter. After a failed
// exchange the adapter has been re-detected (adapter_configure).

#include <cstdint>

#include "util/types.h"

// Bus reset with presence detect: 1 on success (refreshes pulse_capable), else 0
// (codes 2, 9, 10).
std::int16_t bus_reset(PortNumber port);
// Sends one byte, returns the byte read back (0 after a failure: codes 9, 10).
std::int16_t bus_exchange_byte(PortNumber port, std::uint8_t byte);
// 1 when the byte read back equals the byte sent.
std::int16_t bus_send_byte(PortNumber port, std::uint8_t byte);
// Reads one byte (sends 0xFF).
std::int16_t bus_fetch_byte(PortNumber port);
// 0 normal speed (9600 bit/s), 1 overdrive (115200 bit/s). Returns 1 when overdrive
// is in force after the call.
std::int16_t bus_set_speed(PortNumber port, std::int16_t speed);
// LEVEL_NORMAL, LEVEL_STRONG_PULLUP or LEVEL_PROGRAM; returns the level in force
// after the call, 0 when the program level is refused.
std::int16_t bus_set_level(PortNumber port, std::int16_t level);
// 1 when the adapter delivered a program pulse.
std::int16_t bus_pulse_program(PortNumber port);
// Sends a byte as eight bit slots, the last one arming the strong pull-up. 1 when it
// read back unchanged and the pull-up is on. The caller ends the pull-up with
// bus_set_level(port, LEVEL_NORMAL).
std::int16_t bus_send_byte_powered(PortNumber port, std::uint8_t byte);
