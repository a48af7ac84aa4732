#pragma once
// The KT139B adapter: per-port mirror of its state, its command bytes, the exchange
// rule every adapter operation follows, taking a port into use and detection.

#include <array>
#include <cstdint>

#include "util/types.h"

// adapter_mode
inline constexpr std::int16_t MODE_DATA = 0;
inline constexpr std::int16_t MODE_COMMAND = 2;
// adapter_baud: the adapter's bit-rate parameter value, in bits 3-1 of its config bytes
inline constexpr std::int16_t BAUD_9600 = 0;
inline constexpr std::int16_t BAUD_19200 = 2;
inline constexpr std::int16_t BAUD_57600 = 4;
inline constexpr std::int16_t BAUD_115200 = 6;
// adapter_speed: ORed unchanged into every bus command byte (bits 3-2)
inline constexpr std::int16_t SPEED_NORMAL = 4;
inline constexpr std::int16_t SPEED_OVERDRIVE = 8;
// adapter_level
inline constexpr std::int16_t LEVEL_NORMAL = 0;
inline constexpr std::int16_t LEVEL_STRONG_PULLUP = 2;
inline constexpr std::int16_t LEVEL_PROGRAM = 4;

// Command bytes. Bus commands are ORed with adapter_speed.
inline constexpr std::uint8_t ADAPTER_DATA_MODE = 0xE1;     // command mode -> data mode
inline constexpr std::uint8_t ADAPTER_COMMAND_MODE = 0xE3;  // data mode -> command mode
inline constexpr std::uint8_t ADAPTER_RESET = 0xC1;         // OR speed: bus reset; alone: adapter reset
inline constexpr std::uint8_t ADAPTER_BIT = 0x81;           // OR speed, 0x10 bit value, 0x02 pull-up after
inline constexpr std::uint8_t ADAPTER_BIT_ONE = 0x10;
inline constexpr std::uint8_t ADAPTER_BIT_ARM_PULLUP = 0x02;
inline constexpr std::uint8_t ADAPTER_SEARCH_OFF = 0xA1;    // OR speed
inline constexpr std::uint8_t ADAPTER_SEARCH_ON = 0xB1;     // OR speed
inline constexpr std::uint8_t ADAPTER_PULSE_STRONG = 0xED;  // reply when the pulse ends
inline constexpr std::uint8_t ADAPTER_PULSE_PROGRAM = 0xFD; // reply when the pulse ends
inline constexpr std::uint8_t ADAPTER_PULSE_END = 0xF1;     // reply: top three bits set
inline constexpr std::uint8_t ADAPTER_READ_BAUD = 0x0F;     // read parameter 7 (bit rate)
inline constexpr std::uint8_t ADAPTER_WRITE_BAUD = 0x71;    // OR bit-rate code
inline constexpr std::uint8_t ADAPTER_PULLUP_UNTIL_END = 0x3F;  // strong pull-up duration 7
inline constexpr std::uint8_t ADAPTER_PROGRAM_UNTIL_END = 0x2F; // program pulse duration 7
inline constexpr std::uint8_t ADAPTER_PROGRAM_SHORT = 0x29;     // program pulse duration 4

// Per-port mirror of what was told to the adapter, indexed by PortNumber.
extern std::array<std::int16_t, PORT_SLOTS> adapter_mode;
extern std::array<std::int16_t, PORT_SLOTS> adapter_baud;
extern std::array<std::int16_t, PORT_SLOTS> adapter_speed;
extern std::array<std::int16_t, PORT_SLOTS> adapter_level;
extern std::array<std::int16_t, PORT_SLOTS> pulse_capable;

// Opens the named line and detects the adapter. 1 when it answers; 0 with code 8
// (open refused) or 5 (not detected, above the detection's own code) on the stack.
std::int16_t port_attach(PortNumber port, const char* name);
// Releases the line; the tables stay as they are.
void port_detach(PortNumber port);
// Resets the adapter with a break and configures it: command mode, 9600 bit/s, normal
// speed. 1 on a correct answer; 0 with code 9, 10 or 7. An answer shifted by the
// answers of bus resets (a break that never arrived, held by a USB-serial converter
// past the flush) is recognised; a wrong or short answer is tried again, up to three
// attempts, after the line has gone quiet. Only the last attempt's code is recorded.
std::int16_t adapter_configure(PortNumber port);
// Moves adapter and line to a bit-rate code (low byte). Returns adapter_baud after
// the call: the code on success, 0 after a failure (codes 9, 10 or 6, re-detected).
std::int16_t adapter_set_bit_rate(PortNumber port, std::int16_t code);

// Steps of the exchange rule, shared by the bus primitives and the search.
// Appends the switch byte to `mode` (MODE_COMMAND or MODE_DATA) when the adapter is not
// in it, updating adapter_mode; returns the new length.
std::int16_t adapter_mode_switch(PortNumber port, std::int16_t mode, std::uint8_t* buffer,
                                 std::int16_t length);
// Discards stale input and writes the buffer in one call. On failure records 9,
// re-detects and returns 0; else 1.
std::int16_t adapter_write(PortNumber port, const std::uint8_t* buffer, std::int16_t length);
// The last `bytes` bytes of the next adapter_write get no answer, so its reply can be
// complete before they have crossed the line (the host then wakes for it sooner).
void adapter_silent_tail(PortNumber port, std::int16_t bytes);
// Reads exactly count reply bytes. On a shortfall records 10 and returns 0 (after a
// re-detection when no byte came at all); else 1.
std::int16_t adapter_read(PortNumber port, std::uint8_t* reply, std::int16_t count);
// The same for an exchange that arms a pulse: on any shortfall the adapter is
// re-detected, since it took every byte and may hold the pulse where the level table
// cannot tell.
std::int16_t adapter_read_arming(PortNumber port, std::uint8_t* reply, std::int16_t count);
// After a reply that fell short with got bytes in: re-detects the adapter when got is
// 0 (it did not answer). A reply with bytes missing is the line's loss, not the
// adapter's: the adapter is left as it is, so a retry costs one exchange.
void adapter_redetect_if_silent(PortNumber port, std::int16_t got);
