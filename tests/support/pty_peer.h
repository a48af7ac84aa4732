#pragma once
// The far end of a pseudo-terminal: the code under test opens slave_path() as its
// serial line, the test talks on the master side. The master runs in packet mode
// (TIOCPKT), so each input flush of the host is visible to the peer.

#include <cstdint>
#include <string>

namespace test_support {

class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // Path of the slave, e.g. /dev/pts/7: the name handed to serial_open/port_attach.
    const std::string& slave_path() const { return slave_path_; }
    // Non-blocking master descriptor; reads carry the packet-mode status byte first.
    int master_fd() const { return master_; }
    // The bit rate the host has set on the line now (from the slave's termios).
    std::uint32_t line_rate() const;
    // Closes both sides held by the peer: to the host the device is gone (hang-up).
    void hang_up();

private:
    int master_ = -1;
    int slave_hold_ = -1;  // keeps the slave alive between the host's open and close
    std::string slave_path_;
};

// The number behind a termios speed constant (0 when unknown).
std::uint32_t rate_of_speed(unsigned speed);

}  // namespace test_support
