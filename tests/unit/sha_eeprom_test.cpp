// The KT956 driver against the simulated chip on a pty: overdrive selection, memory
// and scratchpad access, the secret and protection rules, and the three MAC commands,
// each checked on the driver's result, its printed line and the chip's own state.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "devices/sha_eeprom.h"
#include "link/adapter.h"
#include "net/search.h"
#include "sim/chips/sha_eeprom.h"
#include "sim/simulator.h"
#include "support/console_capture.h"
#include "support/roms.h"
#include "util/error.h"

namespace {

using test_support::capture_stdout;
using Bytes8 = std::array<std::uint8_t, 8>;
using Page = std::array<std::uint8_t, 32>;

constexpr PortNumber PORT = 0;
constexpr Bytes8 SECRET = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71};
constexpr Bytes8 DATA = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

std::vector<ErrorCode> drain_errors()
{
    std::vector<ErrorCode> codes;
    while (error_pending()) {
        codes.push_back(error_pop());
    }
    return codes;
}

// Register bytes 0x88-0x8F as the chip is loaded with them.
struct Registers {
    std::uint8_t secret_lock = 0, pages_lock = 0, page0_lock = 0;
};

class ShaDriver : public ::testing::Test {
public:
    void SetUp() override
    {
        rom = test_support::rom_of(SHA_FAMILY, 0x00A1B2C3);
        const std::string json = R"({"devices": [{"family": 16, "serial": 7}, {"rom": ")" +
                                 test_support::rom_text(rom) + R"(", "secret": ")" +
                                 hex(SECRET) + R"("}]})";
        std::string error;
        sim = sim::Simulator::start(json, {.timing = sim::Timing::fast, .trace_path = {}}, error);
        ASSERT_TRUE(sim) << error;
        ASSERT_EQ(port_attach(PORT, sim->slave_path().c_str()), 1);
        rom_number(PORT, rom, ROM_SET);
        sha_overdrive[PORT] = 0;
        drain_errors();
        // A recognisable pattern in the data pages: byte a holds 0x80 + a.
        auto hold = sim->lock();
        for (std::uint16_t a = 0; a < SHA_DATA_END; ++a) {
            chip()->memory().load_data(a, static_cast<std::uint8_t>(0x80 + a));
        }
    }

    void TearDown() override
    {
        port_detach(PORT);
        sim.reset();
        drain_errors();
    }

    static std::string hex(const Bytes8& bytes)
    {
        std::string text;
        char digits[3];
        for (auto b : bytes) {
            std::snprintf(digits, sizeof digits, "%02X", b);
            text += digits;
        }
        return text;
    }

    sim::ShaEeprom* chip() { return sim->find<sim::ShaEeprom>(rom); }

    void set_registers(const Registers& r)
    {
        auto hold = sim->lock();
        chip()->memory().load_register(0x88, r.secret_lock);
        chip()->memory().load_register(0x89, r.pages_lock);
        chip()->memory().load_register(0x8D, r.page0_lock);
    }

    std::uint8_t chip_byte(std::uint16_t address)
    {
        auto hold = sim->lock();
        return chip()->memory().raw(address);
    }

    Bytes8 chip_block(std::uint16_t address)
    {
        auto hold = sim->lock();
        Bytes8 bytes{};
        for (int i = 0; i < 8; ++i) {
            bytes[i] = chip()->memory().raw(static_cast<std::uint16_t>(address + i));
        }
        return bytes;
    }

    Bytes8 chip_secret()
    {
        auto hold = sim->lock();
        return chip()->memory().secret();
    }

    void expect_overdrive()
    {
        EXPECT_EQ(sha_overdrive[PORT], 1);
        EXPECT_EQ(adapter_speed[PORT], SPEED_OVERDRIVE);
        auto hold = sim->lock();
        EXPECT_EQ(chip()->speed(), sim::Speed::overdrive);
    }

    // Writes DATA into the scratchpad at address; returns the page image for a copy.
    Page prepare_copy(std::uint16_t address)
    {
        Page page{};
        EXPECT_EQ(sha_read_memory(PORT, address & 0xFFE0, page.data()), 1);
        EXPECT_EQ(sha_write_scratchpad(PORT, address, DATA.data(), 8), 1);
        return page;
    }

    RomNumber rom{};
    std::unique_ptr<sim::Simulator> sim;
};

TEST_F(ShaDriver, FirstSelectMovesDeviceAndAdapterToOverdrive)
{
    EXPECT_EQ(sha_select(PORT), 1);
    expect_overdrive();
    // Later selections find both at overdrive already.
    EXPECT_EQ(sha_select(PORT), 1);
    expect_overdrive();
    EXPECT_TRUE(drain_errors().empty());
}

TEST_F(ShaDriver, ReadMemoryFromAnyAddress)
{
    struct Case { std::uint16_t address; };
    for (const Case c : {Case{0x00}, Case{0x20}, Case{0x45}, Case{0x60}}) {
        Page out{};
        std::string printed = capture_stdout([&] { EXPECT_EQ(sha_read_memory(PORT, c.address, out.data()), 1); });
        EXPECT_EQ(printed, "");
        for (int i = 0; i < 32; ++i) {
            const int a = c.address + i;
            const std::uint8_t want = a < SHA_DATA_END ? static_cast<std::uint8_t>(0x80 + a) : 0xFF;
            EXPECT_EQ(out[i], want) << "from " << c.address << " byte " << i;
        }
    }
    expect_overdrive();
}

// Read memory has no check code: on a line that flips bits, only reads that agreed come
// back, and a read that found no agreement leaves the caller's buffer alone.
TEST_F(ShaDriver, AgreedReadMemoryOnANoisyLineIsTheChipsOrFails)
{
    {
        auto hold = sim->lock();
        sim->faults().corrupt_rate = 0.01;
    }
    Page untouched{};
    untouched.fill(0x5A);
    int good = 0, failed = 0;
    for (int i = 0; i < 120; ++i) {
        const auto address = static_cast<std::uint16_t>((i * 24) % 0x60);
        Page out = untouched;
        std::int16_t ok = 0;
        const std::string printed =
            capture_stdout([&] { ok = sha_read_memory_agreed(PORT, address, out.data()); });
        EXPECT_EQ(printed, "");
        if (!ok) {
            ++failed;
            EXPECT_EQ(out, untouched) << "read " << i;
            continue;
        }
        ++good;
        for (int k = 0; k < 32; ++k) {
            EXPECT_EQ(out[k], static_cast<std::uint8_t>(0x80 + address + k))
                << "read " << i << " from " << address << " byte " << k;
        }
    }
    EXPECT_GT(good, 3 * failed) << good << " good, " << failed << " failed";
}

TEST_F(ShaDriver, RegisterPageHidesTheSecret)
{
    set_registers({0x00, 0xAA, 0x55});
    Page out{};
    ASSERT_EQ(sha_read_memory(PORT, SHA_REGISTER_PAGE, out.data()), 1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i], 0xFF) << i;
    }
    EXPECT_EQ(out[0x89 - 0x80], 0xAA);
    EXPECT_EQ(out[0x8D - 0x80], 0x55);
    // The registration number follows the register row.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[0x10 + i], rom[i]);
    }
}

TEST_F(ShaDriver, WriteAndReadScratchpad)
{
    // The chip keeps the 8-byte block address; E/S names the last byte written.
    struct Case { std::uint16_t address, target; };
    for (const Case c : {Case{0x28, 0x28}, Case{0x45, 0x40}, Case{0x88, 0x88}}) {
        std::string printed = capture_stdout([&] { EXPECT_EQ(sha_write_scratchpad(PORT, c.address, DATA.data(), 8), 1); });
        EXPECT_EQ(printed, "");
        std::uint16_t target = 0;
        std::uint8_t es = 0;
        Bytes8 data{};
        EXPECT_EQ(sha_read_scratchpad(PORT, target, es, data.data()), 1);
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(es, 0x07);
        EXPECT_EQ(data, DATA);
        auto hold = sim->lock();
        EXPECT_EQ(chip()->scratch(), DATA);
    }
    // A count that does not fit one block is refused before anything is sent.
    std::array<std::uint8_t, 64> big{};
    EXPECT_EQ(sha_write_scratchpad(PORT, 0x00, big.data(), 60), 0);
}

TEST_F(ShaDriver, LoadFirstSecretAndProtection)
{
    struct Case {
        const char* name;
        Registers registers;
        std::uint16_t address;
        std::int16_t result;
        const char* printed;
    };
    const Case cases[] = {
        {"secret", {}, 0x80, 1, ""},
        {"data page 0", {}, 0x10, 1, ""},
        {"data page 2", {}, 0x40, 1, ""},
        {"page 0 lock leaves page 1", {0x00, 0x00, 0xAA}, 0x20, 1, ""},
        {"secret locked", {0xAA, 0x00, 0x00}, 0x80, 0,
         "SECRET IS WRITE PROTECTED CAN NOT LOAD FIRST SECRET\n"},
        {"secret locked, whatever else", {0x55, 0xAA, 0xAA}, 0x10, 0,
         "SECRET IS WRITE PROTECTED CAN NOT LOAD FIRST SECRET\n"},
        {"page 0 locked", {0x00, 0x00, 0xAA}, 0x10, 0, "PAGE 0 IS WRITE PROTECTED\n"},
        {"pages locked, page 0", {0x00, 0x55, 0x00}, 0x18, 0, "PAGE 0 IS WRITE PROTECTED\n"},
        {"pages locked, page 2", {0x00, 0xAA, 0x00}, 0x40, 0, "PAGE 0 TO 3 WRITE PROTECTED\n"},
        {"pages locked, secret free", {0x00, 0xAA, 0xAA}, 0x80, 1, ""},
        {"other values do not lock", {0x12, 0xA5, 0x54}, 0x10, 1, ""},
    };
    for (const auto& c : cases) {
        set_registers(c.registers);
        const Bytes8 secret_before = chip_secret();
        const Bytes8 block_before = chip_block(c.address);
        std::int16_t result = -1;
        const std::string printed = capture_stdout([&] { result = sha_load_first_secret(PORT, c.address, DATA.data(), 8); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
        if (c.address == SHA_SECRET_ADDRESS) {
            EXPECT_EQ(chip_secret(), c.result ? DATA : secret_before) << c.name;
        } else {
            EXPECT_EQ(chip_block(c.address), c.result ? DATA : block_before) << c.name;
        }
        // Put the chip back for the next case.
        auto hold = sim->lock();
        chip()->memory().load_secret(SECRET);
        for (int i = 0; i < 8; ++i) {
            chip()->memory().load_data(static_cast<std::uint16_t>(c.address % 0x80 + i), block_before[i]);
        }
    }
}

TEST_F(ShaDriver, CopyScratchpadNeedsTheRightMac)
{
    struct Case {
        const char* name;
        Bytes8 secret;
        Registers registers;
        std::int16_t result;
        const char* printed;
    };
    const Bytes8 wrong = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x70};
    const Case cases[] = {
        {"right secret", SECRET, {}, 1, ""},
        {"wrong secret", wrong, {}, 0, "ERROR DUE TO NOT MATCHING MAC.\n"},
        {"protected page", SECRET, {0x00, 0xAA, 0x00}, 0, "THAT AREA OF MEMORY IS WRITE-PROTECTED.\n"},
    };
    for (const auto& c : cases) {
        set_registers(c.registers);
        constexpr std::uint16_t address = 0x48;
        const Bytes8 before = chip_block(address);
        const Page page = prepare_copy(address);
        std::int16_t result = -1;
        const std::string printed = capture_stdout([&] {
            result = sha_copy_scratchpad(PORT, address, c.secret.data(), rom, page.data());
        });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(printed, c.printed) << c.name;
        EXPECT_EQ(chip_block(address), c.result ? DATA : before) << c.name;
        auto hold = sim->lock();
        for (int i = 0; i < 8; ++i) {
            chip()->memory().load_data(static_cast<std::uint16_t>(address + i), before[i]);
        }
    }
}

TEST_F(ShaDriver, ComputeNextSecretKeepsBothCopiesInStep)
{
    Bytes8 secret = SECRET;
    std::string printed = capture_stdout([&] { EXPECT_EQ(sha_compute_next_secret(PORT, 0x20, secret.data()), 1); });
    EXPECT_EQ(printed, "");
    EXPECT_NE(secret, SECRET);
    EXPECT_EQ(chip_secret(), secret);

    // The new secret authenticates; the old one no longer does.
    const Bytes8 challenge = {1, 2, 3, 4, 5, 6, 7, 8};
    Page page{};
    EXPECT_EQ(sha_read_auth_page(PORT, 0x00, secret.data(), rom, page.data(), challenge.data()), 1);
    printed = capture_stdout([&] {
        EXPECT_EQ(sha_read_auth_page(PORT, 0x00, SECRET.data(), rom, page.data(), challenge.data()), 0);
    });
    EXPECT_EQ(printed, "COMPARING MAC FAILED\n");
}

// A chip whose secret is protected refuses to compute: the bus master's copy has
// changed all the same, and the scratchpad shows the refusal.
TEST_F(ShaDriver, ComputeNextSecretRefusedStillReplacesTheCallersCopy)
{
    set_registers({0xAA, 0x00, 0x00});
    Bytes8 secret = SECRET;
    std::int16_t result = -1;
    const std::string printed = capture_stdout([&] { result = sha_compute_next_secret(PORT, 0x00, secret.data()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "ERROR IN SCRATCHPAD DATA BEING 0xAA\n");
    EXPECT_NE(secret, SECRET);
    EXPECT_EQ(chip_secret(), SECRET);
}

TEST_F(ShaDriver, ReadAuthenticatedPageFromAnyAddressInIt)
{
    const Bytes8 challenge = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
    // The page from its start, whatever address in it was named; the command goes to
    // the target address the chip reported back.
    struct Case { std::uint16_t address, page_start; };
    for (const Case c : {Case{0x00, 0x00}, Case{0x45, 0x40}, Case{0x48, 0x40}, Case{0x7F, 0x60},
                         Case{0x80, 0x80}}) {
        Page page{};
        std::int16_t result = -1;
        const std::string printed = capture_stdout([&] {
            result = sha_read_auth_page(PORT, c.address, SECRET.data(), rom, page.data(), challenge.data());
        });
        EXPECT_EQ(result, 1) << c.address;
        EXPECT_EQ(printed, "") << c.address;
        auto hold = sim->lock();
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(page[i], chip()->memory().read(static_cast<std::uint16_t>(c.page_start + i)))
                << c.address << " byte " << i;
        }
        EXPECT_EQ(chip()->scratch_address(), c.page_start) << c.address;
        EXPECT_EQ(chip()->scratch(), challenge) << c.address;
    }
}

// A device that only counts the resets it hears (at normal speed, it does not hear
// overdrive resets).
class ResetListener : public sim::Device {
public:
    using Device::Device;
    int resets = 0;

protected:
    void on_reset() override { ++resets; }
};

TEST_F(ShaDriver, DeviceThatStopsAnswering)
{
    ResetListener* listener = nullptr;
    {
        auto hold = sim->lock();
        sim->find(test_support::rom_of(0x10, 7))->set_present(false);
        listener = static_cast<ResetListener*>(
            &sim->bus().add(std::make_unique<ResetListener>(test_support::rom_of(0x01, 9))));
    }
    // Four verifications: the first at overdrive, which drops the port to normal speed,
    // then three at normal speed. Alone on the bus each fails its reset (codes 2 and 1
    // below the verify's 12; the stack keeps the newest ten). With another device on
    // the bus only the overdrive one does, and that device hears the other three.
    struct Case {
        const char* name;
        bool listener_present;
        std::vector<ErrorCode> codes;
        int resets_heard;
    };
    const Case cases[] = {
        {"empty bus", false, {12, 1, 2, 12, 1, 2, 12, 1, 2, 12}, 0},
        {"another device stays", true, {12, 1, 2}, 3},
    };
    for (const auto& c : cases) {
        Page page{};
        ASSERT_EQ(sha_read_memory(PORT, 0x00, page.data()), 1) << c.name;
        expect_overdrive();
        {
            auto hold = sim->lock();
            chip()->set_present(false);
            listener->set_present(c.listener_present);
            listener->resets = 0;
        }
        drain_errors();
        EXPECT_EQ(sha_read_memory(PORT, 0x00, page.data()), 0) << c.name;
        EXPECT_EQ(sha_overdrive[PORT], 0) << c.name;
        EXPECT_EQ(adapter_speed[PORT], SPEED_NORMAL) << c.name;
        EXPECT_EQ(drain_errors(), c.codes) << c.name;
        {
            auto hold = sim->lock();
            EXPECT_EQ(listener->resets, c.resets_heard) << c.name;
            // Back on the bus: the next operation moves it to overdrive again.
            chip()->set_present(true);
        }
        EXPECT_EQ(sha_read_memory(PORT, 0x20, page.data()), 1) << c.name;
        EXPECT_EQ(page[0], 0xA0) << c.name;
        expect_overdrive();
    }
}

// A KT956 on a noisy line: the chosen slots after one command byte read 0, as when
// something else on the bus pulls the line low there. Only the master's reading of the
// chip's reply changes; the chip itself works as before.
class NoisyShaEeprom : public sim::ShaEeprom {
public:
    using ShaEeprom::ShaEeprom;

    // Slots counted from the first one after the command byte, on the occurrence-th
    // selection (1 = the next) that starts with this command.
    void corrupt(std::uint8_t command, int occurrence, std::vector<int> slots)
    {
        command_ = command;
        remaining_ = occurrence;
        slots_ = std::move(slots);
    }

protected:
    void function_begin() override
    {
        ShaEeprom::function_begin();
        first_byte_ = true;
        active_ = false;
    }
    void function_byte(std::uint8_t byte) override
    {
        if (first_byte_) {
            first_byte_ = false;
            if (byte == command_ && remaining_ > 0 && --remaining_ == 0) {
                active_ = true;
                slot_ = 0;
            }
        }
        ShaEeprom::function_byte(byte);
    }
    bool function_drive() override
    {
        const bool level = ShaEeprom::function_drive();
        if (!active_) {
            return level;
        }
        const int slot = slot_++;
        return std::find(slots_.begin(), slots_.end(), slot) == slots_.end() && level;
    }

private:
    std::uint8_t command_ = 0;
    int remaining_ = 0;
    std::vector<int> slots_;
    bool first_byte_ = false;
    bool active_ = false;
    int slot_ = 0;
};

// CRC16 (x^16 + x^15 + x^2 + 1, least significant bit first) bit by bit, apart from
// the library's own.
std::uint16_t crc16_bitwise(const std::vector<std::uint8_t>& bytes)
{
    std::uint16_t crc = 0;
    for (std::uint8_t byte : bytes) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((crc ^ (byte >> bit)) & 1) != 0;
            crc = static_cast<std::uint16_t>(crc >> 1);
            if (mix) {
                crc ^= 0xA001;
            }
        }
    }
    return crc;
}

std::vector<int> slot_range(int first, int count)
{
    std::vector<int> slots(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        slots[static_cast<std::size_t>(i)] = first + i;
    }
    return slots;
}

class ShaDriverNoisy : public ShaDriver {
protected:
    void SetUp() override
    {
        ShaDriver::SetUp();
        auto hold = sim->lock();
        chip()->set_present(false);
        rom = test_support::rom_of(SHA_FAMILY, 0x00D00D);
        noisy = static_cast<NoisyShaEeprom*>(&sim->bus().add(std::make_unique<NoisyShaEeprom>(rom)));
        noisy->memory().load_secret(SECRET);
        for (std::uint16_t a = 0; a < SHA_DATA_END; ++a) {
            noisy->memory().load_data(a, static_cast<std::uint8_t>(0x80 + a));
        }
        rom_number(PORT, rom, ROM_SET);
    }

    NoisyShaEeprom* noisy = nullptr;
};

// Slots after each command: TA1 0-7, TA2 8-15, then for write scratchpad the data
// 16-79 and its CRC 80-95; for read scratchpad E/S 16-23, data 24-87, CRC 88-103; for
// load and copy E/S 16-23, then the completion byte (load 24-31; copy after the MAC,
// 184-191); for the authenticated read the page 16-271, its CRC 280-295, the MAC
// 296-455 and its CRC 456-471.
TEST_F(ShaDriverNoisy, EveryDiagnosticLine)
{
    const std::string crc = "ERROR DUE TO CRC [0-9A-F]{4}\n";
    // The residue printed is the one over what was sent and read: here both CRC bytes
    // of the write scratchpad reply read 0x00.
    std::vector<std::uint8_t> sent = {0x0F, 0x10, 0x00};
    sent.insert(sent.end(), DATA.begin(), DATA.end());
    sent.insert(sent.end(), {0x00, 0x00});
    char write_residue[64];
    std::snprintf(write_residue, sizeof write_residue, "ERROR DUE TO CRC %04X\n", crc16_bitwise(sent));
    struct Case {
        const char* name;
        std::uint8_t command;
        int occurrence;
        std::vector<int> slots;
        std::function<std::int16_t(ShaDriverNoisy&)> run;
        std::int16_t result;
        std::string printed;  // a regular expression
        // For compute next secret: whether the chip computed, so that the caller's
        // copy must have followed it (else both keep the old secret).
        enum { not_next, before, after } next_secret = not_next;
    };
    const auto write = [](ShaDriverNoisy&) { return sha_write_scratchpad(PORT, 0x10, DATA.data(), 8); };
    const auto read = [](ShaDriverNoisy&) {
        std::uint16_t target = 0;
        std::uint8_t es = 0;
        Bytes8 data{};
        return sha_read_scratchpad(PORT, target, es, data.data());
    };
    const auto load = [](ShaDriverNoisy&) { return sha_load_first_secret(PORT, 0x10, DATA.data(), 8); };
    const auto copy = [](ShaDriverNoisy& t) {
        const Page page = t.prepare_copy(0x48);
        return sha_copy_scratchpad(PORT, 0x48, SECRET.data(), t.rom, page.data());
    };
    Bytes8 caller_secret{};
    const auto next = [&caller_secret](ShaDriverNoisy&) {
        caller_secret = SECRET;
        return sha_compute_next_secret(PORT, 0x20, caller_secret.data());
    };
    const auto auth = [](ShaDriverNoisy& t) {
        const Bytes8 challenge = {9, 8, 7, 6, 5, 4, 3, 2};
        Page page{};
        return sha_read_auth_page(PORT, 0x40, SECRET.data(), t.rom, page.data(), challenge.data());
    };
    const Case cases[] = {
        {"write: CRC read back wrong", 0x0F, 1, slot_range(80, 16), write, 0, write_residue},
        {"read: clean line", 0xAA, 1, {}, read, 1, ""},
        {"read: CRC read back wrong", 0xAA, 1, slot_range(88, 16), read, 0, crc},
        {"load: read-back fails", 0xAA, 1, slot_range(88, 16), load, 0, crc + "ERROR DUE TO READ/WRITE\n"},
        {"load: completion byte not AA", 0x5A, 1, {25}, load, 0, "ERROR DUE TO INVALID LOAD\n"},
        {"copy: scratchpad read fails", 0xAA, 1, slot_range(88, 16), copy, 0,
         crc + "ERROR DUE TO READING SCRATCH PAD DATA\n"},
        {"copy: completion 00", 0x55, 1, slot_range(184, 8), copy, 0, "ERROR DUE TO NOT MATCHING MAC\\.\n"},
        {"copy: completion of another value", 0x55, 1, {185}, copy, 0, ""},
        {"next: first scratchpad read fails", 0xAA, 1, slot_range(88, 16), next, 0,
         crc + "ERROR DUT TO READING SCRATCH PAD DATA\n", Case::before},
        {"next: final scratchpad read fails", 0xAA, 2, slot_range(88, 16), next, 0, crc, Case::after},
        {"auth: challenge not confirmed", 0x0F, 1, slot_range(80, 16), auth, 1, crc + "CHALLENGE NOT SET\\.\n"},
        {"auth: page CRC", 0xA5, 1, {23}, auth, 0, "FIRST CRC TEST FAILED [0-9A-F]{4}\n"},
        {"auth: MAC CRC", 0xA5, 1, slot_range(456, 16), auth, 0, "SECOND CRC TEST FAILED [0-9A-F]{4}\n"},
    };
    for (const auto& c : cases) {
        {
            auto hold = sim->lock();
            noisy->memory().load_secret(SECRET);
            noisy->corrupt(c.command, c.occurrence, c.slots);
        }
        std::int16_t result = -1;
        const std::string printed = capture_stdout([&] { result = c.run(*this); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_TRUE(std::regex_match(printed, std::regex(c.printed))) << c.name << ": " << printed;
        EXPECT_EQ(printed.find("B001"), std::string::npos) << c.name;
        if (c.next_secret != Case::not_next) {
            if (c.next_secret == Case::before) {
                EXPECT_EQ(caller_secret, SECRET) << c.name;
                EXPECT_EQ(chip_secret(), SECRET) << c.name;
            } else {
                EXPECT_NE(chip_secret(), SECRET) << c.name;
                EXPECT_EQ(caller_secret, chip_secret()) << c.name;
            }
        }
        auto hold = sim->lock();
        noisy->corrupt(0, 0, {});
    }
}

}  // namespace
