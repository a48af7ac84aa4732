#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace sim {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;

namespace {

// What a host does to detect the adapter after a break: the timing byte 0xC1, then
// these configuration bytes and a bit slot.
constexpr std::uint8_t TIMING_BYTE = 0xC1;
constexpr std::array<std::uint8_t, 5> DETECTION = {0x17, 0x45, 0x5B, 0x0F, 0x91};
// A break is followed by at least this much silence before the timing byte.
constexpr auto BREAK_SILENCE = 2ms;
// How long a possible timing byte waits for the detection bytes.
constexpr auto BREAK_HOLD = 40ms;
// A host that flushes its input after the 0xC1 is not waiting for its answer: it is
// detecting, and a busy host may take this long to send the detection bytes.
constexpr auto BREAK_HOLD_FLUSHED = 1000ms;
// Bytes written just before a change of the host's rate may reach the reader after it:
// for this long after a change, a byte may still be one sent at the rate before.
constexpr auto RATE_SETTLE = 5ms;
// How much earlier than the reader took it a byte may have been written. Fast timing
// credits a pulse that the host ends with it, so the pulse lasts at least as long as
// the host waited.
constexpr auto READER_DELAY_CREDIT = 2ms;
// The worker wakes early for a due byte by about as much as its wake-ups come late,
// and spins for what is left; these bound that margin.
constexpr auto WAKE_MARGIN_START = 30us;
constexpr auto WAKE_MARGIN_MIN = 5us;
constexpr auto WAKE_MARGIN_MAX = 150us;
constexpr auto WAKE_MARGIN_EXTRA = 5us;

int rate_of(speed_t s) {
  switch (s) {
    case B0:
      return 0;
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return -1;
  }
}

struct Input {
  enum class Kind { byte, flush, output_flush, power_up, closed } kind = Kind::byte;
  std::uint8_t byte = 0;
  int rate = 0;
  // The host's rate when the reader last had everything (or saw a flush): a byte read
  // soon after a change may have been written before the change.
  int rate_before = 0;
  Mono::time_point arrival;
  Mono::time_point earliest;  // the earliest the host can have written it
  bool after_flush = false;   // a host flush came between the previous byte and this one
  Mono::duration gap{};       // silence before it
  const char* why = "";       // power_up: the reason
};

Input event(Input::Kind kind, const char* why = "") {
  Input in;
  in.kind = kind;
  in.arrival = in.earliest = Mono::now();
  in.why = why;
  return in;
}

// A reply byte on its way to the host.
struct Outgoing {
  std::uint8_t byte;
  int bit_rate;
  Mono::time_point due;  // when its last bit is in at the host's end of the line
  Time due_sim;
  Adapter::Mode mode;    // the adapter's mode when it answered, for the trace
};

// How late the worker's timed wake-ups come: the median of the last few.
class WakeLateness {
 public:
  void add(Mono::duration late) {
    samples_[next_++ % samples_.size()] = std::max(late, Mono::duration::zero());
    count_ = std::min(count_ + 1, samples_.size());
  }
  Mono::duration margin() const {
    if (count_ == 0) return WAKE_MARGIN_START;
    std::array<Mono::duration, 32> sorted{};
    std::copy_n(samples_.begin(), count_, sorted.begin());
    std::nth_element(sorted.begin(), sorted.begin() + count_ / 2, sorted.begin() + count_);
    return std::clamp<Mono::duration>(sorted[count_ / 2] + WAKE_MARGIN_EXTRA, WAKE_MARGIN_MIN,
                                      WAKE_MARGIN_MAX);
  }

 private:
  std::array<Mono::duration, 32> samples_{};
  std::size_t next_ = 0, count_ = 0;
};

// Reply lateness in microsecond steps; the last step holds everything later.
class LatenessHistogram {
 public:
  void add(Mono::duration late) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
    ++steps_[static_cast<std::size_t>(std::clamp<long long>(us, 0, steps_.size() - 1))];
    ++total_;
  }
  std::uint64_t total() const { return total_; }
  // The lateness that `fraction` of the bytes did not exceed.
  Duration quantile(double fraction) const {
    if (total_ == 0) return {};
    const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(total_ - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      seen += steps_[i];
      if (seen > wanted) return std::chrono::microseconds(i);
    }
    return std::chrono::microseconds(steps_.size() - 1);
  }

 private:
  std::array<std::uint64_t, 5000> steps_{};
  std::uint64_t total_ = 0;
};

}  // namespace

struct Simulator::State {
  Scenario scenario;
  Options options;
  Adapter adapter;
  std::string slave_path;
  int master = -1;
  // The simulator's own hold on the slave side: the host's last close then shows as
  // the end of its session instead of a hang-up, and the simulator can discard what
  // that host left unread.
  int slave = -1;
  int watch = -1;  // inotify: opens and closes of the slave
  int stop_pipe[2] = {-1, -1};
  std::FILE* trace = nullptr;

  std::mutex world;  // scenario, adapter, line times, replies on their way
  std::mutex counters_mutex;
  Counters counters;
  LatenessHistogram lateness;    // reply bytes handed over after they were due
  LatenessHistogram write_time;  // how long the terminal took to take a write
  Mono::time_point start = Mono::now();
  // Fast timing: the time skipped over slots and pulses. Atomic, so that now() needs
  // no lock.
  std::atomic<Duration::rep> offset{0};
  Time line_in{}, line_out{};  // real timing: when the serial line is free again
  Time busy_until{};           // real timing: the end of the latest busy stretch
  std::size_t next_event = 0;
  std::mt19937_64 random;

  std::deque<Outgoing> outgoing;  // replies computed, not yet complete at the host's end
  // The converter's buffer (with a latency): bytes held, and when they go.
  std::vector<Outgoing> held;
  Mono::time_point release{};
  Time release_sim{};
  // Fast timing: a pulse the host ends, from when, and the credit for the reader's
  // delay with the byte that armed it.
  Time pulse_start{};
  Mono::time_point pulse_armed_earliest{};

  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<Input> queue;
  std::atomic<bool> stopping{false};
  // Held by the reader while it reads and queues, so that the worker can tell that
  // everything the terminal showed has been queued.
  std::mutex reader_mutex;
  // Input flushes of the slave the simulator made itself, not to be taken as the host's.
  std::atomic<int> own_flushes{0};
  std::thread reader, worker;

  explicit State(Scenario s, const Options& o)
      : scenario(std::move(s)), options(o), adapter(*scenario.bus), random(scenario.faults.seed) {
    adapter.set_program_voltage(scenario.program_voltage);
  }

  Time sim_time(Mono::time_point t) const {
    return std::chrono::duration_cast<Time>(t - start) + Duration(offset.load());
  }
  Time sim_now() const { return sim_time(Mono::now()); }
  Mono::time_point mono_time(Time t) const {
    return start + std::chrono::duration_cast<Mono::duration>(t - Duration(offset.load()));
  }

  int host_rate() const {
    termios t{};
    // On the master side this reads the slave's settings: the host's line.
    if (tcgetattr(master, &t) != 0) return -1;
    return rate_of(cfgetospeed(&t));
  }

  // EXTPROC in the slave's local modes makes the terminal tell the master (in packet
  // mode) of every change of the host's settings, so the reader sees a rate change or
  // a hang-up without looking from time to time. Raw hosts do not use the flag.
  void ask_for_setting_changes() const {
    termios t{};
    if (tcgetattr(master, &t) == 0 && (t.c_lflag & EXTPROC) == 0) {
      t.c_lflag |= EXTPROC;
      tcsetattr(master, TCSANOW, &t);
    }
  }

  void count(std::uint64_t Counters::*field, int bit_rate = 0) {
    std::lock_guard<std::mutex> g(counters_mutex);
    ++(counters.*field);
    if (bit_rate > 0) counters.line_time += byte_time(bit_rate);
  }

  // Pieces of work arrive in time order except that the next host byte may come in
  // while the reply to the previous one is still going out; that piece lies inside the
  // stretch already counted, so one mark of its end is enough. Returns what it added.
  Duration mark_busy(Time from, Time to) {
    std::lock_guard<std::mutex> g(counters_mutex);
    from = std::max(from, busy_until);
    const Duration added = to > from ? to - from : Duration{};
    counters.busy_time += added;
    busy_until = std::max(busy_until, to);
    return added;
  }

  void push(Input in) {
    {
      std::lock_guard<std::mutex> g(queue_mutex);
      queue.push_back(in);
    }
    queue_ready.notify_one();
  }

  [[gnu::format(printf, 2, 3)]] void note(const char* fmt, ...) {
    if (!trace) return;
    // Both threads write notes: each line whole.
    flockfile(trace);
    std::fprintf(trace, "%12.6f ", seconds(sim_now()));
    va_list args;
    va_start(args, fmt);
    std::vfprintf(trace, fmt, args);
    va_end(args);
    std::fputc('\n', trace);
    funlockfile(trace);
  }

  static const char* mode_name(Adapter::Mode m) {
    return m == Adapter::Mode::command ? "command" : "data";
  }

  // ---- Reader thread: takes every byte as soon as it is written, with its rate. ----
  // It sleeps in poll until the terminal has bytes, a flush or a change of settings
  // for it, a user opens or closes the slave, or the simulator stops.
  struct ReaderState {
    int rate = 0;           // the host's rate as last seen
    int rest_rate = 0;      // the rate when the reader last had everything
    Mono::time_point changed{};  // when it last saw the rate change
    bool flushed = true;
    Mono::time_point last_byte{};
    Mono::time_point waiting_since{};  // the reader last found the terminal empty
    int users = 0;                     // open file descriptions of the slave but its own
    bool hung = false;
  };

  void read_loop() {
    ReaderState r;
    r.rate = r.rest_rate = host_rate();
    r.last_byte = r.changed = Mono::now() - 1h;
    r.waiting_since = Mono::now();
    while (!stopping) {
      // A terminal that reports a hang-up keeps reporting it: it is left out until a
      // user opens the port again.
      pollfd fds[3] = {{r.hung ? -1 : master, POLLIN | POLLPRI, 0},
                       {watch, POLLIN, 0},
                       {stop_pipe[0], POLLIN, 0}};
      const int n = poll(fds, 3, -1);
      if (stopping) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Opens and closes first: bytes read after a close that ends a session still
      // belong to it, so a close drains the terminal before it is queued.
      if (fds[1].revents & POLLIN) take_opens_and_closes(r);
      if (fds[0].revents & (POLLIN | POLLPRI)) {
        read_terminal(r);
      } else if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) {
        // The simulator holds the slave open, so only a forced hang-up of the slave
        // (vhangup) gets here.
        r.hung = true;
        note("  the terminal hung up");
      }
    }
  }

  void take_opens_and_closes(ReaderState& r) {
    alignas(inotify_event) char buf[4096];
    const ssize_t got = read(watch, buf, sizeof buf);
    for (ssize_t at = 0; got > 0 && at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) note("  lost count of the port's users");
      if (e->mask & IN_OPEN) {
        ++r.users;
        r.hung = false;
      }
      if ((e->mask & IN_CLOSE) == 0 || r.users == 0) continue;
      if (--r.users > 0) continue;
      // The last user closed the port: what it wrote before is its session's.
      for (pollfd p{master, POLLIN | POLLPRI, 0};
           poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLPRI)) != 0;)
        if (!read_terminal(r)) break;
      r.flushed = true;
      r.rest_rate = r.rate;
      push(event(Input::Kind::closed));
    }
  }

  // One read of the terminal: a packet of status or of bytes. False when nothing came.
  bool read_terminal(ReaderState& r) {
    std::lock_guard<std::mutex> g(reader_mutex);
    std::uint8_t buf[1024];
    const ssize_t got = read(master, buf, sizeof buf);
    const Mono::time_point now = Mono::now();
    if (got <= 0) return false;
    const int rate = host_rate();
    if (rate != r.rate) {
      if (rate == 0 && r.rate != 0 && !options.keep_power)
        push(event(Input::Kind::power_up, "line speed 0"));
      r.rate = rate;
      r.changed = now;
    }
    if (buf[0] != TIOCPKT_DATA) {
      if (buf[0] & TIOCPKT_FLUSHREAD) {
        if (own_flushes > 0) {
          --own_flushes;
        } else {
          r.flushed = true;
          r.rest_rate = rate;
          push(event(Input::Kind::flush));
        }
      }
      // Bytes written before the flush or change may still follow: the terminal is
      // not known to be empty.
      if (buf[0] & TIOCPKT_FLUSHWRITE) push(event(Input::Kind::output_flush));
      return true;
    }
    // A pty hands over each write of the host whole, in one read.
    count(&Counters::writes);
    const bool chunk_after_flush = r.flushed;
    const Mono::duration chunk_gap = now - r.last_byte;
    const int rate_before = now - r.changed < RATE_SETTLE ? r.rest_rate : rate;
    const Mono::time_point earliest = std::max(r.waiting_since, now - READER_DELAY_CREDIT);
    for (ssize_t i = 1; i < got; ++i) {
      Input in;
      in.byte = buf[i];
      in.rate = rate;
      in.rate_before = rate_before;
      in.arrival = now;
      in.earliest = earliest;
      in.after_flush = r.flushed;
      in.gap = now - r.last_byte;
      // Read late, the pty shows a flush ahead of bytes written before it. Two 0xC1
      // read together after a flush may have had it between them (a port opened,
      // then detected), so the second may be the timing byte after a break.
      if (chunk_after_flush && i >= 2 && buf[i] == TIMING_BYTE && buf[i - 1] == TIMING_BYTE) {
        in.after_flush = true;
        in.gap = chunk_gap;
      }
      r.flushed = false;
      r.last_byte = now;
      push(in);
    }
    // A read that did not fill the buffer took everything there was.
    if (static_cast<std::size_t>(got) < sizeof buf) {
      r.rest_rate = rate;
      r.waiting_since = now;
    }
    return true;
  }

  // Whether everything the terminal shows has been queued.
  bool caught_up() {
    std::lock_guard<std::mutex> g(reader_mutex);
    pollfd p{master, POLLIN | POLLPRI, 0};
    return poll(&p, 1, 0) == 0;
  }

  // ---- Worker thread: the adapter, the bus and the replies. ----
  // It sleeps until the reader queues something, a reply byte is due, the converter's
  // latency runs out, a possible timing byte has waited long enough, or a timed event
  // of the scenario comes; with none of these it sleeps until woken.
  void work_loop() {
    // A reply is due at a time the line sets; the default timer slack would let every
    // sleep until then end up to 50 us late.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::deque<Input> pending;
    WakeLateness wake_lateness;
    std::unique_lock<std::mutex> q(queue_mutex);
    while (!stopping) {
      while (!queue.empty()) {
        pending.push_back(queue.front());
        queue.pop_front();
      }
      q.unlock();
      Mono::time_point wake = Mono::time_point::max();
      bool precise = false;  // a due byte: wake a little early and spin
      {
        std::unique_lock<std::mutex> hold(world);
        take_inputs(pending, wake);
        deliver_due();
        advance_idle();
        if (!outgoing.empty() && outgoing.front().due < wake) {
          wake = outgoing.front().due;
          precise = true;
        }
        if (!held.empty() && release < wake) {
          wake = release;
          precise = true;
        }
        const auto& events = scenario.events;
        if (next_event < events.size() && mono_time(events[next_event].at) < wake) {
          wake = mono_time(events[next_event].at);
          precise = false;
        }
      }
      q.lock();
      if (stopping || !queue.empty()) continue;
      const auto woken = [&] { return stopping || !queue.empty(); };
      if (wake == Mono::time_point::max()) {
        queue_ready.wait(q, woken);
        continue;
      }
      const Mono::time_point early = precise ? wake - wake_lateness.margin() : wake;
      const bool sleeps = early > Mono::now();
      if (queue_ready.wait_until(q, early, woken)) continue;
      if (!precise) continue;
      const Mono::time_point woke = Mono::now();
      if (sleeps) wake_lateness.add(woke - early);
      if (woke < wake) {
        q.unlock();
        while (Mono::now() < wake) {
        }
        {
          std::lock_guard<std::mutex> g(counters_mutex);
          counters.spin_time += Mono::now() - woke;
        }
        q.lock();
      }
    }
  }

  void take_inputs(std::deque<Input>& pending, Mono::time_point& wake) {
    // Everything before the last close is from a host that is gone.
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (pending[i].kind != Input::Kind::closed) continue;
      std::size_t bytes = 0;
      for (std::size_t k = 0; k < i; ++k) bytes += pending[k].kind == Input::Kind::byte;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
      if (bytes > 0) note("  %zu bytes from the host not taken: it closed the port", bytes);
      break;
    }
    while (!pending.empty() && !stopping) {
      const Input in = pending.front();
      switch (in.kind) {
        case Input::Kind::flush:
          count(&Counters::flushes);
          note("  host flushed its input");
          pending.pop_front();
          continue;
        case Input::Kind::output_flush:
          count(&Counters::output_flushes);
          note("  host discarded its output");
          pending.pop_front();
          continue;
        case Input::Kind::power_up:
          power_up(in.why);
          pending.pop_front();
          continue;
        case Input::Kind::closed:
          end_session();
          pending.pop_front();
          continue;
        case Input::Kind::byte:
          break;
      }
      const int verdict = break_verdict(pending, wake);
      if (verdict == 0) return;  // wait for more bytes
      pending.pop_front();
      if (verdict > 0) {
        // The 0xC1 was the timing byte after a break.
        count(&Counters::breaks);
        count(&Counters::received, in.rate);
        power_up("break");
        adapter.receive(in.byte, in.rate, arrival_time(in), scratch);  // the timing byte
        note("> %02X %6d %-7s timing byte after a break", in.byte, in.rate, "command");
        continue;
      }
      take(in);
    }
  }

  // 1: the front byte is a timing byte after a break; -1: it is not; 0: undecided
  // until `wake` at the latest.
  int break_verdict(const std::deque<Input>& pending, Mono::time_point& wake) {
    if (options.no_break) return -1;
    const Input& first = pending.front();
    if (first.byte != TIMING_BYTE || first.rate != 9600 || !first.after_flush ||
        first.gap < BREAK_SILENCE)
      return -1;
    std::size_t matched = 0;
    bool flushed_after = false;
    for (std::size_t i = 1; i < pending.size() && matched < DETECTION.size(); ++i) {
      const Input& in = pending[i];
      if (in.kind == Input::Kind::flush) {
        flushed_after = true;
        continue;
      }
      if (in.kind != Input::Kind::byte || in.rate != 9600 || in.byte != DETECTION[matched])
        return -1;
      ++matched;
    }
    if (matched == DETECTION.size()) return 1;
    const Mono::time_point end = first.arrival + (flushed_after ? BREAK_HOLD_FLUSHED : BREAK_HOLD);
    // On a busy machine the reader may be late: bytes still in the terminal do not
    // count as absent.
    if (Mono::now() < end || !caught_up()) {
      wake = std::min(wake, std::max(end, Mono::now() + 1ms));
      return 0;
    }
    return -1;
  }

  void power_up(const char* why) {
    count(&Counters::power_ups);
    adapter.power_up();
    note("  adapter power-up reset (%s)", why);
  }

  // The last user closed the port: a real port drops the adapter's power (it is fed
  // from the control lines) and the kernel discards what the host left unread.
  void end_session() {
    count(&Counters::closes);
    const std::size_t dropped = outgoing.size() + held.size();
    outgoing.clear();
    held.clear();
    ++own_flushes;
    if (tcflush(slave, TCIFLUSH) != 0) --own_flushes;
    // A host that took the port exclusively leaves the flag behind on a pty, and the
    // next host that is not root could not open it.
    ioctl(slave, TIOCNXCL);
    ask_for_setting_changes();
    if (options.timing == Timing::real) line_in = line_out = std::max(sim_now(), line_in);
    note("  the last user closed the port; %zu replies dropped", dropped);
    if (!options.keep_power) power_up("the port was closed");
  }

  std::vector<Adapter::Reply> scratch;

  Time arrival_time(const Input& in) {
    if (options.timing == Timing::fast) {
      Time at = std::max(sim_time(in.arrival), adapter.time());
      // The host may have written the arming byte a little before the reader took it:
      // the pulse gets that time too, so it lasts at least as long as the host waited.
      if (adapter.pulse_running())
        at = std::max(at, pulse_start + std::chrono::duration_cast<Duration>(
                                            in.arrival - pulse_armed_earliest));
      return at;
    }
    // A real line delivers one byte per byte time.
    const Duration t = in.rate > 0 ? byte_time(in.rate) : Duration{};
    const Time from = std::max(sim_time(in.arrival), line_in);
    line_in = from + t;
    mark_busy(from, line_in);
    return line_in;
  }

  void apply_events(Time t) {
    auto& events = scenario.events;
    while (next_event < events.size() && events[next_event].at <= t) {
      const Event& e = events[next_event++];
      if (Device* d = scenario.bus->find(e.rom)) {
        d->set_present(e.present);
        note("  device %s %s", rom_text(e.rom).c_str(), e.present ? "returns" : "leaves");
      }
    }
    scenario.bus->set_shorted(scenario.faults.shorted_at(t));
  }

  // Time passes while the host is quiet: conversions go on, events happen.
  void advance_idle() {
    const Time now = sim_now();
    apply_events(now);
    adapter.idle(now);
  }

  // A byte read together with a change of the host's rate counts at the adapter's rate
  // if that was the rate before the change: on a busy machine the pty may hand over a
  // byte after the host, having sent it, has moved on to another rate. A host that
  // changes its rate and sends at once, without the flush that starts an exchange, is
  // not judged strictly.
  int heard_rate(const Input& in) const {
    const int listening = adapter.bit_rate();
    return in.rate != listening && in.rate_before == listening ? in.rate_before : in.rate;
  }

  void take(const Input& heard) {
    Input in = heard;
    in.rate = heard_rate(heard);
    count(&Counters::received, in.rate);
    const Time at = arrival_time(in);
    apply_events(at);
    const Adapter::Mode mode = adapter.mode_for(in.byte);
    if (scenario.faults.silent_at(at)) {
      count(&Counters::ignored);
      adapter.idle(at);
      note("> %02X %6d %-7s not taken: the adapter is silent", in.byte, in.rate, mode_name(mode));
      return;
    }
    scratch.clear();
    const bool pulse_before = adapter.pulse_running();
    const Time work_from = std::max(adapter.time(), at);
    const Duration bus_before = adapter.bus_time();
    const Adapter::Fate fate = adapter.receive(in.byte, in.rate, at, scratch);
    if (!pulse_before && adapter.pulse_running()) {
      pulse_start = adapter.time();
      pulse_armed_earliest = in.earliest;
    }
    {
      std::lock_guard<std::mutex> g(counters_mutex);
      counters.bus_time = adapter.bus_time();
    }
    // Only the slots, resets and timed pulses of this byte; a pulse left running until
    // the host ends it is the host's wait, not the bus's work.
    if (options.timing == Timing::real)
      mark_busy(work_from, work_from + (adapter.bus_time() - bus_before));
    switch (fate) {
      case Adapter::Fate::taken:
        note("> %02X %6d %-7s", in.byte, in.rate, mode_name(mode));
        break;
      case Adapter::Fate::timing_byte:
        note("> %02X %6d %-7s timing byte", in.byte, in.rate, mode_name(mode));
        break;
      case Adapter::Fate::wrong_rate:
        count(&Counters::wrong_rate);
        note("> %02X %6d %-7s lost: the adapter is at %d bit/s", in.byte, in.rate, mode_name(mode),
             adapter.bit_rate());
        break;
    }
    for (const Adapter::Reply& r : scratch) queue_reply(r);
    if (options.timing == Timing::fast) {
      const Time now = sim_now();
      if (adapter.time() > now) offset += (adapter.time() - now).count();
    }
    deliver_due();
  }

  void queue_reply(const Adapter::Reply& r) {
    Outgoing o{r.byte, r.bit_rate, Mono::now(), sim_now(), adapter.mode()};
    if (options.timing == Timing::real) {
      const Time from = std::max(r.ready, line_out);
      line_out = from + byte_time(r.bit_rate);
      mark_busy(from, line_out);
      o.due = mono_time(line_out);
      o.due_sim = line_out;
    }
    outgoing.push_back(o);
  }

  // Hands over the replies that are complete at the host's end by now, in order.
  void deliver_due() {
    while (!outgoing.empty() && outgoing.front().due <= Mono::now()) {
      const Outgoing o = outgoing.front();
      outgoing.pop_front();
      if (!held.empty() && release <= o.due) release_held();
      arrive(o);
    }
    if (!held.empty() && release <= Mono::now()) release_held();
  }

  // A reply byte complete at the host's end of the line: the faults, the host's rate,
  // and then the host has it, or the converter holds it.
  void arrive(Outgoing o) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    const double loss = scenario.faults.loss_rate, corrupt = scenario.faults.corrupt_rate;
    if (loss > 0 && chance(random) < loss) {
      count(&Counters::lost);
      note("< %02X %6d %-7s lost (fault)", o.byte, o.bit_rate, mode_name(o.mode));
      return;
    }
    if (corrupt > 0 && chance(random) < corrupt) {
      const auto bit = static_cast<int>(random() % 8);
      const std::uint8_t was = o.byte;
      o.byte = static_cast<std::uint8_t>(o.byte ^ (1u << bit));
      count(&Counters::corrupted);
      note("  reply %02X corrupted to %02X (fault)", was, o.byte);
    }
    const int rate = host_rate();
    if (rate != o.bit_rate) {
      count(&Counters::lost);
      note("< %02X %6d %-7s lost: the host's line is at %d bit/s", o.byte, o.bit_rate,
           mode_name(o.mode), rate);
      return;
    }
    if (options.latency <= Duration::zero()) {
      hand_over(&o, 1, o.due);
      return;
    }
    if (held.empty()) {
      release = o.due + std::chrono::duration_cast<Mono::duration>(options.latency);
      release_sim = o.due_sim + options.latency;
    }
    held.push_back(o);
    if (held.size() >= CONVERTER_BUFFER) {
      // A full buffer goes at once.
      release = o.due;
      release_sim = o.due_sim;
      release_held();
    }
  }

  void release_held() {
    if (options.timing == Timing::real) {
      const Duration waited = mark_busy(held.back().due_sim, release_sim);
      std::lock_guard<std::mutex> g(counters_mutex);
      counters.latency_time += waited;
    }
    hand_over(held.data(), held.size(), release);
    held.clear();
  }

  // Writes reply bytes to the terminal in one piece; `due` is when the host should
  // have them.
  void hand_over(const Outgoing* bytes, std::size_t n, Mono::time_point due) {
    std::uint8_t buf[CONVERTER_BUFFER];
    for (std::size_t i = 0; i < n; ++i) buf[i] = bytes[i].byte;
    ssize_t written = 0;
    int error = 0;
    {
      // Counted as they go out: a host that has read the bytes finds them counted.
      std::lock_guard<std::mutex> g(counters_mutex);
      const Mono::time_point handed = Mono::now();
      written = write(master, buf, n);
      error = errno;
      const Mono::duration writing = Mono::now() - handed;
      const std::size_t ok = written > 0 ? static_cast<std::size_t>(written) : 0;
      counters.sent += ok;
      for (std::size_t i = 0; i < ok; ++i) counters.line_time += byte_time(bytes[i].bit_rate);
      if (options.timing == Timing::real && ok > 0) {
        // Late from the simulator's side: when it gives the bytes to the terminal. The
        // terminal's own time for the write is kept apart.
        for (std::size_t i = 0; i < ok; ++i) lateness.add(handed - due);
        write_time.add(writing);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Outgoing& o = bytes[i];
      if (written >= 0 && i < static_cast<std::size_t>(written)) {
        note("< %02X %6d %-7s", o.byte, o.bit_rate, mode_name(o.mode));
        continue;
      }
      count(&Counters::lost);
      note("< %02X %6d %-7s lost: %s", o.byte, o.bit_rate, mode_name(o.mode),
           written < 0 ? std::strerror(error) : "not written");
    }
  }
};

std::unique_ptr<Simulator> Simulator::start(std::string_view json, const Options& options,
                                            std::string& error) {
  Scenario scenario;
  if (!load_scenario(json, "scenario", scenario, error)) return nullptr;
  return start(std::move(scenario), options, error);
}

std::unique_ptr<Simulator> Simulator::start(Scenario scenario, const Options& options,
                                            std::string& error) {
  auto state = std::make_unique<State>(std::move(scenario), options);
  State& s = *state;
  s.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0) {
    error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    if (s.master >= 0) close(s.master);
    return nullptr;
  }
  char name[128];
  if (ptsname_r(s.master, name, sizeof name) != 0) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    close(s.master);
    return nullptr;
  }
  s.slave_path = name;
  // The line starts raw at 9600 bit/s, as a serial port the host has not set up yet.
  termios t{};
  if (tcgetattr(s.master, &t) == 0) {
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(s.master, TCSANOW, &t);
  }
  s.ask_for_setting_changes();
  int on = 1;
  // Packet mode shows each flush of the host's input (what a break leads to) and each
  // change of its settings. The simulator's own hold on the slave comes before the
  // watch, so the watch counts only the hosts' opens and closes.
  const auto fail = [&](const char* what) {
    error = std::string(what) + std::strerror(errno);
    for (int fd : {s.master, s.slave, s.watch, s.stop_pipe[0], s.stop_pipe[1]})
      if (fd >= 0) close(fd);
    return nullptr;
  };
  if (ioctl(s.master, TIOCPKT, &on) != 0 || pipe2(s.stop_pipe, O_CLOEXEC) != 0)
    return fail("cannot set up the pseudo-terminal: ");
  s.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s.slave < 0) return fail("cannot open the pseudo-terminal's slave: ");
  s.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.watch < 0 || inotify_add_watch(s.watch, name, IN_OPEN | IN_CLOSE) < 0)
    return fail("cannot watch the pseudo-terminal: ");
  if (!options.trace_path.empty()) {
    s.trace = std::fopen(options.trace_path.c_str(), "w");
    if (!s.trace) {
      const std::string why = options.trace_path + ": cannot be written: ";
      return fail(why.c_str());
    }
    std::setvbuf(s.trace, nullptr, _IOLBF, 0);
    std::fprintf(s.trace, "# time (s), > from host / < to host, byte, bit rate, adapter mode\n");
  }
  s.reader = std::thread([&s] { s.read_loop(); });
  // The reader judges each byte at the rate in force when it arrives, so it should not
  // wait behind other work: a real-time priority where the system grants one.
  sched_param priority{};
  priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
  (void)pthread_setschedparam(s.reader.native_handle(), SCHED_FIFO, &priority);
  s.worker = std::thread([&s] { s.work_loop(); });
  // The worker hands over each reply byte when it is due; on a busy machine its
  // wake-ups would otherwise queue behind other work.
  (void)pthread_setschedparam(s.worker.native_handle(), SCHED_FIFO, &priority);
  return std::unique_ptr<Simulator>(new Simulator(std::move(state)));
}

Simulator::Simulator(std::unique_ptr<State> state) : state_(std::move(state)) {}

Simulator::~Simulator() { stop(); }

void Simulator::stop() {
  State& s = *state_;
  if (s.master < 0) return;
  s.stopping = true;
  if (s.stop_pipe[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] ssize_t n = write(s.stop_pipe[1], &c, 1);
  }
  s.queue_ready.notify_all();
  if (s.reader.joinable()) s.reader.join();
  if (s.worker.joinable()) s.worker.join();
  for (int* fd : {&s.slave, &s.watch, &s.master, &s.stop_pipe[0], &s.stop_pipe[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (s.trace) std::fclose(s.trace);
  s.trace = nullptr;
}

const std::string& Simulator::slave_path() const { return state_->slave_path; }
std::unique_lock<std::mutex> Simulator::lock() {
  std::unique_lock<std::mutex> hold(state_->world);
  state_->advance_idle();
  return hold;
}
Bus& Simulator::bus() { return *state_->scenario.bus; }
Adapter& Simulator::adapter() { return state_->adapter; }
Faults& Simulator::faults() { return state_->scenario.faults; }
Context& Simulator::context() { return *state_->scenario.context; }
Device* Simulator::find(const Rom& rom) { return state_->scenario.bus->find(rom); }
Device* Simulator::find(std::string_view name) { return state_->scenario.bus->find(name); }

Counters Simulator::counters() {
  std::lock_guard<std::mutex> g(state_->counters_mutex);
  Counters c = state_->counters;
  c.late_samples = state_->lateness.total();
  c.late_median = state_->lateness.quantile(0.5);
  c.late_p90 = state_->lateness.quantile(0.9);
  c.write_median = state_->write_time.quantile(0.5);
  return c;
}

Time Simulator::now() { return state_->sim_now(); }

}  // namespace sim
