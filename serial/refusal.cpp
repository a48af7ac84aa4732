// What a user reads on standard error when the OS refuses the serial line.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "serial/line.h"

namespace {

// "COM1 (/dev/ttyS0)" for mapped names, the path alone otherwise.
void print_subject(const char* name, const char* path)
{
    if (std::strcmp(name, path) == 0) {
        std::fprintf(stderr, "%s: ", path);
    } else {
        std::fprintf(stderr, "%s (%s): ", name, path);
    }
}

void report_permission(const char* path)
{
    struct stat info {};
    if (stat(path, &info) != 0) {
        std::fprintf(stderr, "permission denied\n");
        return;
    }
    std::array<char, 1024> scratch{};
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(info.st_gid, &entry, scratch.data(), scratch.size(), &found) == 0 &&
        found != nullptr) {
        std::fprintf(stderr,
                     "permission denied; the device belongs to group '%s': add your user to "
                     "that group (sudo usermod -aG %s $USER), then log in again\n",
                     found->gr_name, found->gr_name);
    } else {
        std::fprintf(stderr,
                     "permission denied; the device belongs to group id %u: add your user to "
                     "that group, then log in again\n",
                     static_cast<unsigned>(info.st_gid));
    }
}

}  // namespace

void line_report_bad_name(const char* name)
{
    const std::size_t length = name != nullptr ? std::strlen(name) : 0;
    if (length == 0) {
        std::fprintf(stderr,
                     "the port name is empty; use COM1 to COM4 or a device path such as "
                     "/dev/ttyUSB0\n");
        return;
    }
    // A name of thousands of characters is shown by its start and its length.
    constexpr int SHOWN = 60;
    const bool cut = length > static_cast<std::size_t>(SHOWN);
    if (cut) {
        std::fprintf(stderr, "%.*s... (%zu characters): ", SHOWN, name, length);
    } else {
        std::fprintf(stderr, "%s: ", name);
    }
    if (std::strchr(name, '/') != nullptr) {
        std::fprintf(stderr, "device path too long, at most %zu characters\n", LINE_PATH_MAX - 1);
    } else {
        std::fprintf(stderr,
                     "not a port name; use COM1 to COM4 or a device path such as /dev/ttyUSB0\n");
    }
}

void line_report_refusal(const char* name, const char* path, int err)
{
    print_subject(name, path);
    switch (err) {
    case EACCES:
    case EPERM:
        report_permission(path);
        break;
    case EBUSY:
    case EWOULDBLOCK:
        std::fprintf(stderr, "busy; another program holds it, end that program and try again\n");
        break;
    case ENOENT:
    case ENXIO:
    case ENODEV:
        std::fprintf(stderr,
                     "no such device; check that the adapter is plugged in and the name is "
                     "right\n");
        break;
    case ENOTTY:
    case EINVAL:
        std::fprintf(stderr, "not a serial line\n");
        break;
    case EISDIR:
        std::fprintf(stderr, "a directory, not a serial line\n");
        break;
    default:
        std::fprintf(stderr, "%s\n", std::strerror(err));
        break;
    }
}
