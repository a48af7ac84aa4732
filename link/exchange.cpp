// The exchange rule: mode switch in the same buffer, stale input discarded, one write,
// exactly the expected reply count, and re-detection when the adapter did not answer.

#include "link/adapter.h"
#include "serial/serial.h"
#include "util/error.h"

std::int16_t adapter_mode_switch(PortNumber port, std::int16_t mode, std::uint8_t* buffer,
                                 std::int16_t length)
{
    if (adapter_mode[port] == mode) {
        return length;
    }
    buffer[length] = mode == MODE_COMMAND ? ADAPTER_COMMAND_MODE : ADAPTER_DATA_MODE;
    adapter_mode[port] = mode;
    return static_cast<std::int16_t>(length + 1);
}

std::int16_t adapter_write(PortNumber port, const std::uint8_t* buffer, std::int16_t length)
{
    serial_drain(port);
    if (length > 0 && serial_send(port, length, buffer) != length) {
        error_push(ERROR_WRITE_COM);
        adapter_configure(port);
        return 0;
    }
    return 1;
}

void adapter_silent_tail(PortNumber port, std::int16_t bytes)
{
    serial_silent_tail(port, bytes);
}

std::int16_t adapter_read(PortNumber port, std::uint8_t* reply, std::int16_t count)
{
    const std::int16_t got = serial_receive(port, count, reply);
    if (got < count) {
        error_push(ERROR_READ_COM);
        adapter_redetect_if_silent(port, got);
        return 0;
    }
    return 1;
}

std::int16_t adapter_read_arming(PortNumber port, std::uint8_t* reply, std::int16_t count)
{
    if (serial_receive(port, count, reply) < count) {
        error_push(ERROR_READ_COM);
        adapter_configure(port);
        return 0;
    }
    return 1;
}

void adapter_redetect_if_silent(PortNumber port, std::int16_t got)
{
    // Only reply bytes go missing on the line: with part of the reply in, the adapter
    // took every byte and is in the state the tables say, and the next exchange's
    // flush discards what is left. Nothing at all means the adapter itself did not
    // answer (reset, replugged, or never there).
    if (got < 1) {
        adapter_configure(port);
    }
}
