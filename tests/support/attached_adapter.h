#pragma once
// A port slot attached (port_attach) to a ScriptedAdapter on a fresh pty, and helpers
// for the error stack, for tests of everything that talks to the adapter.
// Header-only, so it links with buslib in whatever order the test binary lists them.
//
//   test_support::AttachedAdapter line;          // slot 0, healthy detection answered
//   ASSERT_TRUE(line.attached());
//   line.adapter.on({0xE3, 0xC5}, {0xCD});
//   ... call the library on slot 0 ...
//   EXPECT_EQ(test_support::drain_errors(), (std::vector<ErrorCode>{10}));
//   EXPECT_EQ(test_support::detections(line.adapter.bytes()), 1);

#include <algorithm>
#include <cstdint>
#include <vector>

#include "link/adapter.h"
#include "support/pty_peer.h"
#include "support/scripted_adapter.h"
#include "util/error.h"

namespace test_support {

// The error stack, newest first; empty afterwards.
inline std::vector<ErrorCode> drain_errors()
{
    std::vector<ErrorCode> codes;
    while (error_pending() != 0) {
        codes.push_back(error_pop());
    }
    return codes;
}

inline void clear_errors()
{
    for (int i = 0; i < 10; ++i) {
        error_pop();
    }
}

// The adapter reset and detection bytes that every re-detection sends.
inline const std::vector<std::uint8_t>& detection_bytes()
{
    static const std::vector<std::uint8_t> bytes = {0xC1, 0x17, 0x45, 0x5B, 0x0F, 0x91};
    return bytes;
}

// How often the host (re-)detected the adapter within the bytes it sent.
inline int detections(const std::vector<std::uint8_t>& sent)
{
    const std::vector<std::uint8_t>& pattern = detection_bytes();
    int found = 0;
    for (auto at = sent.begin(); (at = std::search(at, sent.end(), pattern.begin(), pattern.end())) != sent.end();
         ++at) {
        ++found;
    }
    return found;
}

// Puts a slot's adapter tables back to their program-start values.
inline void reset_adapter_tables(PortNumber port)
{
    adapter_mode[port] = MODE_DATA;
    adapter_baud[port] = 0;
    adapter_speed[port] = 0;
    adapter_level[port] = LEVEL_NORMAL;
    pulse_capable[port] = 0;
}

// Attaches the slot to a healthy scripted adapter; the log and the error stack start
// empty. Detaches on destruction.
class AttachedAdapter {
public:
    explicit AttachedAdapter(PortNumber port = 0) : port_(port), adapter(peer)
    {
        reset_adapter_tables(port_);
        clear_errors();
        adapter.answer_detection();
        attached_ = port_attach(port_, peer.slave_path().c_str()) == 1;
        adapter.clear();
    }
    ~AttachedAdapter()
    {
        port_detach(port_);
        clear_errors();
    }
    AttachedAdapter(const AttachedAdapter&) = delete;
    AttachedAdapter& operator=(const AttachedAdapter&) = delete;

    bool attached() const { return attached_; }
    PortNumber port() const { return port_; }

private:
    PortNumber port_;
    bool attached_ = false;

public:
    PtyPeer peer;
    ScriptedAdapter adapter;
};

}  // namespace test_support
