// sha_eeprom_test: an interactive menu for one KT956 SHA-1 EEPROM on the bus behind the
// adapter named on the command line.

#include <cstdio>

#include "common/program.h"
#include "link/adapter.h"
#include "sha/sha_menu.h"
#include "util/console.h"

#ifndef SHA_DEFAULT_SECRET
#error "SHA_DEFAULT_SECRET (16 hex digits) is set by the build"
#endif

int main(int argc, char** argv)
{
    const char* port_name = program_port_argument(
        argc, argv,
        {"sha_eeprom_test",
         "Reads, writes and authenticates a KT956 SHA-1 EEPROM from a menu; choices come\n"
         "from standard input.",
         "  0  after QUIT, the end of standard input, Ctrl-C or SIGTERM\n"
         "  1  wrong number of arguments, the port cannot be acquired, no KT956 is found,\n"
         "     or the built-in bus master secret is not 16 hex digits\n"
         PROGRAM_COMMON_EXIT_STATUSES});
    if (!port_name) {
        program_usage_exit(PROGRAM_EXIT_USAGE_OR_PORT);
    }

    ShaProgram program;
    if (!sha_program_init(program, SHA_DEFAULT_SECRET)) {
        print_and_exit("The built-in bus master secret is not 16 hex digits.", 1);
    }

    // The recorded errors come first, newest first.
    if (!program_attach(SHA_PORT, port_name)) {
        print_and_exit("Could not acquire the port.", 1);
    }

    if (!sha_find_device(program)) {
        std::printf("KT956 not found on Tessel Network\n");
        program_release(SHA_PORT);
        return 1;  // nothing to work with, as when the port cannot be acquired
    }

    sha_startup(program);
    // Ends on QUIT, when standard input ends and on Ctrl-C or SIGTERM.
    sha_menu_loop(program);
    program_release(SHA_PORT);
    return program_exit_status();
}
