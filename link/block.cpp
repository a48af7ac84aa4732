// Block transfer: the whole block out in one write and back in one read.

#include "link/block.h"

#include <array>

#include "link/adapter.h"
#include "link/bus.h"
#include "util/error.h"

namespace {

// The data-mode switch and every byte doubled in the worst case (all 0xE3).
constexpr std::size_t SEND_MAX = 1 + 2 * BLOCK_MAX;

}  // namespace

std::int16_t bus_exchange_block(PortNumber port, std::int16_t do_reset, std::uint8_t* buffer,
                                std::int16_t length)
{
    // A negative length would turn into a huge count below; refuse it with the large one.
    if (length > BLOCK_MAX || length < 0) {
        error_push(ERROR_BLOCK_TOO_LARGE);
        return 0;
    }
    if (do_reset != 0 && bus_reset(port) == 0) {
        error_push(ERROR_NO_DEVICES);
        return 0;
    }
    std::array<std::uint8_t, SEND_MAX> send{};
    std::int16_t count = adapter_mode_switch(port, MODE_DATA, send.data(), 0);
    for (std::int16_t i = 0; i < length; ++i) {
        send[static_cast<std::size_t>(count++)] = buffer[i];
        // Doubled, 0xE3 is data; alone it would switch the adapter to command mode.
        if (buffer[i] == ADAPTER_COMMAND_MODE) {
            send[static_cast<std::size_t>(count++)] = buffer[i];
        }
    }
    if (adapter_write(port, send.data(), count) == 0 || adapter_read(port, buffer, length) == 0) {
        return 0;
    }
    return 1;
}
