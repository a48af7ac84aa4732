#pragma once
// Single-step bus operations, each one exchange with the adapter. After a failed
// exchange the adapter has been re-detected (adapter_configure).

#include <cstdint>

#include "util/types.h"

// Bus reset with presence detect: 1 on success (refreshes pulse_capable), else 0
// (codes 2, 9, 10).
std::int16_t bus_reset(PortNumber port);

// A bus reset at the head of a longer exchange, so that the reset and what follows it
// cost one write and one read instead of two of each. bus_reset_command puts the reset
// command at the start of buffer (up to RESET_COMMAND_MAX bytes: a pulse still running
// is ended first, in the same exchange, and the adapter switched to command mode when
// needed) and returns its length; the caller appends the rest with adapter_mode_switch
// as usual. On a bus with no presence the rest goes out too; the adapter answers it as
// on any bus, and the failed reset re-detects the adapter, so nothing of it stays in
// force.
inline constexpr std::int16_t RESET_COMMAND_MAX = 3;
std::int16_t bus_reset_command(PortNumber port, std::uint8_t* buffer);
// What bus_reset_exchange found:
inline constexpr std::int16_t JOINED_DONE = 1;          // presence, and every reply is in
inline constexpr std::int16_t JOINED_RESET_FAILED = 0;  // as bus_reset's 0: codes 2, 9 or 10
inline constexpr std::int16_t JOINED_REST_SHORT = -1;   // the reset went well, the rest of
                                                        // the reply fell short: code 10
inline constexpr std::int16_t JOINED_PULSE_END_FAILED = -2;  // the pulse ended first was not
                                                             // answered as ended (code 10
                                                             // when not at all)
// The most reply bytes such an exchange reads: the reset's reply and a whole block.
inline constexpr std::int16_t JOINED_REPLY_MAX = 1 + 64;
// Writes such an exchange and reads count reply bytes into reply (the pulse end's own
// reply, when there was one, is read and judged before them): the reset's reply
// first, then the rest. The reset's reply is judged before anything else, as bus_reset
// judges it; pulse_capable is refreshed only from a reply that came whole (with a byte
// lost, the first one may not be the reset's). After a failure the adapter has been
// re-detected.
std::int16_t bus_reset_exchange(PortNumber port, const std::uint8_t* buffer, std::int16_t length,
                                std::uint8_t* reply, std::int16_t count);
// Sends one byte, returns the byte read back (0 after a failure: codes 9, 10). A pulse
// still running is ended in the same exchange.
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
// The same byte as part of a longer exchange: bus_powered_byte_command appends its
// commands to buffer at length (up to POWERED_BYTE_COMMAND_MAX bytes) and returns the
// new length; its POWERED_BYTE_REPLY reply bytes are judged by bus_powered_byte_reply,
// which returns what bus_send_byte_powered would. On a pull-up command that was not
// understood or a byte read back changed, the adapter is re-detected.
inline constexpr std::int16_t POWERED_BYTE_COMMAND_MAX = 10;
inline constexpr std::int16_t POWERED_BYTE_REPLY = 9;
std::int16_t bus_powered_byte_command(PortNumber port, std::uint8_t* buffer, std::int16_t length,
                                     std::uint8_t byte);
std::int16_t bus_powered_byte_reply(PortNumber port, const std::uint8_t* reply, std::uint8_t byte);
