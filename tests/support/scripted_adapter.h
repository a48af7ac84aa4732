#pragma once
// A scripted KT139B on the master side of a PtyPeer, for tests that check exact bytes.
//
// It records every byte the host sends, with the bit rate the host had set on the
// line when the byte arrived, and every input flush of the host (serial_drain). It
// answers by rules, not by modelling the adapter, so a test states exactly which
// exchange gets which reply: a correct one, a short one, wrong bits, or silence.
//
// Matching. The bytes received since the last host flush or the last answer form the
// pending exchange. After every read from the pty the rules are tried, newest first;
// a rule matches when the pending bytes end with its trigger (and, if the rule names a
// rate, the trigger's bytes arrived at that rate). The first match sends its answer,
// uses up one of its times and clears the pending bytes. When no rule matches, the
// handler (if set) is asked. Nothing matching means silence: the host's read times out.
// The library writes each exchange in one call; a pty delivers such a write whole.
// Triggers match the end rather than the whole exchange because a pty reports a host
// flush before data still unread at that moment, so a slow reader may find bytes of
// the previous write in front of the next exchange. Check exact bytes with bytes().
//
//   test_support::PtyPeer peer;
//   test_support::ScriptedAdapter adapter(peer);
//   adapter.answer_detection();                      // 17 45 5B 0F 91 -> 16 44 5A 00 93
//   adapter.on({0xE3, 0xC5}, {0xCD});                // reset: one device present
//   adapter.on({0xE1, 0x55}, {0x55}, 1);             // once only
//   adapter.on({0x0F}, {0x06}, -1, 115200);          // only when sent at 115200 bit/s
//   adapter.handle([](const std::vector<std::uint8_t>& pending, std::uint32_t rate)
//       -> std::optional<std::vector<std::uint8_t>> { ... });   // computed replies
//   ASSERT_EQ(port_attach(0, peer.slave_path().c_str()), 1);
//   adapter.clear();
//   ... call the library ...
//   EXPECT_EQ(adapter.bytes(), (std::vector<std::uint8_t>{0xE3, 0xC5}));

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/pty_peer.h"

namespace test_support {

struct ReceivedByte {
    std::uint8_t byte;
    std::uint32_t rate;  // bit/s in force on the line when the byte arrived
};

// One entry of the log: a byte from the host, or (flush true) a host input flush.
struct LineEvent {
    bool flush;
    ReceivedByte received;
};

// Declare it after its PtyPeer, so that it stops before the pty closes.
class ScriptedAdapter {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Asked when no rule matches; returns the answer, or nothing to keep waiting.
    using Handler = std::function<std::optional<Bytes>(const Bytes& pending, std::uint32_t rate)>;

    explicit ScriptedAdapter(PtyPeer& peer);
    ~ScriptedAdapter();
    ScriptedAdapter(const ScriptedAdapter&) = delete;
    ScriptedAdapter& operator=(const ScriptedAdapter&) = delete;

    // A rule: when the pending exchange ends with trigger, send answer (may be empty:
    // the exchange is taken and left unanswered). times < 0: forever. rate 0: any.
    void on(Bytes trigger, Bytes answer, int times = -1, std::uint32_t rate = 0);
    void handle(Handler handler);
    // The detection exchange of a healthy adapter at 9600 bit/s.
    void answer_detection();
    // Drops every rule and the handler.
    void forget_rules();

    // Sends bytes to the host unasked (stale input, late replies).
    void inject(const Bytes& bytes);

    // What the host sent since the last clear().
    Bytes bytes() const;
    std::vector<ReceivedByte> received() const;
    std::vector<LineEvent> log() const;
    int flushes() const;
    // The host's writes since clear(): each comes in one read of the pty.
    int writes() const;
    void clear();
    // Waits until at least count bytes were received since clear(); false on timeout.
    bool wait_for_bytes(std::size_t count, int timeout_ms = 1000) const;
    // Waits until at least count host flushes were seen since clear(); false on timeout.
    bool wait_for_flushes(int count, int timeout_ms = 1000) const;

    // Stops answering and closes the pty: to the host the device is unplugged.
    void unplug();

private:
    struct Rule {
        Bytes trigger;
        Bytes answer;
        int times;
        std::uint32_t rate;
    };

    void run();
    void take(const std::uint8_t* data, std::size_t length, std::uint32_t rate);
    void answer(const Bytes& bytes);
    void stop();

    PtyPeer& peer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Rule> rules_;
    Handler handler_;
    std::vector<LineEvent> log_;
    int writes_ = 0;
    Bytes pending_;
    std::vector<std::uint32_t> pending_rates_;
    std::atomic<bool> stopping_{false};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace test_support
