#pragma once
// A device on the simulated bus, modelled at the level of time slots.
//
// How the bus drives a device (see bus.h): for every reset pulse it calls
// bus_reset(speed); for every time slot it first asks every connected device what it
// leaves on the line (bus_drive), ANDs those levels with the master's (wired-AND: any
// device or the master holding the line low makes it 0), and then tells every device
// the level it sampled (bus_sample). Between operations it reports the passage of
// time with the power on the line (bus_elapse).
//
// Device implements the ROM-command layer that every chip shares: read ROM 0x33,
// skip 0xCC, match 0x55, overdrive skip 0x3C, overdrive match 0x69, search 0xF0 and
// alarm search 0xEC. Once a ROM command has selected the device, the slots go to its
// function layer, which a chip model implements by overriding the hooks below.
//
// Writing a chip model (sim/chips/<chip>.{h,cpp}):
//
//   class Counter : public sim::Device {
//    public:
//     explicit Counter(sim::Rom rom) : Device(rom) {}
//    protected:
//     void function_begin() override { expect_command_ = true; }   // just selected
//     void function_byte(std::uint8_t b) override {                // master wrote b
//       if (expect_command_ && b == 0xA5) { ...; send(bytes); }    // queue a reply
//     }
//   };
//
// - Byte level: function_byte() receives each byte the master writes while nothing
//   is queued to send; send()/send_byte()/send_bit() queue bits that the device puts
//   on the line in the next slots (the master reads them with read slots, that is
//   0xFF data bytes). function_sent() is called when the queue runs empty, so a
//   chip can stream long replies. While bits are queued, the slots' sampled levels
//   are not assembled into bytes.
// - Bit level: function_idle() is what the device leaves on the line in a slot when
//   nothing is queued (false: it holds the line low, e.g. "busy" read slots during a
//   conversion). For protocols that are not byte-shaped, override function_drive()
//   and function_sample(); the defaults implement the byte layer above.
// - finish() stops the function layer: the device then ignores slots until the next
//   reset, as after a match for another device.
// - Time and power: elapse(from, to, power) is called for every stretch of simulated
//   time with the power state on the line during it (Power::off while the device is
//   not connected to the master). A parasite-powered conversion that needs the strong
//   pull-up checks that every stretch during it had Power::strong_pullup.
//   now() is the bus time of the current slot; environment() the scenario's world.
// - alarming(): whether the device takes part in the alarm search. presence(): how it
//   answers a reset. on_reset(): clear function state when a reset is heard.
// - Overdrive: set_overdrive_capable(true) in the constructor for chips that have it.
//   Such a device goes to overdrive on 0x69 (then matches the number at overdrive) or
//   0x3C, and from then on hears only overdrive slots and resets, until a reset at
//   normal speed. A device at normal speed does not hear overdrive slots or resets.
// - Branches: a switch or coupler owns sub-buses with add_branch("main") etc. in its
//   constructor; the devices on a branch are on the master's bus only while the chip
//   has the branch connected (connect_branch). A chip that drives its branch itself
//   (a coupler's "smart on" reset) calls branch(i).bus->reset(speed) and slot().
//   Devices on a branch that gets connected or disconnected see on_connected(), which
//   by default puts them back to waiting for a reset (the line dropped or rose); a
//   chip that overrides it (to lose its volatile state) calls Device::on_connected.
// - Timing of a slot: the slot's own time has been reported to elapse() before
//   bus_drive/bus_sample, and now() is its end; work a chip starts on the last slot
//   of a command starts at now() and sees only the stretches after it.
// - Test hooks: chips add typed setters and getters for their state (a temperature,
//   a memory page); tests reach the chip with Bus::find_as<Chip>(rom or name), or
//   Simulator::find<Chip>(...) while the simulator runs (sim/simulator.h).
//
// Also at hand: sim/crc.h (crc8, crc16 of a byte span), sim/types.h (Rom, rom_bit,
// make_rom, rom_text), sim/bus.h (slot_duration, reset_duration), sim/fields.h and
// sim/chips/registry.h (reading a chip's scenario fields).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/environment.h"
#include "sim/types.h"

namespace sim {

class Bus;

// What every device of one bus tree shares: the bus time and the environment.
struct Context {
  Time now{};
  Environment environment;
};

// A sub-bus owned by a device (a switch channel, a coupler branch).
struct Branch {
  std::string name;
  std::unique_ptr<Bus> bus;
  bool connected = false;
};

class Device {
 public:
  explicit Device(Rom rom);
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Rom& rom() const { return rom_; }
  std::uint8_t family() const { return rom_[0]; }
  // The scenario's name for the device ("" if it has none).
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  // Where the ROM layer stands.
  enum class RomState { idle, command, read_rom, match, search, function };
  RomState rom_state() const { return rom_state_; }
  bool selected() const { return rom_state_ == RomState::function; }
  Speed speed() const { return speed_; }
  Power power() const { return power_; }

  // A device that has left the bus hears nothing and answers nothing.
  bool present() const { return present_; }
  void set_present(bool present);

  bool overdrive_capable() const { return overdrive_capable_; }
  void set_overdrive_capable(bool capable) { overdrive_capable_ = capable; }

  // Whether the device takes part in an alarm search (0xEC).
  virtual bool alarming() const { return false; }
  // How the device answers a reset that it hears.
  virtual Presence presence() const { return Presence::present; }

  std::size_t branch_count() const { return branches_.size(); }
  Branch& branch(std::size_t i) { return *branches_.at(i); }
  const Branch& branch(std::size_t i) const { return *branches_.at(i); }
  Branch* find_branch(std::string_view name);

  // ---- The bus's side; chip models do not call these on themselves. ----
  Presence bus_reset(Speed speed);
  bool bus_drive(Speed speed);
  void bus_sample(Speed speed, bool line);
  void bus_elapse(Time from, Time to, Power power);
  // The device was connected to or disconnected from the master's line.
  void bus_connected(bool on);
  void attach(Context* context);

 protected:
  // ---- Hooks for chip models. ----
  // A reset was heard (the ROM layer is waiting for a ROM command again).
  virtual void on_reset() {}
  // A ROM command byte the ROM layer does not know (for chip-specific ROM commands,
  // e.g. resume). Return true when handled; the chip then sets its own state with
  // select() or finish(). False: the device waits for the next reset.
  virtual bool on_rom_command(std::uint8_t /*command*/) { return false; }
  // The device has been selected and its function layer starts.
  virtual void function_begin() {}
  // A byte that the master wrote while nothing was queued to send.
  virtual void function_byte(std::uint8_t /*byte*/) {}
  // The send queue has run empty.
  virtual void function_sent() {}
  // What the device leaves on the line in a slot when nothing is queued.
  virtual bool function_idle() { return true; }
  // Bit level of the function layer; the defaults implement the byte layer.
  virtual bool function_drive();
  virtual void function_sample(bool line);
  // Simulated time passes with this power on the line.
  virtual void elapse(Time /*from*/, Time /*to*/, Power /*power*/) {}
  // Connected to (true) or cut off from (false) the master's line; by default the
  // ROM layer goes back to waiting for a reset at normal speed.
  virtual void on_connected(bool on);

  // ---- Helpers for chip models. ----
  void send_bit(bool bit);
  void send_byte(std::uint8_t byte);
  void send(std::span<const std::uint8_t> bytes);
  void send_bits(std::uint64_t value, int count);  // least significant bit first
  bool sending() const { return !send_queue_.empty(); }
  void clear_send() { send_queue_.clear(); }
  // Bits of a byte received so far (0-7); drop_partial_byte() starts a new byte.
  int partial_bits() const { return rx_count_; }
  void drop_partial_byte() { rx_count_ = 0; rx_byte_ = 0; }
  // Whether the last slot the byte layer heard left a byte of the master's incomplete.
  // A reset does not clear it, so on_reset can tell that it cut a write short.
  bool byte_under_way() const { return byte_under_way_; }
  // Enter the function layer now (from on_rom_command), or leave it until a reset.
  void select();
  void finish();
  // The ROM command that selected the device (0x55 match, 0xF0 search, ...).
  std::uint8_t selecting_command() const { return command_; }

  Bus& add_branch(std::string name);
  void connect_branch(std::size_t index, bool on);

  Time now() const;
  const Environment& environment() const;

 private:
  void rom_command(std::uint8_t command);

  Rom rom_;
  std::string name_;
  Context* context_ = nullptr;
  bool present_ = true;
  bool overdrive_capable_ = false;
  Speed speed_ = Speed::normal;
  Power power_ = Power::normal;
  RomState rom_state_ = RomState::idle;
  int bit_index_ = 0;    // ROM layer: bit position in the command byte or number
  int search_phase_ = 0;  // 0: send the bit, 1: its complement, 2: hear the master's choice
  std::uint8_t command_ = 0;
  std::deque<bool> send_queue_;
  bool drove_queued_ = false;
  std::uint8_t rx_byte_ = 0;
  int rx_count_ = 0;
  bool byte_under_way_ = false;
  std::vector<std::unique_ptr<Branch>> branches_;
};

}  // namespace sim
