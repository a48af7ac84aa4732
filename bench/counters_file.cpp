/*
 * Reads the simulator's counters from a text file of key and value pairs, and gets fresh ones by
 * signalling the simulator and polling the file until its snapshot number changes.
 */
#include "counters_file.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace bench {

SimCounters read_counters(const std::string& path) {
  SimCounters c;
  std::ifstream in(path);
  std::string key;
  long long value = 0;
  bool any = false;
  // Unknown keys are skipped, a value that is not a number ends the loop, and counters not seen
  // stay 0.
  while (in >> key >> value) {
    any = true;
    if (key == "snapshot") c.snapshot = value;
    else if (key == "received") c.received = value;
    else if (key == "sent") c.sent = value;
    else if (key == "writes") c.exchanges = value;
    else if (key == "line_time_us") c.line_time_us = value;
    else if (key == "bus_time_us") c.bus_time_us = value;
    else if (key == "busy_time_us") c.busy_time_us = value;
    else if (key == "latency_time_us") c.latency_time_us = value;
    else if (key == "late_samples") c.late_samples = value;
    else if (key == "late_median_us") c.late_median_us = value;
    else if (key == "late_p90_us") c.late_p90_us = value;
    else if (key == "write_median_us") c.write_median_us = value;
    else if (key == "spin_time_us") c.spin_time_us = value;
  }
  c.ok = any;
  return c;
}

SimCounters snapshot_counters(pid_t simulator, const std::string& path) {
  // Read before the signal: taken afterwards, it could already be the new number, and the loop
  // would wait for a change that does not come. With no file yet it is 0.
  const long long before = read_counters(path).snapshot;
  if (kill(simulator, SIGUSR1) != 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    const SimCounters c = read_counters(path);
    if (c.ok && c.snapshot != before) return c;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return {};
}

}  // namespace bench
