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
constexpr std::int16_t DETECT_REPLY = 5;

// A detection whose answer came wrong or short is tried again, this many times in all.
constexpr int DETECT_ATTEMPTS = 3;
// Replies to a lone 0xC1 that can precede the probe's answer: when the break does not
// reach the adapter (a converter that never sends one) or it stayed powered across a
// close, the 0xC1 of the open and the detection's own 0xC1 are bus resets, and a
// USB-serial converter can hold their answers past the host's flush.
constexpr std::int16_t STRAY_RESET_ANSWERS = 2;
// Before another attempt the line must stay quiet for a whole receive timeout (longer
// than a converter's latency timer); a line that keeps talking is given this many.
constexpr int QUIET_ROUNDS = 4;

// A bus reset's answer has its top two bits set; no answer to a configuration byte has
// bit 7 set, so such a byte in front of the probe's answer is a stray.
bool is_reset_answer(std::uint8_t byte)
{
    return (byte & 0xC0) == 0xC0;
}

// The three parameter echoes are not examined; the bit-rate value and the slot are.
bool probe_answered(PortNumber port, const std::uint8_t* answer)
{
    const int baud = adapter_baud[port];
    return (answer[3] & 0xF1) == 0 && (answer[3] & 0x0E) == baud && (answer[4] & 0xF0) == 0x90 &&
           (answer[4] & 0x0C) == baud;
}

enum class Detection { answered, retry, failed };

// One detection: break, timing byte, probe. Records 9, 10 or 7 when it fails.
Detection detect_once(PortNumber port, bool again)
{
    serial_set_rate_code(port, BAUD_9600);
    if (again) {
        // Where the break does not arrive, an adapter left in data mode would take the
        // detection as data; this switch brings it back and costs nothing otherwise,
        // since the break that follows resets the adapter anyway.
        const std::uint8_t to_command = ADAPTER_COMMAND_MODE;
        serial_drain(port);
        serial_send(port, 1, &to_command);
    }
    serial_break(port);
    timer_delay(2);
    serial_drain(port);

    // The timing byte the adapter measures the host's bit rate from after a reset.
    const std::uint8_t reset = ADAPTER_RESET;
    if (serial_send(port, 1, &reset) != 1) {
        error_push(ERROR_WRITE_COM);
        return Detection::failed;
    }
    timer_delay(4);

    const std::uint8_t probe[DETECT_REPLY] = {DETECT_PARAMETER_1, DETECT_PARAMETER_4, DETECT_PARAMETER_5,
                                              ADAPTER_READ_BAUD,
                                              static_cast<std::uint8_t>(DETECT_BIT | adapter_baud[port])};
    serial_drain(port);
    if (serial_send(port, DETECT_REPLY, probe) == 0) {
        error_push(ERROR_WRITE_COM);
        return Detection::failed;
    }
    std::uint8_t reply[DETECT_REPLY + STRAY_RESET_ANSWERS] = {};
    const std::int16_t got = serial_receive(port, DETECT_REPLY, reply);
    if (got < DETECT_REPLY) {
        error_push(ERROR_READ_COM);
        // An adapter that said nothing at all will not answer a second time either.
        return got == 0 ? Detection::failed : Detection::retry;
    }
    if (probe_answered(port, reply)) {
        return Detection::answered;
    }
    // Stray reset answers in front shift the probe's answer; its tail follows them.
    std::int16_t strays = 0;
    while (strays < STRAY_RESET_ANSWERS && is_reset_answer(reply[strays])) {
        ++strays;
    }
    if (strays == 0) {
        error_push(ERROR_BAD_RESPONSE);
        return Detection::retry;
    }
    if (serial_receive(port, strays, reply + DETECT_REPLY) < strays) {
        error_push(ERROR_READ_COM);
        return Detection::retry;
    }
    if (!probe_answered(port, reply + strays)) {
        error_push(ERROR_BAD_RESPONSE);
        return Detection::retry;
    }
    return Detection::answered;
}

// Takes whatever the adapter still has to say, until the line has been quiet for a
// whole receive timeout.
void take_until_quiet(PortNumber port)
{
    std::uint8_t junk[64];
    for (int round = 0; round < QUIET_ROUNDS && serial_receive(port, sizeof junk, junk) > 0; ++round) {
    }
}

}  // namespace

std::int16_t adapter_configure(PortNumber port)
{
    adapter_mode[port] = MODE_COMMAND;
    adapter_baud[port] = BAUD_9600;
    adapter_speed[port] = SPEED_NORMAL;

    for (int attempt = 1;; ++attempt) {
        const Detection result = detect_once(port, attempt > 1);
        if (result == Detection::answered) {
            return 1;
        }
        if (result == Detection::failed || attempt == DETECT_ATTEMPTS) {
            return 0;
        }
        // Only the last attempt's code stays on the stack.
        error_pop();
        take_until_quiet(port);
    }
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
