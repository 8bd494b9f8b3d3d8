/*
 * modemcheck: its serial helpers on a real pseudo-terminal, and the built
 * program end to end. For the program, a preload library (modemcheck_tty)
 * leads its fixed /dev/ttyAMA0 to a pseudo-terminal whose master side plays
 * the modem here; the program itself is run exactly as installed.
 *
 * Every wait is bounded: the modem stand-in polls in short steps and the
 * program is killed if it has not ended within a few seconds.
 */
#include "modemcheck_serial.h"

#include "board_fixture.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>

using namespace melvo_test;

/* ---------------------------------------------------------------- the C library, watched */

namespace {
// Filled by the tcflush below in this process only; the program started by run_modemcheck is a
// separate process, so its flushes never appear here.
std::vector<int> flushes; /* queue selector of each tcflush on any descriptor */
// Each failing call counts it down by one, so setting it to 1 fails exactly the next call and lets
// the one after through.
int fail_tcsetattr = 0;   /* the next calls of tcsetattr fail with EIO */
int applied_count = 0;    /* calls of tcsetattr that went on to the terminal */
termios applied{};        /* the record of the last of them, as the caller gave it */
} // namespace

/* The helpers' calls land here first and then go on to the C library, so the
 * terminal really is flushed and set. A pseudo-terminal carries no character
 * format: Linux keeps it at CS8 without parity, and some kernels refuse a
 * request for another one outright. So the record is kept as the caller gave
 * it, and the terminal gets it with the format it can carry, as its driver
 * would make it anyway. */
extern "C" int tcflush(int fd, int queue_selector)
{
    // Recorded before the call is forwarded, so a flush that the C library then refuses is counted
    // too.
    flushes.push_back(queue_selector);
    using fn = int (*)(int, int);
    // RTLD_NEXT finds the definition after this one in the search order; calling tcflush by name
    // would land here again without end. Being static, the lookup is done once.
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "tcflush"));
    return next(fd, queue_selector);
}

extern "C" int tcsetattr(int fd, int optional_actions, const struct termios *t)
{
    // The injected failure returns before anything is recorded or forwarded: the terminal, applied
    // and applied_count all stay as they were.
    if (fail_tcsetattr > 0) {
        fail_tcsetattr--;
        errno = EIO;
        return -1;
    }
    using fn = int (*)(int, int, const struct termios *);
    static fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    // A null record is passed on untouched, because the copy below would dereference it.
    if (t == nullptr)
        return next(fd, optional_actions, t);
    applied = *t;
    applied_count++;
    termios carried = *t;
    // Only the size and PARENB are replaced; PARODD and CSTOPB go through, so tests can read those
    // back from the terminal. CS7 | PARENB | PARODD | CSTOPB, for example, arrives as CS8 | PARODD
    // | CSTOPB.
    carried.c_cflag = (carried.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    return next(fd, optional_actions, &carried);
}

namespace {

/* A pseudo-terminal: the master plays the modem, the slave is the UART. The
 * suite keeps a slave descriptor of its own open, so the line stays up
 * between the program's open and close and its settings can be read. */
class Pty {
public:
    // A constructor cannot use ASSERT, so any failure just leaves slave at -1; users must check
    // pty.slave before anything else.
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_CLOEXEC
        // keeps this descriptor out of the program that run_modemcheck executes.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
            return;
        path = name;
        // Non-blocking matters for pending(): with VMIN at 1, a blocking read on an empty queue
        // would wait forever.
        slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Pty()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    /* A line that another program left raw at 9600 baud with two stop
     * bits, odd parity checked on input, and reads that wait for a byte. */
    void set_left_line()
    {
        // cfmakeraw has to come first, since it rewrites several flag groups at once and, in
        // glibc, VMIN and VTIME as well. The values set after it differ from what the tests expect
        // later (9600 against 115200, VTIME 5 against 150), so a setting that was never applied
        // shows up.
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        cfmakeraw(&t);
        t.c_cflag |= CSTOPB | PARODD;
        t.c_iflag |= INPCK;
        t.c_cc[VTIME] = 5;
        t.c_cc[VMIN] = 1;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        // This goes through the watched tcsetattr, so it raises applied_count and would use up a
        // pending fail_tcsetattr. Tests therefore reset the counter after calling this.
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    }
    termios settings() const
    {
        termios t{};
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return t;
    }
    /* Bytes from the master side into the UART's input queue, waited for. */
    void feed(const std::string &s)
    {
        // Needs a line in raw mode: in canonical mode, text without a line end such as "stale"
        // would not become readable and the poll below would time out.
        ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
        // Data written to the master reaches the slave's queue with a delay. Without the wait, a
        // helper could flush before the bytes are there and the discard checks would prove
        // nothing.
        pollfd p{slave, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
    }
    // Reading takes the bytes out of the queue, so a second call returns only what came in since.
    // The loop ends when the non-blocking read finds nothing.
    std::string pending() const
    {
        std::string got;
        char buf[64];
        ssize_t n;
        while ((n = read(slave, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }

    int master = -1, slave = -1;
    std::string path;
};

// Compared field by field, as a memcmp of the whole record would also compare padding; the speeds
// are read through their accessors.
bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

/* ---------------------------------------------------------------- the helpers */

class SerialHelpers : public ::testing::Test {
protected:
    // Runs before each test with a fresh Pty. The globals outlive a test, and only flushes is
    // cleared here; applied_count is reset by the tests that read it.
    void SetUp() override
    {
        ASSERT_GE(pty.slave, 0);
        pty.set_left_line();
        flushes.clear();
    }
    Pty pty;
};

// The number of flushes shows how far the search went: 115200 is expected to match at the first
// entry, 38400 at the second, 300 at the eighth, and a rate that matches nothing passes all 16 and
// leaves the line at 9600.
TEST_F(SerialHelpers, SetSpeedTriesTheEntriesInOrder)
{
    const struct {
        int baud;
        size_t flushes;
        speed_t speed; /* B0: left as it was */
    } cases[] = {
        {115200, 1, B115200}, {38400, 2, B38400}, {300, 8, B300}, {57600, 16, B0}, {0, 16, B0}, {-9600, 16, B0},
    };
    for (const auto &c : cases) {
        // The previous round may have changed the speed, so each one starts again from 9600.
        pty.set_left_line();
        pty.feed("stale");
        flushes.clear();
        auto [out, err] = printed_both([&] { set_speed(pty.slave, c.baud); });
        EXPECT_TRUE(out.empty() && err.empty()) << c.baud;
        // The vector holds c.flushes copies of TCIOFLUSH, so one comparison checks both the count
        // and that each flush covered both queues.
        EXPECT_EQ(flushes, std::vector<int>(c.flushes, TCIOFLUSH)) << c.baud;
        const termios t = pty.settings();
        const speed_t want = c.speed == B0 ? B9600 : c.speed;
        EXPECT_EQ(cfgetispeed(&t), want) << c.baud;
        EXPECT_EQ(cfgetospeed(&t), want) << c.baud;
        EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD), static_cast<tcflag_t>(CSTOPB | PARODD))
            << c.baud << ": only the speed changes";
        EXPECT_EQ(t.c_cc[VMIN], 1) << c.baud;
        EXPECT_EQ(pty.pending(), "") << c.baud << ": the queues were discarded";
    }
}

TEST_F(SerialHelpers, SetSpeedOnANonTerminalSaysSo)
{
    // A pipe end is a valid descriptor but no terminal, so the terminal calls on it fail with
    // ENOTTY, the error text expected below.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto [out, err] = printed_both([&] { set_speed(p[0], 115200); });
    close(p[0]);
    close(p[1]);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(err, lines({"tcsetattr fd1: Inappropriate ioctl for device"}));

    // Now a real terminal with one injected EIO, which covers a failure other than the wrong kind
    // of descriptor.
    fail_tcsetattr = 1;
    std::tie(out, err) = printed_both([&] { set_speed(pty.slave, 115200); });
    EXPECT_EQ(err, lines({"tcsetattr fd1: Input/output error"}));
    // settings() returns a temporary, whose address cannot be taken directly; the reference cast
    // makes it addressable, and it lives until the end of this statement.
    EXPECT_EQ(cfgetospeed(&static_cast<const termios &>(pty.settings())), B9600);
}

TEST_F(SerialHelpers, SetParitySetsTheCharacterFormat)
{
    // set_left_line leaves PARODD on, so the expected values tell apart what each parity does with
    // it: 'N' and 'S' leave it set, 'E' clears it and 'O' has it set. INPCK is expected off for
    // 'N' alone, in either letter case.
    const struct {
        int databits, stopbits, parity;
        tcflag_t cflag; /* CSIZE, PARENB, PARODD and CSTOPB of the record applied */
        bool inpck;
    } cases[] = {
        {8, 1, 'N', CS8 | PARODD, false},
        {8, 1, 'n', CS8 | PARODD, false},
        {7, 2, 'o', CS7 | PARENB | PARODD | CSTOPB, true},
        {8, 1, 'O', CS8 | PARENB | PARODD, true},
        {7, 1, 'E', CS7 | PARENB, true},
        {8, 2, 'e', CS8 | PARENB | CSTOPB, true},
        {8, 2, 'S', CS8 | PARODD | CSTOPB, true},
        {7, 1, 's', CS7 | PARODD, true},
    };
    const tcflag_t format = CSIZE | PARENB | PARODD | CSTOPB;
    for (const auto &c : cases) {
        // Label for failure messages, such as "7o2" for 7 data bits, parity 'o' and 2 stop bits.
        const std::string name = std::to_string(c.databits) + char(c.parity) + std::to_string(c.stopbits);
        pty.set_left_line();
        termios before = pty.settings();
        // The left line already has CSTOPB, which suits the one-stop-bit cases, as the bit must
        // then be cleared. For two stop bits it is removed first, so that finding it afterwards
        // proves set_Parity set it.
        if (c.stopbits == 2) { /* start from the other stop-bit setting */
            before.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
            ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
        }
        pty.feed("stale");
        flushes.clear();
        // Reset only now, because set_left_line and the stop-bit change above also count as
        // applied records.
        applied_count = 0;
        int rc = -1;
        auto [out, err] = printed_both([&] { rc = set_Parity(pty.slave, c.databits, c.stopbits, c.parity); });
        EXPECT_EQ(rc, 1) << name;
        EXPECT_TRUE(out.empty() && err.empty()) << name;
        // Fatal on purpose: without a call from set_Parity, applied would still hold the record of
        // the preparation and the checks below would judge that one.
        ASSERT_EQ(applied_count, 1) << name;
        EXPECT_EQ(applied.c_cflag & format, c.cflag) << name;
        // All control bits outside the character format must come through from the settings read
        // before the call.
        EXPECT_EQ(applied.c_cflag & ~format, before.c_cflag & ~format) << name;

        /* what the terminal carries */
        const termios t = pty.settings();
        // Size and PARENB are checked in the applied record alone, since the terminal was given
        // CS8 without parity whatever was asked.
        EXPECT_EQ(t.c_cflag & CSTOPB, c.cflag & CSTOPB) << name;
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.inpck) << name;
        EXPECT_EQ(t.c_iflag & ~INPCK, before.c_iflag & ~INPCK) << name;
        // VTIME counts tenths of a second, so 150 is 15 s; with VMIN 0, a blocking read returns at
        // the first byte or when that time is up.
        EXPECT_EQ(t.c_cc[VTIME], 150) << name;
        EXPECT_EQ(t.c_cc[VMIN], 0) << name;
        EXPECT_EQ(t.c_lflag, before.c_lflag) << name << ": echo and canonical input untouched";
        EXPECT_EQ(t.c_oflag, before.c_oflag) << name;
        EXPECT_EQ(cfgetospeed(&t), B9600) << name;
        // Exactly one flush, and of the input queue only, unlike set_speed, which discards both
        // directions.
        EXPECT_EQ(flushes, std::vector<int>({TCIFLUSH})) << name;
        EXPECT_EQ(pty.pending(), "") << name;
    }
}

TEST_F(SerialHelpers, SetParityTurnsTheEchoOffAndNothingElseOfTheLineDiscipline)
{
    // The raw line of the fixture has no echo to turn off, so this test switches the local flags
    // on first. Of the seven set here, the expected result lacks ECHO and ECHONL.
    termios cooked = pty.settings();
    cooked.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &cooked), 0);
    int rc = -1;
    auto [out, err] = printed_both([&] { rc = set_Parity(pty.slave, 8, 1, 'N'); });
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(out.empty() && err.empty());
    EXPECT_EQ(pty.settings().c_lflag, static_cast<tcflag_t>(ISIG | ICANON | ECHOE | ECHOK | IEXTEN));
}

TEST_F(SerialHelpers, SetParityRefusalsLeaveTheLineAsItWas)
{
    const struct {
        int databits, stopbits, parity;
        const char *line;
    } cases[] = {
        {9, 1, 'N', "Unsupported data size"}, {5, 1, 'N', "Unsupported data size"},
        {8, 1, 'x', "Unsupported parity"},    {8, 1, 'm', "Unsupported parity"},
        {8, 3, 'N', "Unsupported stop bits"}, {8, 0, 'S', "Unsupported stop bits"},
    };
    // The line is not prepared again between rounds: a refusal must leave it as it was, and
    // pending() at the end of each round empties the queue for the next "kept".
    for (const auto &c : cases) {
        const termios before = pty.settings();
        pty.feed("kept");
        flushes.clear();
        applied_count = 0;
        int rc = -1;
        auto [out, err] = printed_both([&] { rc = set_Parity(pty.slave, c.databits, c.stopbits, c.parity); });
        EXPECT_EQ(rc, 0) << c.line;
        EXPECT_EQ(applied_count, 0) << c.line;
        EXPECT_TRUE(out.empty()) << c.line;
        EXPECT_EQ(err, lines({c.line})) << c.line;
        EXPECT_TRUE(same_settings(pty.settings(), before)) << c.line;
        EXPECT_TRUE(flushes.empty()) << c.line;
        EXPECT_EQ(pty.pending(), "kept") << c.line << ": nothing discarded";
    }

    /* settings that cannot be read, or cannot be applied */
    int p[2];
    // On a pipe the settings cannot even be read, which gives message 1; the injected failure
    // further down lets the reading succeed and fails the applying, which gives message 3.
    ASSERT_EQ(pipe(p), 0);
    int rc = -1;
    auto [out, err] = printed_both([&] { rc = set_Parity(p[0], 8, 1, 'N'); });
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, lines({"SetupSerial 1: Inappropriate ioctl for device"}));

    const termios before = pty.settings();
    fail_tcsetattr = 1;
    std::tie(out, err) = printed_both([&] { rc = set_Parity(pty.slave, 8, 1, 'N'); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, lines({"SetupSerial 3: Input/output error"}));
    // Holds because the injected failure never reached the terminal and nothing else may have
    // altered it.
    EXPECT_TRUE(same_settings(pty.settings(), before));
}

// The descriptor under test is a second one on the same slave, opened by path, so its flags are
// those OpenDev chose and not those of pty.slave.
TEST(OpenDev, OpensReadWriteWithoutBlockingOrSaysWhy)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    int fd = -1;
    auto [out, err] = printed_both([&] { fd = OpenDev(pty.path.c_str()); });
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(out.empty() && err.empty());
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    char c;
    EXPECT_EQ(read(fd, &c, 1), -1) << "nothing waiting: the read returns at once";
    EXPECT_EQ(errno, EAGAIN);
    close(fd);

    // fd still holds the old non-negative number here, so the -1 below can only come from this
    // call.
    std::tie(out, err) = printed_both([&] { fd = OpenDev("/nonexistent/ttyAMA0"); });
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(err, lines({"Can't Open Serial Port: No such file or directory"}));
}

/* ---------------------------------------------------------------- the program */

struct modem {
    // The constructor lets callers write {true, answer} and set echoes or endless afterwards; {}
    // gives a modem that answers with no bytes.
    modem(bool answers_ = true, std::string answer_ = "") : answers(answers_), answer(std::move(answer_)) {}
    bool answers;
    std::string answer;
    bool echoes = false; /* sends every byte it gets back, as modems do by default */
    std::string endless; /* sent over and over while the program runs */
};

/* Standard descriptors the program starts without. */
constexpr unsigned kStdinClosed = 1u << STDIN_FILENO;
// Each mask bit sits at its descriptor's number, so the three are 1, 2 and 4 and can be combined;
// all three closed is 7.
constexpr unsigned kStdoutClosed = 1u << STDOUT_FILENO;
constexpr unsigned kStderrClosed = 1u << STDERR_FILENO;

// status is the exit code, or 128 plus the signal number if a signal ended the program; -1 remains
// when it could not be started.
struct outcome {
    int status = -1;
    std::string out, err;
    std::string received; /* what the modem got */
};

// On a blocking pipe this reads to end of file, so every write end must be closed first: the
// parent's own copies and, by its ending, the program's.
std::string drain(int fd)
{
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

/* Runs the built program with /dev/ttyAMA0 led to `target` (null: absent)
 * and, when pty is given, plays `m` on its master side. `closed` names the
 * standard descriptors the program starts without. */
outcome run_modemcheck(const char *target, Pty *pty, const modem &m, unsigned closed = 0,
                       std::vector<std::string> args = {})
{
    outcome o;
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string v = *e;
        // Inherited values of the three variables are dropped, so the ones added below are the
        // only ones. With a null target, MODEMCHECK_TTY is absent altogether.
        if (v.rfind("LD_PRELOAD=", 0) != 0 && v.rfind("MODEMCHECK_TTY=", 0) != 0 && v.rfind("ASAN_OPTIONS=", 0) != 0)
            env.push_back(v);
    }
    env.push_back(std::string("LD_PRELOAD=") + MODEMCHECK_TTY_PRELOAD);
    if (target != nullptr)
        env.push_back(std::string("MODEMCHECK_TTY=") + target);
    /* An instrumented program accepts a preload library ahead of its runtime. */
    const char *asan = getenv("ASAN_OPTIONS");
    // Options already set are kept in front, joined by a colon: "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
    // The pointers refer to the strings inside env, so env must not grow or change from here until
    // the execve.
    std::vector<char *> envp;
    for (auto &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    char program[] = MODEMCHECK_PROGRAM;
    std::vector<char *> argv{program};
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // The pipe ends close themselves at the execve, while the copies dup2 makes below do not carry
    // the flag and stay open as the program's output and error.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return o;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // With descriptor 0 closed, open returns the lowest free number, normally 0 itself, and
        // nothing more is needed. Only a higher number has to be moved and closed; closing it when
        // it is 0 would undo the work.
        close(STDIN_FILENO);
        if ((closed & kStdinClosed) == 0) {
            int null = open("/dev/null", O_RDONLY);
            if (null > 0) {
                dup2(null, STDIN_FILENO);
                close(null);
            }
        }
        // Closed last and left empty rather than pointed at /dev/null, so that the program really
        // starts with the number free for its next open.
        if ((closed & kStdoutClosed) != 0)
            close(STDOUT_FILENO);
        if ((closed & kStderrClosed) != 0)
            close(STDERR_FILENO);
        execve(program, argv.data(), envp.data());
        // Reached only if execve failed. _exit leaves out the exit handlers and stream buffers
        // inherited from the test process.
        _exit(127);
    }
    // The parent must give up its write ends, or drain would never see the end of file.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return o;
    }

    std::atomic<bool> ended{false};
    std::thread stand_in;
    if (pty != nullptr) {
        // A blocking write would hang once the slave's input queue is full and nobody reads it,
        // and the thread could then never be joined.
        if (m.echoes || !m.endless.empty())
            fcntl(pty->master, F_SETFL, fcntl(pty->master, F_GETFL) | O_NONBLOCK);
        stand_in = std::thread([&] {
            bool answered = false;
            /* The endless text, many times over; each write starts where
             * the last one stopped, so the stream stays unbroken. */
            std::string stream;
            // Stays empty without an endless text, which is also how the loop below knows that it
            // has nothing to stream.
            for (int i = 0; !m.endless.empty() && i < 64; i++)
                stream += m.endless;
            size_t at = 0;
            for (;;) {
                // Read once at the top of the round: when it is true, the program had already
                // ended before the poll, so a round that then finds nothing has seen all it sent.
                const bool last = ended.load();
                if (!last && !stream.empty()) {
                    // at is less than one copy and 63 of the 64 copies are offered, so the range
                    // stays inside stream. With 21 bytes of text, 1323 are offered out of 1344,
                    // from offset 20 at most. A write cut off after 50 bytes moves at from 0 to 8,
                    // the same place in the text.
                    ssize_t n = write(pty->master, stream.data() + at, stream.size() - m.endless.size());
                    if (n > 0)
                        at = (at + static_cast<size_t>(n)) % m.endless.size();
                }
                pollfd p{pty->master, POLLIN, 0};
                // Waits up to 10 ms when idle; while streaming or on the last rounds it only
                // looks, so as not to hold up the stream or the join.
                if (poll(&p, 1, last || !stream.empty() ? 0 : 10) == 1) {
                    char buf[256];
                    ssize_t n = read(pty->master, buf, sizeof buf);
                    if (n > 0) {
                        o.received.append(buf, static_cast<size_t>(n));
                        if (m.echoes && !last)
                            (void)!write(pty->master, buf, static_cast<size_t>(n));
                    }
                    // The poll can also report a hang-up or error with nothing to read. Clearing
                    // revents lets the last round end instead of looping on it.
                    if (n <= 0)
                        p.revents = 0;
                }
                // Searches everything received so far, so a command that arrives split over
                // several reads is still found; answered limits the reply to one.
                if (!answered && m.answers && o.received.find("ATI\r") != std::string::npos) {
                    answered = true;
                    (void)!write(pty->master, m.answer.data(), m.answer.size());
                }
                if (last && p.revents == 0)
                    return;
            }
        });
    }

    int status = 0;
    bool done = false;
    // 1000 rounds of 5 ms make up the limit; WNOHANG keeps each check from blocking.
    for (int waited_ms = 0; waited_ms < 5000 && !done; waited_ms += 5) {
        done = waitpid(pid, &status, WNOHANG) == pid;
        if (!done)
            usleep(5000);
    }
    // The second waitpid does block, but only until the kill takes effect, and it collects the
    // child. The status then reads 128 + 9 = 137.
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "modemcheck did not end within 5 s";
    }
    // Set before the join, since the thread returns only after seeing it. The thread alone writes
    // o.received until then, so after the join it can be read without a lock.
    ended = true;
    if (stand_in.joinable())
        stand_in.join();
    // The output is collected only after the program has ended, so it must fit in the pipe; a
    // program that filled it would block and be killed at the limit. The largest output expected
    // here is 32 KiB, below the usual 64 KiB on Linux.
    o.out = drain(out[0]);
    o.err = drain(err[0]);
    close(out[0]);
    close(err[0]);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(pty.slave, 0);
        pty.set_left_line();
    }
    Pty pty;
};

TEST_F(Program, CopiesTheModemsAnswerAndSetsTheLine)
{
    const std::string answer = "ATI\r\r\nMELVO LINK MODEM 2.1\r\n\r\nOK\r\n";
    // With standard input closed, descriptor 0 is the first free number for the program's opens;
    // the result must be the same either way.
    for (bool stdin_closed : {false, true}) {
        pty.set_left_line();
        outcome o = run_modemcheck(pty.path.c_str(), &pty, {true, answer}, stdin_closed ? kStdinClosed : 0);
        const char *how = stdin_closed ? "standard input closed" : "standard input open";
        EXPECT_EQ(o.status, 0) << how;
        EXPECT_EQ(o.received, "ATI\r") << how;
        EXPECT_EQ(o.out, answer) << how << ": as received, nothing added";
        EXPECT_EQ(o.err, "") << how;

        const termios t = pty.settings();
        EXPECT_EQ(cfgetispeed(&t), B115200) << how;
        EXPECT_EQ(cfgetospeed(&t), B115200) << how;
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8)) << how;
        // PARODD comes from set_left_line, and 8N1 turns parity off without clearing it.
        EXPECT_NE(t.c_cflag & PARODD, 0u) << how << ": the parity sense is left as it was";
        EXPECT_EQ(t.c_iflag & INPCK, 0u) << how;
        EXPECT_EQ(t.c_cc[VTIME], 150) << how;
        EXPECT_EQ(t.c_cc[VMIN], 0) << how;
    }
}

TEST_F(Program, PrintsTheAnswerTwoBytesAtATimeAsText)
{
    /* pieces "AB", "\0C", "DE": a NUL ends its piece */
    outcome o = run_modemcheck(pty.path.c_str(), &pty, {true, std::string("AB\0CDE", 6)});
    EXPECT_EQ(o.status, 0);
    // 'C' shares its piece with the NUL in front of it and is lost with it, while the following
    // piece prints normally. The explicit length of 6 keeps the string from stopping at the NUL.
    EXPECT_EQ(o.out, "ABDE");
    EXPECT_EQ(o.err, "");
}

TEST_F(Program, ASilentModemPrintsNothing)
{
    outcome o = run_modemcheck(pty.path.c_str(), &pty, {false, ""});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.received, "ATI\r");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST_F(Program, LeavesTheLineDisciplineAsTheLineHadIt)
{
    /* A terminal as Linux brings it up: canonical input, echo, CR to NL. */
    termios t{};
    // On Linux, tcgetattr on the master reports the slave's settings, so the record starts from
    // the left line and only the three flag groups below are replaced.
    ASSERT_EQ(tcgetattr(pty.master, &t), 0);
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    outcome o = run_modemcheck(pty.path.c_str(), &pty, {true, "OK\r\n"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "OK\n\n") << "each CR came in as a NL";
    EXPECT_EQ(o.received, "ATI\r") << "the line's echo is off: nothing of the answer went back";
    EXPECT_EQ(o.err, "");
    const termios after = pty.settings();
    EXPECT_EQ(after.c_lflag, t.c_lflag & ~static_cast<tcflag_t>(ECHO)) << "only the echo was turned off";
    EXPECT_EQ(after.c_iflag, t.c_iflag);
    EXPECT_EQ(after.c_oflag, t.c_oflag);
}

// If the line echoed too, each byte would bounce between it and the modem. ECHONL is included
// because in canonical mode it returns newlines even when ECHO is off.
TEST_F(Program, AModemThatEchoesOnALineThatEchoesGetsOnlyTheCommand)
{
    termios t{};
    ASSERT_EQ(tcgetattr(pty.master, &t), 0);
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    modem m{true, "OK\r\n"};
    m.echoes = true;
    outcome o = run_modemcheck(pty.path.c_str(), &pty, m);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.received, "ATI\r");
    // The command's CR comes back from the modem and ICRNL turns it into a newline, giving
    // "ATI\n"; "OK\r\n" becomes "OK\n\n" in the same way.
    EXPECT_EQ(o.out, "ATI\nOK\n\n") << "the modem's echo of the command, then its answer";
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(pty.settings().c_lflag & (ECHO | ECHONL), 0u);
}

TEST_F(Program, AModemThatNeverStopsIsReadUpToTheLimit)
{
    modem m{false, ""};
    m.endless = "+REPORT: 0123456789\r\n";
    outcome o = run_modemcheck(pty.path.c_str(), &pty, m);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(o.out.size(), 32768u) << "32 KiB, printed";
    const std::string &e = m.endless;
    // The program may join the stream in the middle of a text, so the comparison starts at the
    // first whole copy; from there, byte i must equal e at (i - first) modulo 21.
    const size_t first = o.out.find(e);
    ASSERT_NE(first, std::string::npos);
    for (size_t i = first; i < o.out.size(); i++)
        ASSERT_EQ(o.out[i], e[(i - first) % e.size()]) << "byte " << i << ": as received, in order";
}

// An open takes the lowest free number, so with standard output closed the UART could become
// descriptor 1 and everything printed would be sent to the modem.
TEST_F(Program, TheUartIsNeverAStandardDescriptor)
{
    const std::string answer = "\r\nMELVO LINK MODEM 2.1\r\n";
    const struct {
        unsigned closed;
        const char *how;
    } cases[] = {
        {kStdoutClosed, "standard output closed"},
        {kStdinClosed | kStdoutClosed, "standard input and output closed"},
        {kStderrClosed, "standard error closed"},
        {kStdinClosed | kStdoutClosed | kStderrClosed, "all three closed"},
    };
    for (const auto &c : cases) {
        pty.set_left_line();
        outcome o = run_modemcheck(pty.path.c_str(), &pty, {true, answer}, c.closed);
        EXPECT_EQ(o.status, 0) << c.how;
        EXPECT_EQ(o.received, "ATI\r") << c.how << ": the answer never went back into the modem";
        EXPECT_EQ(o.out, (c.closed & kStdoutClosed) ? "" : answer) << c.how;
        EXPECT_EQ(o.err, "") << c.how;
    }
}

TEST_F(Program, ArgumentsAreAnsweredWithoutTouchingTheUart)
{
    const std::string usage = "usage: modemcheck [--help | --version]\n"
                              "\n"
                              "Asks the modem on /dev/ttyAMA0 who it is: sends \"ATI\" and a carriage return\n"
                              "at 115200 baud, 8N1, waits 200 ms and copies the answer to standard output.\n"
                              "  --help      print this text; the UART is not opened\n"
                              "  --version   print modemcheck's version; the UART is not opened\n"
                              "exit status: 0 the command was sent (an empty output: no modem answered),\n"
                              "1 the UART could not be opened or set up, 2 usage error\n";
    // The last case shows that --help does not hide a wrong argument after it: usage error, and no
    // help text.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, "modemcheck " MODEMCHECK_VERSION "\n", ""},
        {{"--frob"}, 2, "", "modemcheck: unexpected argument '--frob'\nTry 'modemcheck --help'.\n"},
        {{"/dev/ttyS0"}, 2, "", "modemcheck: unexpected argument '/dev/ttyS0'\nTry 'modemcheck --help'.\n"},
        {{"--help", "x"}, 2, "", "modemcheck: unexpected argument 'x'\nTry 'modemcheck --help'.\n"},
    };
    for (const auto &c : cases) {
        const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        pty.set_left_line();
        const termios before = pty.settings();
        outcome o = run_modemcheck(pty.path.c_str(), &pty, {true, "OK\r\n"}, 0, c.args);
        EXPECT_EQ(o.status, c.status) << name;
        EXPECT_EQ(o.out, c.out) << name;
        EXPECT_EQ(o.err, c.err) << name;
        EXPECT_EQ(o.received, "") << name << ": nothing was sent";
        EXPECT_TRUE(same_settings(pty.settings(), before)) << name << ": the line was not set";
    }
    /* Nor is a missing UART an error then. */
    outcome o = run_modemcheck(nullptr, nullptr, {}, 0, {"--version"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "modemcheck " MODEMCHECK_VERSION "\n");
    EXPECT_EQ(o.err, "");
}

// The failure is reported twice: a plain line on standard output and one with the system's reason
// on standard error.
TEST(ProgramWithoutModem, AbsentUartFailsWithBothLines)
{
    outcome o = run_modemcheck(nullptr, nullptr, {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Can't Open Serial Port!\n");
    EXPECT_EQ(o.err, "Can't Open Serial Port: No such file or directory\n");

    o = run_modemcheck(nullptr, nullptr, {}, kStdinClosed);
    EXPECT_EQ(o.status, 1) << "standard input closed";
    EXPECT_EQ(o.out, "Can't Open Serial Port!\n");
}

// /dev/null opens without trouble, so the failure comes later. Both messages are expected: the
// failed speed setting does not end the run, and the parity step after it gives the exit status 1.
TEST(ProgramWithoutModem, ADeviceThatIsNoTerminalIsASetupError)
{
    outcome o = run_modemcheck("/dev/null", nullptr, {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Set Parity Error\n");
    EXPECT_EQ(o.err,
              "tcsetattr fd1: Inappropriate ioctl for device\n"
              "SetupSerial 1: Inappropriate ioctl for device\n");
}

} // namespace
