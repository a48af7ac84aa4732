// What a user reads on standard error when the OS refuses the serial line.

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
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

// The name a user and ls -l know the owner by; the number when it has none.
void print_owner(uid_t uid)
{
    std::array<char, 1024> scratch{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
        std::fprintf(stderr, "'%s'", found->pw_name);
    } else {
        std::fprintf(stderr, "uid %u", static_cast<unsigned>(uid));
    }
}

// Joining the device's group is advised only where the group may read and write it,
// and never for root's group: that would hand out far more than one serial line.
// Otherwise the user learns that only the owner may use it, how to check, and the
// udev rule that gives a group access.
void report_permission(const char* path)
{
    struct stat info {};
    if (stat(path, &info) != 0) {
        std::fprintf(stderr, "permission denied\n");
        return;
    }
    constexpr mode_t GROUP_RW = S_IRGRP | S_IWGRP;
    if ((info.st_mode & GROUP_RW) == GROUP_RW && info.st_gid != 0) {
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
        return;
    }
    // The kernel's name of the device, for the udev rule: a by-id link resolved.
    std::array<char, PATH_MAX> real{};
    const char* kernel_name = realpath(path, real.data()) != nullptr ? real.data() : path;
    const char* slash = std::strrchr(kernel_name, '/');
    kernel_name = slash != nullptr ? slash + 1 : kernel_name;
    std::fprintf(stderr, "permission denied; only its owner ");
    print_owner(info.st_uid);
    std::fprintf(stderr,
                 " may use it (mode %04o); check with: ls -l %s\n"
                 "  to let a group use it, add a udev rule such as KERNEL==\"%s\", "
                 "GROUP=\"dialout\", MODE=\"0660\" in /etc/udev/rules.d/, then join that "
                 "group\n",
                 static_cast<unsigned>(info.st_mode & 07777), path, kernel_name);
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
    // Every name but COM1..COM4 is a path, so the only other refusal is its length.
    std::fprintf(stderr, "device path too long, at most %zu characters\n", LINE_PATH_MAX - 1);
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
