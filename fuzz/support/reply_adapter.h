#pragma once
// A KT139B stand-in on the master side of a pty whose replies come from fuzz data.
//
// It follows the adapter's byte stream as the hardware does (command and data mode,
// the doubled 0xE3, which command bytes are answered, pulses that end by themselves or
// on 0xF1), so every byte that the hardware answers gets exactly one reply byte, and
// nothing else does. The value of each reply is the next byte of the fuzz data (raw),
// or that byte XOR what a healthy adapter on an empty line would answer (so zeros are
// a healthy adapter and other bits are corruption). When the data runs out it answers
// as a healthy adapter. silence(n) swallows the next n replies, so the host's read
// times out.
//
// A pty carries no break, so a 0xC1 in data mode right after a host flush is held until
// the next byte shows whether it was the reset byte of a re-detection (0x17 follows) or
// a data byte (anything else, or nothing within HOLD_MS).
//
// Every byte from the host is logged with the mode it was taken in and its reply, so a
// harness can check a result of the library against the bytes it was given.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/pty_peer.h"

namespace fuzz_support {

enum class Taken : std::uint8_t {
    command,  // a command byte in command mode
    data,     // a data byte in data mode (a doubled 0xE3 is one data byte)
    switched, // the 0xE3 that switched data mode to command mode
    reset,    // 0xC1 right after a host flush: the adapter reset after a break
};

struct Event {
    std::uint8_t byte;
    Taken taken;
    bool answered;        // the hardware answers this byte
    bool sent;            // the reply went out (false while silenced)
    std::uint8_t reply;
};

enum class ReplyMode { raw, healthy_xor };

class ReplyAdapter {
public:
    // Declare after the PtyPeer; replies is consumed front to back.
    ReplyAdapter(test_support::PtyPeer& peer, std::vector<std::uint8_t> replies, ReplyMode mode);
    ~ReplyAdapter();
    ReplyAdapter(const ReplyAdapter&) = delete;
    ReplyAdapter& operator=(const ReplyAdapter&) = delete;

    void silence(int replies);
    // Waits until every byte the host has written has been taken: some writes want no
    // reply (the speed change's last bytes), so nothing else tells when they are in.
    void settle() const;
    // Everything logged so far, oldest first.
    std::vector<Event> events() const;
    std::size_t event_count() const;
    // The events logged from index `from` on.
    std::vector<Event> events_since(std::size_t from) const;

private:
    void run();
    void take(std::uint8_t byte, std::vector<std::uint8_t>& out);
    std::uint8_t healthy_reply(std::uint8_t byte, Taken taken) const;
    void answer(Event& event, std::vector<std::uint8_t>& out);
    void answer_data(std::uint8_t byte, std::vector<std::uint8_t>& out);
    void adapter_reset();
    void release_held(std::vector<std::uint8_t>& out);
    void send(const std::vector<std::uint8_t>& out);

    // How long a 0xC1 in data mode waits for the detection bytes of a re-detection.
    static constexpr int HOLD_MS = 20;

    test_support::PtyPeer& peer_;
    std::vector<std::uint8_t> replies_;
    std::size_t next_reply_ = 0;
    ReplyMode mode_;

    // Adapter state as the hardware keeps it.
    bool command_mode_ = true;
    bool escape_pending_ = false;     // a 0xE3 in data mode, waiting for the next byte
    bool after_flush_ = true;
    std::uint8_t parameters_[8] = {};  // configuration values by parameter number
    int silenced_ = 0;
    bool held_c1_ = false;
    std::chrono::steady_clock::time_point held_since_{};

    mutable std::mutex mutex_;
    std::vector<Event> log_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> busy_{false};  // between reading a chunk and answering it
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace fuzz_support
