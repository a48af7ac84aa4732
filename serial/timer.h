#pragma once
// Millisecond timing on the monotonic clock. Waits sleep; nothing spins.

#include <cstdint>

// Waits ms milliseconds; 0 or a negative count returns at once.
void timer_delay(std::int32_t ms);
// Monotonic milliseconds kept to 32 bits; only differences have a meaning, and they
// stay right across midnight and clock changes.
std::uint32_t timer_clock();
// Records the start of a wait (one mark for the whole process).
void timer_mark();
// 1 when more than ms milliseconds have passed since the last timer_mark, else 0.
std::int16_t timer_elapsed(std::int32_t ms);
