#pragma once
// The simulator as a running thing: a scenario served on a fresh pseudo-terminal by
// its own threads, the way tessel_sim serves it, for programs and for tests in the
// same process.
//
//   std::string error;
//   auto sim = sim::Simulator::start(R"({"devices": [{"family": 16, "serial": 1}]})",
//                                    {.timing = sim::Timing::fast}, error);
//   ASSERT_TRUE(sim) << error;
//   port_attach(0, sim->slave_path().c_str());          // the real library, on the pty
//   {
//     auto hold = sim->lock();                           // the simulator's thread waits
//     sim->find<sim::RomOnlyDevice>(rom)->set_alarm(true);
//     sim->faults().loss_rate = 0.1;
//   }
//   sim->stop();                                         // also done by the destructor
//
// A scenario can also be built in code:
//
//   sim::Scenario scenario;
//   scenario.bus->add(std::make_unique<sim::RomOnlyDevice>(sim::make_rom(0x01, 5)));
//   scenario.context->environment.temperature = sim::Signal::sine(20, 5, 600);
//   auto sim = sim::Simulator::start(std::move(scenario), {}, error);
//
// Everything reached through bus(), adapter(), faults(), context() and find() is used
// by the simulator's thread while it runs: hold lock() while touching it. lock() also
// lets the world's time catch up with now (conversions, timed events), since an idle
// simulator does not wake to advance it. The bus's shorted state follows
// faults().shorted (windows of simulated time).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sim/adapter.h"
#include "sim/bus.h"
#include "sim/scenario.h"

namespace sim {

enum class Timing {
  real,  // replies paced at the line's bit rate, slots and pulses at their duration
  fast,  // replies at once; simulated time jumps over slots and pulses
};

struct Options {
  Timing timing = Timing::fast;
  std::string trace_path;  // empty: no trace
  // A USB-serial converter between adapter and host: reply bytes are held until this
  // long after the first held byte, or until its 62-byte buffer is full, then handed
  // over together. Zero: each byte is handed over as it is complete, as a UART does.
  Duration latency{};
  // A converter (or line) that never passes a break on: the adapter only sees the bytes
  // around it, so the 0xC1 after a break is a bus reset like any other and is answered.
  // Bytes the converter holds stay held across the host's flush, as they do on
  // hardware: the flush empties the host's buffer, not the converter's.
  bool no_break = false;
  // An adapter fed from its own supply: it keeps its state (and so answers the 0xC1 a
  // host sends when it opens the port) when the last user closes the port.
  bool keep_power = false;
};

// The converter's buffer for bytes towards the host (64-byte packets, two of them
// status).
inline constexpr std::size_t CONVERTER_BUFFER = 62;

// Totals since the start, for tests and the trace.
struct Counters {
  std::uint64_t received = 0;     // bytes from the host
  std::uint64_t wrong_rate = 0;   // of them, lost at a bit rate the adapter is not at
  std::uint64_t ignored = 0;      // of them, not taken by a silent adapter
  std::uint64_t sent = 0;         // reply bytes written to the host
  std::uint64_t lost = 0;         // reply bytes lost (loss fault, host at another rate)
  std::uint64_t corrupted = 0;    // reply bytes with a bit flipped
  std::uint64_t flushes = 0;      // input flushes seen from the host
  std::uint64_t writes = 0;       // the host's writes (a pty hands each over whole)
  std::uint64_t output_flushes = 0;  // the host discarded its output
  std::uint64_t breaks = 0;       // detection sequences taken as a break
  std::uint64_t power_ups = 0;    // power-up resets (last close, hang-up, break)
  std::uint64_t closes = 0;       // times the last user closed the port
  // The floor of a real line for the traffic so far: every byte both ways at its bit
  // rate, and the bus time the adapter spent (slots, resets, timed pulses).
  Duration line_time{};
  Duration bus_time{};
  // Real timing only: the time in which the line (either direction) or the bus was busy,
  // overlaps counted once. A host that never kept the line waiting would take this long.
  Duration busy_time{};
  // Real timing with a latency: the part of busy_time in which only the converter's
  // holding kept the host waiting.
  Duration latency_time{};
  // Real timing: how late reply bytes were handed to the terminal against the time
  // the line (or the converter) had them complete, over `late_samples` bytes; the
  // median time the terminal took for one write (its own cost, not lateness); and the
  // time spent spinning for the last microseconds before a due byte.
  std::uint64_t late_samples = 0;
  Duration late_median{};
  Duration late_p90{};
  Duration write_median{};
  Duration spin_time{};
};

class Simulator {
 public:
  // Serve a scenario; null with `error` set (one line) when it cannot start.
  static std::unique_ptr<Simulator> start(Scenario scenario, const Options& options,
                                          std::string& error);
  // Parse and serve a scenario given as JSON text.
  static std::unique_ptr<Simulator> start(std::string_view json, const Options& options,
                                          std::string& error);

  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The slave side of the pty, to hand to the host as its serial port.
  const std::string& slave_path() const;
  // Ends the threads and closes the pty. Safe to call twice.
  void stop();

  std::unique_lock<std::mutex> lock();
  Bus& bus();
  Adapter& adapter();
  Faults& faults();
  Context& context();
  Device* find(const Rom& rom);
  Device* find(std::string_view name);  // by the scenario's "name"
  template <class Chip, class Key>
  Chip* find(const Key& key) { return dynamic_cast<Chip*>(find(key)); }
  // These two need no lock().
  Counters counters();
  Time now();  // simulated time

  struct State;

 private:
  explicit Simulator(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace sim
