// The library's handling of adapter replies. A ReplyAdapter on a pty answers every byte
// that the hardware answers with fuzz data; a sequence of operations chosen by the
// input runs against it. After each operation the result is checked against the bytes
// the adapter actually sent: nothing may report success on a reply that fails its
// checks, results stay within their ranges, and the per-port tables stay consistent
// with each other, with the line's bit rate and with the adapter's mode.
//
// Input: byte 0 bit 7 chooses the reply mode (set: XOR over a healthy adapter);
// byte 1 is the length of the operation stream that follows; the rest are replies.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "net/search.h"
#include "net/select.h"
#include "support/model_crc8.h"
#include "support/pty_peer.h"
#include "support/reply_adapter.h"
#include "util/error.h"

using fuzz_support::Event;
using fuzz_support::ReplyAdapter;
using fuzz_support::ReplyMode;
using fuzz_support::Taken;

namespace {

constexpr PortNumber PORT = 0;
// The operation stream can be up to 255 bytes long; this bounds how many operations one input runs
// over the pty.
constexpr int MAX_OPS = 24;

// Aborting is what makes the fuzzer keep the input as a find, so a broken check must end here and
// not in a return value.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "adapter_replies: %s\n", what);
    std::abort();
}

// FUZZ_TRACE=1 in the environment prints every operation and its result, to follow a
// reproduced find step by step.
void trace(const char* op, int result)
{
    // Both statics are set on the first call, so the first line printed shows about 0 ms. Later
    // times run from one traced result to the next and include the checks made in between.
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    static auto last = std::chrono::steady_clock::now();
    if (on) {
        const auto now = std::chrono::steady_clock::now();
        std::fprintf(stderr, "%s -> %d (%lld ms since the last)\n", op, result,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
        last = now;
    }
}

void require(bool condition, const char* what)
{
    if (!condition) {
        fail(what);
    }
}

// Counts from the lowest bit of the first byte: n = 10 is bit 2 of bytes[1].
bool bit_of(const std::uint8_t* bytes, int n) { return ((bytes[n / 8] >> (n % 8)) & 1) != 0; }

// Hands out the operation stream byte by byte. Past the end next() gives 0, so an operation whose
// operands are cut off still runs: a stream ending in the byte 1 exchanges the byte 0.
class OpReader {
public:
    OpReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Empties the library's error stack and returns the codes newest first, so front() is the code on
// top. Once an operation has called this, its codes are gone for later checks, which is why the
// callers that need them keep the vector.
std::vector<ErrorCode> take_errors()
{
    std::vector<ErrorCode> codes;
    while (error_pending() != 0) {
        codes.push_back(error_pop());
    }
    for (ErrorCode code : codes) {
        require(code > 0 && code < ERROR_CODE_COUNT, "error code outside the message table");
    }
    return codes;
}

// Keeps the events in order; last_data and op_powered depend on that when they count back from the
// end.
std::vector<Event> of_kind(const std::vector<Event>& events, Taken taken)
{
    std::vector<Event> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [&](const Event& e) { return e.taken == taken; });
    return out;
}

// The last command event with this byte, if any.
std::optional<Event> last_command(const std::vector<Event>& events, std::uint8_t byte)
{
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
        if (e->taken == Taken::command && e->byte == byte) {
            return *e;
        }
    }
    return std::nullopt;
}

// Looks for the two reset command bytes, 0xC5 and 0xC9. Events of kind Taken::reset are something
// else here and are not matched; only wait_mode_agrees looks at those.
std::optional<Event> last_reset(const std::vector<Event>& events)
{
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
        if (e->taken == Taken::command && (e->byte == 0xC5 || e->byte == 0xC9)) {
            return *e;
        }
    }
    return std::nullopt;
}

// The last count data events, which a successful exchange of count bytes ended with.
std::vector<Event> last_data(const std::vector<Event>& events, std::size_t count)
{
    // Counting from the end skips the data of earlier attempts and steps within the same
    // operation. The size check has to come first, or the subtraction below would step before
    // begin(). A count of 0 gives an empty tail.
    std::vector<Event> data = of_kind(events, Taken::data);
    require(data.size() >= count, "success without the data bytes on the line");
    std::vector<Event> tail(data.end() - static_cast<std::ptrdiff_t>(count), data.end());
    for (const Event& e : tail) {
        require(e.sent, "success although a reply was never sent");
    }
    return tail;
}

// A copy of the port's table entries. mark() takes one before an operation, and check_tables
// compares it with the entries afterwards to see which changes need a reply to account for them.
struct Tables {
    std::int16_t mode, baud, speed, level, pulse;
};

Tables tables()
{
    return Tables{adapter_mode[PORT], adapter_baud[PORT], adapter_speed[PORT], adapter_level[PORT],
                  pulse_capable[PORT]};
}

// Runs library operations on PORT against the adapter on the pty. mark() notes the position in the
// event log and the table entries, the operation calls the library and checks the result against
// the events since then, and check_tables closes the step. A new operation has to follow the same
// pattern, or its checks would look at an earlier operation's events.
class Harness {
public:
    Harness(std::vector<std::uint8_t> replies, ReplyMode mode) : adapter_(peer_, std::move(replies), mode) {}

    // Success must rest on good detection replies and leave no code behind; failure must leave
    // ERROR_ADAPTER_NOT_DETECTED as the newest code. attached_ is set only here, after
    // check_detection has passed.
    bool attach()
    {
        mark();
        const std::int16_t result = port_attach(PORT, peer_.slave_path().c_str());
        trace("port_attach", result);
        const std::vector<Event> ev = since();
        const std::vector<ErrorCode> codes = take_errors();
        require(result == 0 || result == 1, "port_attach result out of range");
        if (result == 1) {
            check_detection(ev);
            require(codes.empty(), "port_attach succeeded with codes recorded");
            attached_ = true;
            check_tables(before_);
        } else {
            require(!codes.empty() && codes.front() == ERROR_ADAPTER_NOT_DETECTED,
                    "failed port_attach without code 5 on top");
        }
        return attached_;
    }

    // May be called twice: attached_ keeps a port whose re-attach failed from being detached again
    // at the end of the input.
    void detach()
    {
        if (attached_) {
            port_detach(PORT);
            attached_ = false;
        }
    }

    void run(OpReader& ops)
    {
        int silences = 0;
        for (int n = 0; n < MAX_OPS && ops.more() && attached_; ++n) {
            const std::uint8_t op = ops.next();
            mark();
            // The low four bits choose the operation, and its operands follow in the same stream:
            // 0x13 selects case 3, and the next byte gives the speed.
            switch (op % 16) {
            case 0: op_reset(); break;
            case 1: op_exchange_byte(ops.next()); break;
            case 2: op_block(ops); break;
            case 3: op_set_speed(static_cast<std::int16_t>(ops.next() & 1)); break;
            case 4: op_set_level(static_cast<std::int16_t>(ops.next() % 6)); break;
            case 5: op_powered(ops.next()); break;
            case 6: op_pulse(); break;
            case 7: op_search(true, ops.next()); break;
            case 8: op_search(false, ops.next()); break;
            case 9: op_set_rom(ops.next(), ops.next()); break;
            case 10: op_select(); break;
            case 11: op_select_overdrive(); break;
            case 12: op_confirm(static_cast<std::int16_t>(ops.next() & 1)); break;
            case 13: op_collect(ops.next(), ops.next()); break;
            case 14:
                // Each silenced reply costs the host a read timeout; one per input.
                if (silences++ == 0) {
                    // The argument is 1 to 3. A later 14 in the same stream does nothing and takes
                    // no operand, so the byte after it is read as the next operation.
                    adapter_.silence(1 + ops.next() % 3);
                }
                break;
            case 15: op_reattach(); break;
            }
            // Drops the codes the operation left unread, after checking that they lie within the
            // message table.
            take_errors();
            if (!attached_) {
                break;  // a re-attach that failed: the port is closed
            }
            // After a re-attach, before_ and from_ are those of the mark() inside attach(), so the
            // comparison covers the new attachment and not the detach before it.
            check_tables(before_);
        }
    }

private:
    // The order matters: the event count is read after settle(), so that late events of the
    // previous operation are not taken for the next one's. Emptying the error stack here means
    // that codes found afterwards belong to the operation under test.
    void mark()
    {
        adapter_.settle();
        take_errors();
        from_ = adapter_.event_count();
        before_ = tables();
    }

    std::vector<Event> since() const { return adapter_.events_since(from_); }

    // Taken together, the two masks on the 0x0F reply cover the whole byte, so only 0x00 passes.
    // The 0x91 reply may differ in its two lowest bits: 0x90 to 0x93 pass.
    static void check_detection(const std::vector<Event>& ev)
    {
        const std::optional<Event> r3 = last_command(ev, 0x0F);
        const std::optional<Event> r4 = last_command(ev, 0x91);
        require(r3.has_value() && r4.has_value() && r3->sent && r4->sent, "detected without a detection reply");
        require((r3->reply & 0xF1) == 0 && (r3->reply & 0x0E) == 0, "detected on a wrong bit-rate reply");
        require((r4->reply & 0xF0) == 0x90 && (r4->reply & 0x0C) == 0, "detected on a wrong bit reply");
    }

    // Consistency of the tables with each other, with the line and with the adapter.
    void check_tables(const Tables& before)
    {
        // The first checks hold for an attached port whatever ran before. The later ones apply
        // only when the level or pulse_capable changed since mark(), and then ask for a reply that
        // justifies the change.
        const Tables t = tables();
        require(t.mode == MODE_DATA || t.mode == MODE_COMMAND, "adapter_mode out of range");
        require(t.baud == BAUD_9600 || t.baud == BAUD_115200, "adapter_baud out of range");
        require(t.speed == SPEED_NORMAL || t.speed == SPEED_OVERDRIVE, "adapter_speed out of range");
        require(t.level == LEVEL_NORMAL || t.level == LEVEL_STRONG_PULLUP || t.level == LEVEL_PROGRAM,
                "adapter_level out of range");
        require(t.pulse == 0 || t.pulse == 1, "pulse_capable out of range");
        // The rate and the bus speed go together: 115200 with overdrive, 9600 with normal speed.
        // The pty's own rate is compared as well, because the tables could agree with each other
        // and still not describe the line.
        require((t.baud == BAUD_115200) == (t.speed == SPEED_OVERDRIVE), "bus speed and bit rate disagree");
        const std::uint32_t want_rate = t.baud == BAUD_115200 ? 115200 : 9600;
        require(peer_.line_rate() == want_rate, "line bit rate differs from adapter_baud");
        wait_mode_agrees(t.mode);

        const std::vector<Event> ev = since();
        if (t.level != before.level) {
            if (t.level == LEVEL_NORMAL) {
                // The reply that ends a pulse must have its top three bits set: 0xE0 to 0xFF pass,
                // 0xDF does not.
                const std::optional<Event> end = last_command(ev, 0xF1);
                require(end.has_value() && end->sent && (end->reply & 0xE0) == 0xE0,
                        "level back to normal on a wrong pulse-end reply");
            } else {
                // The configuration byte depends on the level now in force, 0x2F for program and
                // 0x3F for the pull-up. Its reply must have bits 7 and 0 clear: 0x3E passes, 0x3F
                // does not.
                const std::optional<Event> config = last_command(ev, t.level == LEVEL_PROGRAM ? 0x2F : 0x3F);
                require(config.has_value() && config->sent && (config->reply & 0x81) == 0,
                        "level raised on a wrong configuration reply");
            }
            require(t.level != LEVEL_PROGRAM || t.pulse == 1, "program level without program voltage");
        }
        if (t.pulse != before.pulse) {
            // Retries may follow the reset that was taken with ones that were not (no
            // presence, or the rest of their reply lost), so it need not be the last.
            const std::optional<Event> reset = last_reset(ev);
            require(reset.has_value() && reset->sent, "pulse_capable changed without a reset reply");
            // One answered reset with a presence of 1 or 2 and a matching bit 5 is enough. The
            // reply 0xED has presence 1 and bit 5 set, so it accounts for pulse_capable 1; 0xCD
            // accounts for 0.
            const bool shown = std::any_of(ev.begin(), ev.end(), [&](const Event& e) {
                const int presence = e.reply & 0x03;
                return e.taken == Taken::command && (e.byte == 0xC5 || e.byte == 0xC9) && e.sent &&
                       (presence == 1 || presence == 2) && ((e.reply & 0x20) != 0) == (t.pulse == 1);
            });
            require(shown, "pulse_capable differs from every reset reply that showed a presence");
        }
    }

    // The library's idea of the adapter's mode must be the adapter's own. The adapter
    // thread may still be taking the last bytes of a write that wanted no reply.
    void wait_mode_agrees(std::int16_t mode)
    {
        // Replays the whole event log and not just the part since mark(), because the mode follows
        // from everything the adapter took so far. It starts in command mode; the command 0xE1
        // leads to data mode, and a switched or reset event leads back. The wait is 200 times 250
        // microseconds, so at least 50 ms pass before a disagreement counts as a find.
        const bool want_command = mode == MODE_COMMAND;
        for (int tries = 0; tries < 200; ++tries) {
            const std::vector<Event> ev = adapter_.events();
            bool command = true;
            for (const Event& e : ev) {
                if (e.taken == Taken::switched || e.taken == Taken::reset) {
                    command = true;
                } else if (e.taken == Taken::command && e.byte == 0xE1) {
                    command = false;
                }
            }
            if (command == want_command) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
        fail("adapter_mode differs from the adapter's mode");
    }

    void op_reset()
    {
        const std::int16_t result = bus_reset(PORT);
        trace("bus_reset", result);
        require(result == 0 || result == 1, "bus_reset result out of range");
        if (result == 1) {
            const std::optional<Event> reset = last_reset(since());
            require(reset.has_value() && reset->sent, "bus_reset succeeded without a reply");
            // The low two bits tell the outcome: 1 and 2 count as a good reset, 0 and 3 as a
            // failed one.
            const int bits = reset->reply & 0x03;
            require(bits == 1 || bits == 2, "bus_reset succeeded on a failing reply");
            require(pulse_capable[PORT] == ((reset->reply & 0x20) != 0 ? 1 : 0), "pulse_capable not from the reply");
        }
    }

    void op_exchange_byte(std::uint8_t byte)
    {
        const std::int16_t result = bus_exchange_byte(PORT, byte);
        trace("bus_exchange_byte", result);
        require(result >= 0 && result <= 255, "bus_exchange_byte result out of range");
        // The return value has no room for a failure, since 0 to 255 are all possible data. An
        // empty error stack is therefore the sign of success, and only then is the result compared
        // with the line.
        const std::vector<ErrorCode> codes = take_errors();
        if (codes.empty()) {
            const std::vector<Event> tail = last_data(since(), 1);
            require(tail[0].byte == byte, "bus_exchange_byte sent another byte");
            require(tail[0].reply == result, "bus_exchange_byte returned something it did not read");
        }
    }

    void op_block(OpReader& ops)
    {
        // Bit 7 asks for a reset and the other seven bits give the length: 0xC2 is a reset with 66
        // bytes, while 0xC3 wraps round to a length of 0.
        const std::uint8_t shape = ops.next();
        const std::int16_t do_reset = static_cast<std::int16_t>(shape >> 7);
        // lengths 0..66 cover the limit on both sides
        const std::int16_t length = static_cast<std::int16_t>((shape & 0x7F) % 67);
        const std::uint8_t seed = ops.next();
        std::vector<std::uint8_t> sent(static_cast<std::size_t>(length));
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // every third byte escaped: 0xE3 must travel as data
            sent[i] = (seed & 0x01) != 0 && i % 3 == 0 ? 0xE3 : static_cast<std::uint8_t>(seed * 31 + i * 7);
        }
        // An exactly sized buffer, so an overrun shows at once.
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::max<std::size_t>(1, sent.size())]);
        // The exchange overwrites buffer with the bytes read, so sent keeps the original for the
        // comparison. A length of 0 still gets one byte of storage.
        std::copy(sent.begin(), sent.end(), buffer.get());
        const std::int16_t result = bus_exchange_block(PORT, do_reset, buffer.get(), length);
        trace("bus_exchange_block", result);
        const std::vector<ErrorCode> codes = take_errors();
        require(result == 0 || result == 1, "bus_exchange_block result out of range");
        if (length > BLOCK_MAX) {
            // The refusal must come before anything reaches the line, even the reset that do_reset
            // may have asked for, and must record this one code and no other.
            require(result == 0 && codes == std::vector<ErrorCode>{ERROR_BLOCK_TOO_LARGE},
                    "an oversized block was not refused with code 11 alone");
            require(since().empty(), "an oversized block was sent");
            return;
        }
        if (result == 1) {
            const std::vector<Event> tail = last_data(since(), sent.size());
            for (std::size_t i = 0; i < sent.size(); ++i) {
                require(tail[i].byte == sent[i], "block bytes went out changed");
                require(tail[i].reply == buffer[i], "block result differs from the bytes read");
            }
            if (do_reset != 0) {
                const std::optional<Event> reset = last_reset(since());
                require(reset.has_value() && reset->sent, "block with reset but no reset reply");
                const int bits = reset->reply & 0x03;
                require(bits == 1 || bits == 2, "block went on after a failed reset");
            }
        } else {
            require(!codes.empty(), "failed block without a code");
        }
    }

    void op_set_speed(std::int16_t speed)
    {
        const std::int16_t result = bus_set_speed(PORT, speed);
        trace("bus_set_speed", result);
        require(result == 0 || result == 1, "bus_set_speed result out of range");
        // The result names the speed now in force and not whether the request was met: asking for
        // normal speed and getting 0 is the good case.
        require((result == 1) == (adapter_speed[PORT] == SPEED_OVERDRIVE), "bus_set_speed result and table disagree");
        // A read-back is needed only when the port was not at overdrive before. Bits 1 to 3 of the
        // reply must equal those of 0x77, which is 0x06 under the mask, so a reply of 0x00 fails.
        if (before_.speed != SPEED_OVERDRIVE && result == 1) {
            const std::optional<Event> read_back = last_command(since(), 0x0F);
            require(read_back.has_value() && read_back->sent && ((read_back->reply ^ 0x77) & 0x0E) == 0,
                    "overdrive in force on a wrong bit-rate read-back");
        }
    }

    void op_set_level(std::int16_t level)
    {
        const std::int16_t result = bus_set_level(PORT, level);
        trace("bus_set_level", result);
        // Asking for the program level without program voltage may return 0 while the port stays
        // at another level. That is the one case where the result may differ from adapter_level.
        const bool refused = level == LEVEL_PROGRAM && result == 0 && pulse_capable[PORT] == 0;
        require(result == adapter_level[PORT] || refused, "bus_set_level result is not the level in force");
    }

    void op_powered(std::uint8_t byte)
    {
        const std::int16_t result = bus_send_byte_powered(PORT, byte);
        trace("bus_send_byte_powered", result);
        require(result == 0 || result == 1, "bus_send_byte_powered result out of range");
        if (result == 1) {
            require(adapter_level[PORT] == LEVEL_STRONG_PULLUP, "powered byte without the pull-up on");
            const std::vector<Event> bits = of_kind(since(), Taken::command);
            // The eight bit slots are the last command events, and at least one more command must
            // come before them. The check also keeps the index below from wrapping round.
            require(bits.size() >= 9, "powered byte without its bit slots");
            std::uint8_t read_back = 0;
            for (int i = 0; i < 8; ++i) {
                const Event& slot = bits[bits.size() - 8 + static_cast<std::size_t>(i)];
                // The mask fixes bits 7 to 5 and bit 0 of the slot command and leaves bits 1 to 4
                // open. Bit 0 of the reply is the bit read, lowest first: for byte 0x05 the
                // replies must end in 1, 0, 1 and then five zeros.
                require(slot.sent && (slot.byte & 0xE1) == 0x81, "powered byte slot not answered");
                read_back = static_cast<std::uint8_t>(read_back | ((slot.reply & 0x01) << i));
            }
            require(read_back == byte, "powered byte succeeded on a different read-back");
        }
    }

    void op_pulse()
    {
        // Read before the call, so the check is against what the library knew when it was asked to
        // pulse.
        const bool capable = pulse_capable[PORT] == 1;
        const std::int16_t result = bus_pulse_program(PORT);
        trace("bus_pulse_program", result);
        require(result == 0 || result == 1, "bus_pulse_program result out of range");
        if (result == 1) {
            require(capable, "program pulse without program voltage");
            const std::vector<Event> ev = since();
            const std::optional<Event> duration = last_command(ev, 0x29);
            const std::optional<Event> pulse = last_command(ev, 0xFD);
            require(duration.has_value() && pulse.has_value() && duration->sent && pulse->sent,
                    "program pulse without its replies");
            // The duration reply may be 0x28 or 0x29, and the pulse reply 0xFC to 0xFF.
            require((duration->reply | 0x01) == 0x29 && (pulse->reply & 0xFC) == 0xFC,
                    "program pulse succeeded on wrong replies");
        }
    }

    void op_search(bool first, std::uint8_t flags)
    {
        const std::int16_t do_reset = static_cast<std::int16_t>(flags & 1);
        const std::int16_t alarm = static_cast<std::int16_t>((flags >> 1) & 1);
        const std::int16_t result = first ? search_first(PORT, do_reset, alarm) : search_next(PORT, do_reset, alarm);
        trace("search", result);
        require(result == 0 || result == 1, "search result out of range");
        if (result == 0) {
            // A search that finds nothing must clear its state, so that a following search_next
            // starts from the beginning and not from a stale branch.
            require(branch_point[PORT] == BRANCH_START && search_done[PORT] == 0, "a search ended without going idle");
            return;
        }
        // One command byte and 16 bytes of search map, two bits for each of the 64 positions.
        const std::vector<Event> tail = last_data(since(), 17);
        require(tail[0].byte == (alarm != 0 ? ROM_ALARM_SEARCH : ROM_SEARCH), "search sent the wrong command");
        std::uint8_t map[16];
        for (int i = 0; i < 16; ++i) {
            map[i] = tail[static_cast<std::size_t>(i) + 1].reply;
        }
        RomNumber rom{};
        for (int i = 0; i < 64; ++i) {
            // The upper bit of a pair is the number's bit: position 9 uses map bit 19, which is
            // bit 3 of map[2], and sets bit 1 of rom[1].
            if (bit_of(map, 2 * i + 1)) {
                rom[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1 << (i % 8));
            }
        }
        require(rom == current_rom[PORT], "search found a number the adapter did not send");
        require(model_crc8(rom.data(), 8) == 0, "search accepted a number whose CRC8 fails");
        // A CRC8 that starts from 0 is also 0 over eight zero bytes, so the CRC check alone would
        // let an all-zero number through.
        require(rom[0] != 0, "search accepted family code 0");
        const std::uint16_t bp = branch_point[PORT];
        require((bp >= 1 && bp <= 64) || bp == BRANCH_NONE, "branch_point out of range");
    }

    void op_set_rom(std::uint8_t family, std::uint8_t serial)
    {
        RomNumber rom{};
        rom[0] = family;
        rom[1] = serial;
        rom[2] = static_cast<std::uint8_t>(serial * 13);
        // A matching CRC8 makes the number well formed, and rom[3] to rom[6] stay 0. The
        // multiplication wraps to a byte: serial 200 gives 2600, stored as 40. Later select and
        // confirm operations then work with a number the input chose.
        rom[7] = model_crc8(rom.data(), 7);
        rom_number(PORT, rom, ROM_SET);
        RomNumber back{};
        rom_number(PORT, back, ROM_GET);
        require(back == rom, "rom_number does not hand back what was put in");
    }

    void op_select()
    {
        // Copied before the call, so the bytes on the line are compared with the number that was
        // current when the selection began.
        const RomNumber rom = current_rom[PORT];
        const std::int16_t result = device_select(PORT);
        trace("device_select", result);
        require(result == 0 || result == 1, "device_select result out of range");
        if (result == 1) {
            const std::vector<Event> tail = last_data(since(), 9);
            require(tail[0].byte == ROM_MATCH && tail[0].reply == ROM_MATCH, "selected without the match echo");
            for (std::size_t i = 0; i < 8; ++i) {
                require(tail[i + 1].byte == rom[i], "selected with another number sent");
                require(tail[i + 1].reply == rom[i], "selected although the number came back changed");
            }
            const std::optional<Event> reset = last_reset(since());
            require(reset.has_value() && reset->sent && ((reset->reply & 3) == 1 || (reset->reply & 3) == 2),
                    "selected without a good reset");
        }
    }

    void op_select_overdrive()
    {
        const RomNumber rom = current_rom[PORT];
        const std::int16_t result = device_select_overdrive(PORT);
        trace("device_select_overdrive", result);
        require(result == 0 || result == 1, "device_select_overdrive result out of range");
        if (result == 0) {
            // A failed overdrive selection must leave the port at normal speed, whatever speed it
            // had before.
            require(adapter_speed[PORT] == SPEED_NORMAL, "failed overdrive selection left the port at overdrive");
            return;
        }
        require(adapter_speed[PORT] == SPEED_OVERDRIVE, "overdrive selection succeeded at normal speed");
        const std::vector<Event> tail = last_data(since(), 8);
        for (std::size_t i = 0; i < 8; ++i) {
            require(tail[i].byte == rom[i] && tail[i].reply == rom[i], "overdrive selection on a changed number");
        }
        const std::vector<Event> data = of_kind(since(), Taken::data);
        // The command byte is looked for among the operation's data bytes from the start, since
        // the tail above holds only the eight bytes of the number.
        const auto match = std::find_if(data.begin(), data.end(), [](const Event& e) { return e.byte == ROM_OVERDRIVE_MATCH; });
        require(match != data.end() && match->sent && match->reply == ROM_OVERDRIVE_MATCH,
                "overdrive selection without the 0x69 echo");
    }

    void op_confirm(std::int16_t alarm)
    {
        const RomNumber rom = current_rom[PORT];
        const std::int16_t result = device_confirm(PORT, alarm);
        trace("device_confirm", result);
        require(result == 0 || result == 1, "device_confirm result out of range");
        if (result == 0) {
            return;
        }
        // One command byte and 24 read bytes: three bits for each of the 64 positions, of which
        // the first two are the answers. Position 10 has its answers in bits 6 and 7 of read[3].
        const std::vector<Event> tail = last_data(since(), 25);
        require(tail[0].byte == (alarm != 0 ? ROM_ALARM_SEARCH : ROM_SEARCH), "verify sent the wrong command");
        std::uint8_t read[24];
        for (int i = 0; i < 24; ++i) {
            read[i] = tail[static_cast<std::size_t>(i) + 1].reply;
        }
        int count = 0;
        for (int i = 0; i < 64; ++i) {
            const bool a = bit_of(read, 3 * i);
            const bool b = bit_of(read, 3 * i + 1);
            const bool r = bit_of(rom.data(), i);
            // Both bits set means no device answered at this position, which voids the positions
            // counted before. Both clear means devices differ there: it neither counts nor fails.
            // A lone first bit agrees with a 1 in the number, a lone second bit with a 0.
            if (a && b) {
                count = 0;
                break;
            }
            if ((a && !b && r) || (!a && b && !r)) {
                ++count;
            }
        }
        require(count >= 8, "device_confirm succeeded with fewer than 8 agreeing positions");
    }

    void op_collect(std::uint8_t family, std::uint8_t max_byte)
    {
        const std::int16_t max = static_cast<std::int16_t>(1 + max_byte % 16);
        std::unique_ptr<RomNumber[]> out(new RomNumber[static_cast<std::size_t>(max)]);
        const std::int16_t count = collect_family(PORT, out.get(), family, max);
        trace("collect_family", count);
        // The count stays one below max, except that a max of 1 still allows one number: 16 slots
        // give at most 15, one slot gives at most 1. The array has exactly max entries, so that a
        // write past it can show.
        const std::int16_t limit = max >= 2 ? static_cast<std::int16_t>(max - 1) : 1;
        require(count >= 0 && count <= limit, "collect_family count out of range");
        for (std::int16_t i = 0; i < count; ++i) {
            const RomNumber& rom = out[static_cast<std::size_t>(i)];
            require(rom[0] == family, "collect_family stored another family");
            require(model_crc8(rom.data(), 8) == 0, "collect_family stored a number whose CRC8 fails");
        }
    }

    void op_reattach()
    {
        // The same pty and adapter serve the new attachment. The result of attach() shows in
        // attached_, which run() checks before it goes on.
        detach();
        attach();
    }

    // Declared before adapter_, whose constructor takes it: members are built in this order and
    // destroyed in reverse, so the pty outlives the adapter that uses it.
    test_support::PtyPeer peer_;
    ReplyAdapter adapter_;
    bool attached_ = false;
    std::size_t from_ = 0;
    Tables before_{};
};

// The library's tables are global and outlive an input. Without this, the result of one input
// would depend on those before it, and a find might not repeat when run alone.
void reset_port_state()
{
    adapter_mode[PORT] = MODE_DATA;
    adapter_baud[PORT] = 0;
    adapter_speed[PORT] = 0;
    adapter_level[PORT] = LEVEL_NORMAL;
    pulse_capable[PORT] = 0;
    current_rom[PORT] = RomNumber{};
    branch_point[PORT] = BRANCH_START;
    search_done[PORT] = 0;
    while (error_pending() != 0) {
        error_pop();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const ReplyMode mode = (data[0] & 0x80) != 0 ? ReplyMode::healthy_xor : ReplyMode::raw;
    // The declared length is cut to what is there: a 10-byte input with data[1] = 200 has 8
    // operation bytes and no replies.
    const std::size_t op_length = std::min<std::size_t>(data[1], size - 2);
    OpReader ops(data + 2, op_length);
    std::vector<std::uint8_t> replies(data + 2 + op_length, data + size);

    reset_port_state();
    {
        // The harness has its own scope so that it is gone, with its adapter and pty, before the
        // port state is reset below.
        Harness harness(std::move(replies), mode);
        if (harness.attach()) {
            harness.run(ops);
        }
        harness.detach();
    }
    reset_port_state();
    return 0;
}
