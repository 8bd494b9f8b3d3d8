/*
 * A gateway program as an integrator builds it against the installed
 * package, with whatever time_t its compiler defaults to: it uses the
 * library's time records, reaches the board's spidev node through stat,
 * fstat and ioctl, and runs the concentrator link over USB. Run with the
 * virtual board preloaded (libmelvo-sim-preload.so), it prints one line per
 * check; .ci/check_time_abi.sh compares them.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <melvo_aux.h>
#include <melvo_com.h>

/* Detects a library and program that disagree on the size of struct timeval: guard bytes show a
   write past the record, and two time-out checks show whether its fields are read back correctly. */
static int check_time_record(void)
{
    struct {
        struct timeval tv;
        unsigned char after[16];
    } rec;
    /* Must come before timeout_start. If the library stored 16 bytes into an 8-byte record, the
       excess would land in after and change the 0xA5 pattern. */
    memset(&rec, 0xA5, sizeof rec);
    timeout_start(&rec.tv);
    int intact = 1;
    for (size_t i = 0; i < sizeof rec.after; i++)
        intact &= rec.after[i] == 0xA5;
    int fresh = timeout_check(rec.tv, 5000);
    /* Moving the start back 10 s puts it 10000 ms in the past, beyond the 5000 ms limit, so the
       check must give -1 where the fresh record gave 0. */
    struct timeval back = rec.tv;
    back.tv_sec -= 10;
    int old = timeout_check(back, 5000);
    printf("installed_client: struct timeval %u bytes, %s, just started %d, 10 s ago %d\n", (unsigned)sizeof rec.tv,
           intact ? "nothing after it written" : "BYTES AFTER IT WRITTEN", fresh, old);
    return intact && fresh == 0 && old == -1 ? 0 : 1;
}

/* Queries the node both by path and by descriptor, since stat and fstat are separate calls that
   each fill a struct stat in the program's own layout. */
static int check_spidev_node(const char *path)
{
    struct stat by_path, by_fd;
    if (stat(path, &by_path) != 0) {
        printf("installed_client: stat %s: %s\n", path, strerror(errno));
        return 1;
    }
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        printf("installed_client: open %s: %s\n", path, strerror(errno));
        return 1;
    }
    uint32_t speed = 0;
    int rc = fstat(fd, &by_fd);
    int io = ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed);
    close(fd);
    if (rc != 0) {
        printf("installed_client: fstat %s: %s\n", path, strerror(errno));
        return 1;
    }
    printf("installed_client: %s stat %s %u:%u, fstat %s %u:%u, ioctl %s\n", path,
           S_ISCHR(by_path.st_mode) ? "char" : "not-char", major(by_path.st_rdev), minor(by_path.st_rdev),
           S_ISCHR(by_fd.st_mode) ? "char" : "not-char", major(by_fd.st_rdev), minor(by_fd.st_rdev),
           io == 0 ? "answered" : strerror(errno));
    /* The device numbers are only printed; the result depends on the file type from both calls and
       on the ioctl succeeding. */
    return S_ISCHR(by_path.st_mode) && S_ISCHR(by_fd.st_mode) && io == 0 ? 0 : 1;
}

static int check_link(const char *port)
{
    const uint8_t pattern[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    /* Zeroed so that a read that fills nothing cannot match the pattern. */
    uint8_t back[4] = {0};
    if (cnx_com_open(CNX_COM_USB, port) != 0) {
        printf("installed_client: cannot open %s\n", port);
        return 1;
    }
    /* Results are OR-ed from here on, so a failed step still leads to cnx_com_close. */
    int failed = cnx_com_set_write_mode(1);
    for (uint16_t i = 0; i < 4; i++)
        failed |= cnx_com_w(0, (uint16_t)(0x0200 + i), pattern[i]);
    /* Flushed before the read, so that no write still queued is missed by it. */
    failed |= cnx_com_flush();
    failed |= cnx_com_rb(0, 0x0200, back, sizeof back);
    failed |= cnx_com_close();
    printf("installed_client: registers 0x0200..0x0203 read %02X %02X %02X %02X\n", back[0], back[1], back[2],
           back[3]);
    return failed || memcmp(back, pattern, sizeof back) != 0;
}

int main(void)
{
    int failed = check_time_record();
    failed |= check_spidev_node("/dev/spidev0.0");
    failed |= check_link("/dev/ttyACM0");
    /* Every check runs even after an earlier one failed; the exit status is 0 only if all three
       returned 0. */
    return failed;
}
