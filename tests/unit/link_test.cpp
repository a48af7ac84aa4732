#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "serial/serial.h"
#include "support/attached_adapter.h"
#include "support/console_capture.h"
#include "support/pty_peer.h"
#include "support/scripted_adapter.h"
#include "util/error.h"

namespace {

using test_support::detection_bytes;
using test_support::detections;
using test_support::drain_errors;
using test_support::PtyPeer;
using test_support::ReceivedByte;
using test_support::ScriptedAdapter;
using Bytes = std::vector<std::uint8_t>;
using Codes = std::vector<ErrorCode>;

const Bytes GOOD_DETECTION_REPLY = {0x16, 0x44, 0x5A, 0x00, 0x93};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A port whose line runs to a scripted adapter that a test has not yet attached.
class Detached : public ::testing::Test {
protected:
    void SetUp() override
    {
        adapter = std::make_unique<ScriptedAdapter>(peer);
        test_support::reset_adapter_tables(0);
        test_support::clear_errors();
    }
    void TearDown() override
    {
        for (PortNumber port = 0; port < PORT_SLOTS; ++port) {
            port_detach(port);
        }
        test_support::clear_errors();
    }
    const char* path() const { return peer.slave_path().c_str(); }
    PtyPeer peer;
    std::unique_ptr<ScriptedAdapter> adapter;
};

// Attached to a healthy adapter; the log and the error stack start empty.
class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(line.attached());
        ASSERT_EQ(drain_errors(), Codes{});
    }
    test_support::AttachedAdapter line;
    PtyPeer& peer = line.peer;
    ScriptedAdapter* const adapter = &line.adapter;

    // Everything the host sent, after waiting for count bytes to have arrived.
    Bytes sent(std::size_t count)
    {
        EXPECT_TRUE(adapter->wait_for_bytes(count));
        return adapter->bytes();
    }
    // Puts the adapter into data mode with one byte exchange.
    void enter_data_mode()
    {
        adapter->on({0xE1, 0x00}, {0x00}, 1);
        ASSERT_EQ(bus_exchange_byte(0, 0x00), 0);
        ASSERT_EQ(adapter_mode[0], MODE_DATA);
        adapter->clear();
    }
};

TEST_F(Detached, DetectionReplies)
{
    struct Case {
        const char* name;
        Bytes reply;  // answer to the detection bytes; empty: silence
        Bytes first;  // when not empty: the first detection's answer instead
        std::int16_t result;
        Codes errors;
        int attempts;  // detections sent
    };
    const Bytes STRAY = {0xCD};  // a bus reset's answer, held past the flush
    const Case cases[] = {
        {"healthy adapter", GOOD_DETECTION_REPLY, {}, 1, {}, 1},
        {"echoes not examined", {0x00, 0xFF, 0x00, 0x00, 0x90}, {}, 1, {}, 1},
        {"one stray reset answer in front", concat({STRAY, GOOD_DETECTION_REPLY}), {}, 1, {}, 1},
        {"two stray reset answers in front", concat({STRAY, STRAY, GOOD_DETECTION_REPLY}), {}, 1, {}, 1},
        {"three strays are more than a detection can leave",
         concat({STRAY, STRAY, STRAY, GOOD_DETECTION_REPLY}), {}, 0, {5, 7}, 3},
        {"a stray, then the answer falls short", concat({STRAY, {0x16, 0x44, 0x5A, 0x00}}), {}, 0, {5, 10}, 3},
        {"wrong first answer, right second", GOOD_DETECTION_REPLY, {0x16, 0x44, 0x5A, 0x02, 0x93}, 1, {}, 2},
        {"short first answer, right second", GOOD_DETECTION_REPLY, {0x16, 0x44}, 1, {}, 2},
        {"wrong bit-rate value", {0x16, 0x44, 0x5A, 0x02, 0x93}, {}, 0, {5, 7}, 3},
        {"bit 0 of the bit-rate reply set", {0x16, 0x44, 0x5A, 0x01, 0x93}, {}, 0, {5, 7}, 3},
        {"time slot reply wrong", {0x16, 0x44, 0x5A, 0x00, 0xA3}, {}, 0, {5, 7}, 3},
        {"four bytes only", {0x16, 0x44, 0x5A, 0x00}, {}, 0, {5, 10}, 3},
        // Silence is not tried again: an adapter that said nothing will not answer.
        {"silent adapter", {}, {}, 0, {5, 10}, 1},
    };
    for (const Case& c : cases) {
        adapter->forget_rules();
        if (!c.reply.empty()) {
            adapter->on({0x17, 0x45, 0x5B, 0x0F, 0x91}, c.reply);
        }
        if (!c.first.empty()) {
            adapter->on({0x17, 0x45, 0x5B, 0x0F, 0x91}, c.first, 1);
        }
        adapter->clear();
        EXPECT_EQ(port_attach(0, path()), c.result) << c.name;
        EXPECT_EQ(drain_errors(), c.errors) << c.name;
        // The reset byte of the open, then the detection, all at 9600 bit/s; each
        // further attempt first switches an adapter the break did not reach out of
        // data mode.
        const std::vector<ReceivedByte> got = adapter->received();
        Bytes bytes;
        for (const ReceivedByte& r : got) {
            bytes.push_back(r.byte);
            EXPECT_EQ(r.rate, 9600U) << c.name;
        }
        Bytes expected = concat({{0xC1}, detection_bytes()});
        for (int a = 1; a < c.attempts; ++a) {
            expected = concat({expected, {0xE3}, detection_bytes()});
        }
        EXPECT_EQ(bytes, expected) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(adapter_mode[0], MODE_COMMAND) << c.name;
            EXPECT_EQ(adapter_baud[0], BAUD_9600) << c.name;
            EXPECT_EQ(adapter_speed[0], SPEED_NORMAL) << c.name;
        } else {
            // A failed attach leaves the port closed.
            const std::uint8_t byte = 0;
            EXPECT_EQ(serial_send(0, 1, &byte), 0) << c.name;
        }
        port_detach(0);
    }
}

TEST_F(Detached, BadPortNamesAreRefusedWithOpenComFailed)
{
    const char* names[] = {"", "C", "COM", "COM0", "COM5", "COMX", "/dev/no-such-adapter", "/dev/null"};
    for (const char* name : names) {
        test_support::capture_stderr([&] { EXPECT_EQ(port_attach(0, name), 0) << name; });
        EXPECT_EQ(drain_errors(), Codes{8}) << name;
    }
    test_support::capture_stderr([&] { EXPECT_EQ(port_attach(0, nullptr), 0); });
    EXPECT_EQ(drain_errors(), Codes{8});
}

TEST_F(Detached, SecondAttachOfTheSameDeviceIsRefused)
{
    adapter->answer_detection();
    ASSERT_EQ(port_attach(0, path()), 1);
    const std::string err = test_support::capture_stderr([&] { EXPECT_EQ(port_attach(1, path()), 0); });
    EXPECT_EQ(drain_errors(), Codes{8});
    EXPECT_NE(err.find("busy"), std::string::npos) << err;
    // Attaching an open slot again is refused the same way, and the slot keeps working.
    test_support::capture_stderr([&] { EXPECT_EQ(port_attach(0, path()), 0); });
    EXPECT_EQ(drain_errors(), Codes{8});
    EXPECT_EQ(adapter_configure(0), 1);
}

TEST_F(Link, ConfigureFailuresAndTheirCodes)
{
    adapter->forget_rules();
    adapter->on({0x17, 0x45, 0x5B, 0x0F, 0x91}, {0x16, 0x44, 0x5A, 0x00, 0x83});
    EXPECT_EQ(adapter_configure(0), 0);
    EXPECT_EQ(drain_errors(), Codes{7});
    adapter->forget_rules();
    adapter->on({0x17, 0x45, 0x5B, 0x0F, 0x91}, {0x16});
    EXPECT_EQ(adapter_configure(0), 0);
    EXPECT_EQ(drain_errors(), Codes{10});
    // Three attempts per call, each code but the last one's taken back.
    EXPECT_EQ(detections(adapter->bytes()), 6);
    adapter->forget_rules();
    // Level and pulse capability survive it.
    adapter_level[0] = LEVEL_STRONG_PULLUP;
    pulse_capable[0] = 1;
    adapter->answer_detection();
    EXPECT_EQ(adapter_configure(0), 1);
    EXPECT_EQ(adapter_level[0], LEVEL_STRONG_PULLUP);
    EXPECT_EQ(pulse_capable[0], 1);
}

TEST_F(Link, BitRateToOverdriveRateAndBack)
{
    enter_data_mode();
    adapter->on({0xE3, 0x77}, {0x76});  // the configuration echo, to be discarded
    adapter->on({0x0F}, {0x06}, 1, 115200);
    EXPECT_EQ(adapter_set_bit_rate(0, BAUD_115200), BAUD_115200);
    EXPECT_EQ(drain_errors(), Codes{});
    EXPECT_EQ(adapter_baud[0], BAUD_115200);
    EXPECT_EQ(adapter_mode[0], MODE_COMMAND);
    EXPECT_EQ(peer.line_rate(), 115200U);
    std::vector<ReceivedByte> got = adapter->received();
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0].byte, 0xE3);
    EXPECT_EQ(got[0].rate, 9600U);
    EXPECT_EQ(got[1].byte, 0x77);
    EXPECT_EQ(got[1].rate, 9600U);
    EXPECT_EQ(got[2].byte, 0x0F);
    EXPECT_EQ(got[2].rate, 115200U);

    // Asking for the rate in force sends nothing.
    adapter->clear();
    EXPECT_EQ(adapter_set_bit_rate(0, BAUD_115200), BAUD_115200);
    usleep(20000);
    EXPECT_EQ(adapter->bytes(), Bytes{});

    // And back to 9600: 0x71 at the fast rate, the read-back at the slow one.
    adapter->on({0x71}, {0x70}, 1, 115200);
    adapter->on({0x0F}, {0x00}, 1, 9600);
    EXPECT_EQ(adapter_set_bit_rate(0, BAUD_9600), BAUD_9600);
    EXPECT_EQ(drain_errors(), Codes{});
    EXPECT_EQ(peer.line_rate(), 9600U);
    got = adapter->received();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].byte, 0x71);
    EXPECT_EQ(got[0].rate, 115200U);
    EXPECT_EQ(got[1].byte, 0x0F);
    EXPECT_EQ(got[1].rate, 9600U);
}

TEST_F(Link, BitRateFailuresReDetectAtNineSixHundred)
{
    struct Case {
        const char* name;
        Bytes reply;  // to 0x0F at 115200; empty: silence
        Codes errors;
    };
    const Case cases[] = {
        {"wrong value read back", {0x00}, {6}},
        {"no reply", {}, {10}},
    };
    for (const Case& c : cases) {
        adapter->clear();
        if (!c.reply.empty()) {
            adapter->on({0x0F}, c.reply, 1, 115200);
        }
        EXPECT_EQ(adapter_set_bit_rate(0, BAUD_115200), 0) << c.name;
        EXPECT_EQ(drain_errors(), c.errors) << c.name;
        EXPECT_EQ(adapter_baud[0], BAUD_9600) << c.name;
        EXPECT_EQ(peer.line_rate(), 9600U) << c.name;
        const Bytes bytes = adapter->bytes();
        EXPECT_EQ(detections(bytes), 1) << c.name;
        // The detection went out at 9600 bit/s.
        const std::vector<ReceivedByte> got = adapter->received();
        EXPECT_EQ(got.back().rate, 9600U) << c.name;
    }
}

TEST_F(Link, ResetReplies)
{
    struct Case {
        const char* name;
        Bytes reply;
        std::int16_t result;
        std::int16_t pulse_capable_after;
        Codes errors;
        int detections;  // only an adapter that did not answer is detected again
    };
    // pulse_capable is set to 1 before each case; failures must leave it alone.
    const Case cases[] = {
        {"presence, no program pulses", {0xCD}, 1, 0, {}, 0},
        {"alarming presence, program pulses", {0xEE}, 1, 1, {}, 0},
        {"bits 1-0 = 3", {0xCF}, 0, 1, {2}, 0},
        {"bits 1-0 = 0", {0xCC}, 0, 1, {2}, 0},
        {"no reply", {}, 0, 1, {10}, 1},
    };
    for (const Case& c : cases) {
        adapter->clear();
        pulse_capable[0] = 1;
        if (!c.reply.empty()) {
            adapter->on({0xC5}, c.reply, 1);
        }
        EXPECT_EQ(bus_reset(0), c.result) << c.name;
        EXPECT_EQ(drain_errors(), c.errors) << c.name;
        EXPECT_EQ(pulse_capable[0], c.pulse_capable_after) << c.name;
        const Bytes bytes = adapter->bytes();
        ASSERT_FALSE(bytes.empty()) << c.name;
        EXPECT_EQ(bytes[0], 0xC5) << c.name;
        EXPECT_EQ(detections(bytes), c.detections) << c.name;
    }
    // From data mode the reset first switches to command mode.
    enter_data_mode();
    adapter->on({0xE3, 0xC5}, {0xCD}, 1);
    EXPECT_EQ(bus_reset(0), 1);
    EXPECT_EQ(adapter->bytes(), (Bytes{0xE3, 0xC5}));
}

TEST_F(Link, StaleInputIsDiscardedBeforeEachExchange)
{
    // A late reply of a failed reset still waits in the input queue.
    adapter->inject({0xCF, 0xCF});
    ASSERT_TRUE(peer.wait_for_host_input(2));
    adapter->on({0xC5}, {0xCD}, 1);
    EXPECT_EQ(bus_reset(0), 1);
    EXPECT_EQ(drain_errors(), Codes{});
}

TEST_F(Link, UnknownLevelSendsNothing)
{
    EXPECT_EQ(bus_set_level(0, 3), LEVEL_NORMAL);
    EXPECT_EQ(bus_set_level(0, -1), LEVEL_NORMAL);
    usleep(20000);
    EXPECT_EQ(adapter->log().size(), 0U);
    EXPECT_EQ(drain_errors(), Codes{});
}

TEST_F(Link, ByteExchanges)
{
    // 0xE3 from command mode: the switch, then the byte doubled; one reply.
    adapter->on({0xE1, 0xE3, 0xE3}, {0xE3}, 1);
    EXPECT_EQ(bus_exchange_byte(0, 0xE3), 0xE3);
    EXPECT_EQ(adapter->bytes(), (Bytes{0xE1, 0xE3, 0xE3}));
    // Already in data mode at the normal level: the byte alone.
    adapter->clear();
    adapter->on({0x55}, {0x55}, 1);
    EXPECT_EQ(bus_send_byte(0, 0x55), 1);
    EXPECT_EQ(adapter->bytes(), Bytes{0x55});
    // A mismatch is an answer, not an error.
    adapter->clear();
    adapter->on({0x69}, {0x68}, 1);
    EXPECT_EQ(bus_send_byte(0, 0x69), 0);
    EXPECT_EQ(drain_errors(), Codes{});
    EXPECT_EQ(detections(adapter->bytes()), 0);
    // A read sends a read slot byte.
    adapter->clear();
    adapter->on({0xFF}, {0x3C}, 1);
    EXPECT_EQ(bus_fetch_byte(0), 0x3C);
    EXPECT_EQ(adapter->bytes(), Bytes{0xFF});
    EXPECT_EQ(drain_errors(), Codes{});
}

TEST_F(Link, ShortReplyReDetectsAndTheNextExchangeSwitchesAgain)
{
    enter_data_mode();
    EXPECT_EQ(bus_exchange_byte(0, 0x33), 0);
    EXPECT_EQ(drain_errors(), Codes{10});
    EXPECT_EQ(detections(adapter->bytes()), 1);
    EXPECT_EQ(adapter_mode[0], MODE_COMMAND);
    adapter->clear();
    adapter->on({0xE1, 0x33}, {0x33}, 1);
    EXPECT_EQ(bus_exchange_byte(0, 0x33), 0x33);
    EXPECT_EQ(adapter->bytes(), (Bytes{0xE1, 0x33}));
}

TEST_F(Link, SpeedChanges)
{
    adapter->on({0x77}, {0x76}, 1);
    adapter->on({0x0F}, {0x06}, 1, 115200);
    EXPECT_EQ(bus_set_speed(0, 1), 1);
    // The accelerator-off byte carries the new speed and expects no reply.
    EXPECT_EQ(sent(3), (Bytes{0x77, 0x0F, 0xA9}));
    EXPECT_EQ(adapter->received().back().rate, 115200U);
    EXPECT_EQ(adapter_speed[0], SPEED_OVERDRIVE);
    // Once in overdrive, asking again sends nothing.
    adapter->clear();
    EXPECT_EQ(bus_set_speed(0, 1), 1);
    usleep(20000);
    EXPECT_EQ(adapter->bytes(), Bytes{});
    // Resets at overdrive use 0xC9.
    adapter->on({0xC9}, {0xCD}, 1, 115200);
    EXPECT_EQ(bus_reset(0), 1);
    adapter->clear();
    // Back to normal speed at 9600 bit/s.
    adapter->on({0x71}, {0x70}, 1, 115200);
    adapter->on({0x0F}, {0x00}, 1, 9600);
    EXPECT_EQ(bus_set_speed(0, 0), 0);
    EXPECT_EQ(sent(3), (Bytes{0x71, 0x0F, 0xA5}));
    EXPECT_EQ(adapter_speed[0], SPEED_NORMAL);
    EXPECT_EQ(peer.line_rate(), 9600U);
    EXPECT_EQ(drain_errors(), Codes{});
    // A refused change leaves the normal speed, re-detected.
    adapter->clear();
    EXPECT_EQ(bus_set_speed(0, 1), 0);
    EXPECT_EQ(drain_errors(), Codes{10});
    EXPECT_EQ(adapter_speed[0], SPEED_NORMAL);
    EXPECT_EQ(peer.line_rate(), 9600U);
}

TEST_F(Link, LevelChanges)
{
    // No program level before a reset has reported pulse capability.
    EXPECT_EQ(bus_set_level(0, LEVEL_PROGRAM), 0);
    EXPECT_EQ(bus_pulse_program(0), 0);
    usleep(20000);
    EXPECT_EQ(adapter->bytes(), Bytes{});

    adapter->on({0x3F, 0xED}, {0x3E}, 1);
    EXPECT_EQ(bus_set_level(0, LEVEL_STRONG_PULLUP), LEVEL_STRONG_PULLUP);
    EXPECT_EQ(adapter->bytes(), (Bytes{0x3F, 0xED}));
    // The same level again sends nothing.
    adapter->clear();
    EXPECT_EQ(bus_set_level(0, LEVEL_STRONG_PULLUP), LEVEL_STRONG_PULLUP);
    // A wrong answer to the pulse end records nothing, re-detects, keeps the level.
    adapter->on({0xF1}, {0x10}, 1);
    EXPECT_EQ(bus_set_level(0, LEVEL_NORMAL), LEVEL_STRONG_PULLUP);
    EXPECT_EQ(drain_errors(), Codes{});
    EXPECT_EQ(detections(adapter->bytes()), 1);
    adapter->clear();
    adapter->on({0xF1}, {0xF6}, 1);
    EXPECT_EQ(bus_set_level(0, LEVEL_NORMAL), LEVEL_NORMAL);
    EXPECT_EQ(adapter->bytes(), Bytes{0xF1});
    EXPECT_EQ(drain_errors(), Codes{});

    // A pulse-capable adapter gives the program level and single program pulses.
    adapter->on({0xC5}, {0xED}, 1);
    ASSERT_EQ(bus_reset(0), 1);
    ASSERT_EQ(pulse_capable[0], 1);
    adapter->on({0x2F, 0xFD}, {0x2E}, 1);
    EXPECT_EQ(bus_set_level(0, LEVEL_PROGRAM), LEVEL_PROGRAM);
    adapter->clear();
    adapter->on({0xF1}, {0xE0}, 1);
    adapter->on({0x29, 0xFD}, {0x28, 0xFC}, 1);
    EXPECT_EQ(bus_pulse_program(0), 1);
    EXPECT_EQ(adapter->bytes(), (Bytes{0xF1, 0x29, 0xFD}));
    adapter->on({0x29, 0xFD}, {0x28, 0x00}, 1);
    EXPECT_EQ(bus_pulse_program(0), 0);
    EXPECT_EQ(drain_errors(), Codes{});
    adapter->on({0x29, 0xFD}, {0x28}, 1);
    EXPECT_EQ(bus_pulse_program(0), 0);
    EXPECT_EQ(drain_errors(), Codes{10});
}

// The reply to a powered byte: the duration's echo and one slot reply per bit.
Bytes powered_reply(std::uint8_t read_back)
{
    Bytes reply{0x3E};
    for (int i = 0; i < 8; ++i) {
        reply.push_back(static_cast<std::uint8_t>(0x84 | ((read_back >> i) & 1)));
    }
    return reply;
}

TEST_F(Link, PoweredByteThenTheNextExchangeEndsThePullUp)
{
    enter_data_mode();
    const Bytes powered{0xE3, 0x3F, 0x85, 0x85, 0x95, 0x85, 0x85, 0x85, 0x95, 0x87};
    adapter->on(powered, powered_reply(0x44), 1);
    EXPECT_EQ(bus_send_byte_powered(0, 0x44), 1);
    EXPECT_EQ(adapter->bytes(), powered);
    EXPECT_EQ(adapter_level[0], LEVEL_STRONG_PULLUP);
    EXPECT_EQ(drain_errors(), Codes{});

    adapter->clear();
    adapter->on({0xF1, 0xE1, 0xBE}, {0xF6, 0xBE}, 1);
    EXPECT_EQ(bus_exchange_byte(0, 0xBE), 0xBE);
    // One exchange: the pulse end, then the data byte.
    EXPECT_EQ(adapter->bytes(), (Bytes{0xF1, 0xE1, 0xBE}));
    EXPECT_EQ(adapter->writes(), 1);
    EXPECT_EQ(adapter_level[0], LEVEL_NORMAL);
}

TEST_F(Link, PulseEndGoesOutWithTheNextExchangeAndIsJudgedFirst)
{
    // The pull-up's end (0xF1) leads the next byte or reset in the same write; its reply
    // comes first and must say the pulse ended, or nothing of the exchange is taken.
    // From command or data mode alike (the rule matches the end of what was sent).
    const Bytes powered{0x3F, 0x85, 0x85, 0x95, 0x85, 0x85, 0x85, 0x95, 0x87};
    struct Operation {
        const char* name;
        Bytes line;   // what goes out after the powered byte
        Bytes reply;  // a healthy adapter's answer
        std::function<bool()> run;  // true when the operation reported success
    };
    std::uint8_t block[2] = {};
    const Operation operations[] = {
        {"byte", {0xF1, 0xE1, 0xBE}, {0xF6, 0xBE}, [] { return bus_exchange_byte(0, 0xBE) == 0xBE; }},
        {"reset and block",
         {0xF1, 0xC5, 0xE1, 0xCC, 0xFF},
         {0xF6, 0xCD, 0xCC, 0x12},
         [&block] {
             block[0] = 0xCC;
             block[1] = 0xFF;
             return bus_exchange_block(0, 1, block, 2) == 1 && block[1] == 0x12;
         }},
    };
    enum class PulseEnd { answered_as_ended, answered_otherwise, silent };
    struct Answer {
        const char* name;
        PulseEnd pulse_end;
        Codes codes;
    };
    const Answer answers[] = {
        {"as ended", PulseEnd::answered_as_ended, {}},
        {"not as ended", PulseEnd::answered_otherwise, {}},
        {"silence", PulseEnd::silent, {10}},
    };
    for (const Operation& op : operations) {
        for (const Answer& answer : answers) {
            SCOPED_TRACE(std::string(op.name) + ", pulse end answered " + answer.name);
            adapter->on(powered, powered_reply(0x44), 1);
            ASSERT_EQ(bus_send_byte_powered(0, 0x44), 1);
            adapter->clear();
            const bool healthy = answer.pulse_end == PulseEnd::answered_as_ended;
            Bytes reply = op.reply;
            if (answer.pulse_end == PulseEnd::answered_otherwise) {
                reply[0] = 0x00;
            } else if (answer.pulse_end == PulseEnd::silent) {
                reply.clear();
            }
            adapter->on(op.line, reply, 1);
            EXPECT_EQ(op.run(), healthy);
            EXPECT_EQ(drain_errors(), answer.codes);
            const Bytes sent = adapter->bytes();
            EXPECT_TRUE(std::equal(op.line.begin(), op.line.end(), sent.begin())) << "one write, in order";
            EXPECT_EQ(detections(sent), healthy ? 0 : 1);
            EXPECT_EQ(adapter_level[0], healthy ? LEVEL_NORMAL : LEVEL_STRONG_PULLUP);
            if (!healthy) {
                // Left as the table says; the next exchange ends the pulse again.
                adapter->on({0xF1}, {0xF6}, 1);
                ASSERT_EQ(bus_set_level(0, LEVEL_NORMAL), LEVEL_NORMAL);
            }
            adapter->clear();
        }
    }
}

TEST_F(Link, ResetEndsAPulseFromDataModeInOneWrite)
{
    // The longest reset command: to command mode, the pulse's end, the reset. The
    // tables are set as a pulse left running in data mode leaves them.
    adapter_level[0] = LEVEL_STRONG_PULLUP;
    adapter_mode[0] = MODE_DATA;
    adapter->on({0xE3, 0xF1, 0xC5}, {0xF6, 0xCD}, 1);
    EXPECT_EQ(bus_reset(0), 1);
    EXPECT_EQ(adapter->bytes(), (Bytes{0xE3, 0xF1, 0xC5}));
    EXPECT_EQ(adapter->writes(), 1);
    EXPECT_EQ(adapter_level[0], LEVEL_NORMAL);
    EXPECT_EQ(drain_errors(), Codes{});
}

TEST_F(Link, PoweredByteFailures)
{
    const Bytes powered_55{0x3F, 0x95, 0x85, 0x95, 0x85, 0x95, 0x85, 0x95, 0x87};
    // Read back differs: no code, re-detected, and the level still says pull-up.
    adapter->on(powered_55, powered_reply(0x54), 1);
    EXPECT_EQ(bus_send_byte_powered(0, 0x55), 0);
    EXPECT_EQ(drain_errors(), Codes{});
    EXPECT_EQ(detections(adapter->bytes()), 1);
    EXPECT_EQ(adapter_level[0], LEVEL_STRONG_PULLUP);
    adapter->clear();
    adapter->on({0xF1}, {0xE2}, 1);
    EXPECT_EQ(bus_set_level(0, LEVEL_NORMAL), LEVEL_NORMAL);
    EXPECT_EQ(adapter->bytes(), Bytes{0xF1});

    // A bad duration echo: no code, the level stays normal.
    Bytes bad = powered_reply(0x55);
    bad[0] = 0x3F;
    adapter->on(powered_55, bad, 1);
    EXPECT_EQ(bus_send_byte_powered(0, 0x55), 0);
    EXPECT_EQ(drain_errors(), Codes{});
    EXPECT_EQ(adapter_level[0], LEVEL_NORMAL);

    // Eight of nine reply bytes: code 10, and re-detected, since the adapter took the
    // byte and may hold the pull-up that the level table does not show.
    adapter->clear();
    Bytes shortened = powered_reply(0x55);
    shortened.pop_back();
    adapter->on(powered_55, shortened, 1);
    EXPECT_EQ(bus_send_byte_powered(0, 0x55), 0);
    EXPECT_EQ(drain_errors(), Codes{10});
    EXPECT_EQ(detections(adapter->bytes()), 1);
    EXPECT_EQ(adapter_level[0], LEVEL_NORMAL);
}

TEST_F(Link, BlockSizeLimit)
{
    std::vector<std::uint8_t> block(65, 0xFF);
    EXPECT_EQ(bus_exchange_block(0, 0, block.data(), 65), 0);
    EXPECT_EQ(drain_errors(), Codes{11});
    EXPECT_EQ(bus_exchange_block(0, 1, block.data(), -1), 0);
    EXPECT_EQ(drain_errors(), Codes{11});
    usleep(20000);
    EXPECT_EQ(adapter->log().size(), 0U);  // not even a flush

    // 64 bytes, all 0xE3: the largest send of all, 129 bytes.
    std::vector<std::uint8_t> full(64, 0xE3);
    Bytes wire{0xE1};
    wire.insert(wire.end(), 128, 0xE3);
    adapter->on(wire, Bytes(64, 0xE3), 1);
    EXPECT_EQ(bus_exchange_block(0, 0, full.data(), 64), 1);
    EXPECT_EQ(adapter->bytes(), wire);
    EXPECT_EQ(drain_errors(), Codes{});
}

TEST_F(Link, BlockEscapesAndModeSwitches)
{
    std::uint8_t block[3] = {0x55, 0xE3, 0xFF};
    adapter->on({0xE1, 0x55, 0xE3, 0xE3, 0xFF}, {0x55, 0xE3, 0x12}, 1);
    EXPECT_EQ(bus_exchange_block(0, 0, block, 3), 1);
    EXPECT_EQ(block[0], 0x55);
    EXPECT_EQ(block[1], 0xE3);
    EXPECT_EQ(block[2], 0x12);
    // Still in data mode: the next block starts with its first byte.
    adapter->clear();
    std::uint8_t next[2] = {0xCC, 0xFF};
    adapter->on({0xCC, 0xFF}, {0xCC, 0x34}, 1);
    EXPECT_EQ(bus_exchange_block(0, 0, next, 2), 1);
    EXPECT_EQ(adapter->bytes(), (Bytes{0xCC, 0xFF}));
    EXPECT_EQ(next[1], 0x34);
    // One byte short: code 10, and the arrived bytes are at the start. The adapter
    // answered, so it is not detected again: it stays in data mode, as the table says.
    adapter->clear();
    std::uint8_t read[3] = {0xFF, 0xFF, 0xFF};
    adapter->on({0xFF, 0xFF, 0xFF}, {0x01, 0x02}, 1);
    EXPECT_EQ(bus_exchange_block(0, 0, read, 3), 0);
    EXPECT_EQ(drain_errors(), Codes{10});
    EXPECT_EQ(read[0], 0x01);
    EXPECT_EQ(read[1], 0x02);
    EXPECT_EQ(read[2], 0xFF);
    EXPECT_EQ(detections(adapter->bytes()), 0);
    EXPECT_EQ(adapter_mode[0], MODE_DATA);
    adapter->clear();
    std::uint8_t again[1] = {0xFF};
    adapter->on({0xFF}, {0x0A}, 1);
    EXPECT_EQ(bus_exchange_block(0, 0, again, 1), 1);
    EXPECT_EQ(adapter->bytes(), (Bytes{0xFF}));
    // With nothing at all in reply the adapter is detected again, back in command mode.
    adapter->clear();
    adapter->on({0xFF}, {}, 1);
    EXPECT_EQ(bus_exchange_block(0, 0, again, 1), 0);
    EXPECT_EQ(drain_errors(), Codes{10});
    EXPECT_EQ(detections(adapter->bytes()), 1);
    EXPECT_EQ(adapter_mode[0], MODE_COMMAND);
}

TEST_F(Link, BlockWithResetIsOneExchangeAndJudgesTheResetFirst)
{
    // The reset and the block go out in one write: C5, then the block in data mode.
    const Bytes joined = {0xC5, 0xE1, 0xCC, 0x44};
    struct Case {
        const char* name;
        Bytes reply;       // to the joined write
        bool detection;    // whether the re-detection after a failure is answered
        std::int16_t result;
        Codes codes;       // newest first
        Bytes block_after;
        int detections;    // only an adapter that did not answer is detected again
    };
    const Case cases[] = {
        {"presence", {0xCD, 0xCC, 0x45}, true, 1, {}, {0xCC, 0x45}, 0},
        // No presence: the block went out all the same and was answered; the reset's
        // reply decides, the block's read-back is not taken.
        {"no presence, rest answered", {0xCF, 0x00, 0x00}, true, 0, {1, 2}, {0xCC, 0x44}, 0},
        // Bytes missing: the first one may not be the reset's, so only the loss counts.
        {"no presence, rest lost", {0xCF}, true, 0, {10}, {0xCC, 0x44}, 0},
        {"short reply, detection not answered", {0xCC}, false, 0, {10}, {0xCC, 0x44}, 0},
        {"silent adapter", {}, true, 0, {1, 10}, {0xCC, 0x44}, 1},
        {"silent adapter, re-detection fails", {}, false, 0, {1, 10, 10}, {0xCC, 0x44}, 1},
        {"presence, block short", {0xCD, 0xCC}, true, 0, {10}, {0xCC, 0x44}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter->forget_rules();
        adapter->answer_detection();
        ASSERT_EQ(adapter_configure(0), 1);
        adapter->forget_rules();
        if (c.detection) {
            adapter->answer_detection();
        }
        adapter->on(joined, c.reply, 1);
        adapter->clear();
        std::uint8_t block[2] = {0xCC, 0x44};
        EXPECT_EQ(bus_exchange_block(0, 1, block, 2), c.result);
        EXPECT_EQ(drain_errors(), c.codes);
        EXPECT_EQ(Bytes(block, block + 2), c.block_after);
        const Bytes bytes = adapter->bytes();
        ASSERT_GE(bytes.size(), joined.size());
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), joined);
        EXPECT_EQ(detections(bytes), c.detections);
    }
    // A reply short by a byte: the first byte may be the block's, not the reset's, so it
    // does not set pulse_capable (0xED would say a program pulse is possible).
    pulse_capable[0] = 0;
    adapter->forget_rules();
    adapter->answer_detection();
    adapter->on(joined, {0xED, 0xCC}, 1);
    std::uint8_t lost[2] = {0xCC, 0x44};
    EXPECT_EQ(bus_exchange_block(0, 1, lost, 2), 0);
    EXPECT_EQ(drain_errors(), Codes{10});
    EXPECT_EQ(pulse_capable[0], 0);

    // After a reply that fell short the adapter and the tables still agree: it was left
    // in data mode, so the next reset switches to command mode first.
    adapter->forget_rules();
    adapter->on({0xE3, 0xC5, 0xE1, 0x0F}, {0xED, 0x0F}, 1);
    adapter->clear();
    std::uint8_t block[1] = {0x0F};
    EXPECT_EQ(bus_exchange_block(0, 1, block, 1), 1);
    EXPECT_EQ(adapter->bytes(), (Bytes{0xE3, 0xC5, 0xE1, 0x0F}));
    EXPECT_EQ(pulse_capable[0], 1) << "the reset reply's bit 5 is taken from the joined reply";
    EXPECT_EQ(drain_errors(), Codes{});
}

TEST_F(Link, SilentAdapterAfterAttach)
{
    adapter->forget_rules();
    EXPECT_EQ(bus_reset(0), 0);
    // The reset's own read, then the re-detection's read: each times out once.
    EXPECT_EQ(drain_errors(), (Codes{10, 10}));
}

}  // namespace
