#pragma once
// Inside the serial layer: port names and the words for the OS's refusals.

#include <cstddef>

// Room for a device path such as /dev/serial/by-id/usb-<vendor>_<product>_<serial>-if00-port0.
inline constexpr std::size_t LINE_PATH_MAX = 256;

// The device path a port name stands for: "COMn" (n 1..4, the first three characters
// not examined) gives /dev/ttyS(n-1), a name containing '/' is that path. false when
// the name is refused. irq4 tells whether the name is one of the PC's IRQ 4 ports
// (COM1, COM3).
bool line_path_for_name(const char* name, char (&path)[LINE_PATH_MAX], bool& irq4);

// Writes to standard error why the line could not be taken, in words a user can
// act on. err is the errno of the refusal.
void line_report_refusal(const char* name, const char* path, int err);
// The name itself is not usable.
void line_report_bad_name(const char* name);
