/*
 * Handles host commands byte by byte: a command, an address where one is needed, then scratchpad
 * data, an authorisation code or streamed output. Writing memory takes two commands: one fills the
 * scratchpad, and a copy moves it only if the host repeats the stored address and status, which
 * reading the scratchpad reports. The counter read goes out page by page, with function_sent
 * queuing the next one. Independently of the host, elapse turns wind speed into counts on one
 * page's counter.
 */
#include "sim/chips/counter.h"

#include <algorithm>
#include <cmath>

#include "sim/crc.h"
#include "sim/fields.h"

namespace sim {

namespace {
constexpr std::uint8_t READ_MEMORY = 0xF0;
constexpr std::uint8_t READ_MEMORY_COUNTER = 0xA5;
constexpr std::uint8_t WRITE_SCRATCHPAD = 0x0F;
constexpr std::uint8_t READ_SCRATCHPAD = 0xAA;
constexpr std::uint8_t COPY_SCRATCHPAD = 0x5A;
constexpr std::uint16_t LAST_ADDRESS = Counter::PAGE_SIZE * Counter::PAGES - 1;
// Longest stretch of time integrated in one step, so that a changing wind is
// followed closely.
constexpr double WIND_STEP_SECONDS = 0.05;
}  // namespace

Counter::Counter(Rom rom) : Device(rom) { set_overdrive_capable(true); }

std::uint32_t Counter::count(std::size_t page) const {
  // A page below the first counter page wraps to a huge index in the subtraction, so at() throws
  // for it as it does for one past the end.
  return counts_.at(page - FIRST_COUNTER_PAGE);
}

void Counter::set_count(std::size_t page, std::uint32_t value) {
  counts_.at(page - FIRST_COUNTER_PAGE) = value;
  // A newly set wind count starts whole; otherwise a leftover fraction could bring the next count
  // early.
  if (page == WIND_PAGE) wind_fraction_ = 0.0;
}

void Counter::elapse(Time from, Time to, Power /*power*/) {
  if (!anemometer_ || to <= from) return;
  // Trapezoids over short steps: the wind may change within the stretch.
  const double start = seconds(from), end = seconds(to);
  double counts = 0.0;
  for (double t = start; t < end;) {
    // A stretch of 0.12 s is split into steps of 0.05, 0.05 and 0.02 s, each using the mean of the
    // wind speeds at its two ends.
    const double next = std::min(end, t + WIND_STEP_SECONDS);
    const auto at = [](double s) { return Time(static_cast<Time::rep>(s * 1e9)); };
    const double mph = 0.5 * (environment().wind_speed_at(at(t)) + environment().wind_speed_at(at(next)));
    counts += mph * COUNTS_PER_MPH_SECOND * (next - t);
    t = next;
  }
  wind_fraction_ += counts;
  // Only whole counts reach the counter: 2.7 adds 2 and leaves 0.7 for the next stretch. Without
  // this carry, light wind over short stretches would never register.
  const double whole = std::floor(wind_fraction_);
  wind_fraction_ -= whole;
  // Unsigned arithmetic wraps at 2^32 as the chip's counter does.
  auto& c = counts_[WIND_PAGE - FIRST_COUNTER_PAGE];
  c = static_cast<std::uint32_t>(c + static_cast<std::uint64_t>(whole));
}

void Counter::on_reset() {
  // A reset in the middle of a data byte marks the scratchpad as partial, which makes copy_scratch
  // refuse it until a new write completes a byte.
  if (step_ == Step::write_data && byte_under_way()) es_ |= ES_PF;
  step_ = Step::command;
}

void Counter::send_inverted_crc(std::uint16_t crc) {
  // Low byte first: a CRC of 0x1234 inverts to 0xEDCB and goes out as 0xCB, 0xED.
  const std::uint16_t inverted = static_cast<std::uint16_t>(~crc);
  send_byte(static_cast<std::uint8_t>(inverted & 0xFF));
  send_byte(static_cast<std::uint8_t>(inverted >> 8));
}

void Counter::function_begin() { step_ = Step::command; }

void Counter::function_byte(std::uint8_t byte) {
  switch (step_) {
    case Step::command:
      command_ = byte;
      if (byte == READ_MEMORY || byte == READ_MEMORY_COUNTER || byte == WRITE_SCRATCHPAD ||
          byte == COPY_SCRATCHPAD) {
        step_ = Step::address_low;
      } else if (byte == READ_SCRATCHPAD) {
        read_scratch();
      } else {
        step_ = Step::done;
        finish();
      }
      return;
    case Step::address_low:
      ta1_ = byte;
      step_ = Step::address_high;
      return;
    case Step::address_high:
      ta2_ = byte;
      address_ = static_cast<std::uint16_t>(ta1_ | (ta2_ << 8));
      // A copy skips the range check because its address is only compared with ta_ and never used
      // as an index.
      if (command_ == COPY_SCRATCHPAD) {
        step_ = Step::authorisation;
        return;
      }
      // An address beyond memory gets no reply, and further bytes are ignored until the step is
      // reset.
      if (address_ > LAST_ADDRESS) {
        step_ = Step::done;
        return;
      }
      if (command_ == WRITE_SCRATCHPAD) {
        ta_ = address_;
        cursor_ = ta_ % PAGE_SIZE;
        // Nothing written yet: E one short of the offset, flagged partial.
        es_ = static_cast<std::uint8_t>(((cursor_ - 1) & 0x1F) | ES_PF);
        const std::uint8_t head[] = {WRITE_SCRATCHPAD, ta1_, ta2_};
        // The check code starts with the command and address; write_scratch_byte extends it with
        // each data byte.
        write_crc_ = crc16(head);
        step_ = Step::write_data;
        return;
      }
      step_ = Step::streaming;
      if (command_ == READ_MEMORY) {
        // Plain read: the bytes to the end of memory, no check code.
        for (std::uint16_t a = address_; a <= LAST_ADDRESS; ++a) send_byte(memory_[a]);
      } else {
        send_counter_page(true);
      }
      return;
    case Step::write_data:
      write_scratch_byte(byte);
      return;
    case Step::authorisation:
      copy_scratch(byte);
      return;
    case Step::streaming:
    case Step::copied:
    case Step::done:
      return;
  }
}

void Counter::write_scratch_byte(std::uint8_t byte) {
  scratch_[cursor_] = byte;
  // E follows the last offset written, and the plain assignment also clears the partial and copied
  // flags. A write that stops before the end of the page keeps its data but gets no CRC.
  es_ = static_cast<std::uint8_t>(cursor_);
  write_crc_ = crc16_step(write_crc_, byte);
  if (++cursor_ < PAGE_SIZE) return;
  // The scratchpad is full: the chip answers with the CRC16 of the whole write.
  send_inverted_crc(write_crc_);
  step_ = Step::done;
}

void Counter::read_scratch() {
  const std::uint8_t head[] = {READ_SCRATCHPAD, static_cast<std::uint8_t>(ta_ & 0xFF),
                               static_cast<std::uint8_t>(ta_ >> 8), es_};
  std::uint16_t crc = crc16(head);
  // The command byte counts towards the CRC but is not sent; the host receives the two address
  // bytes and E/S.
  send(std::span<const std::uint8_t>(head).subspan(1));
  // Sends everything from the offset to the end of the page, even past E, so bytes beyond E may be
  // left from an earlier write.
  for (std::size_t i = ta_ % PAGE_SIZE; i < PAGE_SIZE; ++i) {
    send_byte(scratch_[i]);
    crc = crc16_step(crc, scratch_[i]);
  }
  send_inverted_crc(crc);
  step_ = Step::done;
}

void Counter::copy_scratch(std::uint8_t es) {
  // The authorisation code is the scratchpad's own TA and E/S; after a cut-short
  // byte or with another code nothing is copied.
  if (ta1_ != (ta_ & 0xFF) || ta2_ != (ta_ >> 8) || es != es_ || (es_ & ES_PF)) {
    finish();
    return;
  }
  const std::size_t page = ta_ / PAGE_SIZE;
  // E is inclusive: three bytes written from offset 4 leave E = 6, and bytes 4, 5 and 6 are
  // copied.
  for (std::size_t i = ta_ % PAGE_SIZE; i <= (es_ & 0x1Fu); ++i) memory_[page * PAGE_SIZE + i] = scratch_[i];
  // The flag becomes part of the authorisation code, so repeating the copy with the earlier code
  // no longer matches.
  es_ |= ES_AA;
  // Pages 12 and 13 count their own writes; the input pins drive 14 and 15.
  if (page >= FIRST_COUNTER_PAGE && page < FIRST_INPUT_PAGE) {
    auto& c = counts_[page - FIRST_COUNTER_PAGE];
    c = static_cast<std::uint32_t>(c + 1);
  }
  toggle_ = true;
  step_ = Step::copied;
}

bool Counter::function_idle() {
  if (step_ != Step::copied) return true;
  // Copy done: the chip answers 0, 1, 0, 1 ... (0xAA) until the next reset.
  toggle_ = !toggle_;
  return toggle_;
}

// Sends the rest of the page from address_, its counter, four zero bytes and the CRC. Later pages
// start their CRC from 0, without command or address.
void Counter::send_counter_page(bool first) {
  const std::size_t page = address_ / PAGE_SIZE;
  const std::uint16_t end = static_cast<std::uint16_t>((page + 1) * PAGE_SIZE);
  std::uint16_t crc = 0;
  if (first) {
    // The first CRC also covers the command and the target address.
    const std::uint8_t head[] = {READ_MEMORY_COUNTER, static_cast<std::uint8_t>(address_ & 0xFF),
                                 static_cast<std::uint8_t>(address_ >> 8)};
    crc = crc16(head);
  }
  const auto put = [&](std::uint8_t b) {
    send_byte(b);
    crc = crc16_step(crc, b);
  };
  for (std::uint16_t a = address_; a < end; ++a) put(memory_[a]);
  // Pages without a counter report all ones. The value goes out least significant byte first:
  // 0x00000102 is sent as 02 01 00 00.
  const std::uint32_t value = page >= FIRST_COUNTER_PAGE ? count(page) : 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) put(static_cast<std::uint8_t>(value >> (8 * i)));
  for (int i = 0; i < 4; ++i) put(0x00);
  send_inverted_crc(crc);
  address_ = end;
}

void Counter::function_sent() {
  if (step_ != Step::streaming) return;
  // address_ already points at the next page here. After the last page it lies beyond
  // LAST_ADDRESS, which ends the stream.
  if (command_ == READ_MEMORY_COUNTER && address_ <= LAST_ADDRESS) {
    send_counter_page(false);
  } else {
    step_ = Step::done;
  }
}

std::unique_ptr<Device> make_counter(const DeviceEntry& entry) {
  check_chip_fields(entry, {"start_count", "counts", "anemometer", "memory"}, "family 0x1D (counter)");
  auto chip = std::make_unique<Counter>(entry.rom);
  if (has_field(entry.fields, "counts")) {
    if (has_field(entry.fields, "start_count"))
      throw FieldError("start_count", "not with \"counts\" (which holds page 15's counter too)");
    const auto& counts = entry.fields.at("counts");
    if (!counts.is_array() || counts.size() != 4)
      throw FieldError("counts", "must be four counters (pages 12 to 15)");
    for (std::size_t i = 0; i < 4; ++i) {
      // get_number reads a named field of an object, so each array element is wrapped in one. The
      // catch below replaces that internal name with the element's position, such as counts[2].
      const nlohmann::json holder = {{"value", counts[i]}};
      try {
        chip->set_count(Counter::FIRST_COUNTER_PAGE + i,
                        static_cast<std::uint32_t>(get_number(holder, "value", 0, 4294967295.0)));
      } catch (const FieldError& e) {
        throw FieldError("counts[" + std::to_string(i) + "]", e.problem());
      }
    }
  }
  // Without start_count this stores the value already there, so one given through counts survives.
  chip->set_count(Counter::WIND_PAGE,
                  has_field(entry.fields, "start_count")
                      ? static_cast<std::uint32_t>(get_number(entry.fields, "start_count", 0, 4294967295.0))
                      : chip->count(Counter::WIND_PAGE));
  chip->set_anemometer(get_bool(entry.fields, "anemometer", true));
  if (has_field(entry.fields, "memory")) {
    const auto bytes = get_bytes(entry.fields, "memory", 0, Counter::PAGE_SIZE * Counter::PAGES);
    // A shorter list fills only the start of memory; the rest keeps what the constructor left.
    std::copy(bytes.begin(), bytes.end(), chip->memory().begin());
  }
  return chip;
}

}  // namespace sim
