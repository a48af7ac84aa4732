#pragma once
// The SHA EEPROM program's dialogue: the start-up secret handling and page preparation,
// and the fifteen-item menu over the KT956 driver. All device work is on port 0.

#include <array>
#include <cstdint>
#include <cstdio>

#include "devices/sha1_mac.h"
#include "util/types.h"

inline constexpr PortNumber SHA_PORT = 0;
inline constexpr std::int16_t CHOICE_QUIT = 15;

// Everything that links one menu choice to the next; owned by the program's main.
struct ShaProgram {
    std::array<std::uint8_t, SHA_SECRET_SIZE> bus_master_secret{};
    std::array<std::uint8_t, 8> input_bytes{};
    RomNumber device_rom{};
    std::array<std::uint8_t, SHA_PAGE_SIZE> page_image{};
    std::array<std::uint8_t, SHA_PAGE_SIZE> read_buffer{};
    std::uint16_t address = 0;  // shared by choices 2, 4, 5, 6 and 7
    std::FILE* in = stdin;
};

// input_bytes := eight 0xFF, bus_master_secret := default_secret (16 hex digits).
// Returns 0 when the default is not 16 hex digits.
std::int16_t sha_program_init(ShaProgram& program, const char* default_secret);

// Searches port 0 for a device of family 0x33 or 0xB3 and leaves it in current_rom and
// device_rom. 1 when found.
std::int16_t sha_find_device(ShaProgram& program);

// Reads the register page and, depending on its protection bytes, asks for the current
// secret and prepares data pages 0-3.
void sha_startup(ShaProgram& program);

// Prints the menu and runs choices until QUIT or the end of input; returns then.
void sha_menu_loop(ShaProgram& program);

// Runs one menu choice 1-14 (any other number does nothing).
void sha_menu_run(ShaProgram& program, std::int16_t choice);
