#pragma once
// The search for a program's devices, tried again while it may have missed some: a
// search that ends on a failed step (a damaged reply, a device that dropped out for a
// moment) leaves a list that may be short or empty, and a program that found nothing at
// start would otherwise test nothing.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "net/search.h"

// Searches in all while they end on a failed step.
inline constexpr int SEARCH_TRIES = 3;
// The longest list any program collects.
inline constexpr std::int16_t SEARCH_ROOM = 20;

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

// The message of the one-shot programs while they search again at start.
inline constexpr const char* SEARCH_AGAIN_MESSAGE =
    "Searching the Tessel Network again.\n";
