// Google Benchmark figures for the CPU-bound pieces of buslib: the two check codes, the
// decoding of a search reply, and the SHA-1 MAC. Next to them, one whole search step
// against the simulator in this process with fast timing, to show what the decoding
// costs beside the exchange it follows.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <array>
#include <cstdint>
#include <string>

#include "devices/sha1_mac.h"
#include "link/adapter.h"
#include "net/crc.h"
#include "net/search.h"
#include "sim/simulator.h"

namespace {

constexpr PortNumber PORT = 0;

std::array<std::uint8_t, 256> sample_bytes() {
  std::array<std::uint8_t, 256> bytes{};
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

void BM_crc8_add(benchmark::State& state) {
  const auto bytes = sample_bytes();
  for (auto _ : state) {
    crc8_seed(PORT, 0);
    std::uint8_t crc = 0;
    for (const std::uint8_t b : bytes) crc = crc8_add(PORT, b);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_crc8_add);

void BM_crc16_add(benchmark::State& state) {
  const auto bytes = sample_bytes();
  for (auto _ : state) {
    crc16_seed(PORT, 0);
    std::uint16_t crc = 0;
    for (const std::uint8_t b : bytes) crc = crc16_add(PORT, b);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_crc16_add);

// search_next keeps its decoding of the accelerator's reply to itself. The smallest public
// seam is the pair of primitives that decoding is made of, bitmap_bit and crc8_add: this
// runs them in the order search_next does for one 16-byte reply map (two map bits read
// and one number bit written per RomNumber bit, the last 0-branch discrepancy noted,
// then the CRC8 over the eight bytes found). Its result is checked against the number
// the map was built from, so the figure is for a decoding that works.
void BM_search_decode(benchmark::State& state) {
  const RomNumber rom = {0x01, 0xB5, 0x3C, 0x00, 0x7E, 0x42, 0x99, 0x00};
  RomNumber want = rom;
  crc8_seed(PORT, 0);
  for (int i = 0; i < 7; ++i) want[7] = crc8_add(PORT, rom[i]);
  // The reply map: bit 2i+1 the number's bit i, bit 2i a discrepancy at every 5th bit.
  std::uint8_t map[16] = {};
  for (std::uint16_t i = 0; i < 64; ++i) {
    bitmap_bit(BITMAP_SET, bitmap_bit(BITMAP_GET, 0, i, want.data()),
               static_cast<std::uint16_t>(2 * i + 1), map);
    bitmap_bit(BITMAP_SET, i % 5 == 0, static_cast<std::uint16_t>(2 * i), map);
  }
  for (auto _ : state) {
    RomNumber candidate{};
    std::uint16_t z = BRANCH_NONE;
    for (std::uint16_t i = 0; i < 64; ++i) {
      const std::int16_t bit = bitmap_bit(BITMAP_GET, 0, static_cast<std::uint16_t>(2 * i + 1), map);
      const std::int16_t discrepancy = bitmap_bit(BITMAP_GET, 0, static_cast<std::uint16_t>(2 * i), map);
      bitmap_bit(BITMAP_SET, bit, i, candidate.data());
      if (discrepancy && !bit) z = static_cast<std::uint16_t>(i + 1);
    }
    crc8_seed(PORT, 0);
    std::uint8_t crc = 0;
    for (const std::uint8_t b : candidate) crc = crc8_add(PORT, b);
    if (crc != 0 || candidate != want) {
      state.SkipWithError("the decoded number is not the one in the map");
      break;
    }
    benchmark::DoNotOptimize(z);
    benchmark::DoNotOptimize(candidate);
  }
}
BENCHMARK(BM_search_decode);

// One whole search_next step (the reset and the accelerated search in one exchange, the
// decoding) on a pty against the simulator in this process with fast timing: the host's and the
// simulator's CPU and the pty's round trips, no line time. Ten devices; the search starts
// over after the last one.
void BM_search_step_fast_sim(benchmark::State& state) {
  std::string json = "{\"devices\": [";
  for (int i = 0; i < 10; ++i)
    json += (i ? ", " : "") + std::string("{\"family\": 1, \"serial\": ") +
            std::to_string(0x1000 + 77 * i) + "}";
  json += "]}";
  std::string error;
  sim::Options options;
  options.timing = sim::Timing::fast;
  auto simulator = sim::Simulator::start(json, options, error);
  if (!simulator || !port_attach(PORT, simulator->slave_path().c_str())) {
    state.SkipWithError(("no simulator: " + error).c_str());
    return;
  }
  std::int64_t found = 0;
  bool first = true;
  for (auto _ : state) {
    const std::int16_t ok = first ? search_first(PORT, 1, 0) : search_next(PORT, 1, 0);
    first = !ok || search_done[PORT];
    found += ok;
  }
  if (found != state.iterations()) state.SkipWithError("a search step failed");
  port_detach(PORT);
  simulator->stop();
}
BENCHMARK(BM_search_step_fast_sim)->Unit(benchmark::kMicrosecond);

// What the platform itself costs per exchange: one byte written on a raw pty's slave side,
// echoed by a thread on the master side that polls for it, and read back after a poll.
// Every exchange with the simulator pays this at least once in each direction.
void BM_pty_round_trip(benchmark::State& state) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    state.SkipWithError("no pty");
    return;
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    prctl(PR_SET_TIMERSLACK, 1UL);
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::uint8_t b;
      if (read(master, &b, 1) == 1) [[maybe_unused]] auto n = write(master, &b, 1);
    }
  });
  std::uint8_t b = 0x55;
  for (auto _ : state) {
    if (write(slave, &b, 1) != 1) break;
    pollfd p{slave, POLLIN, 0};
    while (read(slave, &b, 1) != 1) poll(&p, 1, 100);
  }
  stop = true;
  echo.join();
  close(slave);
  close(master);
}
BENCHMARK(BM_pty_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_sha1_mac(benchmark::State& state) {
  const std::uint8_t secret[SHA_SECRET_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t page[SHA_PAGE_SIZE];
  for (int i = 0; i < SHA_PAGE_SIZE; ++i) page[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint8_t scratchpad[SHA_SCRATCHPAD_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF,
                                                        0xFF, 0xFF, 0xFF, 0xFF};
  const RomNumber rom = {0x33, 1, 2, 3, 4, 5, 6, 0};
  MacBlock block{};
  mac_block_auth_page(block, secret, page, 0x0000, rom, scratchpad);
  for (auto _ : state) {
    std::uint32_t a, b, c, d, e;
    sha1_mac(block, a, b, c, d, e);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(e);
    block[0] = static_cast<std::uint16_t>(a & 0xFF);  // a new message each time
  }
}
BENCHMARK(BM_sha1_mac);

}  // namespace

BENCHMARK_MAIN();
