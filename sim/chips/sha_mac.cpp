/*
 * Lays out the chip's three kinds of hash block and turns a block into a MAC. Each builder puts
 * the secret's halves at bytes 0-3 and 48-51 and finishes with put_tail. sha_mac passes only the
 * first 55 bytes to libcrypto, which adds the same padding itself, so a block with a different
 * tail would give a MAC that does not match its bytes.
 */
#include "sim/chips/sha_mac.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace sim {

namespace {

constexpr std::array<std::uint32_t, 5> SHA1_START = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu,
                                                     0x10325476u, 0xC3D2E1F0u};
constexpr std::size_t MESSAGE_LENGTH = 55;

void put_tail(MacBlock& block) {
  // A 1 bit, zeros, then the message length 440 bits (0x01B8), most significant first.
  block[55] = 0x80;
  std::fill(block.begin() + 56, block.begin() + 62, std::uint8_t{0});
  block[62] = 0x01;
  block[63] = 0xB8;
}

}  // namespace

Mac sha_mac(const MacBlock& block) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(block.data(), MESSAGE_LENGTH, digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != 20) {
    std::abort();  // libcrypto without SHA-1 cannot run this chip at all
  }
  Mac mac{};
  // Digest word i is big-endian at 4i; the chip's word is that minus the start value,
  // and the bus carries e first, each word least significant byte first.
  for (int i = 0; i < 5; ++i) {
    // Each byte is widened before shifting, so a top byte of 0x80 or more does not shift into the
    // sign bit of an int.
    const std::uint32_t word =
        (std::uint32_t{digest[4 * i]} << 24) | (std::uint32_t{digest[4 * i + 1]} << 16) |
        (std::uint32_t{digest[4 * i + 2]} << 8) | std::uint32_t{digest[4 * i + 3]};
    // Unsigned subtraction wraps modulo 2^32, undoing SHA-1's final addition: for i = 0, word
    // 0x00000001 gives 0x98BADD00.
    const std::uint32_t value = word - SHA1_START[i];
    // Reverses the word order: word 0 lands in bytes 16-19 and word 4 in bytes 0-3.
    const int slot = 4 - i;
    for (int b = 0; b < 4; ++b) {
      mac[4 * slot + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
  }
  return mac;
}

MacBlock mac_block_copy(const Secret& secret, const PageImage& page, const ScratchData& scratch,
                        std::uint16_t target_address, const RomBytes& rom) {
  MacBlock block{};
  std::copy_n(secret.begin(), 4, block.begin());
  // Only 28 page bytes fit before the scratchpad at 32, so the page's last four bytes do not
  // affect this MAC.
  std::copy_n(page.begin(), 28, block.begin() + 4);
  std::copy_n(scratch.begin(), 8, block.begin() + 32);
  // The page number: 0x0040 gives 2, and the register row at 0x88 gives 4.
  block[40] = static_cast<std::uint8_t>((target_address >> 5) & 0x07);
  std::copy_n(rom.begin(), 7, block.begin() + 41);
  std::copy_n(secret.begin() + 4, 4, block.begin() + 48);
  block[52] = block[53] = block[54] = 0xFF;
  put_tail(block);
  return block;
}

MacBlock mac_block_next_secret(const Secret& secret, const PageImage& page,
                               const ScratchData& scratch) {
  MacBlock block{};
  std::copy_n(secret.begin(), 4, block.begin());
  std::copy_n(page.begin(), 32, block.begin() + 4);
  block[36] = block[37] = block[38] = block[39] = 0xFF;
  // The top two bits are dropped, so 0xFF is hashed as 0x3F and this byte stays below the 0x40
  // that marks an authenticated page.
  block[40] = static_cast<std::uint8_t>(scratch[0] & 0x3F);
  std::copy_n(scratch.begin() + 1, 7, block.begin() + 41);
  std::copy_n(secret.begin() + 4, 4, block.begin() + 48);
  block[52] = block[53] = block[54] = 0xFF;
  put_tail(block);
  return block;
}

MacBlock mac_block_auth_page(const Secret& secret, const PageImage& page,
                             const ScratchData& scratch, std::uint16_t target_address,
                             const RomBytes& rom) {
  MacBlock block{};
  std::copy_n(secret.begin(), 4, block.begin());
  std::copy_n(page.begin(), 32, block.begin() + 4);
  block[36] = block[37] = block[38] = block[39] = 0xFF;
  // Address bit 0 moves to bit 3 beside the page number: 0x0021 gives 0x40 + 0x08 + 0x01 = 0x49.
  block[40] = static_cast<std::uint8_t>(0x40 | ((target_address & 0x01) << 3) |
                                        ((target_address >> 5) & 0x07));
  std::copy_n(rom.begin(), 7, block.begin() + 41);
  std::copy_n(secret.begin() + 4, 4, block.begin() + 48);
  // Scratchpad bytes 4-6 enter the hash, so a master that writes new values there gets a fresh MAC
  // for an unchanged page.
  std::copy_n(scratch.begin() + 4, 3, block.begin() + 52);
  put_tail(block);
  return block;
}

Secret next_secret_from(const Mac& mac) {
  Secret secret{};
  std::copy_n(mac.begin(), 8, secret.begin());
  return secret;
}

}  // namespace sim
