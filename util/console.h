#pragma once
// Console routines the programs share. Output to standard output, input from
// standard input; nothing here touches the bus.

#include <cstddef>
#include <cstdint>

#include "util/types.h"

// Installs the handler for SIGINT (Ctrl-C) and SIGTERM (a service manager's stop), once.
void ctrl_c_install();
// Installs the handler if that has not been done; 1 once Ctrl-C or SIGTERM has come.
std::int16_t ctrl_c_pressed();
// Records which signal asked to stop; nothing else (async-signal-safe).
void ctrl_c_handler(int signal);
// The signal that asked to stop (SIGINT or SIGTERM), 0 while none did.
int ctrl_c_signal();

// Makes every write to standard output and standard error complete: a write cut short by
// a stop signal (the handler does not restart system calls) or by a full pipe is carried
// on, so no line is lost or printed in part. Standard output is line-buffered, standard
// error unbuffered. SIGPIPE is ignored: a reader that has gone is a write error, which
// ends the program through its normal close. Once; before the first output.
void console_output_install();
// Writes size bytes to fd, carrying on after a signal, a short write or a non-blocking
// descriptor that is full. false when fd cannot take them (a closed pipe, a full disk).
bool console_write_all(int fd, const char* data, std::size_t size);
// Flushes standard output; 1 when what it printed last ended a line (or nothing was
// printed, or that cannot be known), 0 when a line is still open.
std::int16_t console_at_line_start();

// 0-9, A-F, a-f give 0..15; every other character 0.
std::int16_t hex_digit_value(char ch);
// Converts hex digit pairs (white space allowed anywhere) into output, at most
// output_size - 1 bytes. Returns the count, or 0 at the first other character.
std::int16_t parse_hex_text(const char* text, std::int16_t text_length, std::uint8_t* output,
                            std::int16_t output_size);
// 16 upper-case hex digits, byte 7 first, no line feed.
void print_rom_number(const RomNumber& rom);
// Prints text and a line feed, then exits with status.
[[noreturn]] void print_and_exit(const char* text, std::int16_t status);
// Prints text in lines of about 34 characters, breaking at spaces and line feeds;
// nothing when level is below 2.
void wrapped_print(std::int16_t level, const char* text);
// Reads a decimal number within low..high, asking again while out of range. Input
// that is not a number is discarded up to the line end; at end of input returns low.
std::int16_t read_number_in_range(std::int16_t low, std::int16_t high);
// 1 when the last read_number_in_range ended on an entry that is not a number: its
// result, the low limit, was then not chosen by the user. 0 after a number and at the
// end of input.
std::int16_t read_number_refused();
// 1 when the last read_number_in_range met the end of input before a number: its result,
// the low limit, was not entered. 0 after a number, also one the input ended right after.
std::int16_t read_number_missing();

inline constexpr std::int16_t KEY_END_OF_INPUT = -1;
// The next character of standard input (0..255), or KEY_END_OF_INPUT.
std::int16_t read_key();
// 1 once standard input has ended or a read of it was cut short by a stop request (the
// prompting programs then end cleanly).
std::int16_t console_input_ended();
