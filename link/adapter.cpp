// Taking a port into use, detecting and configuring the adapter, bit-rate changes.

#include "link/adapter.h"

#include "serial/serial.h"
#include "serial/timer.h"
#include "util/error.h"

std::array<std::int16_t, PORT_SLOTS> adapter_mode{};
std::array<std::int16_t, PORT_SLOTS> adapter_baud{};
std::array<std::int16_t, PORT_SLOTS> adapter_speed{};
std::array<std::int16_t, PORT_SLOTS> adapter_level{};
std::array<std::int16_t, PORT_SLOTS> pulse_capable{};

namespace {

// Detection writes parameter 1 := 3, 4 := 2 and 5 := 5, reads back parameter 7 (the
// bit rate) and sends one time slot writing a 1 with the speed bits clear.
constexpr std::uint8_t DETECT_PARAMETER_1 = 0x17;
constexpr std::uint8_t DETECT_PARAMETER_4 = 0x45;
constexpr std::uint8_t DETECT_PARAMETER_5 = 0x5B;
constexpr std::uint8_t DETECT_BIT = 0x91;

}  // namespace

std::int16_t adapter_configure(PortNumber port)
{
    adapter_mode[port] = MODE_COMMAND;
    adapter_baud[port] = BAUD_9600;
    adapter_speed[port] = SPEED_NORMAL;

    serial_set_rate_code(port, BAUD_9600);
    serial_break(port);
    timer_delay(2);
    serial_drain(port);

    // The timing byte the adapter measures the host's bit rate from after a reset.
    const std::uint8_t reset = ADAPTER_RESET;
    if (serial_send(port, 1, &reset) != 1) {
        error_push(ERROR_WRITE_COM);
        return 0;
    }
    timer_delay(4);

    const std::uint8_t probe[5] = {DETECT_PARAMETER_1, DETECT_PARAMETER_4, DETECT_PARAMETER_5, ADAPTER_READ_BAUD,
                                   static_cast<std::uint8_t>(DETECT_BIT | adapter_baud[port])};
    serial_drain(port);
    if (serial_send(port, 5, probe) == 0) {
        error_push(ERROR_WRITE_COM);
        return 0;
    }
    std::uint8_t reply[5] = {};
    if (serial_receive(port, 5, reply) < 5) {
        error_push(ERROR_READ_COM);
        return 0;
    }
    // The three parameter echoes are not examined; the bit-rate value and the slot are.
    const int baud = adapter_baud[port];
    const bool good = (reply[3] & 0xF1) == 0 && (reply[3] & 0x0E) == baud && (reply[4] & 0xF0) == 0x90 &&
                      (reply[4] & 0x0C) == baud;
    if (!good) {
        error_push(ERROR_BAD_RESPONSE);
        return 0;
    }
    return 1;
}

std::int16_t adapter_set_bit_rate(PortNumber port, std::int16_t code)
{
    const auto wanted = static_cast<std::int16_t>(code & 0xFF);
    if (wanted == adapter_baud[port]) {
        return adapter_baud[port];
    }
    std::uint8_t command[2] = {};
    std::int16_t length = adapter_mode_switch(port, MODE_COMMAND, command, 0);
    const auto write_baud = static_cast<std::uint8_t>(ADAPTER_WRITE_BAUD | wanted);
    command[length++] = write_baud;

    if (adapter_write(port, command, length) == 0) {
        return adapter_baud[port];
    }
    // The adapter answers the configuration byte at the new rate; the flush before
    // the read-back discards that answer.
    timer_delay(5);
    serial_set_rate_code(port, static_cast<std::uint16_t>(wanted));
    adapter_baud[port] = wanted;
    timer_delay(5);

    const std::uint8_t read_baud = ADAPTER_READ_BAUD;
    std::uint8_t reply = 0;
    if (adapter_write(port, &read_baud, 1) == 0 || adapter_read(port, &reply, 1) == 0) {
        return adapter_baud[port];
    }
    if (((reply ^ write_baud) & 0x0E) != 0) {
        error_push(ERROR_WRONG_BAUD);
        adapter_configure(port);
    }
    return adapter_baud[port];
}

std::int16_t port_attach(PortNumber port, const char* name)
{
    if (serial_open(port, name) == 0) {
        error_push(ERROR_OPEN_COM);
        return 0;
    }
    if (adapter_configure(port) == 0) {
        serial_close(port);
        error_push(ERROR_ADAPTER_NOT_DETECTED);
        return 0;
    }
    return 1;
}

void port_detach(PortNumber port)
{
    serial_close(port);
}
