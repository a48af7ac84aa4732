// bench_select_loop: a host that selects one device and reads a block from it in the same
// exchange, over and over, for a given time, and reports its wall time against the simulator's floor for
// exactly the same traffic.
//
//   bench_select_loop PORT SIM_PID COUNTERS_FILE normal|overdrive SECONDS
//
// The first device the search finds is used. At overdrive the device is selected once with
// the overdrive match (the line then runs at 115200 bit/s) and every later selection is a
// match at overdrive speed. The counters are taken while the host is idle, so the window
// holds whole iterations only.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/types.h>

#include "counters_file.h"
#include "link/adapter.h"
#include "net/search.h"
#include "net/select.h"
#include "util/error.h"

namespace {

constexpr PortNumber PORT = 0;
constexpr int WARM_UP = 5;
// A memory read of 29 bytes: command, two address bytes, then read slots.
constexpr std::int16_t BLOCK_BYTES = 32;

// The selection and the read go out in one exchange.
bool iteration() {
  std::uint8_t block[BLOCK_BYTES];
  block[0] = 0xF0;
  block[1] = 0x00;
  block[2] = 0x00;
  for (int i = 3; i < BLOCK_BYTES; ++i) block[i] = 0xFF;
  return device_select_block(PORT, block, BLOCK_BYTES) != 0;
}

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[4], "normal") != 0 && std::strcmp(argv[4], "overdrive") != 0)) {
    std::fprintf(stderr, "usage: bench_select_loop PORT SIM_PID COUNTERS_FILE normal|overdrive SECONDS\n");
    return 2;
  }
  const pid_t sim = static_cast<pid_t>(std::atol(argv[2]));
  const std::string counters = argv[3];
  const bool overdrive = std::strcmp(argv[4], "overdrive") == 0;
  const double seconds = std::atof(argv[5]);

  if (!port_attach(PORT, argv[1])) {
    while (error_pending()) error_print(stderr);
    return 1;
  }
  if (!search_first(PORT, 1, 0)) {
    std::fprintf(stderr, "bench_select_loop: no device found\n");
    return 1;
  }
  if (overdrive && !device_select_overdrive(PORT)) {
    std::fprintf(stderr, "bench_select_loop: the device does not take the overdrive match\n");
    return 1;
  }
  for (int i = 0; i < WARM_UP; ++i) iteration();

  const bench::SimCounters before = bench::snapshot_counters(sim, counters);
  const long long start = now_us();
  const long long end = start + static_cast<long long>(seconds * 1e6);
  long long iterations = 0, failures = 0;
  long long stop = start;
  while (stop < end) {
    if (!iteration()) ++failures;
    ++iterations;
    stop = now_us();
  }
  const bench::SimCounters after = bench::snapshot_counters(sim, counters);
  if (!before.ok || !after.ok) {
    std::fprintf(stderr, "bench_select_loop: no counters from the simulator in %s\n",
                 counters.c_str());
    return 1;
  }
  std::printf("iterations %lld failures %lld wall_us %lld busy_us %lld received %lld sent %lld "
              "exchanges %lld\n",
              iterations, failures, stop - start, after.busy_time_us - before.busy_time_us,
              after.received - before.received, after.sent - before.sent,
              after.exchanges - before.exchanges);
  port_detach(PORT);
  return failures == 0 ? 0 : 1;
}
