// The serial line on POSIX: one tty descriptor per slot, raw 8N1, taken exclusively.
// A line that fails (USB adapter unplugged) is reopened by path on a later exchange.

#include "serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "serial/line.h"
#include "serial/reply_timing.h"
#include "serial/timer.h"

namespace {

struct SerialLine {
    bool bound = false;  // the slot is open, whether or not its descriptor works now
    int fd = -1;         // -1 while the device is gone
    std::uint32_t rate = 9600;
    std::int64_t retry_at_ms = 0;
    std::int64_t sent_at_ns = 0;      // when the last write began
    std::int64_t sent_by_ns = 0;      // when its last byte can have left
    std::int16_t reply_after = 0;     // bytes of it that cross the line before its reply ends
    std::int16_t silent_tail = 0;     // told for the next write: bytes at its end with no reply
    bool paced = true;                // replies come no sooner than the bit rate allows
    // No byte is on its way: the reply to the last write was read whole, and no break,
    // rate change or reopen came since.
    bool nothing_due = false;
    ReplyShapes shapes{};             // how late replies of each shape come
    char path[LINE_PATH_MAX] = {};
};

std::array<SerialLine, PORT_SLOTS> lines{};

// Between two attempts to reopen a lost device.
constexpr std::int64_t REOPEN_BACKOFF_MS = 500;
constexpr std::uint8_t ADAPTER_RESET_BYTE = 0xC1;

constexpr std::int64_t NS_PER_MS = 1'000'000;

std::int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t now_ms()
{
    return now_ns() / NS_PER_MS;
}

timespec timespec_of(std::int64_t ns)
{
    timespec ts{};
    ts.tv_sec = static_cast<std::time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

// One byte on the line: start bit, eight data bits, stop bit.
std::int64_t byte_ns(std::uint32_t rate)
{
    return 10 * 1'000'000'000LL / rate;
}

// A wake-up this much ahead of the earliest moment a reply can be complete, so that a
// late timer never holds a reply that is already in (the last byte is waited for in poll).
constexpr std::int64_t WAKE_MARGIN_NS = 100'000;

// Sleeps until the monotonic time `until`; a signal ends the sleep early (false).
bool sleep_until_ns(std::int64_t until)
{
    const timespec wake = timespec_of(until);
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == 0;
}

speed_t speed_of(std::uint32_t rate)
{
    switch (rate) {
    case 19200:
        return B19200;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B9600;
    }
}

// Raw 8N1 without flow control; reads never block (VMIN = VTIME = 0).
bool make_raw(int fd, std::uint32_t rate)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed_of(rate));
    cfsetospeed(&tio, speed_of(rate));
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return false;
    }
    // tcsetattr succeeds when any one setting took; reads that must not block need them all.
    termios now{};
    if (tcgetattr(fd, &now) != 0 || (now.c_lflag & ICANON) != 0 || now.c_cc[VMIN] != 0 ||
        now.c_cc[VTIME] != 0) {
        errno = ENOTTY;
        return false;
    }
    return true;
}

// The master side of a pseudo-terminal is a tty too, but reads on it ignore VMIN and
// VTIME and block; only the slave side stands for a serial line.
bool is_pty_master(int fd)
{
    unsigned int number = 0;
    return ioctl(fd, TIOCGPTN, &number) == 0;
}

// Opens, locks and configures the device; -1 with errno set when the OS refuses.
int open_line(const char* path, std::uint32_t rate)
{
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int err = 0;
    // Nothing that is not a tty gets locked. flock also holds against a second open by
    // root, which TIOCEXCL lets by.
    if (!isatty(fd) || is_pty_master(fd)) {
        err = ENOTTY;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    } else if (ioctl(fd, TIOCEXCL) != 0 || !make_raw(fd, rate)) {
        err = errno;
    } else {
        // Blocking writes from here on; reads still return at once (VMIN = 0).
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            err = errno;
        }
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    // DTR and RTS on: some adapters draw their power from them. A pty has neither.
    int modem = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIS, &modem);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void lose_line(SerialLine& line)
{
    if (line.fd >= 0) {
        close(line.fd);
        line.fd = -1;
        // The programs' own lines name the reading that failed; this one says why.
        std::fprintf(stderr,
                     "%s: the serial line failed: the adapter or its USB-serial converter is gone; "
                     "readings fail until it is back (reopening it)\n",
                     line.path);
    }
    line.retry_at_ms = now_ms() + REOPEN_BACKOFF_MS;
}

// The slot's descriptor, reopened by path when the device went away and the back-off
// has passed. -1 when the slot is closed or the device is still gone.
int line_fd(PortNumber port)
{
    SerialLine& line = lines[port];
    if (!line.bound) {
        return -1;
    }
    if (line.fd < 0 && now_ms() >= line.retry_at_ms) {
        line.fd = open_line(line.path, line.rate);
        if (line.fd < 0) {
            line.retry_at_ms = now_ms() + REOPEN_BACKOFF_MS;
        } else {
            // Perhaps another converter, with another latency.
            reply_forget(line.shapes);
            line.nothing_due = false;
            std::fprintf(stderr, "%s: the serial line is back\n", line.path);
        }
    }
    return line.fd;
}

bool is_line_failure(int err)
{
    return err == EIO || err == ENXIO || err == ENODEV || err == EBADF || err == EPIPE;
}

void wait_ms(std::int64_t ms)
{
    timespec pause{};
    pause.tv_sec = static_cast<std::time_t>(ms / 1000);
    pause.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void apply_rate(PortNumber port, std::uint32_t rate)
{
    SerialLine& line = lines[port];
    line.rate = rate;
    reply_forget(line.shapes);
    // What comes in around the change may be garbled.
    line.nothing_due = false;
    const int fd = line_fd(port);
    if (fd < 0) {
        return;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        lose_line(line);
        return;
    }
    cfsetispeed(&tio, speed_of(rate));
    cfsetospeed(&tio, speed_of(rate));
    // Bytes already written leave at the old rate.
    if (tcsetattr(fd, TCSADRAIN, &tio) != 0 && is_line_failure(errno)) {
        lose_line(line);
    }
}

}  // namespace

std::int16_t serial_open(PortNumber port, const char* name)
{
    SerialLine& line = lines[port];
    if (line.bound) {
        std::fprintf(stderr, "%s: port slot %u is already open\n", name != nullptr ? name : "",
                     static_cast<unsigned>(port));
        return 0;
    }
    char path[LINE_PATH_MAX] = {};
    bool irq4 = false;
    if (!line_path_for_name(name, path, irq4)) {
        line_report_bad_name(name);
        return 0;
    }
    const int fd = open_line(path, 9600);
    if (fd < 0) {
        line_report_refusal(name, path, errno);
        return 0;
    }
    line = SerialLine{};
    line.bound = true;
    line.fd = fd;
    std::memcpy(line.path, path, sizeof path);
    if (irq4) {
        std::printf("setting up com1 interupt.\n");
    }
    serial_drain(port);
    const std::uint8_t reset = ADAPTER_RESET_BYTE;
    serial_send(port, 1, &reset);
    timer_delay(5);
    serial_drain(port);
    return 1;
}

void serial_close(PortNumber port)
{
    SerialLine& line = lines[port];
    if (line.fd >= 0) {
        (void)ioctl(line.fd, TIOCNXCL);
        close(line.fd);  // also releases the flock
    }
    line = SerialLine{};
}

std::int16_t serial_send(PortNumber port, std::int16_t count, const std::uint8_t* bytes)
{
    if (count <= 0) {
        return count < 0 ? 0 : count;
    }
    SerialLine& line = lines[port];
    // The hint is for this write only, whether or not it goes out.
    line.reply_after = static_cast<std::int16_t>(count - line.silent_tail);
    line.silent_tail = 0;
    const int fd = line_fd(port);
    if (fd < 0) {
        // As long as the device is gone, a write costs what a silent line would, so a
        // retrying caller does not spin.
        if (line.bound) {
            wait_ms(SERIAL_TIMEOUT_MS);
        }
        return 0;
    }
    line.sent_at_ns = now_ns();
    line.nothing_due = false;
    std::int16_t sent = 0;
    while (sent < count) {
        const ssize_t n = write(fd, bytes + sent, static_cast<std::size_t>(count - sent));
        if (n > 0) {
            sent = static_cast<std::int16_t>(sent + n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            lose_line(line);
            return 0;
        }
    }
    // No tcdrain: on a real UART it is one more wake-up per exchange, and the reply's own
    // wait starts from when these bytes can be on the line.
    line.sent_by_ns = line.sent_at_ns + count * byte_ns(line.rate);
    return count;
}

std::int16_t serial_receive(PortNumber port, std::int16_t count, std::uint8_t* buffer)
{
    SerialLine& line = lines[port];
    // The wait starts when the bytes written last are on the line.
    const std::int64_t start = std::max(now_ns(), line.sent_by_ns);
    const std::int64_t deadline = start + SERIAL_TIMEOUT_MS * NS_PER_MS;
    if (count <= 0) {
        return 0;
    }
    const std::int64_t per_byte = byte_ns(line.rate);
    // The adapter answers a byte only once it has received it, and the answer crosses the
    // line after that, so the reply to the last write cannot be in before that write (but
    // for its silent end) and one answer more have crossed, nor before the reply itself
    // has: that is its floor. It comes a learned lag later; until then the host sleeps
    // instead of waking for each byte as it comes.
    const auto answered = static_cast<std::int16_t>(line.reply_after + 1);
    const std::int16_t line_bytes = count > answered ? count : answered;
    const std::int64_t floor_ns = line.sent_at_ns + line_bytes * per_byte;
    // A line that answered sooner than its rate allows (a simulator that answers at once)
    // is read as bytes come. A single byte is waited for in poll at once: a sleep first
    // would only add a wake-up.
    const bool sleep_first = line.paced && count > 1;
    ReplyLook look{};
    if (sleep_first) {
        look = reply_first_look(line.shapes, count, answered, floor_ns);
    }
    std::int64_t wake = sleep_first ? look.at_ns : 0;
    // Set when the first look came before the reply could be complete on a real line
    // (which also needs the bus slots of its last byte, well over a quarter byte time): a
    // reply complete then came sooner than the line could carry it. A later look proves
    // nothing.
    bool looked_early = false;
    std::int16_t stored = 0;
    for (bool first_look = true;; first_look = false) {
        const int fd = line_fd(port);
        if (fd < 0) {
            break;
        }
        if (wake > now_ns()) {
            const std::int64_t until = wake < deadline ? wake : deadline;
            if (sleep_until_ns(until)) {
                reply_overslept(line.shapes, until, now_ns());
            }
        }
        if (first_look) {
            looked_early = now_ns() < floor_ns + per_byte / 4;
        }
        const ssize_t n = read(fd, buffer + stored, static_cast<std::size_t>(count - stored));
        if (n > 0) {
            stored = static_cast<std::int16_t>(stored + n);
            if (stored >= count) {
                const std::int64_t complete = now_ns();
                if (line.paced) {
                    line.paced = !(first_look && looked_early);
                } else {
                    line.paced = complete >= floor_ns - WAKE_MARGIN_NS;
                }
                if (sleep_first) {
                    reply_learn(line.shapes, look, first_look, complete);
                }
                line.nothing_due = true;
                return stored;
            }
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            lose_line(line);
            break;
        }
        const std::int64_t now = now_ns();
        if (now >= deadline) {
            return stored;
        }
        const std::int16_t missing = static_cast<std::int16_t>(count - stored);
        if (line.paced && n > 0 && missing > 1) {
            // Bytes are coming one after the other: the rest cannot be in before the
            // last of them has crossed the line.
            wake = now + (missing - 1) * per_byte - WAKE_MARGIN_NS;
            continue;
        }
        // One byte to go, or nothing new since the last look (a USB converter holds what
        // it received until its latency timer runs out): wake when the next bytes come.
        wake = 0;
        pollfd wait{fd, POLLIN, 0};
        const timespec left = timespec_of(deadline - now);
        const int ready = ppoll(&wait, 1, &left, nullptr);
        if (ready > 0 && (wait.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
            // Hung up (device unplugged, peer gone): take what is still queued, then
            // give the descriptor up so that a later exchange reopens the path.
            const ssize_t last = read(fd, buffer + stored, static_cast<std::size_t>(count - stored));
            if (last > 0) {
                stored = static_cast<std::int16_t>(stored + last);
            }
            lose_line(line);
            if (stored >= count) {
                return stored;
            }
            break;
        }
    }
    // The device is gone: the caller sees a silent line, after the same wait.
    const std::int64_t left = deadline - now_ns();
    if (left > 0 && line.bound) {
        wait_ms((left + NS_PER_MS - 1) / NS_PER_MS);
    }
    return stored;
}

void serial_silent_tail(PortNumber port, std::int16_t bytes)
{
    lines[port].silent_tail = bytes > 0 ? bytes : 0;
}

void serial_drain(PortNumber port)
{
    SerialLine& line = lines[port];
    const int fd = line_fd(port);
    if (fd < 0) {
        return;
    }
    // When nothing is on its way and nothing has come, there is nothing to discard, and
    // the flush is left out: on a pseudo-terminal in packet mode (the simulator) it wakes
    // the other side. After a write whose reply was not read whole, a break, a rate
    // change or a reopen, bytes may still be coming: then it always goes out.
    int waiting = 0;
    if (line.nothing_due && ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) {
        return;
    }
    // Only the input: bytes written and still going out are the adapter's to receive.
    if (tcflush(fd, TCIFLUSH) != 0 && is_line_failure(errno)) {
        lose_line(line);
    }
}

void serial_break(PortNumber port)
{
    SerialLine& line = lines[port];
    const int fd = line_fd(port);
    if (fd < 0) {
        return;
    }
    // The break must not cut off bytes still going out.
    while (tcdrain(fd) != 0) {
        if (errno != EINTR) {
            lose_line(line);
            return;
        }
    }
    // tcsendbreak lasts a quarter second or more on Linux; the adapter needs 2 ms.
    if (ioctl(fd, TIOCSBRK) != 0 && is_line_failure(errno)) {
        lose_line(line);
        return;
    }
    timer_delay(2);
    line.nothing_due = false;
    if (ioctl(fd, TIOCCBRK) != 0 && is_line_failure(errno)) {
        lose_line(line);
    }
}

std::int16_t serial_set_rate(PortNumber port, std::uint32_t rate)
{
    apply_rate(port, serial_rate_for(rate));
    // The PC driver resets the UART's FIFOs here.
    const int fd = line_fd(port);
    if (fd >= 0) {
        tcflush(fd, TCIFLUSH);
    }
    return 1;
}

void serial_set_rate_code(PortNumber port, std::uint16_t code)
{
    apply_rate(port, serial_rate_for_code(code));
}
