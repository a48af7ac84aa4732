#pragma once
// The library's port attached to an in-process simulator: a scenario (JSON text) is
// served on a fresh pty by the simulator's threads, and port_attach takes its slave
// side as the serial line. Header-only, so that it links with the test's own buslib.

#include <memory>
#include <string>

#include "link/adapter.h"
#include "sim/simulator.h"
#include "util/error.h"
#include "util/types.h"

namespace test_support {

class SimulatedPort {
 public:
  explicit SimulatedPort(const std::string& scenario_json, PortNumber port = 0)
      : port_(port) {
    sim::Options options;
    options.timing = sim::Timing::fast;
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

}  // namespace test_support
