#pragma once
// Inside the serial layer: when to look for a reply, so that the host wakes once per
// exchange. A reply is complete some time after the line alone could carry it (the
// floor): the bus slots of its last byte, a reset pulse, the latency timer of a
// USB-serial converter. That lag is the same each time for replies of the same shape
// on the same line, so it is learned per shape.

#include <array>
#include <cstdint>

// One shape of exchange (its reply length, and the written bytes that are answered).
struct ReplyShape {
    std::int16_t count = 0;
    std::int16_t answered = 0;
    bool known = false;
    // Set when the next reply of this shape is looked for early, to find a lag that
    // has shrunk (or was a one-off delay when it was measured).
    bool probe_next = false;
    std::uint8_t until_probe = 0;
    std::uint32_t last_used = 0;
    std::int64_t lag_ns = 0;
};

// The shapes a program uses fit: a weather reading has about ten.
inline constexpr std::size_t REPLY_SHAPES = 16;
struct ReplyShapes {
    std::array<ReplyShape, REPLY_SHAPES> shape{};
    std::uint32_t uses = 0;
    // How late the host's own sleeps end, smoothed: a late reply is seen that much
    // after it came, and a look planned for a moment happens that much after it.
    std::int64_t oversleep_ns = 0;
};

// The first look at one reply.
struct ReplyLook {
    ReplyShape* shape = nullptr;
    std::int64_t floor_ns = 0;  // when the line alone could have carried the reply
    std::int64_t at_ns = 0;     // when to look
    bool probing = false;
};

// Plans the first look for a reply of `count` bytes to a write of which `answered`
// bytes get an answer, with the floor given.
ReplyLook reply_first_look(ReplyShapes& shapes, std::int16_t count, std::int16_t answered,
                           std::int64_t floor_ns);
// Learns from a reply that was complete at `complete_ns`; `at_first_look` tells whether
// it was already whole when first looked at (then only an upper bound is known).
void reply_learn(ReplyShapes& shapes, const ReplyLook& look, bool at_first_look,
                 std::int64_t complete_ns);
// Learns how late a sleep that was to end at `planned_ns` ended.
void reply_overslept(ReplyShapes& shapes, std::int64_t planned_ns, std::int64_t woke_ns);
// Forgets every shape (the line was reopened, or its bit rate changed).
void reply_forget(ReplyShapes& shapes);
