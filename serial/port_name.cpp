// Port names: COM1..COM4 as on the PC, or any device path.

#include <cstdlib>
#include <cstring>

#include "serial/line.h"

bool line_path_for_name(const char* name, char (&path)[LINE_PATH_MAX], bool& irq4)
{
    irq4 = false;
    if (name == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(name);
    if (std::strchr(name, '/') != nullptr) {
        if (length >= LINE_PATH_MAX) {
            return false;
        }
        std::memcpy(path, name, length + 1);
        return true;
    }
    // The number is read from the fourth character on, as the PC's driver does.
    if (length < 4) {
        return false;
    }
    char* end = nullptr;
    const long number = std::strtol(name + 3, &end, 10);
    if (end == name + 3 || number < 1 || number > 4) {
        return false;
    }
    path[0] = '\0';
    std::strcat(path, "/dev/ttyS");
    const char digit[2] = {static_cast<char>('0' + number - 1), '\0'};
    std::strcat(path, digit);
    irq4 = number == 1 || number == 3;
    return true;
}
