/*
 * The device layer's stat and access families, each name a program may
 * call: a declared node is a character device, a redirected tty is its pty,
 * an undeclared board device is absent, any other path is as it is.
 */
#include "vboard.h"
#include "vdev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <glob.h>
#include <vector>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

extern "C" {
/* The names older binaries call; the layer answers them too. */
int __xstat(int, const char *, struct stat *);
int __lxstat64(int, const char *, struct stat64 *);
int __fxstatat(int, int, const char *, struct stat *, int);
}

namespace {

class DeviceLayerStat : public ::testing::Test {
protected:
    void SetUp() override
    {
        vboard_config cfg;
        vboard_config_default(&cfg);
        cfg.tty_link = "/dev/ttyACM0";
        cfg.spi_path = "/dev/spidev1.2";
        ASSERT_EQ(vboard_start(&cfg), 0);
        pty = vboard_tty_path();
    }
    void TearDown() override { vboard_stop(); }
    std::string pty;
};

/* What one stat-like call reports for a path: -1 with errno, or 0 with the
 * file type and device number. */
struct seen {
    int rc;
    int error;
    mode_t type;
    dev_t rdev;
};

using stat_call = std::function<seen(const char *)>;

template <typename St>
seen from(int rc, const St &st)
{
    return seen{rc, rc != 0 ? errno : 0, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev};
}

TEST_F(DeviceLayerStat, EveryNameSeesNodesAsCharacterDevices)
{
    const std::pair<const char *, stat_call> calls[] = {
        {"stat", [](const char *p) { struct stat st{}; return from(stat(p, &st), st); }},
        {"stat64", [](const char *p) { struct stat64 st{}; return from(stat64(p, &st), st); }},
        {"lstat", [](const char *p) { struct stat st{}; return from(lstat(p, &st), st); }},
        {"lstat64", [](const char *p) { struct stat64 st{}; return from(lstat64(p, &st), st); }},
        {"fstatat", [](const char *p) { struct stat st{}; return from(fstatat(AT_FDCWD, p, &st, 0), st); }},
        {"fstatat64", [](const char *p) { struct stat64 st{}; return from(fstatat64(AT_FDCWD, p, &st, 0), st); }},
        {"__xstat", [](const char *p) { struct stat st{}; return from(__xstat(1, p, &st), st); }},
        {"__lxstat64", [](const char *p) { struct stat64 st{}; return from(__lxstat64(1, p, &st), st); }},
        {"__fxstatat", [](const char *p) { struct stat st{}; return from(__fxstatat(1, AT_FDCWD, p, &st, 0), st); }},
        {"statx",
         [](const char *p) {
             struct statx sx{};
             int rc = statx(AT_FDCWD, p, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx);
             return seen{rc, rc != 0 ? errno : 0, static_cast<mode_t>(sx.stx_mode & S_IFMT),
                         makedev(sx.stx_rdev_major, sx.stx_rdev_minor)};
         }},
    };
    struct stat pty_st{};
    ASSERT_EQ(::stat(pty.c_str(), &pty_st), 0);
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        seen s = call("/dev/spidev1.2");
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.type, static_cast<mode_t>(S_IFCHR));
        EXPECT_EQ(s.rdev, makedev(153, 1 * 16 + 2));
        s = call("/dev/ttyACM0");
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.type, static_cast<mode_t>(S_IFCHR));
        EXPECT_EQ(s.rdev, pty_st.st_rdev);
        s = call("/dev/spidev0.0");
        EXPECT_EQ(s.rc, -1);
        EXPECT_EQ(s.error, ENOENT);
        s = call("/dev/ttyUSB3");
        EXPECT_EQ(s.rc, -1);
        EXPECT_EQ(s.error, ENOENT);
        s = call("/tmp");
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.type, static_cast<mode_t>(S_IFDIR));
    }
}

TEST_F(DeviceLayerStat, AccessFamilyAndOpenDescriptors)
{
    for (int mode : {F_OK, R_OK | W_OK}) {
        EXPECT_EQ(access("/dev/spidev1.2", mode), 0);
        EXPECT_EQ(faccessat(AT_FDCWD, "/dev/spidev1.2", mode, 0), 0);
        EXPECT_EQ(euidaccess("/dev/spidev1.2", mode), 0);
        EXPECT_EQ(eaccess("/dev/ttyACM0", mode), 0);
    }
    errno = 0;
    EXPECT_EQ(access("/dev/i2c-0", F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(faccessat(AT_FDCWD, "/dev/spidev9.9", F_OK, 0), -1);
    EXPECT_EQ(access("/tmp", W_OK), 0);

    /* A descriptor of the node says the same, by fstat and by an empty path. */
    int fd = open("/dev/spidev1.2", O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(153, 18));
    struct statx sx{};
    ASSERT_EQ(statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx), 0);
    EXPECT_EQ(sx.stx_rdev_major, 153u);
    close(fd);

    /* ls asks for extended attributes: a node has none, and is there. */
    char buf[64];
    errno = 0;
    EXPECT_EQ(lgetxattr("/dev/spidev1.2", "security.selinux", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(llistxattr("/dev/spidev1.2", buf, sizeof buf), 0);
    EXPECT_EQ(getxattr("/dev/spidev0.0", "user.x", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DeviceLayerStat, NodesGoWithTheBoard)
{
    vboard_stop();
    struct stat st{};
    /* No board: the paths are the host's again (absent on this one). */
    EXPECT_EQ(stat("/dev/spidev1.2", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stat("/tmp", &st), 0);
}

/* The names a listing of /dev gives, through opendir/readdir. */
std::vector<std::string> dev_listing(const char *prefix)
{
    std::vector<std::string> names;
    DIR *d = opendir("/dev");
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, prefix, strlen(prefix)) == 0)
            names.push_back(std::string(e->d_name) + (e->d_type == DT_CHR ? " chr" : " ?"));
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> globbed(const char *pattern)
{
    std::vector<std::string> paths;
    glob_t g{};
    if (glob(pattern, 0, nullptr, &g) == 0)
        paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    return paths;
}

/* A program that finds its port by listing /dev or by a glob finds the
 * board's nodes, once each; a directory other than /dev is as it is. */
TEST_F(DeviceLayerStat, ListingsAndGlobsOfDevShowTheNodes)
{
    EXPECT_EQ(dev_listing("spidev"), (std::vector<std::string>{"spidev1.2 chr"}));
    EXPECT_EQ(dev_listing("ttyACM"), (std::vector<std::string>{"ttyACM0 chr"}));
    EXPECT_EQ(globbed("/dev/spidev*"), (std::vector<std::string>{"/dev/spidev1.2"}));
    EXPECT_EQ(globbed("/dev/ttyACM[0-9]"), (std::vector<std::string>{"/dev/ttyACM0"}));
    EXPECT_EQ(globbed("/dev/null"), (std::vector<std::string>{"/dev/null"}));
    EXPECT_TRUE(globbed("/dev/spidev0.*").empty());
    vboard_stop();
    EXPECT_TRUE(dev_listing("spidev").empty());
    EXPECT_TRUE(globbed("/dev/spidev*").empty());
}

} // namespace
