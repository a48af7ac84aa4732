/*
 * Opens a pseudo-terminal pair and keeps both descriptors, so that a host can open the slave by
 * its path while the test works the master. The constructor sets packet mode, a non-blocking
 * master and a raw slave before any host sees the path.
 */
#include "support/pty_peer.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace test_support {

// The B constants are codes on Linux, not the rates themselves, so each needs its own case.
std::uint32_t rate_of_speed(unsigned speed)
{
    switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
    }
}

PtyPeer::PtyPeer()
{
    std::array<char, 128> name{};
    if (openpty(&master_, &slave_hold_, name.data(), nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    slave_path_ = name.data();
    int on = 1;
    if (ioctl(master_, TIOCPKT, &on) != 0) {
        throw std::runtime_error("TIOCPKT failed");
    }
    // A write to a full line then fails with EAGAIN instead of blocking, which
    // ScriptedAdapter::answer relies on.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The slave starts in cooked mode; until the host makes it raw nothing may be echoed.
    termios tio{};
    tcgetattr(slave_hold_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_hold_, TCSANOW, &tio);
}

PtyPeer::~PtyPeer()
{
    hang_up();
}

std::uint32_t PtyPeer::line_rate() const
{
    termios tio{};
    // On the master, tcgetattr reports the slave's settings.
    if (master_ < 0 || tcgetattr(master_, &tio) != 0) {
        return 0;
    }
    return rate_of_speed(cfgetospeed(&tio));
}

void PtyPeer::hang_up()
{
    if (slave_hold_ >= 0) {
        close(slave_hold_);
        // -1 marks it closed, so the destructor can run this again after an explicit hang-up.
        slave_hold_ = -1;
    }
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

}  // namespace test_support
