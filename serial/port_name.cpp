// Port names: COM1..COM4 as on the PC, every other name a device path.

#include <cstring>

#include "serial/line.h"

namespace {

// 1..4 for "COM1".."COM4" in any case, 0 for every other name. Only these four are
// taken as the PC's ports: "tty2" or "COM12" are names of files like any other.
int com_number(const char* name)
{
    const bool com = std::strlen(name) == 4 && (name[0] == 'C' || name[0] == 'c') &&
                     (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm');
    if (!com || name[3] < '1' || name[3] > '4') {
        return 0;
    }
    return name[3] - '0';
}

}  // namespace

bool line_path_for_name(const char* name, char (&path)[LINE_PATH_MAX], bool& irq4)
{
    irq4 = false;
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    const int number = com_number(name);
    if (number != 0) {
        std::memcpy(path, "/dev/ttyS0", sizeof "/dev/ttyS0");
        path[sizeof "/dev/ttyS0" - 2] = static_cast<char>('0' + number - 1);
        irq4 = number == 1 || number == 3;
        return true;
    }
    // A path that does not fit is refused rather than cut: a cut one could name another device.
    const std::size_t length = std::strlen(name);
    if (length >= LINE_PATH_MAX) {
        return false;
    }
    std::memcpy(path, name, length + 1);
    return true;
}
