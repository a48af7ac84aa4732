#pragma once
// The host's end of a serial line in tests: a pty slave opened raw, as a program
// opens its port, with the bit rate, flush and timed reads a host uses. It does not
// use buslib, so simulator tests stand on their own.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class HostLine {
 public:
  // Opens `path` raw (8N1, no flow control) at 9600 bit/s. ok() tells whether it did.
  explicit HostLine(const std::string& path);
  ~HostLine();
  HostLine(const HostLine&) = delete;
  HostLine& operator=(const HostLine&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // 9600, 19200, 57600, 115200, or 0 (hang-up).
  bool set_rate(int bit_rate);
  bool write(const std::vector<std::uint8_t>& bytes);
  // Discards what has arrived and not been read (the host's serial_drain).
  void flush_input();
  // Up to `count` bytes, waiting at most `timeout` in all.
  std::vector<std::uint8_t> read(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(300));
  void close();

  // What a host does to detect the adapter after a break: flush, silence, the timing
  // byte, then the detection bytes; returns the reply (0x16 0x44 0x5A 0x00 0x93 when
  // all is well).
  std::vector<std::uint8_t> detect();

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace test_support
