/*
 * Every way a program reaches a node, each as one case: paths resolved as
 * the kernel resolves them (symlinks, `.`, `..`, repeated slashes, the
 * working directory, a directory descriptor, /proc/self/fd), the C
 * library's entry points that open or resolve inside themselves, and
 * descriptors copied or closed by every call that does.
 */
#include "vboard.h"
#include "vdev.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/close_range.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// The C library's open for fortified builds, which a program reaches without naming it. It is
// declared here so that the test can call it directly.
extern "C" int __open_2(const char *, int);

namespace {

// Each test gets a running board and its own temporary directory of links to the board's nodes.
// The working directory is saved as well, because one of the cases changes it.
class DeviceLayerPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        vboard_config cfg;
        vboard_config_default(&cfg);
        cfg.tty_link = "/dev/ttyACM0";
        cfg.spi_path = "/dev/spidev0.0";
        ASSERT_EQ(vboard_start(&cfg), 0);
        // A writable array, because mkdtemp puts the name it made in place of the X's.
        char tmpl[] = "/tmp/vdev-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        /* A udev-style link, a relative one (/tmp/X/.. is /tmp, its .. the
         * root) and a link to the board's tty. */
        ASSERT_EQ(symlink("/dev/spidev0.0", (dir + "/spi").c_str()), 0);
        ASSERT_EQ(symlink("../../dev/spidev0.0", (dir + "/rel").c_str()), 0);
        ASSERT_EQ(symlink("/dev/ttyACM0", (dir + "/usb-board-if00").c_str()), 0);
        ASSERT_EQ(symlink("spi", (dir + "/chain").c_str()), 0);
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    }
    void TearDown() override
    {
        // Done first, since a case may have left the process in /dev.
        EXPECT_EQ(chdir(cwd), 0);
        // /file exists only after the freopen case; a failing unlink is ignored. rmdir needs the
        // directory empty, so a new case that creates a file must add its name here.
        for (const char *name : {"/spi", "/rel", "/usb-board-if00", "/chain", "/file"})
            unlink((dir + name).c_str());
        rmdir(dir.c_str());
        vboard_stop();
    }
    std::string dir;
    char cwd[PATH_MAX] = {};
};

/* What a descriptor is to a program: the concentrator's spidev node (it
 * answers a spidev request), the board's USB serial port (it answers the
 * modem lines with CTS up), a plain file, or the error that left none. */
std::string kind_of(int fd)
{
    // errno is still that of the call that gave fd, so nothing that could change it may run
    // between the two.
    if (fd < 0)
        return std::string("error ") + strerrorname_np(errno);
    uint8_t mode = 0;
    int lines = 0;
    struct stat st{};
    // Asked before the spidev request, and the CTS bit is required too: a plain Linux pty has no
    // modem lines, so this tells the board's port from an ordinary terminal.
    if (ioctl(fd, TIOCMGET, &lines) == 0 && (lines & TIOCM_CTS) != 0)
        return "acm";
    if (isatty(fd) == 0 && ioctl(fd, SPI_IOC_RD_MODE, &mode) == 0)
        return "spidev";
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return "file";
    return "other";
}

// Takes over the descriptor. The kind is worked out before close, and a negative fd passes through
// as its error text.
std::string kind_and_close(int fd)
{
    std::string k = kind_of(fd);
    if (fd >= 0)
        close(fd);
    return k;
}

std::string kind_of_stream(FILE *f)
{
    if (f == nullptr)
        return kind_of(-1);
    std::string k = kind_of(fileno(f));
    // Closes the stream's descriptor too, so it must not be closed a second time.
    fclose(f);
    return k;
}

/* What a stat-like call reports: the error, or the type and device number. */
std::string stat_text(int rc, const struct stat &st)
{
    if (rc != 0)
        return std::string("error ") + strerrorname_np(errno);
    const char *type = S_ISCHR(st.st_mode) ? "chr" : S_ISLNK(st.st_mode) ? "lnk" : "other";
    return std::string(type) + " " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

std::string text_of(char *resolved)
{
    if (resolved == nullptr)
        return std::string("error ") + strerrorname_np(errno);
    std::string s = resolved;
    // realpath with a null buffer and canonicalize_file_name return malloc'd memory, which is
    // released here once it has been copied.
    free(resolved);
    return s;
}

TEST_F(DeviceLayerPaths, EveryPathToANodeIsResolvedAsTheKernelWould)
{
    const std::string d = dir;
    // Each case turns its result into text, so descriptors, streams, paths and stat results can
    // share one table and a mismatch prints something readable. d is a local copy of dir for the
    // lambdas to capture.
    const struct {
        const char *what;
        std::function<std::string()> call;
        const char *want;
    } cases[] = {
        {"/dev/./", [] { return kind_and_close(open("/dev/./spidev0.0", O_RDWR)); }, "spidev"},
        {"repeated slashes", [] { return kind_and_close(open("//dev//spidev0.0", O_RDWR)); }, "spidev"},
        {"..", [] { return kind_and_close(open("/dev/../dev/spidev0.0", O_RDWR)); }, "spidev"},
        {"relative after chdir",
         [] { return chdir("/dev") == 0 ? kind_and_close(open("spidev0.0", O_RDWR)) : "chdir failed"; }, "spidev"},
        {"openat on /dev",
         [] {
             // The name passed to openat has no slash, so it reaches the node only if devfd is
             // recognised as /dev.
             int devfd = open("/dev", O_RDONLY | O_DIRECTORY);
             std::string k = kind_and_close(openat(devfd, "spidev0.0", O_RDWR));
             close(devfd);
             return k;
         },
         "spidev"},
        {"absolute symlink", [d] { return kind_and_close(open((d + "/spi").c_str(), O_RDWR)); }, "spidev"},
        {"relative symlink", [d] { return kind_and_close(open((d + "/rel").c_str(), O_RDWR)); }, "spidev"},
        {"symlink to a symlink", [d] { return kind_and_close(open((d + "/chain").c_str(), O_RDWR)); }, "spidev"},
        {"symlink to the tty",
         [d] { return kind_and_close(open((d + "/usb-board-if00").c_str(), O_RDWR | O_NOCTTY)); }, "acm"},
        {"O_NOFOLLOW on a link", [d] { return kind_and_close(open((d + "/spi").c_str(), O_RDWR | O_NOFOLLOW)); },
         "error ELOOP"},
        {"fortified open", [] { return kind_and_close(__open_2("/dev/./spidev0.0", O_RDWR)); }, "spidev"},
        {"undeclared board device", [] { return kind_and_close(open("/dev/./spidev9.9", O_RDWR)); },
         "error ENOENT"},
        {"fopen", [d] { return kind_of_stream(fopen((d + "/spi").c_str(), "r+")); }, "spidev"},
        {"fopen64 of the tty", [] { return kind_of_stream(fopen64("/dev//ttyACM0", "r+")); }, "acm"},
        {"freopen",
         [d] {
             FILE *f = fopen((d + "/file").c_str(), "w");
             // freopen closes the plain file and opens the node inside the C library on the same
             // stream. The stream must then be the node and no longer the file.
             return kind_of_stream(f != nullptr ? freopen((d + "/rel").c_str(), "r+", f) : nullptr);
         },
         "spidev"},
        {"realpath", [d] { return text_of(realpath((d + "/rel").c_str(), nullptr)); }, "/dev/spidev0.0"},
        {"canonicalize_file_name", [] { return text_of(canonicalize_file_name("/dev/../dev//ttyACM0")); },
         "/dev/ttyACM0"},
        {"realpath of an absent device", [] { return text_of(realpath("/dev/./spidev9.9", nullptr)); },
         "error ENOENT"},
        {"faccessat on /dev",
         [] {
             int devfd = open("/dev", O_RDONLY | O_DIRECTORY);
             int rc = faccessat(devfd, "spidev0.0", R_OK | W_OK, 0);
             close(devfd);
             return rc == 0 ? std::string("ok") : std::string("error ") + strerrorname_np(errno);
         },
         "ok"},
        {"fstatat on /dev",
         [] {
             struct stat st{};
             int devfd = open("/dev", O_RDONLY | O_DIRECTORY);
             std::string s = stat_text(fstatat(devfd, "spidev0.0", &st, 0), st);
             close(devfd);
             return s;
         },
         "chr 153:0"},
        {"fstatat AT_EMPTY_PATH",
         [] {
             struct stat st{};
             int fd = open("/dev/spidev0.0", O_RDWR);
             // With an empty path and AT_EMPTY_PATH the call describes fd itself, so the answer
             // has to come from the descriptor and not from a name.
             std::string s = stat_text(fstatat(fd, "", &st, AT_EMPTY_PATH), st);
             close(fd);
             return s;
         },
         "chr 153:0"},
        {"statx through a link",
         [d] {
             struct statx sx{};
             // No AT_SYMLINK_NOFOLLOW, so the link is followed and the node's device number is
             // expected; the lstat case below uses the same link and must see the link itself.
             if (statx(AT_FDCWD, (d + "/spi").c_str(), 0, STATX_BASIC_STATS, &sx) != 0)
                 return std::string("error ") + strerrorname_np(errno);
             return std::string(S_ISCHR(sx.stx_mode) ? "chr " : "other ") + std::to_string(sx.stx_rdev_major) +
                    ":" + std::to_string(sx.stx_rdev_minor);
         },
         "chr 153:0"},
        {"lstat of a link", [d] {
             struct stat st{};
             return stat_text(lstat((d + "/spi").c_str(), &st), st);
         },
         "lnk 0:0"},
        {"readlink of /proc/self/fd",
         [] {
             int fd = open("/dev/spidev0.0", O_RDWR);
             char buf[64] = {};
             const std::string link = "/proc/self/fd/" + std::to_string(fd);
             // readlink adds no terminating zero, so the string is built from the returned length.
             // The expected text is the node's path, whatever really backs the descriptor.
             ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
             close(fd);
             return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "error";
         },
         "/dev/spidev0.0"},
        {"open of /proc/self/fd",
         [] {
             int fd = open("/dev/spidev0.0", O_RDWR);
             // /dev/fd leads to /proc/self/fd, so this opens the node a second time through its
             // descriptor number. Both descriptors are closed, the new one by kind_and_close.
             std::string k = kind_and_close(open(("/dev/fd/" + std::to_string(fd)).c_str(), O_RDWR));
             close(fd);
             return k;
         },
         "spidev"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), c.want) << c.what;
        // Undoes the chdir case, so that no case depends on the one before it.
        EXPECT_EQ(chdir(cwd), 0);
    }
}

/* A file on the number a closed node had: nothing of the node is left. */
std::string file_on_number_of(int (*close_it)(int fd))
{
    // open gives the lowest free number. All numbers below fd are therefore in use, and once fd is
    // closed the next open must get it back.
    int fd = open("/dev/spidev0.0", O_RDWR);
    if (fd < 0 || close_it(fd) != 0)
        return "not closed";
    int again = open("/proc/self/cmdline", O_RDONLY);
    // If the layer still took this number for the node, the result would be "spidev" instead of
    // "file". "another number" means that fd was not really freed.
    std::string k = again == fd ? kind_of(again) : "another number";
    close(again);
    return k;
}

TEST_F(DeviceLayerPaths, EveryCopyOfANodesDescriptorIsTheNode)
{
    // Cases that only copy the descriptor use the node handed in; those that close it by an
    // unusual call open one of their own, since the loop closes node itself. The fixed targets 200
    // and 201 are chosen high because dup2 and dup3 silently close whatever is on the number.
    const struct {
        const char *what;
        std::function<std::string(int node)> call;
        const char *want;
    } cases[] = {
        {"dup", [](int n) { return kind_and_close(dup(n)); }, "spidev"},
        {"dup2", [](int n) { return kind_and_close(dup2(n, 200)); }, "spidev"},
        {"dup3 close-on-exec", [](int n) { return kind_and_close(dup3(n, 201, O_CLOEXEC)); }, "spidev"},
        {"F_DUPFD", [](int n) { return kind_and_close(fcntl(n, F_DUPFD, 210)); }, "spidev"},
        {"F_DUPFD_CLOEXEC", [](int n) { return kind_and_close(fcntl(n, F_DUPFD_CLOEXEC, 220)); }, "spidev"},
        {"dup2 onto itself", [](int n) { return kind_of(dup2(n, n)); }, "spidev"},
        {"a file dup2'd over a copy",
         [](int n) {
             int copy = dup(n);
             int file = open("/proc/self/cmdline", O_RDONLY);
             // dup2 closes the node's copy without any close call, so the number has to stop being
             // the node at this point.
             dup2(file, copy);
             close(file);
             return kind_and_close(copy);
         },
         "file"},
        {"the original after its copy closed",
         [](int n) {
             // Closing one copy must not end the node for the others: what is forgotten is the
             // number, not the device.
             close(dup(n));
             return kind_of(n);
         },
         "spidev"},
        {"close_range", [](int) { return file_on_number_of([](int fd) { return close_range(fd, fd, 0); }); },
         "file"},
        {"close_range of everything above",
         [](int) { return file_on_number_of([](int fd) { return close_range(fd, ~0U, 0); }); }, "file"},
        {"closefrom",
         [](int) {
             return file_on_number_of([](int fd) {
                 // closefrom returns nothing, so success is reported by hand. It closes fd and
                 // everything above; the loop's node was opened earlier and has a lower number, so
                 // it stays open.
                 closefrom(fd);
                 return 0;
             });
         },
         "file"},
        {"fclose",
         [](int) {
             return file_on_number_of([](int fd) {
                 FILE *f = fdopen(fd, "r+");
                 // fclose closes the descriptor from inside the C library, with no close call by
                 // the program.
                 return f != nullptr ? fclose(f) : -1;
             });
         },
         "file"},
        {"a vfork child closing its copy",
         [](int n) {
             // A vfork child runs in the parent's memory but has a descriptor table of its own.
             // Its close frees only the child's number, yet anything it erases in memory is erased
             // for the parent too; the node must still answer afterwards.
             pid_t child = vfork();
             if (child == 0) {
                 close(n);
                 // _exit, because exit would run the parent's handlers and flush its streams in
                 // the shared memory.
                 _exit(0);
             }
             waitpid(child, nullptr, 0);
             return kind_of(n);
         },
         "spidev"},
        {"CLOSE_RANGE_CLOEXEC leaves it open",
         [](int) {
             int fd = open("/dev/spidev0.0", O_RDWR);
             // With this flag the range is only marked close-on-exec, so the descriptor must go on
             // being the node.
             close_range(fd, fd, CLOSE_RANGE_CLOEXEC);
             return kind_and_close(fd);
         },
         "spidev"},
    };
    for (const auto &c : cases) {
        // A fresh node for each case, so that one case's copies and closes cannot affect the next.
        int node = open("/dev/spidev0.0", O_RDWR);
        ASSERT_GE(node, 0);
        EXPECT_EQ(c.call(node), c.want) << c.what;
        close(node);
    }
}

} // namespace
