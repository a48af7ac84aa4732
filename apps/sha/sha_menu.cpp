/*
 * Carries the dialogue with one EEPROM: it finds the device, prepares its data pages and then runs
 * menu choices until the loop ends. The caller goes through sha_program_init, sha_find_device and
 * sha_startup before sha_menu_loop, because later steps use the secret, the ROM number and the
 * 0xFF fill set by earlier ones. State passes between choices in ShaProgram: a scratchpad copy
 * works with the secret, ROM number and page image last stored there. Typed entries, scratchpad
 * contents and control bytes all share input_bytes.
 */
#include "sha/sha_menu.h"

#include <cstring>

#include "devices/sha_eeprom.h"
#include "net/search.h"
#include "sha/sha_entry.h"
#include "util/console.h"

namespace {

// Data lies in 8-byte blocks from 0x00 to 0x78, 16 blocks or 128 bytes. PAGE_MASK clears the low
// five bits to give the start of a 32-byte page, so 0x2B becomes 0x20.
constexpr std::uint16_t BLOCK_STEP = 8;
constexpr std::uint16_t LAST_DATA_BLOCK = 0x78;
constexpr std::uint16_t PAGE_MASK = 0xFFE0;
constexpr std::uint16_t PAGE1_START = 0x20;

void print_bytes(const std::uint8_t* bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        std::printf("%02X ", bytes[i]);
    }
}

// A 32-byte page as four lines of eight bytes; the last line ends with last_end.
void print_page(const std::uint8_t* page, const char* last_end)
{
    for (int line = 0; line < 4; ++line) {
        print_bytes(page + 8 * line, 8);
        std::printf("%s", line == 3 ? last_end : "\n");
    }
}

// The eight-byte entry dialogue: prompt, example, eight tokens.
void ask_entry(ShaProgram& program, const char* prompt, EightByteEntry& entry)
{
    std::printf("%s", prompt);
    std::printf("AA AA AA AA AA AA AA AA  <- Example\n");
    std::fflush(stdout);
    entry_read(program.in, entry);
}

// An address right after its prompt. 0 when the line held no number (or input ended):
// the choice is then dropped and the menu shown again.
std::int16_t ask_address(ShaProgram& program, const char* prompt, std::uint16_t& address)
{
    std::printf("%s", prompt);
    std::fflush(stdout);
    std::int16_t value = 0;
    if (number_read(program.in, value) != NUMBER_OK) {
        return 0;
    }
    // Typed numbers are signed, so addresses above 32767 are reached through negative ones: -1
    // becomes 0xFFFF. A refused line never gets here, which leaves the caller's earlier address in
    // place.
    address = static_cast<std::uint16_t>(value);
    return 1;
}

// Parses an entry into destination; a refusal prints "DIDN'T PARSE".
std::int16_t parse_or_refuse(const EightByteEntry& entry, std::uint8_t* destination)
{
    if (entry_parse(entry, destination) == 0) {
        std::printf("DIDN'T PARSE\n");
        return 0;
    }
    return 1;
}

void result(std::int16_t ok, const char* success, const char* failure)
{
    std::printf("%s", ok ? success : failure);
}

// Choices 10-13: the control bytes for 0x88-0x8F, copied in under the secret's MAC.
std::int16_t write_control_bytes(ShaProgram& program, std::uint16_t activated)
{
    // Replaces whatever input_bytes held. The byte set to 0xAA is picked by its distance from
    // SHA_PROTECT_SECRET, so activated must lie within the eight bytes starting there; the other
    // seven go out as 0x00.
    program.input_bytes.fill(0x00);
    program.input_bytes[activated - SHA_PROTECT_SECRET] = 0xAA;
    // The image must be of the register page, since that is the page being copied into. It
    // replaces the data page image that an earlier choice 2 left for choice 4.
    sha_read_memory_agreed(SHA_PORT, SHA_REGISTER_PAGE, program.page_image.data());
    return sha_write_scratchpad(SHA_PORT, SHA_PROTECT_SECRET, program.input_bytes.data(), 8) &&
           sha_copy_scratchpad(SHA_PORT, SHA_PROTECT_SECRET, program.bus_master_secret.data(),
                               program.device_rom, program.page_image.data());
}

void choice_read_memory(ShaProgram& program)
{
    std::uint16_t address = 0;
    if (!ask_address(program, "\nEnter memory address to read as integer\n", address)) {
        return;
    }
    if (sha_read_memory_agreed(SHA_PORT, address, program.read_buffer.data())) {
        std::printf("\n");
        print_page(program.read_buffer.data(), "\n");
        std::printf("Read Complete\n\n\n");
    } else {
        std::printf("READ DIDN'T WORK\n\n\n");
    }
}

// First half of a manual write: it fills the scratchpad and page_image, and choice 4 then copies
// with that image. A choice in between that reloads page_image, as 10 to 13 do, leaves choice 4
// with the image of another page.
void choice_write_scratchpad(ShaProgram& program)
{
    EightByteEntry entry;
    ask_entry(program, "\nEnter the 8 bytes of data to be written.\n", entry);
    // The address is asked for before the entry is checked, so that a bad entry does not leave its
    // address line in the stream to be taken as a menu choice.
    if (!ask_address(program, "\nNow enter the address as an integer.\n", program.address)) {
        return;
    }
    if (!parse_or_refuse(entry, program.input_bytes.data())) {
        return;
    }
    // Reads the whole enclosing page, for address 40 the one starting at 32, because the later
    // copy is given the page contents as well as the address.
    sha_read_memory_agreed(SHA_PORT, program.address & PAGE_MASK, program.page_image.data());
    result(sha_write_scratchpad(SHA_PORT, program.address, program.input_bytes.data(), 8),
           "Write complete\n\n\n", "WRITE DIDN'T WORK\n\n\n");
}

void choice_read_scratchpad(ShaProgram& program)
{
    std::printf("\n");
    std::uint16_t target = 0;
    std::uint8_t es = 0;
    if (sha_read_scratchpad(SHA_PORT, target, es, program.input_bytes.data())) {
        std::printf("Address is:   %d\n", target);
        std::printf("E/S Data is:  %02X\n", es);
        std::printf("Scratch pad data is:\n");
        print_bytes(program.input_bytes.data(), 8);
        std::printf("\n\n\n");
    } else {
        std::printf("READ DIDN'T WORK\n\n\n");
    }
}

// Relies on page_image as it stands: nothing here reads the page, so the address must belong to
// the page that choice 2 last read.
void choice_copy_scratchpad(ShaProgram& program)
{
    if (!ask_address(program, "\nEnter address to copy to as an integer.\n", program.address)) {
        return;
    }
    result(sha_copy_scratchpad(SHA_PORT, program.address, program.bus_master_secret.data(),
                               program.device_rom, program.page_image.data()),
           "Copy Scratch Pad Complete\n\n\n", "COPY DIDN'T WORK\n\n\n");
}

void choice_load_first_secret(ShaProgram& program)
{
    EightByteEntry entry;
    ask_entry(program, "\nEnter the 8 bytes of data to be written.\n", entry);
    if (!ask_address(program,
                     "\nEnter the address where you want to load the secret as an integer.\n",
                     program.address)) {
        return;
    }
    if (!parse_or_refuse(entry, program.input_bytes.data())) {
        return;
    }
    const std::int16_t ok =
        sha_load_first_secret(SHA_PORT, program.address, program.input_bytes.data(), 8);
    // The program's secret follows the device only when the load went to the secret's own address;
    // a load elsewhere is plain data and must not change the secret that later copies use.
    if (ok && program.address == SHA_SECRET_ADDRESS) {
        program.bus_master_secret = program.input_bytes;
    }
    result(ok, "Load Complete\n\n\n", "LOAD DIDN'T WORK\n\n\n");
}

void choice_compute_next_secret(ShaProgram& program)
{
    if (!ask_address(program, "\nEnter the address for the page of data to use in computation\n",
                     program.address)) {
        return;
    }
    if (sha_compute_next_secret(SHA_PORT, program.address, program.bus_master_secret.data())) {
        print_bytes(program.bus_master_secret.data(), 8);
        std::printf("\n");
        std::printf("Next secret is complete\n\n\n");
    } else {
        std::printf("NEXT SECRET DIDN'T WORK\n\n\n");
    }
}

void choice_read_auth_page(ShaProgram& program)
{
    EightByteEntry entry;
    ask_entry(program, "\nEnter the 8 bytes of challenge to use.\n", entry);
    if (!ask_address(program, "\nEnter address of page to read authenticate\n", program.address)) {
        return;
    }
    if (!parse_or_refuse(entry, program.input_bytes.data())) {
        return;
    }
    if (sha_read_auth_page(SHA_PORT, program.address, program.bus_master_secret.data(),
                           program.device_rom, program.read_buffer.data(),
                           program.input_bytes.data())) {
        std::printf("\n");
        print_page(program.read_buffer.data(), "\n\n");
        std::printf("Read Authenticate Complete\n\n\n");
    } else {
        std::printf("READ DIDN'T WORK\n\n\n");
    }
}

void choice_load_secret(ShaProgram& program)
{
    EightByteEntry entry;
    ask_entry(program, "\nEnter 8 byte secret you wish to load/change\n", entry);
    if (!parse_or_refuse(entry, program.input_bytes.data())) {
        return;
    }
    const std::int16_t ok =
        sha_load_first_secret(SHA_PORT, SHA_SECRET_ADDRESS, program.input_bytes.data(), 8);
    // Changing the program's copy only after a successful load keeps it equal to what the device
    // was given; if the load fails, the old secret stays in use.
    if (ok) {
        program.bus_master_secret = program.input_bytes;
    }
    result(ok, "Secret Loaded\n\n\n", "SECRET NOT LOADED\n\n\n");
}

// Changes only the program's copy and sends nothing to the device, so it serves to match a device
// that already holds a different secret.
void choice_change_bus_master_secret(ShaProgram& program)
{
    EightByteEntry entry;
    ask_entry(program, "\nEnter 8 byte secret you wish to load for Bus Master\n", entry);
    if (!parse_or_refuse(entry, program.input_bytes.data())) {
        return;
    }
    program.bus_master_secret = program.input_bytes;
    std::printf("Bus Master Secret Changed.\n");
}

void choice_control(ShaProgram& program, std::uint16_t activated, const char* success,
                    const char* failure)
{
    std::printf("\n");
    result(write_control_bytes(program, activated), success, failure);
}

void choice_print_secret(ShaProgram& program)
{
    std::printf("\nThe Current Bus Master Secret is:\n");
    print_bytes(program.bus_master_secret.data(), 8);
    std::printf("\n\n\n");
}

void print_menu()
{
    std::printf("PICK AN OPERATION:\n\n");
    std::printf("(1)  Read memory\n");
    std::printf("(2)  Write scratchpad\n");
    std::printf("(3)  Read scratchpad\n");
    std::printf("(4)  Copy scratchpad\n");
    std::printf("(5)  Load First Secret with Address\n");
    std::printf("(6)  Compute Next Secret\n");
    std::printf("(7)  Read Auth page\n");
    std::printf("(8)  Change/Load Secret Only\n");
    std::printf("(9)  Change Bus Master Secret\n");
    std::printf("(10) Write Protect Secret\n");
    std::printf("(11) Write Protect pages 0 to 3\n");
    std::printf("(12) EPROM mode control for page 1\n");
    std::printf("(13) Write Protect page 0 only\n");
    std::printf("(14) Print Current Bus Master Secret.\n");
    std::printf("(15) QUIT\n");
    std::fflush(stdout);
}

bool is_sha_family(const RomNumber& rom)
{
    return rom[0] == SHA_FAMILY || rom[0] == SHA_FAMILY_ALT;
}

// The secret is protected and the pages are not: take the current secret, then
// rewrite every writable data block with authenticated copies.
void startup_rewrite(ShaProgram& program)
{
    EightByteEntry entry;
    ask_entry(program, "Please Enter the Current Secret\n", entry);
    if (entry_parse(entry, program.input_bytes.data()) != 0) {
        std::printf("The secret read was:\n");
        for (int i = 0; i < 8; ++i) {
            program.bus_master_secret[i] = program.input_bytes[i];
            std::printf("%02X ", program.bus_master_secret[i]);
            // Puts the buffer back to 0xFF, because the loop below writes input_bytes as the data
            // of each block.
            program.input_bytes[i] = 0xFF;
        }
        std::printf("\n");
    } else {
        std::printf("DIDN'T PARSE\n");
    }
    std::printf("\n");

    // read_buffer still holds the register page that sha_startup read, so nothing before this line
    // may reuse it.
    const std::uint8_t page0_protect = program.read_buffer[SHA_PROTECT_PAGE0 - SHA_REGISTER_PAGE];
    // With page 0 protected the loop covers 0x20 to 0x78, 12 blocks; otherwise it covers all 16
    // from 0x00.
    const std::uint16_t first = sha_activated(page0_protect) ? PAGE1_START : 0x00;
    for (std::uint16_t block = first; block <= LAST_DATA_BLOCK; block += BLOCK_STEP) {
        // Read again for each block, not once per page, because the copy before it may have
        // changed the page: once 0x20 is copied, the image used for 0x28 must already show the new
        // bytes.
        sha_read_memory_agreed(SHA_PORT, block & PAGE_MASK, program.page_image.data());
        if (sha_write_scratchpad(SHA_PORT, block, program.input_bytes.data(), 8)) {
            sha_copy_scratchpad(SHA_PORT, block, program.bus_master_secret.data(),
                                program.device_rom, program.page_image.data());
        }
    }
}

}  // namespace

std::int16_t sha_program_init(ShaProgram& program, const char* default_secret)
{
    program.input_bytes.fill(0xFF);
    const auto length = std::strlen(default_secret);
    if (length != 2 * SHA_SECRET_SIZE) {
        return 0;
    }
    std::array<std::uint8_t, SHA_SECRET_SIZE> secret{};
    // The size is one more than the secret because parse_hex_text stores at most size - 1 bytes.
    // Parsing into a local array means a refused default leaves bus_master_secret unchanged.
    if (parse_hex_text(default_secret, static_cast<std::int16_t>(length), secret.data(),
                       SHA_SECRET_SIZE + 1) != SHA_SECRET_SIZE) {
        return 0;
    }
    program.bus_master_secret = secret;
    return 1;
}

std::int16_t sha_find_device(ShaProgram& program)
{
    std::int16_t found = search_first(SHA_PORT, 1, 0);
    rom_number(SHA_PORT, program.device_rom, ROM_GET);
    // device_rom is fetched after each search step because this loop tests it; the walk stops at
    // the first matching family or when the search finds nothing further.
    while (found && !is_sha_family(program.device_rom)) {
        found = search_next(SHA_PORT, 1, 0);
        rom_number(SHA_PORT, program.device_rom, ROM_GET);
    }
    return is_sha_family(program.device_rom) ? 1 : 0;
}

// Picks one of three courses from the register bytes. With neither SHA_PROTECT_SECRET nor
// SHA_CONTROL_8B activated, the blocks are loaded directly, without a secret. With either
// activated, the current secret is asked for and the blocks are rewritten by authenticated copies,
// unless the pages are protected too: then only the secret is taken. If the register page cannot
// be read, nothing is prepared and the caller goes on to the menu.
void sha_startup(ShaProgram& program)
{
    if (!sha_read_memory_agreed(SHA_PORT, SHA_REGISTER_PAGE, program.read_buffer.data())) {
        return;
    }
    const auto reg = [&program](std::uint16_t address) {
        return program.read_buffer[address - SHA_REGISTER_PAGE];
    };
    if (sha_activated(reg(SHA_PROTECT_SECRET)) || sha_activated(reg(SHA_CONTROL_8B))) {
        if (sha_activated(reg(SHA_PROTECT_PAGES))) {
            // Nothing can be written: only learn the secret.
            EightByteEntry entry;
            ask_entry(program, "Please Enter the Current Secret\n", entry);
            if (entry_parse(entry, program.bus_master_secret.data()) != 0) {
                std::printf("The secret that was read:\n");
                print_bytes(program.bus_master_secret.data(), 8);
                std::printf("\n");
            } else {
                std::printf("DIDN'T PARSE\n");
            }
            return;
        }
        startup_rewrite(program);
        return;
    }

    // input_bytes still holds the 0xFF fill from sha_program_init, so this loop sets the data
    // pages to 0xFF. A failed block is reported by its decimal address, 0x78 as 120, and the loop
    // goes on.
    for (std::uint16_t block = 0x00; block <= LAST_DATA_BLOCK; block += BLOCK_STEP) {
        if (!sha_load_first_secret(SHA_PORT, block, program.input_bytes.data(), 8)) {
            std::printf("MEMORY ADDRESS %d DIDN'T WRITE\n", block);
        }
    }
    std::printf("Current Bus Master Secret Is:\n");
    print_bytes(program.bus_master_secret.data(), 8);
    std::printf("\n");
}

void sha_menu_run(ShaProgram& program, std::int16_t choice)
{
    switch (choice) {
    case 1: choice_read_memory(program); break;
    case 2: choice_write_scratchpad(program); break;
    case 3: choice_read_scratchpad(program); break;
    case 4: choice_copy_scratchpad(program); break;
    case 5: choice_load_first_secret(program); break;
    case 6: choice_compute_next_secret(program); break;
    case 7: choice_read_auth_page(program); break;
    case 8: choice_load_secret(program); break;
    case 9: choice_change_bus_master_secret(program); break;
    case 10:
        choice_control(program, SHA_PROTECT_SECRET, "Secret Locked\n\n\n", "SECRET NOT LOCKED\n\n\n");
        break;
    case 11:
        choice_control(program, SHA_PROTECT_PAGES, "Pages 0 to 3 write protected\n\n\n",
                       "PAGES NOT WRITE PROTECTED\n\n\n");
        break;
    case 12:
        choice_control(program, SHA_EPROM_MODE_PAGE1, "EPROM mode control activated for page 1.\n\n\n",
                       "EPROM PROGRAMMING DIDN'T WORK\n\n\n");
        break;
    case 13:
        choice_control(program, SHA_PROTECT_PAGE0, "Page 0 Write-protected\n\n\n",
                       "NOT WRITE-PROTECTED\n\n\n");
        break;
    case 14: choice_print_secret(program); break;
    default: break;
    }
    std::fflush(stdout);
}

void sha_menu_loop(ShaProgram& program)
{
    while (ctrl_c_pressed() == 0) {
        print_menu();
        std::int16_t choice = 0;
        const std::int16_t read = number_read(program.in, choice);
        if (read == NUMBER_END) {
            return;
        }
        // number_read has already dropped the rest of the bad line, so the menu is shown again
        // without meeting the same text twice.
        if (read == NUMBER_BAD) {
            continue;
        }
        if (choice == CHOICE_QUIT) {
            return;
        }
        sha_menu_run(program, choice);
    }
}
