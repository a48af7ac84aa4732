#pragma once
// Branch coupler (family 0x1F): a chip on the main bus that switches two
// further bus segments, the main branch and the auxiliary branch, onto the bus.
//
// Function commands, each confirmed in the read slots that follow it:
//   0x66 all lines off        both branches off; confirmation 0x66
//   0xA5 direct on main       main on; confirmation 0xA5
//   0xCC smart on main        main on after a reset of the branch; replies: a
//   0x33 smart on aux         reset stimulus byte (0xFF), the branch's presence
//                             (0x00 when a device answered, 0xFF for an empty
//                             branch) and the confirmation 0xCC or 0x33
//   0x5A status read/write    one control byte from the master, then the
//                             status info byte, repeated
//
// Switching: every switching command first opens both outputs. A branch that is
// switched on closes once the coupler has finished answering, and its devices,
// whose line was low while it was open, come back waiting for a ROM command (as
// after a reset). The confirmations of 0x66 and 0xA5 repeat in every read slot
// until the master writes a 0 bit the confirmation does not have, or resets;
// the main branch of 0xA5 closes at that moment, so a search written right after
// the confirmation reads reaches the branch's devices. (The coupler sees the
// master's own bits only where the confirmation has a 1: 0xF0, 0xEC and 0xCC
// come through whole, a match written straight after the reads does not.) The
// smart-on answer is three bytes; the branch closes after the third.
//
// Control byte of 0x5A: bits 0-2 not looked at; bits 3-4 must both be 0, else
// the status is left as it is; bit 5 mode (0 auto-control, 1 manual); bit 6 the
// control output's association in auto mode (0 main, 1 aux); bit 7 the output's
// value in manual mode (1 on).
//
// Status info byte: bit 0 main inactive, bit 1 main output voltage high, bit 2
// aux inactive, bit 3 aux output voltage high, bit 4 an event (a negative edge,
// here: a device arriving) on main since it went inactive, bit 5 the same on
// aux, bit 6 the association with aux (auto) or the output on (manual), bit 7
// manual mode. The events are cleared by all lines off 0x66.

#include "sim/chips/registry.h"
#include "sim/device.h"

#include <vector>

namespace sim {

class Coupler : public Device {
 public:
  static constexpr std::uint8_t FAMILY = 0x1F;
  static constexpr std::size_t MAIN = 0;
  static constexpr std::size_t AUX = 1;

  explicit Coupler(Rom rom);

  // Test hooks.
  bool main_on() const { return branch(MAIN).connected; }
  bool aux_on() const { return branch(AUX).connected; }
  Bus& main_bus() { return *branch(MAIN).bus; }
  Bus& aux_bus() { return *branch(AUX).bus; }
  std::uint8_t status() const;
  // An event seen on a branch while it was off (a device pulled its line low).
  void set_event(std::size_t which, bool on) { events_[which] = on; }
  // Scenario state: on 0 none, 1 main, 2 aux; the status bits 7-6 (manual
  // mode; the output on, or associated with aux in auto mode).
  void set_initial(int on, std::uint8_t status_bits);

 protected:
  void on_reset() override;
  void function_begin() override;
  bool function_drive() override;
  void function_sample(bool line) override;
  void elapse(Time from, Time to, Power power) override;

 private:
  enum class Phase { command, control, answer, done };

  void command(std::uint8_t byte);
  void write_control(std::uint8_t control);
  void answer(std::vector<std::uint8_t> bytes, bool repeat);
  void close_pending_branch(const std::vector<bool>& replay);
  void open_all();
  std::size_t present_count(std::size_t which);

  Phase phase_ = Phase::command;
  std::uint8_t rx_ = 0;
  int rx_bits_ = 0;
  std::vector<std::uint8_t> answer_;
  bool repeat_ = false;
  std::size_t answer_bit_ = 0;
  std::vector<bool> heard_;  // line levels of the answer byte in progress
  bool pending_ = false;     // a branch waits to close when the answer ends
  std::size_t pending_branch_ = MAIN;
  bool manual_ = false;
  bool associate_aux_ = false;
  bool output_on_ = false;
  bool events_[2] = {false, false};
  std::size_t last_present_[2] = {0, 0};
  bool counted_ = false;  // last_present_ holds a count
};

std::unique_ptr<Device> make_coupler(const DeviceEntry& entry);

}  // namespace sim
