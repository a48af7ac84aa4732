#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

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
  enum class Kind { byte, flush, power_up } kind = Kind::byte;
  std::uint8_t byte = 0;
  int rate = 0;
  Mono::time_point arrival;
  bool after_flush = false;  // a host flush came between the previous byte and this one
  Mono::duration gap{};      // silence before it
  const char* why = "";      // power_up: the reason
};

}  // namespace

struct Simulator::State {
  Scenario scenario;
  Options options;
  Adapter adapter;
  std::string slave_path;
  int master = -1;
  int stop_pipe[2] = {-1, -1};
  std::FILE* trace = nullptr;

  std::mutex world;  // scenario, adapter, line times
  std::mutex counters_mutex;
  Counters counters;
  Mono::time_point start = Mono::now();
  // Fast timing: the time skipped over slots and pulses. Atomic, so that now() needs
  // no lock.
  std::atomic<Duration::rep> offset{0};
  Time line_in{}, line_out{};  // real timing: when the serial line is free again
  Time busy_until{};           // real timing: the end of the latest busy stretch
  std::size_t next_event = 0;
  std::mt19937_64 random;

  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<Input> queue;
  std::atomic<bool> stopping{false};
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

  void count(std::uint64_t Counters::*field, int bit_rate = 0) {
    std::lock_guard<std::mutex> g(counters_mutex);
    ++(counters.*field);
    if (bit_rate > 0) counters.line_time += byte_time(bit_rate);
  }

  // Pieces of work arrive in time order except that the next host byte may come in
  // while the reply to the previous one is still going out; that piece lies inside the
  // stretch already counted, so one mark of its end is enough.
  void mark_busy(Time from, Time to) {
    std::lock_guard<std::mutex> g(counters_mutex);
    from = std::max(from, busy_until);
    if (to > from) counters.busy_time += to - from;
    busy_until = std::max(busy_until, to);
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
    std::fprintf(trace, "%12.6f ", seconds(sim_now()));
    va_list args;
    va_start(args, fmt);
    std::vfprintf(trace, fmt, args);
    va_end(args);
    std::fputc('\n', trace);
  }

  static const char* mode_name(Adapter::Mode m) {
    return m == Adapter::Mode::command ? "command" : "data";
  }

  // ---- Reader thread: takes every byte as soon as it is written, with its rate. ----
  void read_loop() {
    bool hung = false;
    int last_rate = host_rate();
    bool flushed = true;
    Mono::time_point last_byte = Mono::now() - 1h;
    std::uint8_t buf[1024];
    while (!stopping) {
      pollfd fds[2] = {{master, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      const int n = poll(fds, 2, hung ? 5 : 20);
      if (stopping) break;
      const int rate = host_rate();
      if (rate == 0 && last_rate != 0)
        push({Input::Kind::power_up, 0, 0, Mono::now(), false, {}, "line speed 0"});
      last_rate = rate;
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const bool hup = (fds[0].revents & POLLHUP) != 0 && (fds[0].revents & POLLIN) == 0;
      if (hup) {
        hung = true;
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (hung) {
        // Every user had closed the slave; now someone has opened it again.
        hung = false;
        push({Input::Kind::power_up, 0, 0, Mono::now(), false, {}, "port opened again"});
      }
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t got = read(master, buf, sizeof buf);
      const Mono::time_point now = Mono::now();
      if (got < 0) {
        if (errno == EIO) hung = true;
        if (errno == EIO) std::this_thread::sleep_for(5ms);
        continue;
      }
      if (got == 0) continue;
      if (buf[0] != TIOCPKT_DATA) {
        if (buf[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
          flushed = true;
          push({Input::Kind::flush, 0, 0, now, false, {}, ""});
        }
        continue;
      }
      for (ssize_t i = 1; i < got; ++i) {
        Input in;
        in.byte = buf[i];
        in.rate = rate;
        in.arrival = now;
        in.after_flush = flushed;
        in.gap = now - last_byte;
        flushed = false;
        last_byte = now;
        push(in);
      }
    }
  }

  // ---- Worker thread: the adapter and the bus. ----
  void work_loop() {
    // A reply is due at a time the line sets; the default timer slack would let every
    // sleep until then end up to 50 us late, and a host would wait for that on every
    // exchange.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::deque<Input> pending;
    while (!stopping) {
      {
        std::unique_lock<std::mutex> g(queue_mutex);
        queue_ready.wait_for(g, pending.empty() ? 10ms : 1ms,
                             [&] { return stopping || !queue.empty(); });
        while (!queue.empty()) {
          pending.push_back(queue.front());
          queue.pop_front();
        }
      }
      if (stopping) break;
      std::unique_lock<std::mutex> hold(world);
      while (!pending.empty() && !stopping) {
        const Input in = pending.front();
        if (in.kind == Input::Kind::flush) {
          count(&Counters::flushes);
          note("  host flushed its input");
          pending.pop_front();
          continue;
        }
        if (in.kind == Input::Kind::power_up) {
          power_up(in.why);
          pending.pop_front();
          continue;
        }
        const int verdict = break_verdict(pending);
        if (verdict == 0) break;  // wait for more bytes
        if (verdict > 0) {
          // The 0xC1 was the timing byte after a break.
          count(&Counters::breaks);
          count(&Counters::received, in.rate);
          power_up("break");
          adapter.receive(in.byte, in.rate, arrival_time(in), scratch);  // the timing byte
          note("> %02X %6d %-7s timing byte after a break", in.byte, in.rate, "command");
          pending.pop_front();
          continue;
        }
        pending.pop_front();
        take(in, hold);
      }
      advance_idle();
    }
  }

  // 1: the front byte is a timing byte after a break; -1: it is not; 0: undecided.
  int break_verdict(const std::deque<Input>& pending) const {
    const Input& first = pending.front();
    if (first.byte != TIMING_BYTE || first.rate != 9600 || !first.after_flush ||
        first.gap < BREAK_SILENCE)
      return -1;
    std::size_t matched = 0;
    for (std::size_t i = 1; i < pending.size() && matched < DETECTION.size(); ++i) {
      const Input& in = pending[i];
      if (in.kind == Input::Kind::flush) continue;
      if (in.kind != Input::Kind::byte || in.rate != 9600 || in.byte != DETECTION[matched])
        return -1;
      ++matched;
    }
    if (matched == DETECTION.size()) return 1;
    return Mono::now() < first.arrival + BREAK_HOLD ? 0 : -1;
  }

  void power_up(const char* why) {
    count(&Counters::power_ups);
    adapter.power_up();
    note("  adapter power-up reset (%s)", why);
  }

  std::vector<Adapter::Reply> scratch;

  Time arrival_time(const Input& in) {
    if (options.timing == Timing::fast) return std::max(sim_now(), adapter.time());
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

  void take(const Input& in, std::unique_lock<std::mutex>& hold) {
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
    const Time work_from = std::max(adapter.time(), at);
    const Duration bus_before = adapter.bus_time();
    const Adapter::Fate fate = adapter.receive(in.byte, in.rate, at, scratch);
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
    const std::vector<Adapter::Reply> replies = scratch;
    for (const Adapter::Reply& r : replies) send(r, hold);
    if (options.timing == Timing::fast) {
      const Time now = sim_now();
      if (adapter.time() > now) offset += (adapter.time() - now).count();
    }
  }

  void send(const Adapter::Reply& r, std::unique_lock<std::mutex>& hold) {
    std::uint8_t byte = r.byte;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    const double loss = scenario.faults.loss_rate, corrupt = scenario.faults.corrupt_rate;
    if (loss > 0 && chance(random) < loss) {
      count(&Counters::lost);
      note("< %02X %6d %-7s lost (fault)", byte, r.bit_rate, mode_name(adapter.mode()));
      return;
    }
    if (corrupt > 0 && chance(random) < corrupt) {
      const auto bit = static_cast<int>(random() % 8);
      const std::uint8_t was = byte;
      byte = static_cast<std::uint8_t>(byte ^ (1u << bit));
      count(&Counters::corrupted);
      note("  reply %02X corrupted to %02X (fault)", was, byte);
    }
    if (options.timing == Timing::real) {
      const Time from = std::max(r.ready, line_out);
      line_out = from + byte_time(r.bit_rate);
      mark_busy(from, line_out);
      const Mono::time_point due = mono_time(line_out);
      if (due > Mono::now()) {
        hold.unlock();
        std::this_thread::sleep_until(due);
        hold.lock();
      }
    }
    const int rate = host_rate();
    if (rate != r.bit_rate) {
      count(&Counters::lost);
      note("< %02X %6d %-7s lost: the host's line is at %d bit/s", byte, r.bit_rate,
           mode_name(adapter.mode()), rate);
      return;
    }
    const ssize_t n = write(master, &byte, 1);
    if (n != 1) {
      count(&Counters::lost);
      note("< %02X %6d %-7s lost: %s", byte, r.bit_rate, mode_name(adapter.mode()),
           n < 0 ? std::strerror(errno) : "not written");
      return;
    }
    count(&Counters::sent, r.bit_rate);
    note("< %02X %6d %-7s", byte, r.bit_rate, mode_name(adapter.mode()));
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
  int on = 1;
  // Packet mode shows each flush of the host's input: what a break leads to.
  if (ioctl(s.master, TIOCPKT, &on) != 0 || pipe2(s.stop_pipe, O_CLOEXEC) != 0) {
    error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
    close(s.master);
    return nullptr;
  }
  if (!options.trace_path.empty()) {
    s.trace = std::fopen(options.trace_path.c_str(), "w");
    if (!s.trace) {
      error = options.trace_path + ": cannot be written: " + std::strerror(errno);
      close(s.master);
      close(s.stop_pipe[0]);
      close(s.stop_pipe[1]);
      return nullptr;
    }
    std::setvbuf(s.trace, nullptr, _IOLBF, 0);
    std::fprintf(s.trace, "# time (s), > from host / < to host, byte, bit rate, adapter mode\n");
  }
  s.reader = std::thread([&s] { s.read_loop(); });
  s.worker = std::thread([&s] { s.work_loop(); });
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
  close(s.master);
  s.master = -1;
  close(s.stop_pipe[0]);
  close(s.stop_pipe[1]);
  s.stop_pipe[0] = s.stop_pipe[1] = -1;
  if (s.trace) std::fclose(s.trace);
  s.trace = nullptr;
}

const std::string& Simulator::slave_path() const { return state_->slave_path; }
std::unique_lock<std::mutex> Simulator::lock() {
  return std::unique_lock<std::mutex>(state_->world);
}
Bus& Simulator::bus() { return *state_->scenario.bus; }
Adapter& Simulator::adapter() { return state_->adapter; }
Faults& Simulator::faults() { return state_->scenario.faults; }
Context& Simulator::context() { return *state_->scenario.context; }
Device* Simulator::find(const Rom& rom) { return state_->scenario.bus->find(rom); }
Device* Simulator::find(std::string_view name) { return state_->scenario.bus->find(name); }

Counters Simulator::counters() {
  std::lock_guard<std::mutex> g(state_->counters_mutex);
  return state_->counters;
}

Time Simulator::now() { return state_->sim_now(); }

}  // namespace sim
