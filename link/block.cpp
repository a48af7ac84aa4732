// Block transfer: the whole block out in one write and back in one read.

#include "link/block.h"

#include <array>

#include "link/adapter.h"
#include "link/bus.h"
#include "util/error.h"

namespace {

// The reset command, then the data-mode switch and every byte doubled in the worst
// case (all 0xE3).
constexpr std::size_t SEND_MAX = RESET_COMMAND_MAX + 1 + 2 * BLOCK_MAX;
static_assert(1 + BLOCK_MAX <= JOINED_REPLY_MAX);

}  // namespace

std::int16_t block_put_data(PortNumber port, std::uint8_t* send, std::int16_t count,
                            const std::uint8_t* bytes, std::int16_t length)
{
    count = adapter_mode_switch(port, MODE_DATA, send, count);
    for (std::int16_t i = 0; i < length; ++i) {
        send[count++] = bytes[i];
        // Doubled, 0xE3 is data; alone it would switch the adapter to command mode.
        if (bytes[i] == ADAPTER_COMMAND_MODE) {
            send[count++] = bytes[i];
        }
    }
    return count;
}

std::int16_t bus_exchange_block(PortNumber port, std::int16_t do_reset, std::uint8_t* buffer,
                                std::int16_t length)
{
    // A negative length would turn into a huge count below; refuse it with the large one.
    if (length > BLOCK_MAX || length < 0) {
        error_push(ERROR_BLOCK_TOO_LARGE);
        return 0;
    }
    std::array<std::uint8_t, SEND_MAX> send{};
    if (do_reset == 0) {
        const std::int16_t count = block_put_data(port, send.data(), 0, buffer, length);
        return adapter_write(port, send.data(), count) != 0 && adapter_read(port, buffer, length) != 0
                   ? 1
                   : 0;
    }
    std::int16_t count = bus_reset_command(port, send.data());
    count = block_put_data(port, send.data(), count, buffer, length);
    std::array<std::uint8_t, 1 + BLOCK_MAX> reply{};
    const std::int16_t result =
        bus_reset_exchange(port, send.data(), count, reply.data(), static_cast<std::int16_t>(1 + length));
    if (result == JOINED_RESET_FAILED) {
        error_push(ERROR_NO_DEVICES);
        return 0;
    }
    if (result != JOINED_DONE) {
        return 0;
    }
    for (std::int16_t i = 0; i < length; ++i) {
        buffer[i] = reply[static_cast<std::size_t>(i + 1)];
    }
    return 1;
}
