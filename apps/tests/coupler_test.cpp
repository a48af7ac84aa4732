// coupler_test: lists the devices behind the main and the auxiliary branch of the
// branch coupler on the Tessel Net, tries four coupler commands and shows its status.

#include <array>
#include <cstdio>

#include "common/program.h"
#include "devices/coupler.h"
#include "net/search.h"
#include "tests/start_search.h"
#include "util/console.h"

namespace {

// Finds the branch couplers on the port and works with the first one listed: its main branch is
// listed, then its auxiliary branch, then four commands are sent to it. Both listings go through
// the agreed-list search, so a branch is searched at least twice. A stop request is checked
// between these stages, and the port is closed on the same path whether or not a coupler was
// found.
constexpr PortNumber PORT = 0;
constexpr std::int16_t COUPLER_ROOM = 15;
constexpr std::int16_t BRANCH_ROOM = 20;
constexpr std::int16_t BRANCH_MAX = 15;

// Shown as complete only when two searches of the branch agree.
void list_branch(const RomNumber& coupler, std::int16_t main, const char* heading) {
  std::array<RomNumber, BRANCH_ROOM> found{};
  // The null message keeps repeated searches quiet. Clean searches giving 3, then 3 devices end it
  // after two if the numbers match; three failed searches in a row end it with the longest list
  // found.
  const AgreedList list =
      agreed_list(PORT, found.data(), BRANCH_MAX, nullptr, [&coupler, main](RomNumber* out,
                                                                             std::int16_t max) {
        const std::int16_t count = branch_collect(PORT, coupler, out, max, main);
        // The failure flag is read right after the collect, since a count alone cannot tell a
        // short list from a complete one.
        return ListSearch{count, branch_failed[PORT] != 0};
      });
  std::printf("%s", heading);
  for (std::int16_t i = 0; i < list.count; ++i) {
    std::printf("%d", i + 1);
    print_rom_number(found[static_cast<std::size_t>(i)]);
    std::printf("\n");
  }
  if (!list.agreed) std::printf("%s", LIST_MAYBE_INCOMPLETE);
  std::printf("\n");
}

// Each command is tried once and a failure does not stop the next. They share one reply buffer, of
// which only the status reply is read.
void try_commands(const RomNumber& coupler) {
  std::array<std::uint8_t, 4> reply{};
  std::printf(coupler_command(PORT, coupler, COUPLER_ALL_LINES_OFF, 0, reply.data(), 1)
                  ? "All lines off worked\n"
                  : "All lines off didn't work\n");
  std::printf(coupler_command(PORT, coupler, COUPLER_DIRECT_MAIN_ON, 0, reply.data(), 1)
                  ? "Direct main on worked\n"
                  : "Direct main on didn't work\n");
  std::printf(coupler_command(PORT, coupler, COUPLER_AUX_ON, 2, reply.data(), 1)
                  ? "Auxilary on worked\n"
                  : "Auxilary didn't work\n");
  if (coupler_command(PORT, coupler, COUPLER_STATUS_RW, 1, reply.data(), 1)) {
    std::printf("Status read write worked and the results are below\n");
    std::array<char, COUPLER_STATUS_TEXT_SIZE> text{};
    // Valid only in the success branch; the status is taken from the second reply byte, not the
    // first.
    coupler_status_text(reply[1], text.data(), text.size());
    std::printf("%s", text.data());
  } else {
    std::printf("Status read write didn't work");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* port_name = program_port_argument(
      argc, argv,
      {"coupler_test",
       "Lists the devices behind both branches of the branch coupler on the Tessel Net,\n"
       "tries its commands and shows its status in words.",
       "  0  after the test, also when no coupler was found, and after Ctrl-C or SIGTERM\n"
       "  1  wrong number of arguments, or the port cannot be acquired\n"
       PROGRAM_COMMON_EXIT_STATUSES});
  if (!port_name) program_usage_exit(1);
  if (!program_attach(PORT, port_name)) return 1;

  std::array<RomNumber, COUPLER_ROOM> couplers{};
  // Without a coupler the commands would go to whatever device the search passed last.
  if (agreed_family(PORT, couplers.data(), COUPLER_FAMILY, COUPLER_ROOM, SEARCH_AGAIN_MESSAGE)
          .count == 0) {
    std::printf("Branch coupler not found on the Tessel Network.\n");
  } else {
    // Further couplers in the list are ignored. A coupler seen in just one search is still used,
    // because only the count is tested.
    const RomNumber& coupler = couplers[0];
    list_branch(coupler, 1, "The device on the main branch\n");
    if (!program_stop_requested()) list_branch(coupler, 0, "The device on the Auxiliary branch\n");
    if (!program_stop_requested()) try_commands(coupler);
  }

  return program_close(PORT, port_name);
}
