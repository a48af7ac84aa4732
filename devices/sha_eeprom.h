#pragma once
// Driver for the KT956 SHA-1 EEPROM (family 0x33, also seen as 0xB3). Every operation
// selects the device named by the port's current_rom at overdrive speed, exchanges
// whole blocks without a bus reset and checks the device's CRC16s. Results are 1 for
// success and 0 for failure; most failures print one upper-case line on standard
// output. The driver records no ErrorCode of its own.

#include <array>
#include <cstdint>

#include "devices/sha1_mac.h"
#include "util/types.h"

inline constexpr std::uint8_t SHA_FAMILY = 0x33;
inline constexpr std::uint8_t SHA_FAMILY_ALT = 0xB3;

// Memory map.
inline constexpr std::uint16_t SHA_DATA_END = 0x80;           // data pages 0-3 below
inline constexpr std::uint16_t SHA_SECRET_ADDRESS = 0x80;     // the 8-byte secret
inline constexpr std::uint16_t SHA_REGISTER_PAGE = 0x80;      // 32 bytes 0x80-0x9F
inline constexpr std::uint16_t SHA_PROTECT_SECRET = 0x88;     // secret write-protect
inline constexpr std::uint16_t SHA_PROTECT_PAGES = 0x89;      // pages 0-3 write-protect
inline constexpr std::uint16_t SHA_CONTROL_8B = 0x8B;
inline constexpr std::uint16_t SHA_EPROM_MODE_PAGE1 = 0x8C;   // EPROM mode for page 1
inline constexpr std::uint16_t SHA_PROTECT_PAGE0 = 0x8D;      // page 0 write-protect

// Device memory commands.
inline constexpr std::uint8_t SHA_READ_MEMORY = 0xF0;
inline constexpr std::uint8_t SHA_WRITE_SCRATCHPAD = 0x0F;
inline constexpr std::uint8_t SHA_READ_SCRATCHPAD = 0xAA;
inline constexpr std::uint8_t SHA_LOAD_FIRST_SECRET = 0x5A;
inline constexpr std::uint8_t SHA_COPY_SCRATCHPAD = 0x55;
inline constexpr std::uint8_t SHA_COMPUTE_NEXT_SECRET = 0x33;
inline constexpr std::uint8_t SHA_READ_AUTH_PAGE = 0xA5;
// ROM command that moves every device on the bus to overdrive speed.
inline constexpr std::uint8_t ROM_OVERDRIVE_SKIP = 0x3C;

// 1 for a control byte value that activates its function (0xAA or 0x55).
std::int16_t sha_activated(std::uint8_t value);

// Per port: 1 while device and adapter have been put into overdrive by sha_select.
extern std::array<std::uint8_t, PORT_SLOTS> sha_overdrive;

// Verifies the device at overdrive speed, moving it there first when needed (up to
// four verifications). 1 only when it answered at overdrive speed.
std::int16_t sha_select(PortNumber port);
// 32 bytes from address on into out (no CRC on this command).
std::int16_t sha_read_memory(PortNumber port, std::uint16_t address, std::uint8_t* out);
// Reads for one agreed read of memory, at most.
inline constexpr int SHA_AGREED_READS = 4;
// sha_read_memory again until two reads in a row came back alike (a failed read between
// them not counted), up to SHA_AGREED_READS reads; only then are the bytes put into out
// (32 bytes) and 1 returned. With no check code on the command, this is what keeps a
// byte damaged on the line from passing for the chip's. out is untouched on 0.
std::int16_t sha_read_memory_agreed(PortNumber port, std::uint16_t address, std::uint8_t* out);
// count bytes of data into the scratchpad, target address `address`; CRC16 checked.
// A count that does not fit one block (more than BLOCK_MAX - 5) is refused.
std::int16_t sha_write_scratchpad(PortNumber port, std::uint16_t address, const std::uint8_t* data,
                                  std::int16_t count);
// The target address, the E/S byte and the 8 data bytes of the scratchpad; CRC16 checked.
std::int16_t sha_read_scratchpad(PortNumber port, std::uint16_t& address_out, std::uint8_t& es_out,
                                 std::uint8_t* data_out);
// Loads data through the scratchpad without a MAC: the secret at 0x80, data below it.
// Refused with a message when the protection bytes forbid it.
std::int16_t sha_load_first_secret(PortNumber port, std::uint16_t address, const std::uint8_t* data,
                                   std::int16_t count);
// Copies the scratchpad into memory, authorised by the MAC of secret, rom, the
// scratchpad and bytes 0-27 of page (the 32-byte image of the target's page).
std::int16_t sha_copy_scratchpad(PortNumber port, std::uint16_t address, const std::uint8_t* secret,
                                 const RomNumber& rom, const std::uint8_t* page);
// Makes the device compute its next secret from the page at address and replaces the
// 8 bytes of secret with the bus master's copy of it, before the device is told to.
std::int16_t sha_compute_next_secret(PortNumber port, std::uint16_t address, std::uint8_t* secret);
// Sets the 8-byte challenge (at the start of the page holding address), reads that
// page with its MAC into page_out (32 bytes) and checks the MAC against the one
// computed from secret.
std::int16_t sha_read_auth_page(PortNumber port, std::uint16_t address, const std::uint8_t* secret,
                                const RomNumber& rom, std::uint8_t* page_out,
                                const std::uint8_t* challenge);
