#pragma once
// The library's port attached to an in-process simulator: a scenario (JSON text) is
// served on a fresh pty by the simulator's threads, and port_attach takes its slave
// side as the serial line. Header-only, so that it links with the test's own buslib.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "link/adapter.h"
#include "sim/simulator.h"
#include "util/error.h"
#include "util/types.h"

namespace test_support {

class SimulatedPort {
 public:
  // trace: a file for the simulator's byte trace, written out when it stops.
  explicit SimulatedPort(const std::string& scenario_json, PortNumber port = 0,
                         const std::string& trace = "")
      : port_(port) {
    sim::Options options;
    options.timing = sim::Timing::fast;
    options.trace_path = trace;
    sim_ = sim::Simulator::start(scenario_json, options, error_);
    if (!sim_) return;
    attached_ = port_attach(port_, sim_->slave_path().c_str()) != 0;
    if (!attached_) error_ = "port_attach failed on " + sim_->slave_path();
    while (error_pending()) error_pop();
  }
  ~SimulatedPort() {
    if (attached_) port_detach(port_);
    if (sim_) sim_->stop();
    while (error_pending()) error_pop();
  }
  SimulatedPort(const SimulatedPort&) = delete;
  SimulatedPort& operator=(const SimulatedPort&) = delete;

  // False with error() set when the simulator did not start or the port not attach.
  bool ready() const { return attached_; }
  const std::string& error() const { return error_; }
  sim::Simulator& sim() { return *sim_; }
  PortNumber port() const { return port_; }

 private:
  PortNumber port_;
  std::unique_ptr<sim::Simulator> sim_;
  std::string error_;
  bool attached_ = false;
};

// The codes on the error stack, newest first; empties it.
inline std::string drain_errors() {
  std::string codes;
  while (error_pending()) {
    if (!codes.empty()) codes += ' ';
    codes += std::to_string(error_pop());
  }
  return codes;
}

// The bytes the host sent, in order, from a simulator trace (complete once the
// simulator has stopped); bytes the adapter did not take are left out.
inline std::vector<std::uint8_t> trace_host_bytes(const std::string& trace) {
  std::ifstream in(trace);
  std::vector<std::uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    unsigned byte = 0;
    char rest[64] = {};
    double at = 0;
    if (std::sscanf(line.c_str(), "%lf > %2x %*d %63[^\n]", &at, &byte, rest) >= 2 &&
        std::strstr(rest, "not taken") == nullptr && std::strstr(rest, "lost") == nullptr)
      bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  return bytes;
}

}  // namespace test_support
