/*
 * Runs a thread that takes the host's bytes from the pty master and answers them by rule or
 * handler. run polls the master and a wake pipe, reads a packet and the line rate, then under
 * mutex_ either passes the data to take or logs a flush. take logs the bytes, adds them to the
 * pending exchange and sends the first matching reply. The test's thread sets rules and reads the
 * log under the same mutex, and waits on arrived_. The thread must be joined before the
 * descriptors it polls are closed.
 */
#include "support/scripted_adapter.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace test_support {

ScriptedAdapter::ScriptedAdapter(PtyPeer& peer) : peer_(peer)
{
    // The pipe must exist before the thread starts, since run polls it.
    if (pipe(wake_) != 0) {
        throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] { run(); });
    // The rate of each byte is read when the byte is taken, so the thread should not wait
    // behind other work on a busy machine: a real-time priority where the system allows.
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
    (void)pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &priority);
}

ScriptedAdapter::~ScriptedAdapter()
{
    stop();
    close(wake_[0]);
    close(wake_[1]);
}

void ScriptedAdapter::stop()
{
    if (thread_.joinable()) {
        // Set before the write, so that run sees it when the pipe wakes it from a poll that has no
        // timeout. After the join a second stop, as in unplug and then the destructor, does
        // nothing.
        stopping_ = true;
        const char byte = 1;
        (void)write(wake_[1], &byte, 1);
        thread_.join();
    }
}

void ScriptedAdapter::unplug()
{
    stop();
    peer_.hang_up();
}

void ScriptedAdapter::on(Bytes trigger, Bytes answer, int times, std::uint32_t rate)
{
    // Bytes already pending are not tried against the new rule until the next data read.
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{std::move(trigger), std::move(answer), times, rate});
}

void ScriptedAdapter::handle(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void ScriptedAdapter::answer_detection()
{
    on({0x17, 0x45, 0x5B, 0x0F, 0x91}, {0x16, 0x44, 0x5A, 0x00, 0x93}, -1, 9600);
}

void ScriptedAdapter::forget_rules()
{
    std::lock_guard lock(mutex_);
    rules_.clear();
    handler_ = nullptr;
}

void ScriptedAdapter::inject(const Bytes& bytes)
{
    answer(bytes);
}

void ScriptedAdapter::answer(const Bytes& bytes)
{
    std::size_t done = 0;
    // The pty may take only part of a write, so the rest is sent in further rounds. An empty
    // answer writes nothing.
    while (done < bytes.size()) {
        const ssize_t n = write(peer_.master_fd(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // The host is not reading; give it a second, then drop the rest.
            pollfd room{peer_.master_fd(), POLLOUT, 0};
            if (poll(&room, 1, 1000) <= 0) {
                return;
            }
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

ScriptedAdapter::Bytes ScriptedAdapter::bytes() const
{
    std::lock_guard lock(mutex_);
    Bytes out;
    for (const LineEvent& e : log_) {
        if (!e.flush) {
            out.push_back(e.received.byte);
        }
    }
    return out;
}

std::vector<ReceivedByte> ScriptedAdapter::received() const
{
    std::lock_guard lock(mutex_);
    std::vector<ReceivedByte> out;
    for (const LineEvent& e : log_) {
        if (!e.flush) {
            out.push_back(e.received);
        }
    }
    return out;
}

std::vector<LineEvent> ScriptedAdapter::log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

int ScriptedAdapter::flushes() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [](const LineEvent& e) { return e.flush; }));
}

int ScriptedAdapter::writes() const
{
    std::lock_guard lock(mutex_);
    return writes_;
}

void ScriptedAdapter::clear()
{
    std::lock_guard lock(mutex_);
    // Pending bytes, rules and their remaining times stay, so an exchange under way can still
    // match after a clear.
    log_.clear();
    writes_ = 0;
}

bool ScriptedAdapter::wait_for_bytes(std::size_t count, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(),
                                                      [](const LineEvent& e) { return !e.flush; })) >= count;
    });
}

bool ScriptedAdapter::wait_for_flushes(int count, int timeout_ms) const
{
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return std::count_if(log_.begin(), log_.end(), [](const LineEvent& e) { return e.flush; }) >= count;
    });
}

// Called with the mutex held.
void ScriptedAdapter::take(const std::uint8_t* data, std::size_t length, std::uint32_t rate)
{
    writes_ += length > 0 ? 1 : 0;
    for (std::size_t i = 0; i < length; ++i) {
        log_.push_back(LineEvent{false, ReceivedByte{data[i], rate}});
        pending_.push_back(data[i]);
        pending_rates_.push_back(rate);
    }
    // Waiters need the mutex to go on, so they return only after the reply below has been written
    // or dropped.
    arrived_.notify_all();
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
        const std::size_t size = rule->trigger.size();
        // With trigger E3 C5 and pending 00 E3 C5, size is 2 and the last two bytes match. The
        // size test comes first so that the iterator never points before the start. A rule with
        // times 0 is used up but stays in the list, and an older one can then match.
        if (rule->times == 0 || size == 0 || size > pending_.size() ||
            !std::equal(rule->trigger.begin(), rule->trigger.end(), pending_.end() - static_cast<std::ptrdiff_t>(size))) {
            continue;
        }
        if (rule->rate != 0 && !std::all_of(pending_rates_.end() - static_cast<std::ptrdiff_t>(size), pending_rates_.end(),
                                            [&](std::uint32_t r) { return r == rule->rate; })) {
            continue;
        }
        if (rule->times > 0) {
            --rule->times;
        }
        pending_.clear();
        pending_rates_.clear();
        answer(rule->answer);
        return;
    }
    // The handler runs with the mutex held, so it must not call on, bytes or another method that
    // locks it. Without a reply the pending bytes stay and the next data read adds to them.
    if (handler_) {
        if (std::optional<Bytes> reply = handler_(pending_, rate)) {
            pending_.clear();
            pending_rates_.clear();
            answer(*reply);
        }
    }
}

void ScriptedAdapter::run()
{
    std::array<std::uint8_t, 512> chunk{};
    while (!stopping_) {
        std::array<pollfd, 2> fds{{{peer_.master_fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (stopping_) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            // Nobody has the slave open (between a host's close and reopen).
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                usleep(1000);
            }
            continue;
        }
        // One status byte and up to 511 data bytes: a longer host write takes several reads, and
        // take counts each in writes_.
        const ssize_t n = read(peer_.master_fd(), chunk.data(), chunk.size());
        if (n <= 0) {
            // Never spin, least of all at a real-time priority.
            usleep(1000);
            continue;
        }
        // The rate is read as soon as the bytes are there: the host changes it only
        // after its writes have drained.
        const std::uint32_t rate = peer_.line_rate();
        std::lock_guard lock(mutex_);
        if (chunk[0] == TIOCPKT_DATA) {
            take(chunk.data() + 1, static_cast<std::size_t>(n - 1), rate);
        } else if ((chunk[0] & TIOCPKT_FLUSHREAD) != 0) {
            log_.push_back(LineEvent{true, ReceivedByte{0, rate}});
            arrived_.notify_all();
            // A flush starts a new exchange, so bytes taken before it cannot complete a later
            // trigger.
            pending_.clear();
            pending_rates_.clear();
        }
    }
}

}  // namespace test_support
