#pragma once
// The search for a program's devices, tried again while it may have missed some: a
// search that ends on a failed step (a damaged reply, a device that dropped out for a
// moment) leaves a list that may be short or empty, and a program that found nothing at
// start would otherwise test nothing. A search can also end cleanly and still be short:
// a discrepancy flag damaged on the line skips a branch, and no check code covers those
// bits. So a list that a program shows as complete is one that two searches agree on.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "link/bus.h"
#include "net/search.h"
#include "util/error.h"

// Searches in all while they end on a failed step (for agreed_list: failed searches in
// a row after which it gives up).
inline constexpr int SEARCH_TRIES = 3;
// Searches in all for one list while no two clean ones agree.
inline constexpr int AGREE_SEARCHES = 6;
// The longest list any program collects.
inline constexpr std::int16_t SEARCH_ROOM = 20;

// The message of the one-shot programs while they search again at start.
inline constexpr const char* SEARCH_AGAIN_MESSAGE =
    "Searching the Tessel Network again.\n";
// Printed with a list that no two searches agreed on.
inline constexpr const char* LIST_MAYBE_INCOMPLETE =
    "Some devices may be missing: no two searches of the Tessel Network agreed.\n";

// collect_family into output (room for max numbers), again while the search failed, up
// to SEARCH_TRIES searches; the longest list found is kept. Before each new search it
// prints again_message unless that is null.
inline std::int16_t collect_family_retrying(PortNumber port, RomNumber* output,
                                            std::uint8_t family, std::int16_t max,
                                            const char* again_message) {
  std::int16_t count = collect_family(port, output, family, max);
  for (int tries = 1; tries < SEARCH_TRIES && search_failed[port] != 0; ++tries) {
    if (again_message) std::printf("%s", again_message);
    std::array<RomNumber, SEARCH_ROOM> retry{};
    const std::int16_t n =
        collect_family(port, retry.data(), family, std::min<std::int16_t>(max, SEARCH_ROOM));
    if (n > count) {
      std::copy(retry.begin(), retry.begin() + n, output);
      count = n;
    }
  }
  return count;
}

// What one search of a list found: how many numbers, and whether it ended on a failure.
struct ListSearch {
  std::int16_t count = 0;
  bool failed = false;
};

// A list and whether two searches agreed on it.
struct AgreedList {
  std::int16_t count = 0;
  bool agreed = false;
};

// The same set of numbers, whatever the order.
inline bool same_numbers(const RomNumber* a, std::int16_t a_count, const RomNumber* b,
                         std::int16_t b_count) {
  if (a_count != b_count) return false;
  for (std::int16_t i = 0; i < a_count; ++i)
    if (std::find(b, b + b_count, a[i]) == b + b_count) return false;
  return true;
}

// A bus whose reset no device answers has nothing to list: its searches all fail at the
// reset. The probe's own code is taken off the error stack again.
inline bool bus_answers_no_reset(PortNumber port) {
  if (bus_reset(port)) return false;
  return error_pop() == ERROR_RESET_FAILED;
}

// Runs search(scratch, room) -> ListSearch until two clean searches in a row (failed
// ones between them not counted) found the same set, up to AGREE_SEARCHES searches, and
// stops after SEARCH_TRIES failed ones in a row. output (room numbers, room at most
// SEARCH_ROOM) gets the agreed list, or else the longest one found. Before a search
// that follows a failed one it prints again_message unless that is null.
template <typename Search>
AgreedList agreed_list(PortNumber port, RomNumber* output, std::int16_t room,
                       const char* again_message, Search search) {
  room = std::min(room, SEARCH_ROOM);
  AgreedList result;
  std::array<RomNumber, SEARCH_ROOM> clean{};
  std::int16_t clean_count = -1;  // no clean search yet
  int failed_in_row = 0;
  bool failed_last = false;
  for (int searches = 0; searches < AGREE_SEARCHES && failed_in_row < SEARCH_TRIES; ++searches) {
    if (failed_last && again_message) std::printf("%s", again_message);
    std::array<RomNumber, SEARCH_ROOM> found{};
    const ListSearch one = search(found.data(), room);
    if (one.count > result.count) {
      std::copy(found.begin(), found.begin() + one.count, output);
      result.count = one.count;
    }
    failed_last = one.failed;
    if (one.failed) {
      ++failed_in_row;
      continue;
    }
    failed_in_row = 0;
    if (clean_count >= 0 && same_numbers(clean.data(), clean_count, found.data(), one.count)) {
      std::copy(found.begin(), found.begin() + one.count, output);
      return {one.count, true};
    }
    clean = found;
    clean_count = one.count;
  }
  if (result.count == 0 && bus_answers_no_reset(port)) result.agreed = true;
  return result;
}

// agreed_list over collect_family (at most room - 1 numbers, as collect_family gives).
inline AgreedList agreed_family(PortNumber port, RomNumber* output, std::uint8_t family,
                                std::int16_t room, const char* again_message) {
  return agreed_list(port, output, room, again_message, [port, family](RomNumber* found,
                                                                        std::int16_t max) {
    const std::int16_t count = collect_family(port, found, family, max);
    return ListSearch{count, search_failed[port] != 0};
  });
}
