#pragma once
// The counters that tessel_sim --counters FILE writes at the end and on each SIGUSR1.

#include <sys/types.h>

#include <string>

namespace bench {

struct SimCounters {
  bool ok = false;
  long long snapshot = 0;
  long long received = 0;      // bytes from the host
  long long sent = 0;          // bytes to the host
  long long exchanges = 0;     // the host's writes: one per exchange
  long long line_time_us = 0;  // every byte both ways at its bit rate
  long long bus_time_us = 0;   // slots, resets, timed pulses
  long long busy_time_us = 0;  // line or bus at work, overlaps once: the floor
  long long latency_time_us = 0;  // the part of the floor spent in the converter's hold
  long long late_samples = 0;     // reply bytes whose lateness was measured
  long long late_median_us = 0;   // how late they were handed to the terminal
  long long late_p90_us = 0;
  long long write_median_us = 0;  // the terminal's own time for one write
  long long spin_time_us = 0;     // spinning for the last microseconds before due bytes
};

// What the file holds now; ok is false when it cannot be read.
SimCounters read_counters(const std::string& path);

// Asks the simulator for a fresh copy and waits (up to two seconds) until it is in.
SimCounters snapshot_counters(pid_t simulator, const std::string& path);

}  // namespace bench
