#include "sim/adapter.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t TO_DATA = 0xE1;
constexpr std::uint8_t TO_COMMAND = 0xE3;
constexpr std::uint8_t END_PULSE = 0xF1;
constexpr int UNTIL_ENDED = 7;  // pulse duration value: runs until 0xF1

// Parameter 1 pull-down slew rate, 2 program pulse duration, 3 strong pull-up
// duration, 4 write-1 low time, 5 data sample offset, 6 load threshold, 7 bit rate.
constexpr std::array<int, 8> DEFAULT_PARAMETERS = {0, 0, 4, 4, 0, 0, 0, 0};

constexpr std::array<Duration, 7> PULLUP_DURATIONS = {16400us, 65500us, 131ms, 262ms,
                                                      524ms,   1048ms,  2096ms};
constexpr std::array<Duration, 7> PROGRAM_DURATIONS = {32us,  64us,   128us, 256us,
                                                       512us, 1024us, 2048us};

}  // namespace

Duration byte_time(int bit_rate) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(10.0 / bit_rate));
}

Adapter::Adapter(Bus& bus) : bus_(bus) { power_up(); }

void Adapter::power_up() {
  mode_ = Mode::command;
  escape_ = false;
  parameters_ = DEFAULT_PARAMETERS;
  speed_ = Speed::normal;
  accelerator_ = false;
  awaiting_timing_ = true;
  pulse_running_ = false;
  level_ = Power::normal;
}

void Adapter::idle(Time until) {
  if (until <= time_) return;
  bus_.elapse(until, level_);
  time_ = until;
}

void Adapter::pass(Duration d, Power p) {
  time_ += d;
  bus_time_ += d;
  bus_.elapse(time_, p);
}

Adapter::Fate Adapter::receive(std::uint8_t byte, int host_rate, Time at,
                               std::vector<Reply>& replies) {
  idle(at);
  // A byte framed at another rate arrives as noise the adapter does not take.
  if (host_rate != bit_rate()) return Fate::wrong_rate;
  if (awaiting_timing_) {
    awaiting_timing_ = false;
    return Fate::timing_byte;
  }
  if (mode_ == Mode::command) {
    command(byte, replies);
  } else {
    data(byte, replies);
  }
  return Fate::taken;
}

Speed Adapter::speed_of(std::uint8_t command) const {
  return ((command >> 2) & 3) == 2 ? Speed::overdrive : Speed::normal;
}

void Adapter::reply(std::uint8_t byte, std::vector<Reply>& replies) {
  replies.push_back({byte, time_, bit_rate()});
}

bool Adapter::slot(bool bit) {
  // The slot's time passes before the devices act on it, so a device that starts
  // work on the last slot of a command sees only the time after it.
  pass(slot_duration(speed_), Power::normal);
  return bus_.slot(speed_, bit);
}

void Adapter::command(std::uint8_t byte, std::vector<Reply>& replies) {
  if ((byte & 1) == 0) return;  // not a command the adapter knows; ignored
  if ((byte & 0x80) == 0) {
    configure(byte, replies);
    return;
  }
  const int function = (byte >> 5) & 3;
  // Bus work ends a pulse that runs until ended, as 0xF1 would.
  if (function != 1 && byte != TO_DATA && byte != TO_COMMAND && byte != END_PULSE)
    end_pulse_for_work(replies);
  switch (function) {
    case 0:
      single_bit(byte, replies);
      return;
    case 1:
      accelerator_ = (byte & 0x10) != 0;
      speed_ = speed_of(byte);
      return;
    case 2:
      reset(byte, replies);
      return;
    case 3:
      pulse(byte, replies);
      return;
  }
}

void Adapter::configure(std::uint8_t byte, std::vector<Reply>& replies) {
  const int parameter = (byte >> 4) & 7;
  const int value = (byte >> 1) & 7;
  if (parameter == 0) {
    // Reading: the value named in bits 3-1.
    reply(static_cast<std::uint8_t>((value == 0 ? 0 : parameters_[value]) << 1), replies);
    return;
  }
  parameters_[parameter] = value;
  // A new bit rate is in force before the reply goes out.
  reply(static_cast<std::uint8_t>(byte & 0xFE), replies);
}

void Adapter::single_bit(std::uint8_t byte, std::vector<Reply>& replies) {
  speed_ = speed_of(byte);
  const bool read = slot((byte & 0x10) != 0);
  reply(static_cast<std::uint8_t>((byte & 0xFC) | (read ? 3 : 0)), replies);
  if (byte & 0x02) {
    // The strong pull-up follows the slot at once.
    const int duration = parameters_[3];
    if (duration == UNTIL_ENDED) {
      level_ = Power::strong_pullup;
      pulse_running_ = true;
      pulse_reply_ = 0xEC;
    } else {
      pass(PULLUP_DURATIONS[duration], Power::strong_pullup);
      reply(0xEC, replies);
    }
  }
}

void Adapter::reset(std::uint8_t byte, std::vector<Reply>& replies) {
  speed_ = speed_of(byte);
  level_ = Power::normal;
  pass(reset_duration(speed_), Power::normal);
  const Presence presence = bus_.reset(speed_);
  std::uint8_t result;
  if (bus_.shorted()) {
    result = 0;
  } else if (presence == Presence::present) {
    result = 1;
  } else if (presence == Presence::alarming) {
    result = 2;
  } else {
    result = 3;
  }
  reply(static_cast<std::uint8_t>(0xCC | (program_voltage_ ? 0x20 : 0) | result), replies);
}

void Adapter::pulse(std::uint8_t byte, std::vector<Reply>& replies) {
  const int kind = (byte >> 2) & 3;
  if (kind == 3) {
    start_pulse((byte & 0x10) != 0, replies);
    return;
  }
  if (kind != 0) return;  // not a command the adapter knows
  switch (byte) {
    case TO_DATA:
      mode_ = Mode::data;
      return;
    case TO_COMMAND:
      return;
    case END_PULSE:
      end_pulse(replies);
      return;
    default:
      return;
  }
}

void Adapter::start_pulse(bool program, std::vector<Reply>& replies) {
  const std::uint8_t done = program ? 0xFC : 0xEC;
  // Without 12 V a program pulse is only the time it takes.
  const Power p =
      program ? (program_voltage_ ? Power::program : Power::normal) : Power::strong_pullup;
  const int duration = parameters_[program ? 2 : 3];
  if (duration == UNTIL_ENDED) {
    level_ = p;
    pulse_running_ = true;
    pulse_reply_ = done;
    return;
  }
  pass(program ? PROGRAM_DURATIONS[duration] : PULLUP_DURATIONS[duration], p);
  reply(done, replies);
}

void Adapter::end_pulse(std::vector<Reply>& replies) {
  // Answered also when no pulse runs, so a host that lost track of the level can
  // always return the bus to normal.
  const std::uint8_t r = pulse_running_ ? pulse_reply_ : 0xF0;
  pulse_running_ = false;
  level_ = Power::normal;
  reply(r, replies);
}

void Adapter::end_pulse_for_work(std::vector<Reply>& replies) {
  if (pulse_running_) end_pulse(replies);
}

void Adapter::data(std::uint8_t byte, std::vector<Reply>& replies) {
  if (escape_) {
    escape_ = false;
    if (byte != TO_COMMAND) {
      mode_ = Mode::command;
      command(byte, replies);
      return;
    }
  } else if (byte == TO_COMMAND) {
    escape_ = true;
    return;
  }
  end_pulse_for_work(replies);
  if (!accelerator_) {
    std::uint8_t read = 0;
    for (int i = 0; i < 8; ++i)
      if (slot(((byte >> i) & 1) != 0)) read |= static_cast<std::uint8_t>(1u << i);
    reply(read, replies);
    return;
  }
  // Four search steps: read the bit and its complement, then write the path.
  std::uint8_t result = 0;
  for (int k = 0; k < 4; ++k) {
    const bool direction = ((byte >> (2 * k + 1)) & 1) != 0;
    const bool bit = slot(true);
    const bool complement = slot(true);
    bool path = bit;
    bool discrepancy = false;
    if (!bit && !complement) {
      discrepancy = true;
      path = direction;
    }
    slot(path);
    if (discrepancy) result |= static_cast<std::uint8_t>(1u << (2 * k));
    if (path) result |= static_cast<std::uint8_t>(1u << (2 * k + 1));
  }
  reply(result, replies);
}

}  // namespace sim
