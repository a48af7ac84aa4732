#pragma once
// The KT773 dual addressable switch (family 0x12): two open-drain outputs,
// PIO A and PIO B, each a transistor that conducts while its flip-flop holds 0.
// Devices wired behind a channel (branch "A" or "B") are on the master's bus
// only while that channel conducts: the weather station's vane chips take
// their ground through channel B. A one-channel build has PIO A only.
//
// Memory: 128 bytes of EPROM data, and 8 status bytes of which 0-6 are EPROM
// (protection and redirection, erased to FF and not programmed by this model)
// and 7 is the status byte: bits 0-4 search conditions, bit 5 PIO A flip-flop,
// bit 6 PIO B flip-flop (1 = off), bit 7 supply present (read only).
//
// The chip also runs at overdrive speed.
//
// Function commands: read memory 0xF0, read status 0xAA (each to its end, then
// CRC16), write status 0x55 (CRC16 after each byte, then the byte as stored),
// channel access 0xF5 (two control bytes, the channel_info byte, then data
// slots on the chosen channels). Without a supply, a switch cut off from the
// line forgets its flip-flops: both channels open, and it comes back as at
// power-up.
//
// Channel access, first control byte, from bit 7 down: ALR (clear both activity
// latches, after channel_info has reported them), IM (1: start reading, 0:
// start writing), TOG (turn between reading and writing after every data
// byte), IC (1: synchronous, a written A bit takes effect together with the B
// bit after it), CHS1-CHS0 (01 A, 10 B, 11 both, bits alternating A, B), and
// CRC1-CRC0 (CRC16 after no byte, every byte, 8 or 32 bytes; the first covers
// command, control bytes, channel_info and data, each later one the data since
// the last). Read slots only sense the pins; only written bits in write mode
// change a flip-flop, each in its own slot. The second control byte is not
// looked at.

#include <array>
#include <cstdint>
#include <memory>

#include "sim/chips/registry.h"
#include "sim/device.h"

namespace sim {

class DualSwitch : public Device {
 public:
  static constexpr std::uint8_t FAMILY = 0x12;
  static constexpr std::size_t DATA_SIZE = 128;
  static constexpr std::size_t STATUS_SIZE = 8;

  DualSwitch(Rom rom, int channels, bool supply);

  int channels() const { return channels_; }
  bool supply() const { return supply_; }
  // Whether the channel's transistor conducts (channel 0 = A, 1 = B).
  bool channel_on(int channel) const;
  // The level the chip senses on the channel's pin.
  bool channel_level(int channel) const;
  bool activity(int channel) const { return activity_.at(static_cast<std::size_t>(channel)); }

  // Test hooks.
  void set_channel_on(int channel, bool on);
  void set_supply(bool supply) { supply_ = supply; }
  // What an outside circuit holds an open (off) pin at; default high (pulled up).
  void set_external_level(int channel, bool high);
  std::uint8_t status() const;
  std::uint8_t channel_info() const;
  std::array<std::uint8_t, DATA_SIZE>& data_memory() { return data_; }

 protected:
  void on_reset() override;
  void function_begin() override;
  void function_byte(std::uint8_t byte) override;
  void function_sent() override;
  void function_sample(bool line) override;
  void on_connected(bool on) override;

 private:
  enum class Step {
    command, address_low, address_high,
    streaming,                 // read memory or status
    status_data, status_reply,  // write status
    control_1, control_2, info, access_read, access_write, access_crc,
    done,
  };

  void write_status(std::uint8_t value);
  void set_flip_flop(int channel, bool off);
  void send_crc();
  void access_byte_done();
  void queue_access_read();
  int access_channel() const;  // channel of the next data bit, -1 for none
  bool access_reading() const;

  int channels_;
  bool supply_;
  std::array<bool, 2> flip_flop_{true, true};  // 1: transistor off
  std::array<bool, 2> external_{true, true};
  std::array<bool, 2> activity_{true, true};  // set at power-up
  std::uint8_t conditions_ = 0x1F;            // status bits 0-4
  std::array<std::uint8_t, DATA_SIZE> data_{};
  std::array<std::uint8_t, STATUS_SIZE - 1> status_eprom_{};

  Step step_ = Step::command;
  std::uint8_t command_ = 0;
  std::uint16_t address_ = 0;
  bool first_byte_ = true;
  std::uint16_t crc_ = 0;
  // Channel access.
  std::uint8_t control_ = 0;
  bool writing_ = false;
  int bit_count_ = 0;     // data bits since the start, for interleaving and toggling
  int crc_bytes_ = 0;     // data bytes since the last CRC
  std::uint8_t write_byte_ = 0;  // bits of the data byte being written
  int write_bits_ = 0;
  bool held_a_ = true;    // synchronous write: A's bit waits for B's
};

// Scenario fields: "channels" (1 or 2, default 2), "supply" (default false),
// "channel_a_on" / "channel_b_on" (the flip-flops at the start, default off),
// "level_a" / "level_b" (what an open pin is held at: "high" or "low", default
// "high"). Branches "A" and "B" ("A" only with one channel) hold the devices
// behind each channel.
std::unique_ptr<Device> make_dual_switch(const DeviceEntry& entry);

}  // namespace sim
