#include "serial/reply_timing.h"

namespace {

// Looked for this much after the learned lag: it covers the jitter of the other side
// and of the host's wake-up.
constexpr std::int64_t LOOK_MARGIN_NS = 50'000;
// An unknown shape is looked for this much before its floor, as the first look also tells
// a line that answers sooner than its rate allows.
constexpr std::int64_t EARLY_NS = 100'000;
// A learned lag is checked by an early look every this many replies. A check that finds
// the reply whole halves the lag and checks again at the next reply; one that does not
// measures it. Either costs at most one wake-up more.
constexpr std::uint8_t PROBE_INTERVAL = 16;
// The smoothing of the oversleep: each new figure counts for 1/8.
constexpr int OVERSLEEP_WEIGHT_SHIFT = 3;

ReplyShape& shape_for(ReplyShapes& shapes, std::int16_t count, std::int16_t answered)
{
    ReplyShape* oldest = &shapes.shape[0];
    for (ReplyShape& shape : shapes.shape) {
        if (shape.known && shape.count == count && shape.answered == answered) {
            return shape;
        }
        if (!shape.known || (oldest->known && shape.last_used < oldest->last_used)) {
            oldest = &shape;
        }
    }
    *oldest = ReplyShape{};
    oldest->count = count;
    oldest->answered = answered;
    return *oldest;
}

}  // namespace

ReplyLook reply_first_look(ReplyShapes& shapes, std::int16_t count, std::int16_t answered,
                           std::int64_t floor_ns)
{
    ReplyShape& shape = shape_for(shapes, count, answered);
    shape.last_used = ++shapes.uses;
    if (!shape.known) {
        return ReplyLook{&shape, floor_ns, floor_ns - EARLY_NS, false};
    }
    if (shape.probe_next) {
        return ReplyLook{&shape, floor_ns, floor_ns + shape.lag_ns / 2 - EARLY_NS, true};
    }
    return ReplyLook{&shape, floor_ns, floor_ns + shape.lag_ns + LOOK_MARGIN_NS, false};
}

void reply_learn(ReplyShapes& shapes, const ReplyLook& look, bool at_first_look,
                 std::int64_t complete_ns)
{
    ReplyShape& shape = *look.shape;
    const bool was_known = shape.known;
    shape.known = true;
    if (at_first_look) {
        if (!was_known) {
            shape.lag_ns = 0;
            shape.until_probe = PROBE_INTERVAL;
        } else if (look.probing) {
            shape.lag_ns /= 2;
            shape.probe_next = shape.lag_ns > 0;
            shape.until_probe = PROBE_INTERVAL;
        } else if (--shape.until_probe == 0) {
            shape.probe_next = shape.lag_ns > 0;
            shape.until_probe = PROBE_INTERVAL;
        }
        return;
    }
    // Seen when the host woke for it, which is about one oversleep after it came.
    const std::int64_t lag = complete_ns - shapes.oversleep_ns - look.floor_ns;
    shape.lag_ns = lag > 0 ? lag : 0;
    // A late reply outside a probe may have been a one-off delay: look early next time.
    shape.probe_next = was_known && !look.probing && shape.lag_ns > 0;
    shape.until_probe = PROBE_INTERVAL;
}

void reply_overslept(ReplyShapes& shapes, std::int64_t planned_ns, std::int64_t woke_ns)
{
    const std::int64_t late = woke_ns > planned_ns ? woke_ns - planned_ns : 0;
    shapes.oversleep_ns += (late - shapes.oversleep_ns) >> OVERSLEEP_WEIGHT_SHIFT;
}

void reply_forget(ReplyShapes& shapes)
{
    shapes.shape.fill(ReplyShape{});
}
