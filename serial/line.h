#pragma once
// Inside the serial layer: port names and the words for the OS's refusals.

#include <cstddef>

// Room for a device path such as /dev/serial/by-id/usb-<vendor>_<product>_<serial>-if00-port0.
inline constexpr std::size_t LINE_PATH_MAX = 256;

// The device path a port name stands for: COM1..COM4 (any case) give /dev/ttyS0..3,
// every other name is that path, relative or absolute. false for an empty name or one
// of LINE_PATH_MAX characters or more. irq4 tells whether the name is one of the PC's
// IRQ 4 ports (COM1, COM3).
bool line_path_for_name(const char* name, char (&path)[LINE_PATH_MAX], bool& irq4);

// Writes to standard error why the line could not be taken, in words a user can
// act on. err is the errno of the refusal.
void line_report_refusal(const char* name, const char* path, int err);
// The name itself is not usable: empty, or too long for a path.
void line_report_bad_name(const char* name);
