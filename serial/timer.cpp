// Timing on CLOCK_MONOTONIC: waits sleep in the kernel, so a long delay costs no CPU,
// and the clock is immune to midnight and to changes of the wall clock.

#include "serial/timer.h"

#include <cerrno>
#include <ctime>

namespace {

std::int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One mark for the whole process, as every wait starts with timer_mark.
std::int64_t mark_ns = 0;

constexpr std::int64_t NS_PER_MS = 1'000'000;

}  // namespace

void timer_mark()
{
    mark_ns = now_ns();
}

std::int16_t timer_elapsed(std::int32_t ms)
{
    return now_ns() - mark_ns > static_cast<std::int64_t>(ms) * NS_PER_MS ? 1 : 0;
}

void timer_delay(std::int32_t ms)
{
    timer_mark();
    if (ms <= 0) {
        return;
    }
    const std::int64_t until = mark_ns + static_cast<std::int64_t>(ms) * NS_PER_MS;
    timespec wake{};
    wake.tv_sec = static_cast<std::time_t>(until / 1'000'000'000);
    wake.tv_nsec = static_cast<long>(until % 1'000'000'000);
    // An absolute deadline survives signals: a restarted sleep does not add time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

std::uint32_t timer_clock()
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now_ns() / NS_PER_MS));
}
