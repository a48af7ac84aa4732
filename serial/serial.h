#pragma once
// The serial line to the adapter: one record per port slot, 8N1, raw, exclusive.
// On POSIX a slot holds an open tty descriptor; "COM1".."COM4" name /dev/ttyS0..3 and
// any name containing '/' is opened as that path.

#include <cstdint>

#include "util/types.h"

// Total time one serial_receive waits for its bytes, fixed when the call starts.
// The fuzz build shortens it, so that a silent adapter costs each input little.
#ifndef TESSEL_SERIAL_TIMEOUT_MS
#define TESSEL_SERIAL_TIMEOUT_MS 150
#endif
inline constexpr std::int32_t SERIAL_TIMEOUT_MS = TESSEL_SERIAL_TIMEOUT_MS;

// Binds the slot to the named line at 9600 bit/s, sends the adapter reset byte 0xC1,
// waits 5 ms and discards all input. 1 on success; 0 when the name is refused or the
// OS refuses the line (the reason goes to standard error), the slot then stays closed.
// A slot that is already open is refused and left as it was.
std::int16_t serial_open(PortNumber port, const char* name);
// Releases the line; the slot is closed. Closing a closed slot does nothing.
void serial_close(PortNumber port);
// Writes all count bytes; they go out in order, behind any still going out, and the
// call does not wait for them to leave. Returns count, or 0 when the line cannot be
// written (closed slot, device gone).
std::int16_t serial_send(PortNumber port, std::int16_t count, const std::uint8_t* bytes);
// Stores up to count bytes; returns as soon as count bytes are there, otherwise after
// SERIAL_TIMEOUT_MS from the call's start, or from when the last write can have left,
// whichever is later. Returns the number stored (0..count).
// It sleeps until the reply can have crossed the line (the last write and the reply at the
// line's rate, from that write's start) and the lag learned for replies of its shape has
// passed, then takes what has come, instead of waking per byte.
std::int16_t serial_receive(PortNumber port, std::int16_t count, std::uint8_t* buffer);
// Tells the serial layer that the last `bytes` bytes of the next write get no answer
// (mode switches, commands the adapter takes in silence), so the reply to that write
// can be complete before they have crossed the line. Every other write is taken to be
// answered no earlier than its last byte has been received.
void serial_silent_tail(PortNumber port, std::int16_t bytes);
// Discards all pending input (output still going out is left to go). The flush itself
// is left out when the last reply was read whole and nothing has come since (and no
// break, rate change or reopen came between).
void serial_drain(PortNumber port);
// Holds the line in the break state for 2 ms (this resets the adapter), once every
// byte written has left.
void serial_break(PortNumber port);
// Sets the line to 9600, 19200, 57600 or 115200 bit/s; any other rate gives 9600.
// Pending input is discarded, as the UART's FIFO reset does. Returns 1.
std::int16_t serial_set_rate(PortNumber port, std::uint32_t rate);
// Sets the line to the rate of an adapter bit-rate code (low byte): 0 = 9600,
// 2 = 19200, 4 = 57600, 6 = 115200, any other code 9600.
void serial_set_rate_code(PortNumber port, std::uint16_t code);

// The bit rate that serial_set_rate uses for a requested rate (9600 when unknown).
std::uint32_t serial_rate_for(std::uint32_t rate);
// The bit rate an adapter bit-rate code stands for (9600 when unknown).
std::uint32_t serial_rate_for_code(std::uint16_t code);
