/*
 * Reads, writes and authenticates the memory of a SHA-1 device that is used at overdrive speed.
 * Operations start with sha_select and then exchange blocks without a further bus reset, so each
 * command depends on the selection just made. Data reaches the device through its scratchpad,
 * which is read back to obtain the target address and E/S byte for the load and copy commands. The
 * keyed operations rebuild the device's own MAC input from what it reports and compute the result
 * on this side. Per port, the code shares the overdrive flag and the running CRC16.
 */
#include "devices/sha_eeprom.h"

#include <algorithm>
#include <cstdio>

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "net/crc.h"
#include "net/select.h"
#include "serial/timer.h"

// Not 0 while the port's device is taken to be in overdrive. sha_select sets it after a speed
// change and clears it when the adapter has dropped back or the device stops answering.
std::array<std::uint8_t, PORT_SLOTS> sha_overdrive{};

namespace {

// Starting from normal speed uses up two attempts even when all goes well: one to confirm and
// switch, one to confirm in overdrive.
constexpr int SELECT_ATTEMPTS = 4;
constexpr std::int16_t SPEED_ARG_NORMAL = 0;
constexpr std::int16_t SPEED_ARG_OVERDRIVE = 1;
constexpr std::int16_t WRITE_SCRATCHPAD_OVERHEAD = 5;  // command, TA1, TA2, two CRC bytes
// Clears the low five bits, leaving the start of a 32-byte page: 0x0047 becomes 0x0040.
constexpr std::uint16_t PAGE_MASK = 0xFFE0;

// Waits (ms) the device needs for its internal work before it answers.
constexpr std::int32_t LOAD_WAIT_MS = 10;
constexpr std::int32_t COPY_MAC_WAIT_MS = 2;
constexpr std::int32_t COPY_DONE_WAIT_MS = 10;
constexpr std::int32_t NEXT_SECRET_WAIT_MS = 12;

// Completion bytes read after load first secret and copy scratchpad.
constexpr std::uint8_t DONE_AA = 0xAA;
constexpr std::uint8_t DONE_55 = 0x55;
constexpr std::uint8_t COPY_PROTECTED = 0xFF;
constexpr std::uint8_t COPY_MAC_MISMATCH = 0x00;

std::uint8_t low_byte(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value & 0xFF);
}

std::uint8_t high_byte(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value >> 8);
}

// CRC16 from 0 over count bytes.
std::uint16_t crc16_over(PortNumber port, const std::uint8_t* bytes, int count)
{
    // Restarts the port's running CRC16. A later crc16_add_block goes on from the value left here,
    // so no other CRC work on the port may come between the two.
    crc16_seed(port, 0);
    return crc16_add_block(port, bytes, static_cast<std::size_t>(count));
}

std::int16_t completion_ok(std::int16_t value)
{
    return value == DONE_AA || value == DONE_55;
}

// 1 when a CRC16 check ended at CRC16_GOOD; otherwise prints what failed and the residue.
std::int16_t residue_good(std::uint16_t residue, const char* failure)
{
    if (residue != CRC16_GOOD) {
        std::printf("%s %04X\n", failure, residue);
        return 0;
    }
    return 1;
}

// The 20 MAC bytes, in the order the device sends and expects them, for input.
void mac_bytes_of(const MacBlock& input, MacBytes& mac)
{
    std::uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
    sha1_mac(input, a, b, c, d, e);
    sha1_mac_bytes(a, b, c, d, e, mac);
}

// The page and then the scratchpad, the device's own inputs to the MAC it computes next.
std::int16_t read_page_and_scratchpad(PortNumber port, std::uint16_t page_start, std::uint8_t* page,
                                      std::uint16_t& target, std::uint8_t& es,
                                      std::uint8_t* scratch)
{
    if (!sha_read_memory_agreed(port, page_start, page)) {
        std::printf("ERROR DUE TO READING MEMORY PAGE DATA\n");
        return 0;
    }
    if (!sha_read_scratchpad(port, target, es, scratch)) {
        std::printf("ERROR DUT TO READING SCRATCH PAD DATA\n");
        return 0;
    }
    return 1;
}

}  // namespace

std::int16_t sha_activated(std::uint8_t value)
{
    return value == 0xAA || value == 0x55;
}

// Returns 1 only from a pass that confirmed the device with the overdrive flag set. The device
// looked for is the port's current_rom, which the caller must have set. The callers' exchanges
// pass 0 for do_reset and so rely on the selection this confirmation leaves behind.
std::int16_t sha_select(PortNumber port)
{
    for (int attempt = 0; attempt < SELECT_ATTEMPTS; ++attempt) {
        // After a failed exchange the link re-detects the adapter at normal speed; a
        // flag left set would then let the device be used at normal speed.
        if (sha_overdrive[port] && adapter_speed[port] != SPEED_OVERDRIVE) {
            sha_overdrive[port] = 0;
        }
        if (device_confirm(port, 0)) {
            if (sha_overdrive[port]) {
                return 1;
            }
            // The device answered at normal speed: move it and the adapter to
            // overdrive, then verify again at the new speed.
            if (bus_reset(port) && bus_send_byte(port, ROM_OVERDRIVE_SKIP)) {
                // No return here: the next pass has to find the device at the new speed. If the
                // adapter does not change speed the flag stays 0 and the next pass tries the
                // switch again.
                sha_overdrive[port] = bus_set_speed(port, SPEED_ARG_OVERDRIVE) ? 1 : 0;
            }
        } else if (sha_overdrive[port]) {
            // No answer in overdrive: go back to normal speed, so that the next pass can find a
            // device that has left overdrive.
            bus_set_speed(port, SPEED_ARG_NORMAL);
            sha_overdrive[port] = 0;
        }
    }
    return 0;
}

// Reads 32 bytes from address on, with no CRC16 in the exchange; sha_read_memory_agreed makes up
// for that by comparing reads. out is written only on success.
std::int16_t sha_read_memory(PortNumber port, std::uint16_t address, std::uint8_t* out)
{
    if (!sha_select(port)) {
        return 0;
    }
    std::array<std::uint8_t, 3 + SHA_PAGE_SIZE> block{};
    // Bytes of all ones are the read slots: they leave the line free for the device to drive.
    block.fill(0xFF);
    block[0] = SHA_READ_MEMORY;
    block[1] = low_byte(address);
    block[2] = high_byte(address);
    if (!bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(block.size()))) {
        return 0;
    }
    for (int i = 0; i < SHA_PAGE_SIZE; ++i) {
        out[i] = block[3 + i];
    }
    return 1;
}

// Accepts a page once two successive successful reads are equal. A failed read uses up a try but
// keeps the last good page, so A, failure, A agrees. A, B, A does not, because only the latest
// page is kept for comparison.
std::int16_t sha_read_memory_agreed(PortNumber port, std::uint16_t address, std::uint8_t* out)
{
    std::array<std::uint8_t, SHA_PAGE_SIZE> last{};
    std::array<std::uint8_t, SHA_PAGE_SIZE> read{};
    bool have_last = false;
    for (int i = 0; i < SHA_AGREED_READS; ++i) {
        if (!sha_read_memory(port, address, read.data())) {
            continue;
        }
        if (have_last && read == last) {
            std::copy(read.begin(), read.end(), out);
            return 1;
        }
        last = read;
        have_last = true;
    }
    return 0;
}

std::int16_t sha_write_scratchpad(PortNumber port, std::uint16_t address, const std::uint8_t* data,
                                  std::int16_t count)
{
    // The data must share one block with the five overhead bytes; the check comes before any bus
    // traffic.
    if (count < 0 || count > BLOCK_MAX - WRITE_SCRATCHPAD_OVERHEAD) {
        return 0;
    }
    if (!sha_select(port)) {
        return 0;
    }
    std::array<std::uint8_t, BLOCK_MAX> block{};
    int length = 0;
    block[length++] = SHA_WRITE_SCRATCHPAD;
    block[length++] = low_byte(address);
    block[length++] = high_byte(address);
    for (int i = 0; i < count; ++i) {
        block[length++] = data[i];
    }
    // Taken before the exchange, while the block still holds the bytes to be sent; afterwards it
    // holds what came back from the bus.
    crc16_over(port, block.data(), length);
    block[length++] = 0xFF;
    block[length++] = 0xFF;
    if (!bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(length))) {
        return 0;
    }
    // Running the two received CRC bytes through the same CRC must end at the fixed residue
    // CRC16_GOOD, so the CRC value itself is never extracted.
    return residue_good(crc16_add_block(port, &block[length - 2], 2), "ERROR DUE TO CRC");
}

std::int16_t sha_read_scratchpad(PortNumber port, std::uint16_t& address_out, std::uint8_t& es_out,
                                 std::uint8_t* data_out)
{
    if (!sha_select(port)) {
        return 0;
    }
    // command, TA1, TA2, E/S, 8 data bytes, 2 CRC bytes
    std::array<std::uint8_t, 14> block{};
    block.fill(0xFF);
    block[0] = SHA_READ_SCRATCHPAD;
    if (!bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(block.size()))) {
        return 0;
    }
    // Low byte first: 0x40, 0x00 gives 0x0040. Address and E/S are stored before the CRC check, so
    // they count only when the function returns 1; data_out is left alone on a bad CRC.
    address_out = static_cast<std::uint16_t>(block[1] | (block[2] << 8));
    es_out = block[3];
    if (!residue_good(crc16_over(port, block.data(), static_cast<int>(block.size())),
                      "ERROR DUE TO CRC")) {
        return 0;
    }
    for (int i = 0; i < SHA_SCRATCHPAD_SIZE; ++i) {
        data_out[i] = block[4 + i];
    }
    return 1;
}

// Checks the protection registers, writes data to the scratchpad, reads it back and then sends the
// load command. Each of these steps selects the device anew.
std::int16_t sha_load_first_secret(PortNumber port, std::uint16_t address, const std::uint8_t* data,
                                   std::int16_t count)
{
    // An unreadable register page skips the checks; the device refuses on its own.
    std::array<std::uint8_t, SHA_PAGE_SIZE> reg{};
    if (sha_read_memory(port, SHA_REGISTER_PAGE, reg.data())) {
        // Turns a register's memory address into an index into the page just read; the address
        // must lie within the 32 bytes from SHA_REGISTER_PAGE on.
        const auto at = [&reg](std::uint16_t a) { return reg[a - SHA_REGISTER_PAGE]; };
        // This check applies whatever the address is; the two below depend on it.
        if (sha_activated(at(SHA_PROTECT_SECRET))) {
            std::printf("SECRET IS WRITE PROTECTED CAN NOT LOAD FIRST SECRET\n");
            return 0;
        }
        // Page 0 can be protected alone or along with the others, so it is tested first: with
        // SHA_PROTECT_PAGES activated, address 0x10 gets this message and not the next one.
        if (address < 0x20 && (sha_activated(at(SHA_PROTECT_PAGES)) ||
                               sha_activated(at(SHA_PROTECT_PAGE0)))) {
            std::printf("PAGE 0 IS WRITE PROTECTED\n");
            return 0;
        }
        if (address < SHA_DATA_END && sha_activated(at(SHA_PROTECT_PAGES))) {
            std::printf("PAGE 0 TO 3 WRITE PROTECTED\n");
            return 0;
        }
    }

    std::uint16_t target = 0;
    std::uint8_t es = 0;
    std::array<std::uint8_t, SHA_SCRATCHPAD_SIZE> readback{};
    if (!sha_write_scratchpad(port, address, data, count) ||
        !sha_read_scratchpad(port, target, es, readback.data())) {
        std::printf("ERROR DUE TO READ/WRITE\n");
        return 0;
    }

    if (!sha_select(port)) {
        return 0;
    }
    // The load command carries the address and E/S byte as the device reported them, not the
    // address argument.
    std::array<std::uint8_t, 4> block = {SHA_LOAD_FIRST_SECRET, low_byte(target), high_byte(target),
                                         es};
    if (!bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(block.size()))) {
        return 0;
    }
    timer_delay(LOAD_WAIT_MS);
    if (completion_ok(bus_fetch_byte(port))) {
        return 1;
    }
    std::printf("ERROR DUE TO INVALID LOAD\n");
    return 0;
}

// Copies what an earlier sha_write_scratchpad left in the scratchpad into memory. address must lie
// in the page written to, since it supplies the page number in the MAC, while the command itself
// uses the address read back. page must hold the page's present content, or the two MACs will
// differ.
std::int16_t sha_copy_scratchpad(PortNumber port, std::uint16_t address, const std::uint8_t* secret,
                                 const RomNumber& rom, const std::uint8_t* page)
{
    std::uint16_t target = 0;
    std::uint8_t es = 0;
    std::array<std::uint8_t, SHA_SCRATCHPAD_SIZE> scratch{};
    if (!sha_read_scratchpad(port, target, es, scratch.data())) {
        std::printf("ERROR DUE TO READING SCRATCH PAD DATA\n");
        return 0;
    }

    // The MAC is worked out before the device is selected, so that only the fixed wait separates
    // the command from the MAC.
    MacBlock input{};
    mac_block_copy(input, secret, page, scratch.data(), address, rom);
    MacBytes mac{};
    mac_bytes_of(input, mac);

    if (!sha_select(port)) {
        return 0;
    }
    std::array<std::uint8_t, 4> command = {SHA_COPY_SCRATCHPAD, low_byte(target), high_byte(target),
                                           es};
    if (!bus_exchange_block(port, 0, command.data(), static_cast<std::int16_t>(command.size()))) {
        return 0;
    }
    timer_delay(COPY_MAC_WAIT_MS);
    // The MAC continues the copy command. Selecting again here would reset the bus and end the
    // command before the device had its MAC.
    if (!bus_exchange_block(port, 0, mac.data(), static_cast<std::int16_t>(mac.size()))) {
        return 0;
    }
    timer_delay(COPY_DONE_WAIT_MS);
    const std::int16_t result = bus_fetch_byte(port);
    if (completion_ok(result)) {
        return 1;
    }
    // These two values get a message of their own; any other byte returns 0 without one.
    if (result == COPY_PROTECTED) {
        std::printf("THAT AREA OF MEMORY IS WRITE-PROTECTED.\n");
    } else if (result == COPY_MAC_MISMATCH) {
        std::printf("ERROR DUE TO NOT MATCHING MAC.\n");
    }
    return 0;
}

// Replaces the secret on both sides: computes the new one here from the old secret, the page and
// the scratchpad, then has the device do the same. secret is both input and output, 8 bytes.
std::int16_t sha_compute_next_secret(PortNumber port, std::uint16_t address, std::uint8_t* secret)
{
    const std::array<std::uint8_t, SHA_SCRATCHPAD_SIZE> zeros{};
    // The new secret is worked out from the scratchpad as read back below, and that read decides
    // whether to go on.
    sha_write_scratchpad(port, address, zeros.data(), SHA_SCRATCHPAD_SIZE);

    std::array<std::uint8_t, SHA_PAGE_SIZE> page{};
    std::uint16_t target = 0;
    std::uint8_t es = 0;
    std::array<std::uint8_t, SHA_SCRATCHPAD_SIZE> scratch{};
    if (!read_page_and_scratchpad(port, address & PAGE_MASK, page.data(), target, es,
                                  scratch.data())) {
        return 0;
    }

    MacBlock input{};
    mac_block_next_secret(input, secret, page.data(), scratch.data());
    std::uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
    sha1_mac(input, a, b, c, d, e);
    // The caller's copy changes before the device is told to compute.
    sha1_next_secret(d, e, secret);

    // From here on a return of 0 leaves secret already changed. A caller that may need the old
    // value must keep its own copy.
    if (!sha_select(port)) {
        return 0;
    }
    std::array<std::uint8_t, 3> command = {SHA_COMPUTE_NEXT_SECRET, low_byte(address),
                                           high_byte(address)};
    if (!bus_exchange_block(port, 0, command.data(), static_cast<std::int16_t>(command.size()))) {
        return 0;
    }
    timer_delay(NEXT_SECRET_WAIT_MS);
    // target, es and scratch are reused; the values that went into the computation are no longer
    // needed.
    if (!sha_read_scratchpad(port, target, es, scratch.data())) {
        return 0;
    }
    // The device fills its scratchpad with 0xAA when the computation is done.
    for (std::uint8_t byte : scratch) {
        if (byte != 0xAA) {
            std::printf("ERROR IN SCRATCHPAD DATA BEING 0xAA\n");
            return 0;
        }
    }
    return 1;
}

// Has the device prove that it knows the secret: it returns the page with a MAC over secret, page,
// ROM number and part of the scratchpad, and that MAC must equal the one computed here. The page
// that enters our MAC comes from the separate memory read, not from the authenticated reply.
std::int16_t sha_read_auth_page(PortNumber port, std::uint16_t address, const std::uint8_t* secret,
                                const RomNumber& rom, std::uint8_t* page_out,
                                const std::uint8_t* challenge)
{
    // The challenge goes to the page start: the device sends its page from the target
    // address on, and only a whole page fills the 32 bytes and the block below.
    const std::uint16_t page_start = address & PAGE_MASK;
    if (!sha_write_scratchpad(port, page_start, challenge, SHA_SCRATCHPAD_SIZE)) {
        std::printf("CHALLENGE NOT SET.\n");
    }
    std::array<std::uint8_t, SHA_PAGE_SIZE> page{};
    std::uint16_t target = 0;
    std::uint8_t es = 0;
    std::array<std::uint8_t, SHA_SCRATCHPAD_SIZE> scratch{};
    if (!read_page_and_scratchpad(port, page_start, page.data(), target, es, scratch.data())) {
        return 0;
    }

    MacBlock input{};
    mac_block_auth_page(input, secret, page.data(), target, rom, scratch.data());
    MacBytes mac{};
    mac_bytes_of(input, mac);

    if (!sha_select(port)) {
        return 0;
    }
    // command, TA1, TA2, 32 page bytes, one further byte, two CRC bytes; the command
    // uses the target address the device reported, not the argument
    std::array<std::uint8_t, 38> block{};
    block.fill(0xFF);
    block[0] = SHA_READ_AUTH_PAGE;
    block[1] = low_byte(target);
    block[2] = high_byte(target);
    // The first CRC16 covers the three command bytes as sent and then the 35 bytes received: 32 of
    // page, one further byte and the CRC itself.
    crc16_over(port, block.data(), 3);
    if (!bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(block.size()))) {
        return 0;
    }
    if (!residue_good(crc16_add_block(port, &block[3], block.size() - 3),
                      "FIRST CRC TEST FAILED")) {
        return 0;
    }
    // page_out is filled before the MAC has been compared, so the caller may rely on it only after
    // a return of 1.
    for (int i = 0; i < SHA_PAGE_SIZE; ++i) {
        page_out[i] = block[3 + i];
    }

    // The device's MAC (20 bytes) and its CRC16.
    std::array<std::uint8_t, MAC_BYTES_SIZE + 2> reply{};
    reply.fill(0xFF);
    // The MAC follows in the same command, so there must be no select or reset between the two
    // exchanges.
    if (!bus_exchange_block(port, 0, reply.data(), static_cast<std::int16_t>(reply.size()))) {
        return 0;
    }
    // The second CRC16 starts from 0 again and covers only the MAC and its own two bytes.
    if (!residue_good(crc16_over(port, reply.data(), static_cast<int>(reply.size())),
                      "SECOND CRC TEST FAILED")) {
        return 0;
    }
    for (int i = 0; i < MAC_BYTES_SIZE; ++i) {
        if (reply[i] != mac[i]) {
            std::printf("COMPARING MAC FAILED\n");
            return 0;
        }
    }
    return 1;
}
