/*
 * Plays the adapter's end of the line on a thread of its own. run() polls the pty master and hands
 * each byte of a data packet to take(), which tracks the mode, logs the byte and collects replies
 * through answer(); send() then writes them back. The mutex covers the mode state, the silence
 * counter and the log, which the harness reaches through its own calls, and it is released before
 * each send. busy_ and stopping_ are atomics, read without the mutex.
 */
#include "support/reply_adapter.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>

namespace fuzz_support {

namespace {

// Command-mode byte classes of the KT139B.
bool is_bit_command(std::uint8_t b) { return (b & 0xE1) == 0x81; }
bool is_search_command(std::uint8_t b) { return (b & 0xE1) == 0xA1; }
// Bits 4-2 are free and bit 1 must be clear: 0xC1 and 0xC5 match, 0xC3 does not.
bool is_reset_command(std::uint8_t b) { return (b & 0xE3) == 0xC1; }
bool is_pulse_start(std::uint8_t b) { return b == 0xED || b == 0xFD; }
// Bits 6-4 hold the parameter and bits 3-1 the value: 0x17 is parameter 1, value 3.
bool is_config(std::uint8_t b) { return (b & 0x81) == 0x01; }

constexpr std::uint8_t DATA_MODE = 0xE1;
constexpr std::uint8_t COMMAND_MODE = 0xE3;
constexpr std::uint8_t PULSE_END = 0xF1;
// Pulse durations are parameters 2 (program) and 3 (strong pull-up); 7 runs until 0xF1.
constexpr std::uint8_t UNTIL_ENDED = 7;

}  // namespace

ReplyAdapter::ReplyAdapter(test_support::PtyPeer& peer, std::vector<std::uint8_t> replies,
                           ReplyMode mode)
    : peer_(peer), replies_(std::move(replies)), mode_(mode)
{
    // The pipe must exist before the thread starts, since run() polls its read end from the first
    // round.
    if (pipe(wake_) != 0) {
        std::abort();
    }
    thread_ = std::thread([this] { run(); });
}

ReplyAdapter::~ReplyAdapter()
{
    // The flag is set before the wake byte, so the thread that byte wakes sees it. Without the
    // byte, a poll with no time limit would keep join() waiting. The descriptors are closed only
    // once the thread can no longer use them.
    stopping_ = true;
    const char byte = 1;
    (void)write(wake_[1], &byte, 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
}

void ReplyAdapter::silence(int replies)
{
    std::lock_guard lock(mutex_);
    // Replaces what is left of an earlier count; it does not add to it.
    silenced_ = replies;
}

void ReplyAdapter::settle() const
{
    // Quiet twice in a row, 200 us apart: a write can sit in the pty's buffer a moment
    // before the master side counts it.
    int quiet = 0;
    // Gives up after 250 rounds, at least 50 ms of sleep, without telling the caller.
    for (int tries = 0; tries < 250 && quiet < 2; ++tries) {
        int pending = 0;
        if (ioctl(peer_.master_fd(), FIONREAD, &pending) != 0) {
            return;
        }
        // pending is sampled before busy_. The other way round, the thread could take the bytes
        // between the two checks and the line would look quiet with replies still due.
        quiet = pending == 0 && !busy_ ? quiet + 1 : 0;
        usleep(200);
    }
}

std::vector<Event> ReplyAdapter::events() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t ReplyAdapter::event_count() const
{
    std::lock_guard lock(mutex_);
    return log_.size();
}

std::vector<Event> ReplyAdapter::events_since(std::size_t from) const
{
    std::lock_guard lock(mutex_);
    // An index at or past the end gives an empty list and keeps the iterator below in range.
    if (from >= log_.size()) {
        return {};
    }
    return std::vector<Event>(log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end());
}

std::uint8_t ReplyAdapter::healthy_reply(std::uint8_t b, Taken taken) const
{
    if (taken == Taken::data) {
        return b;  // nothing on the line pulls a slot low
    }
    if (is_bit_command(b)) {
        // Bits 1-0 both carry the bit read back: 0x91 gives 0x93, 0x81 gives 0x80.
        return static_cast<std::uint8_t>((b & 0xFC) | ((b & 0x10) != 0 ? 0x03 : 0x00));
    }
    if (is_reset_command(b)) {
        return 0xCD;  // presence, no program voltage
    }
    if (b == PULSE_END) {
        // judge_pulse_end() in link/bus.cpp wants the top three bits set.
        return 0xEC;
    }
    if (is_pulse_start(b)) {
        return 0xFC;
    }
    if (is_config(b)) {
        const int parameter = (b >> 4) & 0x07;
        // Parameter 0 is a read, with bits 3-1 naming the parameter wanted: after 0x77 stores 3 in
        // parameter 7, 0x0F is answered 0x06. A write is echoed with bit 0 cleared, 0x17 as 0x16.
        if (parameter == 0) {
            return static_cast<std::uint8_t>(parameters_[(b >> 1) & 0x07] << 1);
        }
        return static_cast<std::uint8_t>(b & 0xFE);
    }
    return 0;
}

void ReplyAdapter::answer(Event& event, std::vector<std::uint8_t>& out)
{
    event.answered = true;
    const std::uint8_t healthy = healthy_reply(event.byte, event.taken);
    if (silenced_ > 0) {
        // A swallowed reply uses up no fuzz data; the log keeps the healthy value with sent false.
        --silenced_;
        event.sent = false;
        event.reply = healthy;
        return;
    }
    std::uint8_t value = healthy;
    if (next_reply_ < replies_.size()) {
        const std::uint8_t fuzz = replies_[next_reply_++];
        // In healthy_xor mode, fuzz 0x01 on a healthy 0x93 sends 0x92.
        value = mode_ == ReplyMode::raw ? fuzz : static_cast<std::uint8_t>(fuzz ^ healthy);
    }
    event.sent = true;
    event.reply = value;
    out.push_back(value);
}

void ReplyAdapter::adapter_reset()
{
    command_mode_ = true;
    escape_pending_ = false;
    // Zero in parameter 7 is the code for 9600 bit/s. The silence counter and the position in the
    // fuzz data survive a reset.
    for (std::uint8_t& p : parameters_) {
        p = 0;
    }
    log_.push_back(Event{0xC1, Taken::reset, false, false, 0});
}

void ReplyAdapter::answer_data(std::uint8_t b, std::vector<std::uint8_t>& out)
{
    Event event{b, Taken::data, false, false, 0};
    answer(event, out);
    log_.push_back(event);
}

void ReplyAdapter::release_held(std::vector<std::uint8_t>& out)
{
    if (held_c1_) {
        held_c1_ = false;
        answer_data(0xC1, out);
    }
}

// Called with the mutex held.
void ReplyAdapter::take(std::uint8_t b, std::vector<std::uint8_t>& out)
{
    // The mark holds for one byte only, whatever that byte is.
    const bool after_flush = after_flush_;
    after_flush_ = false;
    if (held_c1_) {
        // The detection bytes follow a break; anything else shows the 0xC1 was data.
        held_c1_ = false;
        // Either way b itself is still handled below: 0x17 as the first command after the reset,
        // another byte after the held 0xC1 has been answered, which keeps replies in order.
        if (b == 0x17) {
            adapter_reset();
        } else {
            answer_data(0xC1, out);
        }
    }
    if (!command_mode_ && !escape_pending_ && b == 0xC1 && after_flush) {
        // A pty carries no break: hold the byte until what follows tells which it was.
        held_c1_ = true;
        held_since_ = std::chrono::steady_clock::now();
        return;
    }
    if (!command_mode_) {
        // 0xE3 0xE3 logs one data byte; 0xE3 0xC5 logs the switch and then the command 0xC5. In
        // 0xE3, flush, 0xC1, the 0xC1 completes the switch and then counts as the reset below.
        if (escape_pending_) {
            escape_pending_ = false;
            if (b == COMMAND_MODE) {
                answer_data(b, out);
                return;
            }
            log_.push_back(Event{COMMAND_MODE, Taken::switched, false, false, 0});
            command_mode_ = true;
            // the byte after the switch is a command: fall through
        } else if (b == COMMAND_MODE) {
            escape_pending_ = true;
            return;
        } else {
            answer_data(b, out);
            return;
        }
    }

    if (b == 0xC1 && after_flush) {
        // The first byte after a break: the adapter starts afresh and answers nothing.
        adapter_reset();
        return;
    }
    Event event{b, Taken::command, false, false, 0};
    if (b == DATA_MODE) {
        command_mode_ = false;
    } else if (is_bit_command(b) || is_reset_command(b) || b == PULSE_END) {
        answer(event, out);
    } else if (is_pulse_start(b)) {
        // After 0x3F (parameter 3, value 7) 0xED stays unanswered until 0xF1; after 0x29
        // (parameter 2, value 4) 0xFD is answered at once.
        const std::uint8_t duration = parameters_[b == 0xED ? 3 : 2];
        if (duration != UNTIL_ENDED) {
            answer(event, out);  // the reply comes when the timed pulse ends
        }
    } else if (is_config(b)) {
        const int parameter = (b >> 4) & 0x07;
        answer(event, out);
        // For parameter 0 the low bits name what to read, so there is nothing to store.
        if (parameter != 0) {
            parameters_[parameter] = static_cast<std::uint8_t>((b >> 1) & 0x07);
        }
    } else if (is_search_command(b)) {
        // accelerator on or off: the map bytes that follow are answered as data bytes
    }
    log_.push_back(event);
}

void ReplyAdapter::run()
{
    std::array<std::uint8_t, 512> chunk{};
    std::vector<std::uint8_t> out;
    while (!stopping_) {
        std::array<pollfd, 2> fds{{{peer_.master_fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}}};
        int wait_ms = -1;
        {
            std::lock_guard lock(mutex_);
            if (held_c1_) {
                const auto held = std::chrono::steady_clock::now() - held_since_;
                // A byte held for 5 ms leaves 15 ms to wait. The floor of 0 matters because a
                // negative timeout makes poll wait without limit.
                wait_ms = std::max(0, HOLD_MS - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
            }
        }
        const int ready = poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (stopping_) {
            return;
        }
        out.clear();
        // Nothing followed the held 0xC1 in time, so it was data.
        if (ready == 0) {
            {
                std::lock_guard lock(mutex_);
                release_held(out);
            }
            send(out);
            continue;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                // A hangup makes poll return at once, so without the pause this loop would spin.
                usleep(500);  // between a close and a reopen of the host
            }
            continue;
        }
        // Set before the read empties the queue and cleared after the send, so settle() sees
        // either pending bytes or a busy thread.
        busy_ = true;
        const ssize_t n = read(peer_.master_fd(), chunk.data(), chunk.size());
        if (n <= 0) {
            busy_ = false;
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // In packet mode the first byte of each read is a control byte: data starts at index
            // 1, and a nonzero control byte brings flags only.
            if (chunk[0] == TIOCPKT_DATA) {
                for (ssize_t i = 1; i < n; ++i) {
                    take(chunk[static_cast<std::size_t>(i)], out);
                }
            } else if ((chunk[0] & TIOCPKT_FLUSHREAD) != 0) {
                after_flush_ = true;
            }
        }
        send(out);
        busy_ = false;
    }
}

void ReplyAdapter::send(const std::vector<std::uint8_t>& out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t w = write(peer_.master_fd(), out.data() + done, out.size() - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd room{peer_.master_fd(), POLLOUT, 0};
            // With no room for 200 ms the remaining replies are dropped, so a host that stops
            // reading cannot block the thread for good.
            if (poll(&room, 1, 200) <= 0) {
                return;
            }
        } else if (w < 0 && errno != EINTR) {
            return;
        }
    }
}

}  // namespace fuzz_support
