// Which chips make up the station: read from "ini.txt", or found on the bus and then
// written to "ini.txt" for the next start.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "apps/weather/station.h"
#include "devices/atod.h"
#include "devices/counter.h"
#include "devices/switch.h"
#include "devices/temperature.h"
#include "net/search.h"
#include "net/select.h"
#include "util/console.h"
#include "util/error.h"

namespace {

constexpr const char* CONFIG_FILE = "ini.txt";
// Eleven 17-character device lines and the two digits of the default direction.
constexpr std::size_t TEXT_MAX = 189;
constexpr std::int16_t ENTRY_MAX = 90;
constexpr std::size_t GROUP = 8;
constexpr std::size_t GROUPS_MAX = static_cast<std::size_t>(ENTRY_MAX) / GROUP;
// Where the default direction stands: the start of line 4 or of line 12.
constexpr std::size_t OFFSET_AT_ATOD = 51;
constexpr std::size_t OFFSET_AT_SWITCH = 187;

// 16 upper-case hex digits, byte 7 first: the form of the console and of the file.
void format_rom(const RomNumber& rom, char (&text)[17]) {
    for (std::size_t i = 0; i < 8; ++i) {
        std::snprintf(text + 2 * i, 3, "%02X", rom[7 - i]);
    }
}

void print_found(const char* kind, const RomNumber& rom) {
    std::printf("Found %s\n", kind);
    print_rom_number(rom);
    std::printf("\n");
}

// Adds one reason to the station's failure text, after the ones before it.
__attribute__((format(printf, 2, 3))) void note_failure(WeatherStation& station,
                                                        const char* format, ...) {
    char* text = station.setup_failure;
    std::size_t used = std::strlen(text);
    if (used != 0 && used + 2 < SETUP_FAILURE_SIZE) {
        std::memcpy(text + used, ", ", 3);
        used += 2;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, SETUP_FAILURE_SIZE - used, format, args);
    va_end(args);
}

// The chip's kind as the texts name it, by its family code.
const char* kind_of(const RomNumber& rom) {
    switch (rom[0]) {
    case ATOD_FAMILY:
        return "KT617";
    case SWITCH_FAMILY:
        return "KT773";
    case COUNTER_FAMILY:
        return "KT551";
    case TEMPERATURE_FAMILY:
        return "KT315";
    default:
        return "KT738";
    }
}

// Default control settings into the station's image and the converter; 1 when written.
// Settings once written are kept by a later attempt.
std::int16_t configure_converter(PortNumber port, WeatherStation& station) {
    if (station.converter_written != 0) {
        return 1;
    }
    char message[ATOD_MESSAGE_SIZE];
    atod_default_control(port, station.direction_rom, station.control, message, sizeof message);
    if (station_write_converter(port, station) == 0) {
        return 0;
    }
    station.converter_written = 1;
    return 1;
}

// Asks the chip whether it answers; a chip that does not is named in the failure text.
std::int16_t ask(PortNumber port, WeatherStation& station, const RomNumber& rom) {
    if (station_chip_answers(port, rom) != 0) {
        return 1;
    }
    char digits[17];
    format_rom(rom, digits);
    note_failure(station, "%s %s does not answer", kind_of(rom), digits);
    return 0;
}

// A device line of the file names the station's device of one kind: it is taken, asked
// whether it answers, and shown. False when it did not answer.
bool take_device(PortNumber port, WeatherStation& station, const RomNumber& rom, RomNumber& slot,
                 std::int16_t& found, std::int16_t& answered) {
    slot = rom;
    answered = ask(port, station, rom);
    found = 1;
    print_found(kind_of(rom), rom);
    return answered != 0;
}

// A device the search did not find may be there all the same when the search was cut
// short on the line: searched again a few times. One found earlier is kept.
std::int16_t found_one(PortNumber port, RomNumber& rom, std::uint8_t family, std::int16_t found,
                       WeatherStation& station, const char* kind) {
    if (found != 0) {
        return 1;
    }
    for (int k = 0; k < STATION_READ_TRIES && station_worth_trying(k); ++k) {
        if (collect_family(port, &rom, family, 1) != 0) {
            return 1;
        }
    }
    station.setup_may_succeed_later = 1;
    note_failure(station, "no %s found on the bus", kind);
    return 0;
}

// Reads up to TEXT_MAX characters; a CR-LF pair on disk counts as one line end.
std::size_t read_text(std::FILE* file, char (&text)[TEXT_MAX]) {
    std::size_t length = 0;
    while (length < TEXT_MAX) {
        int c = std::fgetc(file);
        if (c == EOF) {
            break;
        }
        if (c == '\r') {
            const int next = std::fgetc(file);
            if (next == '\n') {
                c = next;
            } else if (next != EOF) {
                std::ungetc(next, file);
            }
        }
        text[length++] = static_cast<char>(c);
    }
    return length;
}

// The family codes a device line of the file may hold.
bool known_family(std::uint8_t family) {
    return family == VANE_FAMILY || family == ATOD_FAMILY || family == SWITCH_FAMILY ||
           family == COUNTER_FAMILY || family == TEMPERATURE_FAMILY;
}

// Digits here are the codes 0x30 to 0x40.
bool direction_digit(char c) { return c >= 0x30 && c <= 0x40; }

// Whether the file named a whole station; what it lacks goes into the failure text.
bool file_station_complete(WeatherStation& station) {
    const char* direction_kind = station.switch_method != 0 ? "KT773" : "KT617";
    const struct {
        std::int16_t found;
        const char* kind;
    } roles[] = {{station.direction_found, direction_kind},
                 {station.temperature_found, "KT315"},
                 {station.counter_found, "KT551"}};
    bool complete = true;
    for (const auto& role : roles) {
        if (role.found == 0) {
            note_failure(station, "%s names no %s", CONFIG_FILE, role.kind);
            complete = false;
        }
    }
    if (station.switch_method != 0 && station.vane_count != static_cast<std::int16_t>(VANE_CHIPS)) {
        note_failure(station, "%s names %d KT738 (%zu needed)", CONFIG_FILE, station.vane_count,
                     VANE_CHIPS);
        complete = false;
    }
    return complete;
}

// file is null for an ini.txt that opens but is no regular file: it reads as empty.
std::int16_t setup_from_file(PortNumber port, WeatherStation& station, std::FILE* file) {
    char text[TEXT_MAX] = {};
    std::array<std::uint8_t, ENTRY_MAX> entries{};
    const std::size_t length = file != nullptr ? read_text(file, text) : 0;
    parse_hex_text(text, static_cast<std::int16_t>(length), entries.data(), ENTRY_MAX);

    if (entries[GROUP - 1] == VANE_FAMILY) {
        station.switch_method = 1;
    } else {
        station.atod_method = 1;
    }

    bool all_confirmed = true;
    for (std::size_t g = 0; g < GROUPS_MAX; ++g) {
        const std::uint8_t* group = entries.data() + g * GROUP;
        const std::uint8_t family = group[GROUP - 1];
        if (!known_family(family)) {
            break;
        }
        RomNumber rom{};
        for (std::size_t j = 0; j < GROUP; ++j) {
            rom[j] = group[GROUP - 1 - j];
        }
        switch (family) {
        case VANE_FAMILY:
            if (station.vane_count < static_cast<std::int16_t>(VANE_CHIPS)) {
                station.vane_roms[static_cast<std::size_t>(station.vane_count)] = rom;
                print_found("KT738", rom);
            }
            // Entries past the eighth are counted so that the station is not complete.
            ++station.vane_count;
            break;
        case ATOD_FAMILY:
            if (station.direction_found == 0) {
                all_confirmed &= take_device(port, station, rom, station.direction_rom,
                                             station.direction_found, station.direction_answered);
                // Written at every start. A write cut short on the line need not stop
                // the station: a reading refuses results that these settings do not
                // back, and writes them again.
                configure_converter(port, station);
            }
            break;
        case SWITCH_FAMILY:
            if (station.direction_found == 0) {
                all_confirmed &= take_device(port, station, rom, station.direction_rom,
                                             station.direction_found, station.direction_answered);
            }
            break;
        case COUNTER_FAMILY:
            all_confirmed &= take_device(port, station, rom, station.counter_rom,
                                         station.counter_found, station.counter_answered);
            break;
        case TEMPERATURE_FAMILY:
            all_confirmed &= take_device(port, station, rom, station.temperature_rom,
                                         station.temperature_found, station.temperature_answered);
            break;
        default:
            break;
        }
    }

    const std::size_t at = station.switch_method != 0 ? OFFSET_AT_SWITCH : OFFSET_AT_ATOD;
    const char first = at < length ? text[at] : '\0';
    const char second = at + 1 < length ? text[at + 1] : '\0';
    if (!direction_digit(first)) {
        station.direction_offset = 0;
    } else if (direction_digit(second)) {
        station.direction_offset = static_cast<std::int16_t>((first - 0x30) * 10 + (second - 0x30));
    } else {
        station.direction_offset = static_cast<std::int16_t>(first - 0x30);
    }

    // A station the file does not describe whole is not tried again: only the user can
    // mend it.
    const bool complete = file_station_complete(station);
    if (!all_confirmed && complete) {
        station.setup_may_succeed_later = 1;
    }
    return all_confirmed && complete ? 1 : 0;
}

// Again after a failed attempt: only the chips that did not answer are asked again, and
// the converter's settings written if they were not.
std::int16_t file_station_again(PortNumber port, WeatherStation& station) {
    const struct {
        const RomNumber& rom;
        std::int16_t& answered;
    } chips[] = {{station.direction_rom, station.direction_answered},
                 {station.temperature_rom, station.temperature_answered},
                 {station.counter_rom, station.counter_answered}};
    bool all_answered = true;
    for (const auto& chip : chips) {
        if (chip.answered == 0) {
            chip.answered = ask(port, station, chip.rom);
        }
        all_answered &= chip.answered != 0;
    }
    if (station.direction_rom[0] == ATOD_FAMILY) {
        configure_converter(port, station);
    }
    if (!all_answered) {
        station.setup_may_succeed_later = 1;
    }
    return all_answered && file_station_complete(station) ? 1 : 0;
}

// The new file is written beside ini.txt under a temporary name and renamed into place,
// so an interruption never leaves a partial ini.txt behind.
struct PendingFile {
    std::FILE* file = nullptr;
    char temp_name[64] = {};
};

bool open_pending(PendingFile& pending) {
    std::snprintf(pending.temp_name, sizeof pending.temp_name, "%s.%ld.tmp", CONFIG_FILE,
                  static_cast<long>(getpid()));
    int fd = open(pending.temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        // Left over from an earlier run that had our process id.
        unlink(pending.temp_name);
        fd = open(pending.temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot be created: %s\n", CONFIG_FILE, std::strerror(errno));
        return false;
    }
    pending.file = fdopen(fd, "w");
    if (pending.file == nullptr) {
        close(fd);
        unlink(pending.temp_name);
        return false;
    }
    return true;
}

bool commit_pending(PendingFile& pending) {
    bool good = std::fflush(pending.file) == 0 && std::ferror(pending.file) == 0 &&
                fsync(fileno(pending.file)) == 0;
    good = std::fclose(pending.file) == 0 && good;
    pending.file = nullptr;
    if (good && std::rename(pending.temp_name, CONFIG_FILE) == 0) {
        const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        return true;
    }
    std::fprintf(stderr, "%s: %s\n", CONFIG_FILE, std::strerror(errno));
    unlink(pending.temp_name);
    return false;
}

// Finds the three chips, configures the converter and writes the file. A later attempt
// comes here again and keeps the chips found and the settings written before.
std::int16_t setup_from_bus(PortNumber port, WeatherStation& station) {
    station.temperature_found = found_one(port, station.temperature_rom, TEMPERATURE_FAMILY,
                                          station.temperature_found, station, "KT315");
    station.direction_found = found_one(port, station.direction_rom, ATOD_FAMILY,
                                        station.direction_found, station, "KT617");
    station.counter_found = found_one(port, station.counter_rom, COUNTER_FAMILY,
                                      station.counter_found, station, "KT551");
    if (station.temperature_found == 0 || station.direction_found == 0 || station.counter_found == 0) {
        return 0;
    }

    if (configure_converter(port, station) == 0) {
        char digits[17];
        format_rom(station.direction_rom, digits);
        note_failure(station, "KT617 %s settings not written", digits);
        station.setup_may_succeed_later = 1;
        return 0;
    }

    // A file that exists but cannot be read is the user's: never replaced.
    PendingFile pending;
    if (station.file_unreadable != 0 || !open_pending(pending)) {
        std::printf("error tring to create file\n");
        note_failure(station, "%s cannot be created", CONFIG_FILE);
        return 0;
    }
    station.atod_method = 1;

    const struct {
        const char* kind;
        const RomNumber& rom;
    } lines[] = {{"KT617", station.direction_rom},
                 {"KT315", station.temperature_rom},
                 {"KT551", station.counter_rom}};
    for (const auto& line : lines) {
        print_found(line.kind, line.rom);
        char digits[17];
        format_rom(line.rom, digits);
        std::fprintf(pending.file, "%s\n", digits);
    }
    std::printf("The Default Wind Direction is 0\n");
    std::fprintf(pending.file, "0\n");

    if (!commit_pending(pending)) {
        std::printf("error tring to create file\n");
        note_failure(station, "%s cannot be created", CONFIG_FILE);
        return 0;
    }
    return 1;
}

}  // namespace

namespace {
// Tries in a row, of the reading under way, after which the adapter did not answer.
int tries_unanswered = 0;
}  // namespace

bool station_worth_trying(int attempt) {
    // The pty or line refused the write, or nothing came back.
    const auto from_adapter = [](ErrorCode code) {
        return code == ERROR_WRITE_COM || code == ERROR_READ_COM;
    };
    // A lost reply byte leaves one such code (the re-detection then succeeded); an
    // adapter that does not answer leaves two in a row, the re-detection's own on top.
    // Noise seldom does that twice running, so two such tries end the retries.
    bool unanswered = false;
    ErrorCode newer = 0;
    while (error_pending() != 0) {
        const ErrorCode code = error_pop();
        unanswered = unanswered || (from_adapter(code) && from_adapter(newer));
        newer = code;
    }
    if (attempt == 0) {
        tries_unanswered = 0;
        return true;
    }
    tries_unanswered = unanswered ? tries_unanswered + 1 : 0;
    return tries_unanswered < 2;
}

std::int16_t station_chip_answers(PortNumber port, const RomNumber& rom) {
    constexpr int TRIES = 3;
    RomNumber current = rom;
    rom_number(port, current, 0);
    for (int k = 0; k < TRIES && station_worth_trying(k); ++k) {
        if (device_confirm(port, 0) != 0) {
            return 1;
        }
    }
    return 0;
}

std::int16_t station_write_converter(PortNumber port, const WeatherStation& station) {
    // The driver reads a failed write back before it repeats it.
    return atod_write_settings(port, 0, station.direction_rom, station.control);
}

std::int16_t station_setup(PortNumber port, WeatherStation& station) {
    station.switch_method = 0;
    station.atod_method = 0;
    station.direction_found = 0;
    station.temperature_found = 0;
    station.counter_found = 0;
    station.vane_count = 0;
    station.direction_offset = 0;
    station.setup_may_succeed_later = 0;
    station.direction_answered = 0;
    station.temperature_answered = 0;
    station.counter_answered = 0;
    station.converter_written = 0;
    station.read_from_file = 0;
    station.file_unreadable = 0;
    station.setup_failure[0] = '\0';

    // Non-blocking, so that a FIFO or a device under the name cannot hang the start.
    const int fd = open(CONFIG_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            station.file_unreadable = 1;
            std::fprintf(stderr, "%s: %s\n", CONFIG_FILE, std::strerror(errno));
        }
        std::printf("error opening file but try to create file\n");
        return setup_from_bus(port, station);
    }
    station.read_from_file = 1;
    struct stat info {};
    std::FILE* file = nullptr;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "%s: not a regular file\n", CONFIG_FILE);
    } else if ((file = fdopen(fd, "r")) == nullptr) {
        std::fprintf(stderr, "%s: %s\n", CONFIG_FILE, std::strerror(errno));
    }
    const std::int16_t result = setup_from_file(port, station, file);
    if (file != nullptr) {
        std::fclose(file);
    } else {
        close(fd);
    }
    return result;
}

std::int16_t station_setup_again(PortNumber port, WeatherStation& station) {
    station.setup_may_succeed_later = 0;
    station.setup_failure[0] = '\0';
    return station.read_from_file != 0 ? file_station_again(port, station)
                                       : setup_from_bus(port, station);
}
