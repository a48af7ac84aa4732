#pragma once
// The KT139B serial line-driver adapter, as a streaming state machine over single
// bytes from the host. Each byte is judged at the bit rate the host's line had when
// it was sent; the replies carry the time at which the adapter has them ready and
// the bit rate they go out at.
//
// Command mode: each byte is a command.
//   0xE1 data mode; 0xE3 stays in command mode; 0xF1 ends the running pulse.
//   0ppp vvv1 (bit 7 clear): write configuration parameter ppp (1-7) with vvv; the
//     reply is the byte with bit 0 cleared. ppp = 0 reads parameter vvv: the reply
//     holds its value in bits 3-1. Parameter 7 is the bit rate (0 9600, 1 19200,
//     2 57600, 3 115200); its reply already goes out at the new rate.
//   100b ssp1: one time slot writing b at speed ss (00 regular, 01 flexible: both the
//     normal bus speed; 10 overdrive); reply 100b ss then the bit read in bits 1-0.
//     p arms the strong pull-up after the slot.
//   101a ss01: search accelerator off (a 0) or on (a 1), and the data-mode speed.
//   110x ss01: bus reset; reply 110 v 11 rr: v program voltage available, rr 00
//     shorted, 01 presence, 10 alarming presence, 11 no presence.
//   111p 11a1: a strong pull-up (p 0) or program pulse (p 1) of the duration in
//     parameter 3 or 2; the reply 111p 1100 comes when the pulse ends.
// Data mode: each byte goes onto the bus as eight slots and the byte read is the
//   reply; 0xE3 switches to command mode, 0xE3 0xE3 is the data byte 0xE3. With the
//   search accelerator on, each data byte carries four search directions (odd bits)
//   and the reply four discrepancy flags (even bits) and the bits of the path taken.
// After power-up the first byte is the timing byte: it calibrates and gets no reply.

#include <array>
#include <cstdint>
#include <vector>

#include "sim/bus.h"
#include "sim/types.h"

namespace sim {

// Bit rates of the serial line, in bit/s.
inline constexpr std::array<int, 4> BIT_RATES = {9600, 19200, 57600, 115200};

// Time on the serial line for one byte (start, eight data bits, stop).
Duration byte_time(int bit_rate);

class Adapter {
 public:
  enum class Mode { command, data };

  struct Reply {
    std::uint8_t byte;
    Time ready;    // when the adapter has it ready to send
    int bit_rate;  // the rate it goes out at
  };

  // What became of one byte from the host.
  enum class Fate { taken, timing_byte, wrong_rate };

  explicit Adapter(Bus& bus);

  // Power-up (also a break): command mode, 9600 bit/s, normal speed, default
  // parameters, accelerator off, no pulse; the next byte is the timing byte.
  void power_up();

  // One byte from the host, sent at host_rate, arriving at `at`. Replies are appended.
  Fate receive(std::uint8_t byte, int host_rate, Time at, std::vector<Reply>& replies);

  // Lets time pass with nothing from the host (running pulses keep their power).
  void idle(Time until);

  // ---- State, for the trace and for tests. ----
  Mode mode() const { return mode_; }
  // The mode in which `byte` would be taken now: after a 0xE3 in data mode, any byte
  // but a second 0xE3 is a command.
  Mode mode_for(std::uint8_t byte) const {
    return mode_ == Mode::data && escape_ && byte != 0xE3 ? Mode::command : mode_;
  }
  int bit_rate() const { return BIT_RATES[parameters_[7] & 3]; }
  Speed speed() const { return speed_; }
  Power level() const { return level_; }
  bool accelerator() const { return accelerator_; }
  // A pulse runs until the host ends it (0xF1 or new bus work).
  bool pulse_running() const { return pulse_running_; }
  bool awaiting_timing_byte() const { return awaiting_timing_; }
  int parameter(int index) const { return parameters_.at(index); }
  // The adapter's own clock: the end of its last piece of work.
  Time time() const { return time_; }
  // All the time spent on bus work (slots, resets, timed pulses) since the start.
  Duration bus_time() const { return bus_time_; }

  // Whether the adapter can give 12 V program pulses (a scenario setting).
  bool program_voltage() const { return program_voltage_; }
  void set_program_voltage(bool available) { program_voltage_ = available; }

  Bus& bus() { return bus_; }

 private:
  void command(std::uint8_t byte, std::vector<Reply>& replies);
  void data(std::uint8_t byte, std::vector<Reply>& replies);
  void configure(std::uint8_t byte, std::vector<Reply>& replies);
  void single_bit(std::uint8_t byte, std::vector<Reply>& replies);
  void reset(std::uint8_t byte, std::vector<Reply>& replies);
  void pulse(std::uint8_t byte, std::vector<Reply>& replies);
  void end_pulse(std::vector<Reply>& replies);
  void end_pulse_for_work(std::vector<Reply>& replies);
  void start_pulse(bool program, std::vector<Reply>& replies);
  bool slot(bool bit);
  void pass(Duration d, Power p);
  void reply(std::uint8_t byte, std::vector<Reply>& replies);
  Speed speed_of(std::uint8_t command) const;

  Bus& bus_;
  Mode mode_ = Mode::command;
  bool escape_ = false;  // data mode: a 0xE3 waits for the next byte
  std::array<int, 8> parameters_{};
  Speed speed_ = Speed::normal;
  Power level_ = Power::normal;
  bool pulse_running_ = false;  // a pulse that lasts until 0xF1
  std::uint8_t pulse_reply_ = 0;
  bool accelerator_ = false;
  bool awaiting_timing_ = true;
  bool program_voltage_ = false;
  Time time_{};
  Duration bus_time_{};
};

}  // namespace sim
