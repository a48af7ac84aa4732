// The SHA-1 EEPROM played from the master's side: memory map and read memory,
// write / read scratchpad with TA, E/S and CRC16, load first secret, copy
// scratchpad under a MAC, compute next secret, read authenticated page, the
// protection bytes, completion and failure bytes, overdrive.
//
// Every MAC the test expects is computed here from the block layouts, with
// libcrypto's SHA-1 over the 55-byte message, independently of the model.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/chips/registry.h"
#include "sim/chips/sha_eeprom.h"
#include "sim/crc.h"
#include "support/bus_master.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const sim::Rom CHIP = sim::make_rom(0x33, 0x0000A1B2C3D4);
const Bytes SECRET = {0x5E, 0xC2, 0xE7, 0x01, 0x02, 0x03, 0x04, 0x05};

// ---- The master's own MAC computation. ----

Bytes master_mac(const std::array<std::uint8_t, 64>& block) {
  // The blocks end in the padding of a 55-byte message, which SHA-1 adds itself.
  for (int i = 56; i < 62; ++i) EXPECT_EQ(block[i], 0);
  EXPECT_EQ(block[55], 0x80);
  EXPECT_EQ(block[62], 0x01);
  EXPECT_EQ(block[63], 0xB8);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, block.data(), 32);
  EVP_DigestUpdate(ctx, block.data() + 32, 23);
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  const std::uint32_t start[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::uint32_t w[5];
  for (int i = 0; i < 5; ++i)
    w[i] = ((std::uint32_t{digest[4 * i]} << 24) | (std::uint32_t{digest[4 * i + 1]} << 16) |
            (std::uint32_t{digest[4 * i + 2]} << 8) | digest[4 * i + 3]) -
           start[i];
  Bytes mac;
  for (int word = 4; word >= 0; --word)  // e, d, c, b, a; least significant byte first
    for (int b = 0; b < 4; ++b) mac.push_back(static_cast<std::uint8_t>(w[word] >> (8 * b)));
  return mac;
}

std::array<std::uint8_t, 64> tail_block() {
  std::array<std::uint8_t, 64> b{};
  b[55] = 0x80;
  b[62] = 0x01;
  b[63] = 0xB8;
  return b;
}

Bytes copy_mac(const Bytes& s, const Bytes& page, const Bytes& sp, std::uint16_t address,
               const sim::Rom& rom) {
  auto b = tail_block();
  for (int i = 0; i < 4; ++i) b[i] = s[i];
  for (int i = 0; i < 28; ++i) b[4 + i] = page[i];
  for (int i = 0; i < 8; ++i) b[32 + i] = sp[i];
  b[40] = static_cast<std::uint8_t>((address >> 5) & 0x07);
  for (int i = 0; i < 7; ++i) b[41 + i] = rom[i];
  for (int i = 0; i < 4; ++i) b[48 + i] = s[4 + i];
  b[52] = b[53] = b[54] = 0xFF;
  return master_mac(b);
}

Bytes next_secret_mac(const Bytes& s, const Bytes& page, const Bytes& sp) {
  auto b = tail_block();
  for (int i = 0; i < 4; ++i) b[i] = s[i];
  for (int i = 0; i < 32; ++i) b[4 + i] = page[i];
  b[36] = b[37] = b[38] = b[39] = 0xFF;
  b[40] = sp[0] & 0x3F;
  for (int i = 1; i < 8; ++i) b[40 + i] = sp[i];
  for (int i = 0; i < 4; ++i) b[48 + i] = s[4 + i];
  b[52] = b[53] = b[54] = 0xFF;
  return master_mac(b);
}

Bytes auth_page_mac(const Bytes& s, const Bytes& page, const Bytes& sp, std::uint16_t ta,
                    const sim::Rom& rom) {
  auto b = tail_block();
  for (int i = 0; i < 4; ++i) b[i] = s[i];
  for (int i = 0; i < 32; ++i) b[4 + i] = page[i];
  b[36] = b[37] = b[38] = b[39] = 0xFF;
  b[40] = static_cast<std::uint8_t>(0x40 | ((ta & 0x01) << 3) | ((ta >> 5) & 0x07));
  for (int i = 0; i < 7; ++i) b[41 + i] = rom[i];
  for (int i = 0; i < 4; ++i) b[48 + i] = s[4 + i];
  for (int i = 0; i < 3; ++i) b[52 + i] = sp[4 + i];
  return master_mac(b);
}

std::uint16_t crc16_of(const Bytes& bytes) { return sim::crc16(bytes); }

// ---- The chip on a bus. ----

struct Rig {
  test::BusMaster m;
  sim::ShaEeprom& chip = m.add<sim::ShaEeprom>(CHIP);

  Rig() { chip.memory().load_secret(to_secret(SECRET)); }

  static sim::Secret to_secret(const Bytes& b) {
    sim::Secret s{};
    std::copy(b.begin(), b.end(), s.begin());
    return s;
  }
  void select() { ASSERT_TRUE(m.select(CHIP)); }
  Bytes exchange(const Bytes& bytes) {
    select();
    return m.write(bytes);
  }
  Bytes read_memory(std::uint16_t address, std::size_t n) {
    select();
    m.write({0xF0, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)});
    return m.read(n);
  }
  // Write scratchpad; returns the CRC16 residue over everything (0xB001 when good).
  std::uint16_t write_scratchpad(std::uint16_t address, const Bytes& data) {
    Bytes block = {0x0F, static_cast<std::uint8_t>(address),
                   static_cast<std::uint8_t>(address >> 8)};
    block.insert(block.end(), data.begin(), data.end());
    block.push_back(0xFF);
    block.push_back(0xFF);
    Bytes back = exchange(block);
    // The CRC covers what the master sent, then the chip's two bytes.
    Bytes covered(block.begin(), block.end() - 2);
    covered.push_back(back[back.size() - 2]);
    covered.push_back(back[back.size() - 1]);
    return crc16_of(covered);
  }
  struct Scratch {
    std::uint16_t ta;
    std::uint8_t es;
    Bytes data;
    std::uint16_t residue;
  };
  Scratch read_scratchpad() {
    Bytes block(14, 0xFF);
    block[0] = 0xAA;
    Bytes back = exchange(block);
    back[0] = 0xAA;
    return {static_cast<std::uint16_t>(back[1] | (back[2] << 8)), back[3],
            Bytes(back.begin() + 4, back.begin() + 12), crc16_of(back)};
  }
  // Load first secret with the scratchpad's own authorisation; returns the
  // completion byte read after the programming time.
  std::uint8_t load_first_secret(std::uint16_t address, const Bytes& data) {
    EXPECT_EQ(write_scratchpad(address, data), 0xB001);
    const Scratch sp = read_scratchpad();
    exchange(
        {0x5A, static_cast<std::uint8_t>(sp.ta), static_cast<std::uint8_t>(sp.ta >> 8), sp.es});
    m.wait(10ms);
    return m.byte(0xFF);
  }
  // Copy scratchpad with the given MAC; returns the completion byte.
  std::uint8_t copy(const Bytes& mac) {
    const Scratch sp = read_scratchpad();
    exchange(
        {0x55, static_cast<std::uint8_t>(sp.ta), static_cast<std::uint8_t>(sp.ta >> 8), sp.es});
    m.wait(2ms);
    m.write(mac);
    m.wait(10ms);
    return m.byte(0xFF);
  }
  // Write 8 bytes and copy them with the MAC the master computes from `secret`.
  std::uint8_t authenticated_write(std::uint16_t address, const Bytes& data, const Bytes& secret) {
    const Bytes page = read_memory(address & 0xFFE0, 32);
    EXPECT_EQ(write_scratchpad(address, data), 0xB001);
    return copy(copy_mac(secret, page, data, address, CHIP));
  }
};

const Bytes DATA_A = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Bytes DATA_B = {0xF0, 0x0F, 0xAA, 0x55, 0x01, 0x80, 0x3C, 0xC3};

TEST(SimShaEeprom, ReadMemoryShowsEverythingButTheSecret) {
  Rig rig;
  rig.chip.memory().load_data(0x7F, 0x42);
  rig.chip.memory().load_register(0x89, 0xAA);
  const Bytes all = rig.read_memory(0x70, 0x30 + 2);
  EXPECT_EQ(all[0x0F], 0x42);
  for (int i = 0x10; i < 0x18; ++i) EXPECT_EQ(all[i], 0xFF) << "secret byte " << i - 0x10;
  EXPECT_EQ(all[0x19], 0xAA);
  EXPECT_EQ(Bytes(all.begin() + 0x20, all.begin() + 0x28), Bytes(CHIP.begin(), CHIP.end()));
  EXPECT_EQ(all[0x30], 0xFF);  // past the register page
  // A read that does not start on a page boundary runs on from its address.
  EXPECT_EQ(rig.read_memory(0x7F, 1)[0], 0x42);
}

TEST(SimShaEeprom, WriteScratchpadAnswersCrc16AndReadsBackWithTargetAndEs) {
  struct Case {
    std::uint16_t address, ta;
  };
  for (const Case c : {Case{0x00, 0x00}, Case{0x45, 0x40}, Case{0x7F, 0x78}, Case{0x88, 0x88}}) {
    SCOPED_TRACE(c.address);
    Rig rig;
    EXPECT_EQ(rig.write_scratchpad(c.address, DATA_A), 0xB001);
    const auto sp = rig.read_scratchpad();
    EXPECT_EQ(sp.residue, 0xB001);
    EXPECT_EQ(sp.ta, c.ta);
    EXPECT_EQ(sp.es, 0x07);
    EXPECT_EQ(sp.data, DATA_A);
  }
}

TEST(SimShaEeprom, AShortWriteIsPartialAndCannotBeLoaded) {
  Rig rig;
  rig.exchange({0x0F, 0x20, 0x00, 1, 2, 3});
  const auto sp = rig.read_scratchpad();
  EXPECT_EQ(sp.es, 0x20 | 0x02);  // PF, last byte at offset 2
  rig.exchange({0x5A, 0x20, 0x00, sp.es});
  rig.m.wait(10ms);
  EXPECT_EQ(rig.m.byte(0xFF), 0xFF);
  EXPECT_EQ(rig.read_memory(0x20, 3), (Bytes{0xFF, 0xFF, 0xFF}));
}

TEST(SimShaEeprom, LoadFirstSecretInstallsTheSecretOrWritesDataWithoutAMac) {
  Rig rig;
  EXPECT_EQ(rig.load_first_secret(0x80, DATA_B), 0xAA);
  EXPECT_EQ(rig.chip.memory().secret(), Rig::to_secret(DATA_B));
  EXPECT_EQ(rig.read_scratchpad().es, 0x87);  // AA set
  EXPECT_EQ(rig.load_first_secret(0x28, DATA_A), 0xAA);
  // The completion pattern goes on until a reset: 0xAA in every byte.
  EXPECT_EQ(rig.m.read(2), (Bytes{0xAA, 0xAA}));
  EXPECT_EQ(rig.read_memory(0x28, 8), DATA_A);
}

TEST(SimShaEeprom, ProgrammingLeavesTheLineHighUntilItEnds) {
  Rig rig;
  ASSERT_EQ(rig.write_scratchpad(0x00, DATA_A), 0xB001);
  rig.exchange({0x5A, 0x00, 0x00, 0x07});
  EXPECT_EQ(rig.m.byte(0xFF), 0xFF);
  rig.m.wait(sim::ShaEeprom::PROGRAM_TIME);
  EXPECT_EQ(rig.m.byte(0xFF), 0xAA);
}

TEST(SimShaEeprom, ProtectionBytesRefuseWhatTheyProtect) {
  struct Case {
    const char* name;
    std::uint16_t lock;
    std::uint16_t address;
    bool load_refused;  // load first secret
    bool copy_refused;  // copy scratchpad with a good MAC
  };
  const Case cases[] = {
      {"secret lock: no load at all", 0x88, 0x40, true, false},
      {"secret lock: secret", 0x88, 0x80, true, true},
      {"pages 0-3 lock: page 2", 0x89, 0x40, true, true},
      {"pages 0-3 lock: page 0", 0x89, 0x00, true, true},
      {"page 0 lock: page 0", 0x8D, 0x18, true, true},
      {"page 0 lock: page 1 free", 0x8D, 0x20, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint8_t value : {std::uint8_t{0xAA}, std::uint8_t{0x55}}) {
      Rig rig;
      rig.chip.memory().load_register(c.lock, value);
      const Bytes before = rig.read_memory(c.address, 8);
      EXPECT_EQ(rig.load_first_secret(c.address, DATA_A), c.load_refused ? 0xFF : 0xAA);
      if (c.address < 0x80) {
        EXPECT_EQ(rig.read_memory(c.address, 8), c.load_refused ? before : DATA_A);
      }
      EXPECT_EQ(rig.authenticated_write(c.address, DATA_B, SECRET), c.copy_refused ? 0xFF : 0xAA);
      if (c.address < 0x80) {
        EXPECT_EQ(rig.read_memory(c.address, 8) == DATA_B, !c.copy_refused);
      } else {
        EXPECT_EQ(rig.chip.memory().secret(), Rig::to_secret(SECRET));
      }
    }
  }
  // A control byte holding anything else does not protect.
  Rig rig;
  rig.chip.memory().load_register(0x89, 0xAB);
  EXPECT_EQ(rig.load_first_secret(0x00, DATA_A), 0xAA);
}

TEST(SimShaEeprom, CopyScratchpadNeedsTheMacOfTheChipsSecret) {
  Rig rig;
  rig.chip.memory().load_data(0x41, 0x99);  // the page image enters the MAC
  EXPECT_EQ(rig.authenticated_write(0x48, DATA_A, SECRET), 0xAA);
  EXPECT_EQ(rig.read_memory(0x48, 8), DATA_A);
  EXPECT_EQ(rig.read_scratchpad().es, 0x87);

  // A wrong secret: the chip holds the line low and writes nothing.
  Bytes wrong = SECRET;
  wrong[7] ^= 0x01;
  EXPECT_EQ(rig.authenticated_write(0x50, DATA_B, wrong), 0x00);
  EXPECT_EQ(rig.read_memory(0x50, 8), Bytes(8, 0xFF));
  EXPECT_EQ(rig.read_scratchpad().es, 0x07);

  // A MAC over a stale page image fails as well.
  const Bytes page = rig.read_memory(0x40, 32);
  ASSERT_EQ(rig.write_scratchpad(0x58, DATA_B), 0xB001);
  rig.chip.memory().load_data(0x42, 0x01);
  EXPECT_EQ(rig.copy(copy_mac(SECRET, page, DATA_B, 0x58, CHIP)), 0x00);

  // An authorisation that does not match the scratchpad: the chip goes quiet.
  ASSERT_EQ(rig.write_scratchpad(0x60, DATA_B), 0xB001);
  rig.exchange({0x55, 0x60, 0x00, 0x06});
  EXPECT_EQ(rig.m.read(21), Bytes(21, 0xFF));
  EXPECT_EQ(rig.read_memory(0x60, 8), Bytes(8, 0xFF));
}

TEST(SimShaEeprom, RegisterRowTakesMacWritesAndKeepsActivatedBytes) {
  Rig rig;
  rig.chip.memory().load_register(0x8B, 0x00);
  // Lock page 0 (0x8D) through a MAC-authorised copy to 0x88.
  EXPECT_EQ(rig.authenticated_write(0x88, {0, 0, 0x12, 0x34, 0, 0xAA, 0, 0}, SECRET), 0xAA);
  Bytes row = rig.read_memory(0x88, 8);
  EXPECT_EQ(row, (Bytes{0, 0, 0x12, 0x00, 0, 0xAA, 0, 0}));  // 0x8B is the factory's
  // Lock the secret; the page 0 lock stays although the row writes 0 there.
  EXPECT_EQ(rig.authenticated_write(0x88, {0xAA, 0, 0, 0, 0, 0, 0, 0}, SECRET), 0xAA);
  row = rig.read_memory(0x88, 8);
  EXPECT_EQ(row[0], 0xAA);
  EXPECT_EQ(row[5], 0xAA);
  // Now 0x8C-0x8F go with the secret: EPROM mode can no longer be set.
  EXPECT_EQ(rig.authenticated_write(0x88, {0, 0xAA, 0, 0, 0xAA, 0, 0, 0}, SECRET), 0xAA);
  row = rig.read_memory(0x88, 8);
  EXPECT_EQ(row[0], 0xAA);  // self-protecting
  EXPECT_EQ(row[1], 0xAA);  // pages lock was free
  EXPECT_EQ(row[4], 0x00);
  EXPECT_EQ(rig.load_first_secret(0x80, DATA_A), 0xFF);
}

TEST(SimShaEeprom, EpromModePageOneOnlyClearsBits) {
  Rig rig;
  rig.chip.memory().load_register(0x8C, 0x55);
  EXPECT_EQ(rig.authenticated_write(0x20, {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0}, SECRET),
            0xAA);
  EXPECT_EQ(rig.authenticated_write(0x20, {0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C}, SECRET),
            0xAA);
  EXPECT_EQ(rig.read_memory(0x20, 8), Bytes(8, 0x30));
  // Page 0 is ordinary EEPROM.
  EXPECT_EQ(rig.authenticated_write(0x00, Bytes(8, 0xF0), SECRET), 0xAA);
  EXPECT_EQ(rig.authenticated_write(0x00, Bytes(8, 0x0F), SECRET), 0xAA);
  EXPECT_EQ(rig.read_memory(0x00, 8), Bytes(8, 0x0F));
}

TEST(SimShaEeprom, ReadAuthenticatedPageSendsPageCrcMacCrc) {
  struct Case {
    std::uint16_t address;
  };
  for (const Case c : {Case{0x00}, Case{0x40}, Case{0x45}, Case{0x61}, Case{0x80}}) {
    SCOPED_TRACE(c.address);
    Rig rig;
    for (std::uint16_t a = 0; a < 0x80; ++a)
      rig.chip.memory().load_data(a, static_cast<std::uint8_t>(a * 7));
    const Bytes challenge = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    ASSERT_EQ(rig.write_scratchpad(c.address, challenge), 0xB001);
    const std::uint8_t ta1 = static_cast<std::uint8_t>(c.address),
                       ta2 = static_cast<std::uint8_t>(c.address >> 8);
    const std::size_t data_len = 32 - (c.address & 0x1F);
    Bytes block = {0xA5, ta1, ta2};
    Bytes back = rig.exchange(block);
    Bytes first = rig.m.read(data_len + 3);
    Bytes covered = block;
    covered.insert(covered.end(), first.begin(), first.end());
    EXPECT_EQ(crc16_of(covered), 0xB001);
    EXPECT_EQ(first[data_len], 0xFF);
    const Bytes page = rig.read_memory(c.address & 0xFFE0, 32);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + data_len),
              Bytes(page.begin() + (c.address & 0x1F), page.end()));
    rig.exchange({0xA5, ta1, ta2});
    rig.m.read(data_len + 3);
    const Bytes second = rig.m.read(22);
    EXPECT_EQ(crc16_of(second), 0xB001);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 20),
              auth_page_mac(SECRET, page, challenge, c.address, CHIP));
  }
}

TEST(SimShaEeprom, ComputeNextSecretGivesTheMastersNextSecret) {
  Rig rig;
  for (std::uint16_t a = 0x20; a < 0x40; ++a)
    rig.chip.memory().load_data(a, static_cast<std::uint8_t>(0x30 + a));
  ASSERT_EQ(rig.write_scratchpad(0x20, Bytes(8, 0x00)), 0xB001);
  const Bytes page = rig.read_memory(0x20, 32);
  const Bytes mac = next_secret_mac(SECRET, page, Bytes(8, 0x00));
  const Bytes expected(mac.begin(), mac.begin() + 8);
  rig.exchange({0x33, 0x20, 0x00});
  rig.m.wait(12ms);
  EXPECT_EQ(rig.read_scratchpad().data, Bytes(8, 0xAA));
  EXPECT_EQ(rig.chip.memory().secret(), Rig::to_secret(expected));
  // The new secret authorises copies; the old one no longer does.
  EXPECT_EQ(rig.authenticated_write(0x00, DATA_A, SECRET), 0x00);
  EXPECT_EQ(rig.authenticated_write(0x00, DATA_A, expected), 0xAA);

  // Scratchpad bytes enter the computation, byte 0 with its top two bits dropped.
  Rig other;
  ASSERT_EQ(other.write_scratchpad(0x00, {0xC5, 1, 2, 3, 4, 5, 6, 7}), 0xB001);
  const Bytes m2 =
      next_secret_mac(SECRET, other.read_memory(0x00, 32), {0xC5, 1, 2, 3, 4, 5, 6, 7});
  other.exchange({0x33, 0x00, 0x00});
  EXPECT_EQ(other.chip.memory().secret(), Rig::to_secret(Bytes(m2.begin(), m2.begin() + 8)));

  // With the secret locked nothing changes.
  Rig locked;
  locked.chip.memory().load_register(0x88, 0xAA);
  ASSERT_EQ(locked.write_scratchpad(0x00, Bytes(8, 0x00)), 0xB001);
  locked.exchange({0x33, 0x00, 0x00});
  locked.m.wait(12ms);
  EXPECT_EQ(locked.read_scratchpad().data, Bytes(8, 0x00));
  EXPECT_EQ(locked.chip.memory().secret(), Rig::to_secret(SECRET));
}

TEST(SimShaEeprom, WorksAtOverdriveAfterOverdriveSkip) {
  Rig rig;
  rig.m.reset();
  rig.m.byte(0x3C);
  rig.m.speed = sim::Speed::overdrive;
  EXPECT_EQ(rig.chip.speed(), sim::Speed::overdrive);
  EXPECT_NE(rig.m.reset(), sim::Presence::none);
  rig.m.byte(0x55);
  rig.m.write(Bytes(CHIP.begin(), CHIP.end()));
  rig.m.write({0xF0, 0x90, 0x00});
  EXPECT_EQ(rig.m.read(8), Bytes(CHIP.begin(), CHIP.end()));
  // Normal-speed slots go unheard until a reset at normal speed.
  rig.m.speed = sim::Speed::normal;
  EXPECT_TRUE(rig.m.select(CHIP));
  EXPECT_EQ(rig.chip.speed(), sim::Speed::normal);
}

TEST(SimShaEeprom, ScenarioFields) {
  const auto j = nlohmann::json::parse(R"({"family": 51, "secret": "0102030405060708",
      "memory": "AABBCC", "protect_secret": true, "protect_page0": true, "factory_byte": "0x55"})");
  auto device = sim::make_device({CHIP, j});
  auto* chip = dynamic_cast<sim::ShaEeprom*>(device.get());
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->memory().secret(), (sim::Secret{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(chip->memory().read(0x02), 0xCC);
  EXPECT_EQ(chip->memory().read(0x03), 0xFF);
  EXPECT_TRUE(chip->memory().secret_locked());
  EXPECT_TRUE(chip->memory().activated(0x8D));
  EXPECT_FALSE(chip->memory().activated(0x89));
  EXPECT_EQ(chip->memory().read(0x8B), 0x55);
  EXPECT_TRUE(chip->overdrive_capable());
  for (const char* bad : {R"({"secret": "0102"})", R"({"registers": "00"})", R"({"key": 1})"}) {
    const auto b = nlohmann::json::parse(bad);
    EXPECT_THROW(sim::make_device({CHIP, b}), std::runtime_error) << bad;
  }
  const sim::Rom alt = sim::make_rom(0xB3, 7);
  EXPECT_NE(dynamic_cast<sim::ShaEeprom*>(sim::make_device({alt, nlohmann::json::object()}).get()),
            nullptr);
}

}  // namespace
