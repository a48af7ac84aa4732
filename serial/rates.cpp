// The bit rates of the line: four in use by the adapter, everything else falls back
// to 9600 bit/s, the adapter's power-up rate.

#include "serial/serial.h"

std::uint32_t serial_rate_for(std::uint32_t rate)
{
    switch (rate) {
    case 19200:
    case 57600:
    case 115200:
        return rate;
    default:
        return 9600;
    }
}

std::uint32_t serial_rate_for_code(std::uint16_t code)
{
    switch (code & 0xFFU) {
    case 2:
        return 19200;
    case 4:
        return 57600;
    case 6:
        return 115200;
    default:
        return 9600;
    }
}
