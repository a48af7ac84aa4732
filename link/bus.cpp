// Bus primitives: reset, byte exchange, speed, level, program pulse, powered byte.

#include "link/bus.h"

#include <algorithm>
#include <array>

#include "link/adapter.h"
#include "serial/serial.h"
#include "serial/timer.h"
#include "util/error.h"

namespace {

// Presence-detect bits 1-0 of the reset reply: 1 and 2 mean the reset went well.
bool reset_ok(std::uint8_t reply)
{
    const int status = reply & 0x03;
    return status == 1 || status == 2;
}

constexpr std::uint8_t RESET_PULSE_CAPABLE = 0x20;

// Puts the end of a running pulse at the start of buffer, if one runs; returns the length.
std::int16_t put_pulse_end(PortNumber port, std::uint8_t* buffer)
{
    if (adapter_level[port] == LEVEL_NORMAL) {
        return 0;
    }
    std::int16_t length = adapter_mode_switch(port, MODE_COMMAND, buffer, 0);
    buffer[length++] = ADAPTER_PULSE_END;
    return length;
}

// Whether an exchange begins with the end of a pulse ([0xE3] 0xF1); a reset command is
// never 0xF1.
bool starts_with_pulse_end(const std::uint8_t* buffer, std::int16_t length)
{
    const std::int16_t at = length > 0 && buffer[0] == ADAPTER_COMMAND_MODE ? 1 : 0;
    return length > at && buffer[at] == ADAPTER_PULSE_END;
}

// Judges the reply to a pulse end: none is code 10, one that does not say the pulse
// ended re-detects the adapter; either leaves the level as it was.
bool judge_pulse_end(PortNumber port, std::int16_t got, std::uint8_t reply)
{
    if (got < 1) {
        error_push(ERROR_READ_COM);
        adapter_configure(port);
        return false;
    }
    // The ended pulse answers with its top three bits set.
    if ((reply & 0xE0) != 0xE0) {
        adapter_configure(port);
        return false;
    }
    adapter_level[port] = LEVEL_NORMAL;
    return true;
}

}  // namespace

std::int16_t bus_reset_command(PortNumber port, std::uint8_t* buffer)
{
    std::int16_t length = put_pulse_end(port, buffer);
    length = adapter_mode_switch(port, MODE_COMMAND, buffer, length);
    buffer[length++] = static_cast<std::uint8_t>(ADAPTER_RESET | adapter_speed[port]);
    return length;
}

std::int16_t bus_reset_exchange(PortNumber port, const std::uint8_t* buffer, std::int16_t length,
                                std::uint8_t* reply, std::int16_t count)
{
    if (adapter_write(port, buffer, length) == 0) {
        return JOINED_RESET_FAILED;
    }
    std::int16_t got = 0;
    if (starts_with_pulse_end(buffer, length)) {
        // The pulse end's reply first, then the reset's and the rest, in one read.
        std::array<std::uint8_t, 1 + JOINED_REPLY_MAX> all{};
        const std::int16_t asked = std::min(count, JOINED_REPLY_MAX);
        const std::int16_t whole = serial_receive(port, static_cast<std::int16_t>(asked + 1), all.data());
        if (!judge_pulse_end(port, whole, all[0])) {
            return JOINED_PULSE_END_FAILED;
        }
        got = static_cast<std::int16_t>(whole - 1);
        std::copy(all.begin() + 1, all.begin() + 1 + got, reply);
    } else {
        got = serial_receive(port, count, reply);
    }
    if (got < 1) {
        error_push(ERROR_READ_COM);
        adapter_configure(port);
        return JOINED_RESET_FAILED;
    }
    if (got < count) {
        // A reply byte was lost somewhere, so the first one may not be the reset's own:
        // nothing of this reply is taken. The adapter answered, so it stays as it is.
        error_push(ERROR_READ_COM);
        return JOINED_REST_SHORT;
    }
    if (!reset_ok(reply[0])) {
        // Answered whole: no presence or a short on the bus (or the reply damaged);
        // the adapter itself is fine.
        error_push(ERROR_RESET_FAILED);
        return JOINED_RESET_FAILED;
    }
    pulse_capable[port] = (reply[0] & RESET_PULSE_CAPABLE) != 0 ? 1 : 0;
    return JOINED_DONE;
}

std::int16_t bus_reset(PortNumber port)
{
    std::uint8_t command[RESET_COMMAND_MAX] = {};
    const std::int16_t length = bus_reset_command(port, command);
    std::uint8_t reply = 0;
    return bus_reset_exchange(port, command, length, &reply, 1) == JOINED_DONE ? 1 : 0;
}

std::int16_t bus_exchange_byte(PortNumber port, std::uint8_t byte)
{
    // A running pulse is ended in the same exchange; its reply comes first.
    std::uint8_t data[5] = {};
    std::int16_t length = put_pulse_end(port, data);
    const bool pulse_end = length > 0;
    const std::int16_t replies = pulse_end ? 2 : 1;
    length = adapter_mode_switch(port, MODE_DATA, data, length);
    data[length++] = byte;
    // In data mode 0xE3 would switch to command mode; doubled it is data.
    if (byte == ADAPTER_COMMAND_MODE) {
        data[length++] = byte;
    }
    std::uint8_t reply[2] = {};
    if (adapter_write(port, data, length) == 0) {
        return 0;
    }
    const std::int16_t got = serial_receive(port, replies, reply);
    if (pulse_end && !judge_pulse_end(port, got, reply[0])) {
        return 0;
    }
    if (got < replies) {
        error_push(ERROR_READ_COM);
        adapter_redetect_if_silent(port, got);
        return 0;
    }
    return reply[replies - 1];
}

std::int16_t bus_send_byte(PortNumber port, std::uint8_t byte)
{
    return bus_exchange_byte(port, byte) == byte ? 1 : 0;
}

std::int16_t bus_fetch_byte(PortNumber port)
{
    return bus_exchange_byte(port, 0xFF);
}

std::int16_t bus_set_speed(PortNumber port, std::int16_t speed)
{
    bool changed = false;
    if (speed == 1 && adapter_speed[port] != SPEED_OVERDRIVE) {
        if (adapter_set_bit_rate(port, BAUD_115200) == BAUD_115200) {
            adapter_speed[port] = SPEED_OVERDRIVE;
            changed = true;
        }
    } else if (speed == 0 && adapter_speed[port] != SPEED_NORMAL) {
        if (adapter_set_bit_rate(port, BAUD_9600) == BAUD_9600) {
            adapter_speed[port] = SPEED_NORMAL;
            changed = true;
        }
    }
    if (changed) {
        // Search accelerator off, carrying the new speed; the adapter sends no reply.
        std::uint8_t command[2] = {};
        std::int16_t length = adapter_mode_switch(port, MODE_COMMAND, command, 0);
        command[length++] = static_cast<std::uint8_t>(ADAPTER_SEARCH_OFF | adapter_speed[port]);
        if (serial_send(port, length, command) == 0) {
            error_push(ERROR_WRITE_COM);
            adapter_configure(port);
        }
    }
    return adapter_speed[port] == SPEED_OVERDRIVE ? 1 : 0;
}

std::int16_t bus_set_level(PortNumber port, std::int16_t level)
{
    if (level == adapter_level[port]) {
        return adapter_level[port];
    }
    std::uint8_t command[3] = {};
    std::int16_t length = 0;
    std::uint8_t reply = 0;
    if (level == LEVEL_NORMAL) {
        length = adapter_mode_switch(port, MODE_COMMAND, command, 0);
        command[length++] = ADAPTER_PULSE_END;
        if (adapter_write(port, command, length) == 0) {
            return adapter_level[port];
        }
        timer_delay(4);
        const std::int16_t got = serial_receive(port, 1, &reply);
        judge_pulse_end(port, got, reply);
        return adapter_level[port];
    }
    if (level != LEVEL_STRONG_PULLUP && level != LEVEL_PROGRAM) {
        // Not a level the adapter has: nothing is sent.
        return adapter_level[port];
    }
    if (level == LEVEL_PROGRAM && pulse_capable[port] == 0) {
        return 0;
    }
    length = adapter_mode_switch(port, MODE_COMMAND, command, 0);
    if (level == LEVEL_STRONG_PULLUP) {
        command[length++] = ADAPTER_PULLUP_UNTIL_END;
        command[length++] = ADAPTER_PULSE_STRONG;
    } else {
        command[length++] = ADAPTER_PROGRAM_UNTIL_END;
        command[length++] = ADAPTER_PULSE_PROGRAM;
    }
    // Only the configuration byte answers now; the pulse answers when it ends.
    adapter_silent_tail(port, 1);
    if (adapter_write(port, command, length) == 0 || adapter_read(port, &reply, 1) == 0) {
        return adapter_level[port];
    }
    if ((reply & 0x81) == 0) {
        adapter_level[port] = level;
    } else {
        adapter_configure(port);
    }
    return adapter_level[port];
}

std::int16_t bus_pulse_program(PortNumber port)
{
    if (pulse_capable[port] == 0) {
        return 0;
    }
    bus_set_level(port, LEVEL_NORMAL);
    std::uint8_t command[3] = {};
    std::int16_t length = adapter_mode_switch(port, MODE_COMMAND, command, 0);
    command[length++] = ADAPTER_PROGRAM_SHORT;
    command[length++] = ADAPTER_PULSE_PROGRAM;
    std::uint8_t reply[2] = {};
    if (adapter_write(port, command, length) == 0 || adapter_read_arming(port, reply, 2) == 0) {
        return 0;
    }
    if ((reply[0] | 0x01) == ADAPTER_PROGRAM_SHORT && (reply[1] & 0xFC) == 0xFC) {
        return 1;
    }
    adapter_configure(port);
    return 0;
}

std::int16_t bus_powered_byte_command(PortNumber port, std::uint8_t* buffer, std::int16_t length,
                                     std::uint8_t byte)
{
    length = adapter_mode_switch(port, MODE_COMMAND, buffer, length);
    buffer[length++] = ADAPTER_PULLUP_UNTIL_END;
    for (int i = 0; i < 8; ++i) {
        auto slot = static_cast<std::uint8_t>(ADAPTER_BIT | adapter_speed[port]);
        if (((byte >> i) & 1) != 0) {
            slot |= ADAPTER_BIT_ONE;
        }
        if (i == 7) {
            slot |= ADAPTER_BIT_ARM_PULLUP;
        }
        buffer[length++] = slot;
    }
    return length;
}

std::int16_t bus_powered_byte_reply(PortNumber port, const std::uint8_t* reply, std::uint8_t byte)
{
    // The duration's echo, then one reply per slot with the bit read in bit 0.
    if ((reply[0] & 0x81) != 0) {
        adapter_configure(port);
        return 0;
    }
    adapter_level[port] = LEVEL_STRONG_PULLUP;
    unsigned read_back = 0;
    for (int i = 0; i < 8; ++i) {
        read_back |= static_cast<unsigned>(reply[i + 1] & 1U) << i;
    }
    if (read_back == byte) {
        return 1;
    }
    adapter_configure(port);
    return 0;
}

std::int16_t bus_send_byte_powered(PortNumber port, std::uint8_t byte)
{
    std::uint8_t command[POWERED_BYTE_COMMAND_MAX] = {};
    const std::int16_t length = bus_powered_byte_command(port, command, 0, byte);
    std::uint8_t reply[POWERED_BYTE_REPLY] = {};
    if (adapter_write(port, command, length) == 0 ||
        adapter_read_arming(port, reply, POWERED_BYTE_REPLY) == 0) {
        return 0;
    }
    return bus_powered_byte_reply(port, reply, byte);
}
