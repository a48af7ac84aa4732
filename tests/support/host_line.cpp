/*
 * Drives a terminal device with raw termios settings and non-blocking I/O. The constructor opens
 * and configures the descriptor; if a step fails, it records the reason and leaves fd_ at -1.
 * Writes retry while the line is full, and reads poll against one overall deadline. Detection is
 * built from these same calls, and its rate change, pauses, flushes and writes depend on their
 * order.
 */
#include "support/host_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;

HostLine::HostLine(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
    return;
  }
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    error_ = path + ": " + std::strerror(errno);
    close();
    return;
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetspeed(&t, B9600);
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    error_ = path + ": " + std::strerror(errno);
    close();
  }
}

HostLine::~HostLine() { close(); }

// Can run twice: fd_ becomes -1, so a later call, such as the destructor's, closes nothing.
void HostLine::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HostLine::set_rate(int bit_rate) {
  speed_t s;
  switch (bit_rate) {
    case 0:
      s = B0;
      break;
    case 9600:
      s = B9600;
      break;
    case 19200:
      s = B19200;
      break;
    case 38400:
      s = B38400;
      break;
    case 57600:
      s = B57600;
      break;
    case 115200:
      s = B115200;
      break;
    default:
      return false;
  }
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return false;
  cfsetspeed(&t, s);
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

// EAGAIN means there is no room at the moment, so the rest is tried again after 1 ms. A false
// result can follow a partial write.
bool HostLine::write(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  tcdrain(fd_);
  return true;
}

void HostLine::flush_input() { tcflush(fd_, TCIFLUSH); }

// The result is short when time runs out. Each request is capped at what is still missing, so
// surplus bytes stay for the next call: with count 300, the first read takes at most 256 bytes and
// leaves at least 44 to fetch.
std::vector<std::uint8_t> HostLine::read(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buf[256];
    const std::size_t want = std::min(count - out.size(), sizeof buf);
    const ssize_t n = ::read(fd_, buf, want);
    if (n > 0) out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::vector<std::uint8_t> HostLine::detect() {
  set_rate(9600);
  std::this_thread::sleep_for(3ms);
  flush_input();
  write({0xC1});
  std::this_thread::sleep_for(4ms);
  // Drops whatever arrived after 0xC1; left in place, it would take up room in the five-byte
  // reply.
  flush_input();
  write({0x17, 0x45, 0x5B, 0x0F, 0x91});
  return read(5);
}

}  // namespace test_support
