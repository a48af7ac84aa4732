/*
 * Examines the port from the operating system's side: its path, its permissions, the processes
 * that hold it and the kernel driver behind it. check_port comes first, because it fills in the
 * path, the resolved link and the exists flag that the other checks read. They take their facts
 * from stat calls, the user and group databases, /proc and sysfs, and store both the raw values
 * and worded findings in the Report. A fact that cannot be read becomes a note, a warning or an
 * absent value where the check can go on without it.
 */
#include "check/check_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "serial/line.h"

#ifndef TESSEL_UDEV_RULE
// Used only when the build does not define its own path; it ends up inside the shell command of
// udev_install_command, unquoted, so it must not contain spaces.
#define TESSEL_UDEV_RULE "/usr/share/doc/tessel-tools/examples/60-tessel-adapter.rules"
#endif

namespace check {

namespace {

// An empty variable counts as unset; otherwise the paths built on it would start at the file
// system's root.
std::string root_from(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : fallback;
}
std::string sysfs_root() { return root_from("TESSEL_CHECK_SYSFS", "/sys"); }
std::string proc_root() { return root_from("TESSEL_CHECK_PROC", "/proc"); }

// The link's target as written, or "" when it is no link.
std::string read_link(const std::string& path) {
  std::array<char, PATH_MAX> target{};
  // readlink does not terminate the text, so the string is built from the returned length. A
  // failure gives -1 and ends as "".
  const ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
  return n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A missing file, an unreadable one and an empty first line all give "", so callers cannot tell
// them apart.
std::string first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return {};
  return line;
}

// The port as the processes' descriptors name it: the link resolved.
const std::string& device_path(const Report& report) {
  // The reference points into the report and is good only while the report lives and its
  // link_target is not changed.
  return report.link_target ? *report.link_target : report.path;
}

std::string user_name(uid_t uid) {
  std::array<char, 4096> scratch{};
  passwd entry{};
  passwd* found = nullptr;
  // A lookup error and a missing entry both fall through to the number, such as "uid 1000", so the
  // caller has something to print.
  if (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::array<char, 4096> scratch{};
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return "gid " + std::to_string(gid);
}

// Whether the group database lists the user (by name) in gid; nullopt when that
// could not be read.
std::optional<bool> listed_in_group(uid_t uid, gid_t gid) {
  std::array<char, 4096> scratch{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  // Room for 64 groups at first. For a user in 70, the first call fails and sets count to 70, the
  // list grows, and the second call succeeds.
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // Too small a list: getgrouplist says how many there are, and is asked again.
  while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    // A failure that does not ask for more room would repeat forever, so it ends the loop.
    if (static_cast<std::size_t>(count) <= groups.size()) return std::nullopt;
    groups.resize(static_cast<std::size_t>(count));
  }
  // Cuts the unused entries off; their zeros would otherwise match gid 0.
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Asks about this process, where listed_in_group asks the database. The two differ after a user
// was added to a group but has not logged in again.
std::optional<bool> group_in_effect(gid_t gid) {
  // Tested apart because getgroups need not include the effective group.
  if (getegid() == gid) return true;
  // A size of 0 only asks for the count; the second call must then return the same number.
  const int count = getgroups(0, nullptr);
  if (count < 0) return std::nullopt;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgroups(count, groups.data()) != count) return std::nullopt;
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string mode_text(unsigned mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", mode);
  return text.data();
}

// Compared with the comm text, which Linux cuts to 15 characters; both names here are shorter.
constexpr const char* MODEM_MANAGER = "ModemManager";
constexpr const char* BRLTTY = "brltty";

}  // namespace

const char* udev_rule_path() { return TESSEL_UDEV_RULE; }

std::string udev_install_command() {
  // The trigger at the end replays the add events, so that the rule also reaches a converter that
  // is already plugged in.
  return std::string("sudo install -m 644 ") + udev_rule_path() +
         " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger "
         "--action=add --subsystem-match=usb-serial --subsystem-match=tty";
}

// False means there is nothing at the path for the later checks to look at. True is also returned
// for something that is no character device; character_device then stays false and a blocking
// finding is present.
bool check_port(Report& report) {
  char path[LINE_PATH_MAX] = {};
  bool irq4 = false;
  if (!line_path_for_name(report.port_name.c_str(), path, irq4)) {
    report.add(Severity::blocking, "port", "\"" + report.port_name + "\" is not a name for a serial port",
               "ls -l /dev/serial/by-id/");
    return false;
  }
  report.path = path;
  struct stat link_info {};
  // lstat looks at the link itself, so a link whose target is gone gets a message of its own below
  // instead of "does not exist".
  if (lstat(path, &link_info) != 0) {
    // Kept at once, because the string work below may change errno.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      report.add(Severity::blocking, "port", report.path + " does not exist (is the converter plugged in?)",
                 "ls -l /dev/serial/by-id/");
    else
      report.add(Severity::blocking, "port", report.path + " cannot be looked at: " + std::strerror(err),
                 "ls -ld " + report.path);
    return false;
  }
  if (S_ISLNK(link_info.st_mode)) {
    std::array<char, PATH_MAX> real{};
    // Follows the whole chain of links and fails when its end is missing; the message then names
    // the first target as written.
    if (realpath(path, real.data()) == nullptr) {
      report.add(Severity::blocking, "port",
                 report.path + " is a link to " + read_link(path) + ", which does not exist",
                 "ls -l /dev/serial/by-id/");
      return false;
    }
    report.link_target = real.data();
  }
  report.exists = true;
  struct stat info {};
  if (stat(path, &info) != 0 || !S_ISCHR(info.st_mode)) {
    report.add(Severity::blocking, "port",
               device_path(report) + " is not a character device, so it is no serial line",
               "ls -l /dev/serial/by-id/");
    return true;
  }
  report.character_device = true;
  report.add(Severity::ok, "port",
             report.link_target ? report.path + " is there and links to " + *report.link_target
                                : report.path + " is there");
  return true;
}

// Finds out whether this process may use the port and, if not, which step would help: a new login,
// joining the group or a udev rule. When stat fails it adds nothing and report.access stays
// absent.
void check_access(Report& report) {
  struct stat info {};
  if (stat(report.path.c_str(), &info) != 0) return;
  Access a;
  a.owner = user_name(info.st_uid);
  a.group = group_name(info.st_gid);
  // Drops the file type bits: a character device's 020660 becomes 0660.
  a.mode = info.st_mode & 07777;
  // AT_EACCESS asks for the effective user and group, the same identity that the group tests below
  // use; the default would be the real one.
  a.read_write = faccessat(AT_FDCWD, report.path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  a.in_group = listed_in_group(geteuid(), info.st_gid);
  a.group_in_effect = group_in_effect(info.st_gid);
  const std::string owned = "owner " + a.owner + ", group " + a.group + ", mode " + mode_text(a.mode);
  const std::string me = user_name(geteuid());
  constexpr unsigned GROUP_RW = S_IRGRP | S_IWGRP;
  if (a.read_write) {
    report.add(Severity::ok, "permission", "you may read and write it (" + owned + ")");
  } else if ((a.mode & GROUP_RW) == GROUP_RW && info.st_gid != 0) {
    // Here the group has both rights and is not group 0. With mode 0660 and an ordinary group,
    // membership is what counts; with mode 0600 or group 0 the last branch suggests the udev rule
    // instead. The unknown case is tested first because the branches after it dereference both
    // values.
    if (!a.in_group || !a.group_in_effect)
      report.add(Severity::blocking, "group",
                 "permission denied; whether you are in group " + a.group + " could not be read (" + owned + ")",
                 "id " + me);
    else if (*a.in_group && !*a.group_in_effect)
      report.add(Severity::blocking, "group",
                 "you are in group " + a.group + ", but this login does not have it yet (" + owned + ")",
                 "log out and in again, or for this shell: newgrp " + a.group);
    else if (!*a.in_group)
      report.add(Severity::blocking, "group",
                 "you (" + me + ") are not in group " + a.group + ", which may use it (" + owned + ")",
                 "sudo usermod -aG " + a.group + " " + me + "  (then log out and in)");
    else
      report.add(Severity::blocking, "permission", "permission denied although the group is in effect (" + owned + ")",
                 "ls -l " + report.path);
  } else {
    report.add(Severity::blocking, "permission",
               "only its owner " + a.owner + " may use it (" + owned + ")", udev_install_command());
  }
  report.access = a;
}

// Works in two passes: the first goes through /proc and keeps the processes that matter, the
// second words a finding for each. Both rest on report.exists, so check_port must have run.
void check_processes(Report& report) {
  const std::string proc = proc_root();
  DIR* dir = opendir(proc.c_str());
  if (dir == nullptr) {
    report.add(Severity::note, "processes", "the processes could not be looked at (" + proc + ")");
    return;
  }
  const long self = static_cast<long>(getpid());
  bool unreadable_others = false;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are digits to the end are processes: "123" passes, while "self" stops strtol
    // at its first letter. This process is left out so that it does not report itself.
    if (*entry->d_name == '\0' || *end != '\0' || pid == self) continue;
    const std::string base = proc + "/" + entry->d_name;
    // holds_port starts as nullopt and gets a value only when there is no port or the descriptor
    // list could be opened.
    Holder h{pid, first_line(base + "/comm"), std::nullopt};
    const bool watched = h.name == MODEM_MANAGER || h.name == BRLTTY;
    if (!report.exists) {
      h.holds_port = false;  // there is nothing to hold
    } else {
      if (DIR* fds = opendir((base + "/fd").c_str())) {
        h.holds_port = false;
        while (const dirent* fd = readdir(fds)) {
          if (fd->d_name[0] == '.') continue;
          const std::string target = read_link(base + "/fd/" + fd->d_name);
          // The links under fd name the opened device itself, so the resolved path is compared as
          // well as the one given.
          if (target == device_path(report) || target == report.path) h.holds_port = true;
          // The master side of a pseudo-terminal is opened through ptmx; the second pass uses this
          // to recognise a simulator.
          if (target == "/dev/ptmx" || target == "/dev/pts/ptmx") h.serves_pty = true;
        }
        closedir(fds);
      } else if (!watched && (errno == EACCES || errno == EPERM)) {
        unreadable_others = true;  // not one that ended meanwhile
      }
    }
    // The two watched programs are kept even when they do not hold the port, because running alone
    // earns them a warning.
    if (watched || h.holds_port.value_or(false)) report.holders.push_back(h);
  }
  closedir(dir);

  bool watched_running = false, other_holder = false;
  const std::string brltty_fix = "sudo apt-get remove brltty  (unless a braille display is used)";
  for (const Holder& h : report.holders) {
    const std::string who = h.name + " (pid " + std::to_string(h.pid) + ")";
    const bool mm = h.name == MODEM_MANAGER, brl = h.name == BRLTTY;
    watched_running = watched_running || mm || brl;
    const bool holds = h.holds_port.value_or(false);
    // rfind with position 0 is a prefix test. All three must hold: the process has the port open,
    // it has a master too, and the port is a pseudo-terminal such as /dev/pts/3.
    if (holds && h.serves_pty && device_path(report).rfind("/dev/pts/", 0) == 0) {
      // The program behind a pseudo-terminal (a simulator) keeps its end open.
      report.add(Severity::note, "processes", who + " serves the port as a pseudo-terminal");
      continue;
    }
    // Set after the simulator case has left the loop, so a simulator does not suppress the "no
    // other program" finding below.
    other_holder = other_holder || holds;
    if (holds) {
      report.add(Severity::blocking, "processes", who + " has the port open",
                 mm    ? "sudo systemctl stop ModemManager, and for good: " + udev_install_command()
                 : brl ? brltty_fix
                       : "end it (kill " + std::to_string(h.pid) + ") or use another port");
      continue;
    }
    // Chosen when holds_port is nullopt, so that an unread descriptor list is not passed off as a
    // free port.
    const std::string unseen = " is running; whether it has the port open could not be seen (root may look)";
    if (mm)
      report.add(Severity::warning, "processes",
                 who + (h.holds_port ? " is running: it probes serial ports as they appear, which disturbs the adapter"
                                     : unseen),
                 udev_install_command());
    else if (brl)
      report.add(Severity::warning, "processes",
                 who + (h.holds_port ? " is running: it takes some USB-serial converters for braille displays"
                                     : unseen),
                 brltty_fix);
  }
  if (!watched_running) report.add(Severity::ok, "processes", "no ModemManager or brltty running");
  // The wording is narrower when some process refused a look at its descriptors, since one of
  // those might hold the port.
  if (!other_holder && report.exists)
    report.add(Severity::ok, "processes",
               unreadable_others ? "none of the processes this user may look at has the port open"
                                 : "no other program has the port open");
}

// Finds the tty in sysfs, then climbs its device path for the driver and the USB numbers, and for
// ftdi_sio also reads the latency timer. Needs the path and link_target set by check_port.
void check_driver(Report& report) {
  // The kernel's name of the tty: the path under /dev, '/' written as '!' as sysfs does.
  std::string name = device_path(report);
  // /dev/ttyUSB0 becomes ttyUSB0 and /dev/pts/3 becomes pts!3; a path outside /dev keeps only its
  // last part.
  if (name.rfind("/dev/", 0) == 0) {
    name.erase(0, 5);
    for (char& c : name)
      if (c == '/') c = '!';
  } else {
    name = base_name(name);
  }
  const std::string tty = sysfs_root() + "/class/tty/" + name;
  struct stat info {};
  if (stat(tty.c_str(), &info) != 0) {
    report.add(Severity::note, "driver", "no " + tty + ": not a serial line of the kernel's (a pseudo-terminal?)");
    return;
  }
  // The serial core puts "port" and "ctrl" devices of its own between the tty and
  // the hardware's device: the driver that names the hardware is further up.
  std::string driver;
  std::array<char, PATH_MAX> real{};
  // The link must be resolved first, because the loops climb by cutting the last part off the
  // text, which gives the parent device only in a real path.
  if (realpath((tty + "/device").c_str(), real.data()) != nullptr) {
    std::string at = real.data();
    // Looks at the device and up to three parents. A level without a driver link gives "" and the
    // climb goes on.
    for (int up = 0; up < 4 && !at.empty(); ++up, at = at.substr(0, at.rfind('/'))) {
      driver = base_name(read_link(at + "/driver"));
      if (!driver.empty() && driver != "port" && driver != "ctrl") break;
    }
    // A USB converter's own device, a few levels up, names its vendor and product.
    at = real.data();
    // Starts again at the device, as the level with the USB numbers need not be the one with the
    // driver. Both files must be there, so half a number pair is not stored.
    for (int up = 0; up < 4 && !at.empty() && !report.driver.usb_id; ++up, at = at.substr(0, at.rfind('/'))) {
      const std::string vendor = first_line(at + "/idVendor"), product = first_line(at + "/idProduct");
      if (!vendor.empty() && !product.empty()) report.driver.usb_id = vendor + ":" + product;
    }
  }
  if (driver.empty()) {
    report.add(Severity::note, "driver", tty + " has no device driver");
    return;
  }
  // Stored before the USB numbers are appended to driver, so the comparison with ftdi_sio sees the
  // bare name.
  report.driver.name = driver;
  if (report.driver.usb_id) driver += " (USB " + *report.driver.usb_id + ")";
  if (*report.driver.name != "ftdi_sio") {
    report.add(Severity::ok, "driver", "kernel driver " + driver + " (no latency timer to set)");
    return;
  }
  const std::string latency = tty + "/device/latency_timer";
  const std::string text = first_line(latency);
  char* end = nullptr;
  const long ms = std::strtol(text.c_str(), &end, 10);
  // end still at the start means that no digit was read; this keeps unreadable text from passing
  // as 0 ms.
  if (text.empty() || end == text.c_str() || ms < 0) {
    report.add(Severity::note, "driver", "kernel driver " + driver + "; its latency timer could not be read (" + latency + ")");
    return;
  }
  report.driver.latency_timer_ms = ms;
  // A timer of 16 ms gets the warning; 1 ms or 0 is reported as ok.
  if (ms > 1)
    report.add(Severity::warning, "driver",
               "kernel driver " + driver + ", latency timer " + std::to_string(ms) +
                   " ms: the converter holds every reply up to that long, so each exchange waits for it",
               udev_install_command());
  else
    report.add(Severity::ok, "driver", "kernel driver " + driver + ", latency timer " + std::to_string(ms) + " ms");
}

}  // namespace check
