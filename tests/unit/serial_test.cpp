#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial/line.h"
#include "serial/serial.h"
#include "serial/timer.h"
#include "support/console_capture.h"
#include "support/pty_peer.h"
#include "support/scripted_adapter.h"

namespace {

using test_support::capture_stderr;
using test_support::capture_stdout;
using test_support::PtyPeer;
using test_support::ScriptedAdapter;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

double cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

TEST(PortNames, Mapping)
{
    struct Case {
        const char* name;
        bool accepted;
        const char* path;
        bool irq4;
    };
    const std::string longest(LINE_PATH_MAX - 1, 'n');
    const Case cases[] = {
        {"COM1", true, "/dev/ttyS0", true},
        {"COM2", true, "/dev/ttyS1", false},
        {"COM3", true, "/dev/ttyS2", true},
        {"COM4", true, "/dev/ttyS3", false},
        {"com1", true, "/dev/ttyS0", true},
        {"Com4", true, "/dev/ttyS3", false},
        {"cOm2", true, "/dev/ttyS1", false},
        // Every other name is a path of its own, however much it looks like a port.
        {"tty2", true, "tty2", false},
        {"XYZ1", true, "XYZ1", false},
        {"COM 2", true, "COM 2", false},
        {"COM0", true, "COM0", false},
        {"COM5", true, "COM5", false},
        {"COM12", true, "COM12", false},
        {"COM1 ", true, "COM1 ", false},
        {"COM-1", true, "COM-1", false},
        {"COM", true, "COM", false},
        {"CO", true, "CO", false},
        {"/dev/ttyUSB0", true, "/dev/ttyUSB0", false},
        {"./relative/tty", true, "./relative/tty", false},
        {"/dev/COM1", true, "/dev/COM1", false},
        {longest.c_str(), true, longest.c_str(), false},
        {"", false, "", false},
    };
    for (const Case& c : cases) {
        char path[LINE_PATH_MAX] = {};
        bool irq4 = true;
        EXPECT_EQ(line_path_for_name(c.name, path, irq4), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_STREQ(path, c.path) << c.name;
            EXPECT_EQ(irq4, c.irq4) << c.name;
        }
    }
    char path[LINE_PATH_MAX] = {};
    bool irq4 = false;
    EXPECT_FALSE(line_path_for_name(nullptr, path, irq4));
    // A name that does not fit is refused rather than cut, with or without a '/'.
    const std::string long_path = "/dev/" + std::string(LINE_PATH_MAX, 'x');
    EXPECT_FALSE(line_path_for_name(long_path.c_str(), path, irq4));
    const std::string long_name(LINE_PATH_MAX, 'x');
    EXPECT_FALSE(line_path_for_name(long_name.c_str(), path, irq4));
}

TEST(BitRates, TableWithFallBack)
{
    struct RateCase {
        std::uint32_t asked;
        std::uint32_t used;
    };
    for (const RateCase& c : {RateCase{9600, 9600}, RateCase{19200, 19200}, RateCase{57600, 57600},
                              RateCase{115200, 115200}, RateCase{38400, 9600}, RateCase{0, 9600},
                              RateCase{4800, 9600}, RateCase{230400, 9600}}) {
        EXPECT_EQ(serial_rate_for(c.asked), c.used) << c.asked;
    }
    struct CodeCase {
        std::uint16_t code;
        std::uint32_t used;
    };
    for (const CodeCase& c : {CodeCase{0, 9600}, CodeCase{2, 19200}, CodeCase{4, 57600}, CodeCase{6, 115200},
                              CodeCase{1, 9600}, CodeCase{3, 9600}, CodeCase{7, 9600}, CodeCase{8, 9600},
                              CodeCase{0x106, 115200}}) {
        EXPECT_EQ(serial_rate_for_code(c.code), c.used) << c.code;
    }
}

// Every slot is closed after each test, whatever it left behind.
class SerialOpen : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (PortNumber port = 0; port < PORT_SLOTS; ++port) {
            serial_close(port);
        }
    }
};

// A pty line opened by the serial layer on slot 0.
class SerialLine : public SerialOpen {
protected:
    void SetUp() override
    {
        adapter = std::make_unique<ScriptedAdapter>(peer);
        ASSERT_EQ(serial_open(0, peer.slave_path().c_str()), 1);
        // The open ends with its reset byte and a flush; let both be seen.
        ASSERT_TRUE(adapter->wait_for_bytes(1));
        usleep(20000);
        adapter->clear();
    }
    PtyPeer peer;
    std::unique_ptr<ScriptedAdapter> adapter;
};

TEST_F(SerialOpen, RawNineSixHundredThenTheResetByte)
{
    PtyPeer peer;
    ScriptedAdapter adapter(peer);
    std::string out;
    out = capture_stdout([&] { ASSERT_EQ(serial_open(0, peer.slave_path().c_str()), 1); });
    EXPECT_EQ(out, "");  // only COM1 and COM3 announce their interrupt line
    ASSERT_TRUE(adapter.wait_for_bytes(1));
    // The reset byte 0xC1 at 9600 bit/s, and flushes around it. (Their order in the
    // log is not reliable: a pty reports a flush ahead of data still unread.)
    const std::vector<test_support::ReceivedByte> got = adapter.received();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].byte, 0xC1);
    EXPECT_EQ(got[0].rate, 9600U);
    EXPECT_TRUE(adapter.wait_for_flushes(1));

    const int fd = open(peer.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {  // root passes TIOCEXCL; a user is refused, which the next test checks
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        close(fd);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);
        EXPECT_NE(tio.c_cflag & CLOCAL, 0U);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0U);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0U);
        EXPECT_EQ(tio.c_oflag & OPOST, 0U);
    }
    EXPECT_EQ(peer.line_rate(), 9600U);
    serial_close(0);
}

TEST_F(SerialOpen, SecondOpenOfTheSameDeviceIsRefusedAsBusy)
{
    PtyPeer peer;
    ScriptedAdapter adapter(peer);
    ASSERT_EQ(serial_open(0, peer.slave_path().c_str()), 1);
    // The open's reset byte must be in the log before it is cleared.
    ASSERT_TRUE(adapter.wait_for_bytes(1));
    std::string err = capture_stderr([&] { EXPECT_EQ(serial_open(1, peer.slave_path().c_str()), 0); });
    EXPECT_NE(err.find("busy"), std::string::npos) << err;
    EXPECT_NE(err.find("another program holds it"), std::string::npos) << err;
    // The first holder is not disturbed.
    adapter.clear();
    const Bytes probe{0x12, 0x34};
    EXPECT_EQ(serial_send(0, 2, probe.data()), 2);
    ASSERT_TRUE(adapter.wait_for_bytes(2));
    EXPECT_EQ(adapter.bytes(), probe);
    // Slot 1 stayed closed: it cannot write.
    EXPECT_EQ(serial_send(1, 2, probe.data()), 0);
    serial_close(0);
    // Released on close: now it opens.
    EXPECT_EQ(serial_open(1, peer.slave_path().c_str()), 1);
    serial_close(1);
}

// A name that merely looks like a PC port ("tty2", once taken as COM2) is the file of
// that name: here a link in the current directory to the adapter's pty.
TEST_F(SerialOpen, NameWithoutSlashOpensThatFile)
{
    PtyPeer peer;
    ScriptedAdapter adapter(peer);
    char dir[] = "/tmp/serial_names_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/tty2";
    ASSERT_EQ(symlink(peer.slave_path().c_str(), link.c_str()), 0);
    char previous[4096] = {};
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    const std::int16_t opened = serial_open(0, "tty2");
    ASSERT_EQ(chdir(previous), 0);
    unlink(link.c_str());
    rmdir(dir);
    ASSERT_EQ(opened, 1);
    ASSERT_TRUE(adapter.wait_for_bytes(1));
    EXPECT_EQ(adapter.received().at(0).byte, 0xC1);
}

TEST_F(SerialOpen, SlotAlreadyOpenIsRefusedAndKeepsItsLine)
{
    PtyPeer first;
    PtyPeer second;
    ScriptedAdapter adapter(first);
    ASSERT_EQ(serial_open(2, first.slave_path().c_str()), 1);
    // The open's reset byte must be in the log before it is cleared.
    ASSERT_TRUE(adapter.wait_for_bytes(1));
    capture_stderr([&] { EXPECT_EQ(serial_open(2, second.slave_path().c_str()), 0); });
    adapter.clear();
    const std::uint8_t byte = 0x5A;
    EXPECT_EQ(serial_send(2, 1, &byte), 1);
    ASSERT_TRUE(adapter.wait_for_bytes(1));
    EXPECT_EQ(adapter.bytes(), Bytes{0x5A});
    serial_close(2);
}

TEST_F(SerialOpen, RefusalsSayWhy)
{
    char file_path[] = "/tmp/serial_not_a_tty_XXXXXX";
    const int file = mkstemp(file_path);
    ASSERT_GE(file, 0);
    close(file);
    const std::string long_name(5000, 'x');
    const std::string long_path = "/dev/" + std::string(4995, 'y');
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        // Names other than COM1..COM4 are opened as paths.
        {"COM", "COM: no such device"},
        {"COM9", "COM9: no such device"},
        {"", "the port name is empty"},
        {"/dev/does-not-exist-tty", "no such device"},
        {file_path, "not a serial line"},
        {"/dev/null", "not a serial line"},
        {"/tmp", "a directory, not a serial line"},
        // Thousands of characters are named by their start and their count.
        {long_name.c_str(), "... (5000 characters): device path too long"},
        {long_path.c_str(), "... (5000 characters): device path too long"},
    };
    for (const Case& c : cases) {
        const std::string err = capture_stderr([&] { EXPECT_EQ(serial_open(3, c.name), 0) << c.name; });
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
        EXPECT_LT(err.size(), 200u) << c.name;
        // The slot stayed closed.
        const std::uint8_t byte = 0;
        EXPECT_EQ(serial_send(3, 1, &byte), 0) << c.name;
    }
    unlink(file_path);
}

// What serial_open writes to standard error when it runs as nobody, outside every
// group of the device; empty when the open did not fail as it should.
std::string refusal_seen_by_nobody(const std::string& path)
{
    char err_path[] = "/tmp/serial_refusal_XXXXXX";
    const int err_file = mkstemp(err_path);
    if (err_file < 0) {
        return "";
    }
    const pid_t child = fork();
    if (child == 0) {
        if (dup2(err_file, STDERR_FILENO) < 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
            setuid(65534) != 0) {
            std::_Exit(2);
        }
        std::_Exit(serial_open(0, path.c_str()) == 0 ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    std::string text;
    char chunk[512];
    ssize_t got = 0;
    lseek(err_file, 0, SEEK_SET);
    while ((got = read(err_file, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(err_file);
    unlink(err_path);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

TEST_F(SerialOpen, PermissionAdviceFitsTheDevicesMode)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to give the pty another owner and mode and to run as nobody";
    }
    PtyPeer peer;
    const std::string path = peer.slave_path();
    const std::string kernel_name = path.substr(path.rfind('/') + 1);
    // The serial group as a distribution has it; any group but root's does.
    const group* serial_group = getgrnam("dialout");
    if (serial_group == nullptr) {
        serial_group = getgrnam("tty");
    }
    if (serial_group == nullptr || serial_group->gr_gid == 0) {
        GTEST_SKIP() << "no group dialout or tty to give the pty";
    }
    const std::string group_name = serial_group->gr_name;
    const gid_t gid = serial_group->gr_gid;
    const std::string join_group = "belongs to group '" + group_name + "': add your user to that group (sudo usermod -aG " + group_name + " $USER), then log in again";
    const std::string owner_only = "permission denied; only its owner 'root' may use it";
    const std::string udev_rule = "KERNEL==\"" + kernel_name + "\", GROUP=\"dialout\", MODE=\"0660\"";
    struct Case {
        const char* label;
        mode_t mode;
        gid_t gid;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"group may read and write", 0660, gid, {join_group}},
        {"owner only", 0600, gid, {owner_only, "(mode 0600)", "ls -l " + path, udev_rule}},
        {"group may only read", 0640, gid, {owner_only, "(mode 0640)", udev_rule}},
        // Joining root's group is never advised, whatever its bits.
        {"root's group", 0660, 0, {owner_only, "(mode 0660)", "ls -l " + path, udev_rule}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(chown(path.c_str(), 0, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const std::string err = refusal_seen_by_nobody(path);
        ASSERT_FALSE(err.empty()) << "the open as nobody did not fail with a message";
        EXPECT_EQ(err.rfind(path + ": permission denied", 0), 0u) << err;
        for (const std::string& text : c.said) {
            EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
        }
        const bool advises_joining = c.said.front() == join_group;
        EXPECT_EQ(err.find("usermod") != std::string::npos, advises_joining) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

TEST_F(SerialLine, SendsInOrderAndReturnsTheCount)
{
    Bytes block;
    for (int i = 0; i < 129; ++i) {
        block.push_back(static_cast<std::uint8_t>(i * 7));
    }
    EXPECT_EQ(serial_send(0, static_cast<std::int16_t>(block.size()), block.data()), 129);
    ASSERT_TRUE(adapter->wait_for_bytes(block.size()));
    EXPECT_EQ(adapter->bytes(), block);
    EXPECT_EQ(serial_send(0, 0, block.data()), 0);
}

TEST_F(SerialLine, ReceiveReturnsAsSoonAsTheBytesAreThere)
{
    adapter->on({0x01}, {0xA0, 0xA1, 0xA2});
    const std::uint8_t ask = 0x01;
    // A receive that waits out its deadline takes SERIAL_TIMEOUT_MS every time. One
    // that returns on arrival is well under it at least once in a few exchanges, however
    // busy the machine (the reply needs two threads woken and two pty hand-overs).
    long fastest = SERIAL_TIMEOUT_MS;
    for (int exchange = 0; exchange < 5 && fastest >= SERIAL_TIMEOUT_MS - 50; ++exchange) {
        serial_drain(0);
        ASSERT_EQ(serial_send(0, 1, &ask), 1);
        std::uint8_t reply[3] = {};
        const auto start = Clock::now();
        EXPECT_EQ(serial_receive(0, 3, reply), 3);
        fastest = std::min(fastest, ms_since(start));
        EXPECT_EQ(reply[0], 0xA0);
        EXPECT_EQ(reply[1], 0xA1);
        EXPECT_EQ(reply[2], 0xA2);
    }
    EXPECT_LT(fastest, SERIAL_TIMEOUT_MS - 50);
}

long voluntary_switches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST_F(SerialLine, ReplyComingByteByByteIsTakenInAFewWakeUps)
{
    // A reply paced as a UART delivers it at 9600 bit/s: one byte about every 1.04 ms.
    // Waking for each byte would switch away at least once per byte.
    constexpr int COUNT = 24;
    Bytes expected;
    for (int i = 0; i < COUNT; ++i) {
        expected.push_back(static_cast<std::uint8_t>(0x40 + i));
    }
    serial_drain(0);
    const std::uint8_t ask = 0x03;
    std::thread pacer([&] {
        if (!adapter->wait_for_bytes(1)) {
            return;
        }
        for (const std::uint8_t byte : expected) {
            std::this_thread::sleep_for(std::chrono::microseconds(1042));
            adapter->inject({byte});
        }
    });
    ASSERT_EQ(serial_send(0, 1, &ask), 1);
    std::uint8_t reply[COUNT] = {};
    const long before = voluntary_switches();
    const std::int16_t got = serial_receive(0, COUNT, reply);
    const long switches = voluntary_switches() - before;
    pacer.join();
    ASSERT_EQ(got, COUNT);
    EXPECT_EQ(Bytes(reply, reply + COUNT), expected);
    EXPECT_LE(switches, COUNT / 3) << "woke " << switches << " times for " << COUNT << " bytes";
}

TEST_F(SerialLine, ReplyHeldByAConverterIsTakenInAboutOneWakeUpPerExchange)
{
    // A USB-serial converter holds a reply until its latency timer runs out, well after
    // the line alone could have carried it. Looking for it at the line's floor and then
    // waiting in poll costs two wake-ups per exchange; once the lag is learned, one
    // (and one more now and then to check that the lag has not shrunk).
    constexpr int EXCHANGES = 32;
    constexpr int LEARNING = 4;
    const Bytes reply{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    const std::uint8_t ask = 0x04;
    long fewest = 2L * EXCHANGES;
    for (int round = 0; round < 3 && fewest * 2 > 3L * EXCHANGES; ++round) {
        serial_drain(0);
        adapter->clear();
        std::thread converter([&] {
            for (int i = 0; i < LEARNING + EXCHANGES; ++i) {
                if (!adapter->wait_for_bytes(static_cast<std::size_t>(i) + 1)) {
                    return;
                }
                // Eight bytes at 9600 bit/s take 8.3 ms; the converter adds about 4.
                std::this_thread::sleep_for(std::chrono::microseconds(12'500));
                adapter->inject(reply);
            }
        });
        long switches = 0;
        for (int i = 0; i < LEARNING + EXCHANGES; ++i) {
            ASSERT_EQ(serial_send(0, 1, &ask), 1);
            std::uint8_t got[8] = {};
            const long before = voluntary_switches();
            ASSERT_EQ(serial_receive(0, 8, got), 8);
            if (i >= LEARNING) {
                switches += voluntary_switches() - before;
            }
            ASSERT_EQ(Bytes(got, got + 8), reply);
        }
        converter.join();
        fewest = std::min(fewest, switches);
    }
    EXPECT_LE(fewest * 2, 3L * EXCHANGES) << "woke " << fewest << " times in " << EXCHANGES
                                          << " exchanges";
}

TEST_F(SerialLine, ShortReplyAfterTheOneDeadline)
{
    adapter->on({0x02}, {0xB0, 0xB1, 0xB2});
    const std::uint8_t ask = 0x02;
    serial_drain(0);
    ASSERT_EQ(serial_send(0, 1, &ask), 1);
    std::uint8_t reply[5] = {0, 0, 0, 0x77, 0x77};
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    EXPECT_EQ(serial_receive(0, 5, reply), 3);
    const long waited = ms_since(start);
    EXPECT_GE(waited, SERIAL_TIMEOUT_MS - 5);
    // The wait sleeps in poll; a spinning read loop would burn it all.
    EXPECT_LT(cpu_ms() - cpu_start, 15.0);
    EXPECT_EQ(reply[0], 0xB0);
    EXPECT_EQ(reply[1], 0xB1);
    EXPECT_EQ(reply[2], 0xB2);
    EXPECT_EQ(reply[3], 0x77);  // nothing past what arrived is touched
}

TEST_F(SerialLine, ReceiveNeverStoresMoreThanAsked)
{
    adapter->inject({1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(peer.wait_for_host_input(6));
    std::uint8_t reply[4] = {0, 0, 0xEE, 0xEE};
    EXPECT_EQ(serial_receive(0, 2, reply), 2);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[1], 2);
    EXPECT_EQ(reply[2], 0xEE);
    EXPECT_EQ(serial_receive(0, 2, reply), 2);
    EXPECT_EQ(reply[0], 3);
}

TEST_F(SerialLine, DrainDiscardsStaleInputAndIsSeenAsAFlush)
{
    adapter->inject({0x11, 0x22, 0x33});
    ASSERT_TRUE(peer.wait_for_host_input(3));
    serial_drain(0);
    std::uint8_t reply[1] = {};
    EXPECT_EQ(serial_receive(0, 1, reply), 0);
    EXPECT_GE(adapter->flushes(), 1);
}

TEST_F(SerialLine, DrainFlushesWhenInputCanBeWaiting)
{
    // A flush wakes the far end of a pseudo-terminal, so a drain with nothing to discard
    // leaves it out; wherever bytes may have come or be on their way, it flushes.
    const std::uint8_t ask = 0x05;
    adapter->on({ask}, {0xA5});
    const auto exchange_whole = [&] {
        ASSERT_EQ(serial_send(0, 1, &ask), 1);
        std::uint8_t reply = 0;
        ASSERT_EQ(serial_receive(0, 1, &reply), 1);
    };
    struct Case {
        const char* name;
        std::function<void()> before;
        bool flushed;
    };
    const Case cases[] = {
        {"a reply read whole, nothing since", exchange_whole, false},
        {"a reply read whole, then a stray byte",
         [&] {
             exchange_whole();
             adapter->inject({0x77});
             ASSERT_TRUE(peer.wait_for_host_input(1));
         },
         true},
        {"a write whose reply was not read",
         [&] {
             const std::uint8_t unanswered = 0x06;
             ASSERT_EQ(serial_send(0, 1, &unanswered), 1);
         },
         true},
        {"a break",
         [&] {
             exchange_whole();
             serial_break(0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        usleep(20000);
        adapter->clear();
        serial_drain(0);
        usleep(20000);
        EXPECT_EQ(adapter->flushes(), c.flushed ? 1 : 0);
        std::uint8_t left = 0;
        EXPECT_EQ(serial_receive(0, 1, &left), 0) << "nothing waiting is left after a drain";
    }
}

TEST_F(SerialLine, RateChangesFollowTheTable)
{
    struct RateCase {
        std::uint32_t asked;
        std::uint32_t line;
    };
    for (const RateCase& c : {RateCase{115200, 115200}, RateCase{38400, 9600}, RateCase{57600, 57600},
                              RateCase{19200, 19200}, RateCase{9600, 9600}}) {
        EXPECT_EQ(serial_set_rate(0, c.asked), 1);
        EXPECT_EQ(peer.line_rate(), c.line) << c.asked;
    }
    struct CodeCase {
        std::uint16_t code;
        std::uint32_t line;
    };
    for (const CodeCase& c : {CodeCase{6, 115200}, CodeCase{1, 9600}, CodeCase{4, 57600}, CodeCase{3, 9600},
                              CodeCase{2, 19200}, CodeCase{0, 9600}}) {
        serial_set_rate_code(0, c.code);
        EXPECT_EQ(peer.line_rate(), c.line) << c.code;
    }
}

TEST_F(SerialLine, BytesCarryTheRateTheyWereSentAt)
{
    const std::uint8_t slow = 0x0A;
    const std::uint8_t fast = 0x0B;
    ASSERT_EQ(serial_send(0, 1, &slow), 1);
    ASSERT_TRUE(adapter->wait_for_bytes(1));
    serial_set_rate_code(0, 6);
    ASSERT_EQ(serial_send(0, 1, &fast), 1);
    ASSERT_TRUE(adapter->wait_for_bytes(2));
    const std::vector<test_support::ReceivedByte> got = adapter->received();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].rate, 9600U);
    EXPECT_EQ(got[1].rate, 115200U);
}

TEST_F(SerialLine, BreakLeavesTheLineUsable)
{
    serial_break(0);
    const std::uint8_t byte = 0x42;
    EXPECT_EQ(serial_send(0, 1, &byte), 1);
    ASSERT_TRUE(adapter->wait_for_bytes(1));
    EXPECT_EQ(adapter->bytes(), Bytes{0x42});
}

TEST_F(SerialLine, ClosedSlotNeitherSendsNorWaits)
{
    serial_close(0);
    const std::uint8_t byte = 0x42;
    EXPECT_EQ(serial_send(0, 1, &byte), 0);
    std::uint8_t reply[1] = {};
    const auto start = Clock::now();
    EXPECT_EQ(serial_receive(0, 1, reply), 0);
    EXPECT_LT(ms_since(start), SERIAL_TIMEOUT_MS - 50);
    serial_close(0);  // closing twice is harmless
}

TEST_F(SerialOpen, LostDeviceIsReopenedByPath)
{
    char dir[] = "/tmp/serial_replug_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/by-id";
    auto first = std::make_unique<PtyPeer>();
    auto first_adapter = std::make_unique<ScriptedAdapter>(*first);
    ASSERT_EQ(symlink(first->slave_path().c_str(), link.c_str()), 0);
    ASSERT_EQ(serial_open(0, link.c_str()), 1);

    const std::string err = capture_stderr([&] {
        first_adapter->unplug();
        const std::uint8_t byte = 0x33;
        std::uint8_t reply[1] = {};
        // The first failure may show on the write or on the read.
        const bool failed = serial_send(0, 1, &byte) == 0 || serial_receive(0, 1, reply) == 0;
        EXPECT_TRUE(failed);
        EXPECT_EQ(serial_send(0, 1, &byte), 0);

        // The adapter comes back under the same name.
        PtyPeer second;
        ScriptedAdapter second_adapter(second);
        ASSERT_EQ(unlink(link.c_str()), 0);
        ASSERT_EQ(symlink(second.slave_path().c_str(), link.c_str()), 0);
        second_adapter.on({0x44}, {0x45});
        usleep(600 * 1000);
        const std::uint8_t ask = 0x44;
        serial_drain(0);
        EXPECT_EQ(serial_send(0, 1, &ask), 1);
        EXPECT_EQ(serial_receive(0, 1, reply), 1);
        EXPECT_EQ(reply[0], 0x45);
        EXPECT_EQ(second.line_rate(), 9600U);
        serial_close(0);
    });
    EXPECT_NE(err.find("reopening"), std::string::npos) << err;
    EXPECT_NE(err.find("is back"), std::string::npos) << err;
    unlink(link.c_str());
    rmdir(dir);
}

TEST(Timer, DelaysSleepAndMarksMeasure)
{
    // Nothing to wait for: a few tries, so that one preemption on a busy machine does
    // not count as a wait.
    for (std::int32_t ms : {0, -1, -1000}) {
        long fastest = 5;
        for (int attempt = 0; attempt < 3 && fastest >= 5; ++attempt) {
            const auto start = Clock::now();
            timer_delay(ms);
            fastest = std::min(fastest, ms_since(start));
        }
        EXPECT_LT(fastest, 5) << ms;
    }
    const double cpu_start = cpu_ms();
    const std::uint32_t clock_start = timer_clock();
    const auto start = Clock::now();
    timer_delay(300);
    const long waited = ms_since(start);
    EXPECT_GE(waited, 300);
    // A spinning wait would burn the whole 300 ms.
    EXPECT_LT(cpu_ms() - cpu_start, 10.0);
    const std::uint32_t clock_step = timer_clock() - clock_start;
    EXPECT_GE(clock_step, 299U);
    EXPECT_LT(clock_step, 2000U);

    timer_mark();
    EXPECT_EQ(timer_elapsed(1000), 0);
    EXPECT_EQ(timer_elapsed(-1), 1);
    usleep(12 * 1000);
    EXPECT_EQ(timer_elapsed(10), 1);
    EXPECT_EQ(timer_elapsed(5000), 0);
}

}  // namespace
