/*
 * What melvoctl's commands share and that needs no board: where results go
 * and how they are checked, files written beside and renamed, the
 * usage-error lines, and how numbers are read (see melvoctl_common.h). Kept
 * apart so that a command's code can be built on its own, as the trace
 * reader's fuzz target does.
 */
#include "melvoctl_common.h"
#include "number_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

FILE *melvoctl_out = nullptr;

namespace {

/* ---------------------------------------------------------------- checked writes */

/* A descriptor written through stdio that remembers the first error: stdio
 * keeps only a flag, and the reason is gone by the time the program ends. */
struct checked_fd {
    int fd = -1;
    int error = 0; /* errno of the first failed write, 0: none */
};

ssize_t checked_write(void *cookie, const char *buf, size_t size)
{
    auto *c = static_cast<checked_fd *>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(c->fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (c->error == 0)
                c->error = n < 0 ? errno : EIO;
            errno = c->error;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

int checked_close(void *cookie)
{
    auto *c = static_cast<checked_fd *>(cookie);
    int rc = close(c->fd);
    if (rc != 0 && c->error == 0 && errno != EINTR)
        c->error = errno;
    return rc;
}

FILE *checked_stream(checked_fd *c)
{
    cookie_io_functions_t io{};
    io.write = checked_write;
    io.close = checked_close;
    return fopencookie(c, "w", io);
}

checked_fd output_fd;

void write_error(const char *name, int error)
{
    fflush(stdout);
    if (name != nullptr)
        fprintf(stderr, "melvoctl: write error: %s: %s\n", name, strerror(error));
    else
        fprintf(stderr, "melvoctl: write error: %s\n", strerror(error));
}

/* A file being written: the stream, its name and the new file beside it. */
struct pending_file {
    FILE *f = nullptr;
    checked_fd fd;
    std::string path, temp;
};
pending_file files[4];

pending_file *file_of(FILE *f)
{
    for (pending_file &p : files)
        if (f != nullptr && p.f == f)
            return &p;
    return nullptr;
}

/* The new file beside `path`: same directory, so that the rename is one
 * step on one file system. */
int make_beside(const char *path, std::string &temp)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    temp = dir + "." + base + ".XXXXXX";
    return mkstemp(temp.data());
}

/* A name that would be replaced by a file: not a directory. */
bool refuse_directory(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "melvoctl: cannot write %s: %s\n", path, strerror(EISDIR));
        return true;
    }
    return false;
}

} // namespace

void melvoctl_output_open(int fd)
{
    output_fd.fd = fd;
    output_fd.error = 0;
    melvoctl_out = fd >= 0 ? checked_stream(&output_fd) : nullptr;
    if (melvoctl_out == nullptr)
        melvoctl_out = fopen("/dev/null", "w");
    setvbuf(melvoctl_out, nullptr, _IOLBF, 0);
}

int melvoctl_output_close(int status)
{
    if (melvoctl_out == nullptr)
        return status;
    bool failed = fflush(melvoctl_out) != 0 || ferror(melvoctl_out);
    if (output_fd.fd >= 0 && !failed) {
        /* A file on a full disk, or over NFS, may only say so at close. */
        failed = fclose(melvoctl_out) != 0;
        melvoctl_out = nullptr;
    }
    if (!failed)
        return status;
    write_error(nullptr, output_fd.error != 0 ? output_fd.error : EIO);
    return MELVOCTL_EXIT_FAILURE;
}

FILE *melvoctl_file_open(const char *path)
{
    if (refuse_directory(path))
        return nullptr;
    pending_file *p = nullptr;
    for (pending_file &q : files)
        if (q.f == nullptr && p == nullptr)
            p = &q;
    if (p == nullptr) {
        fprintf(stderr, "melvoctl: cannot write %s: %s\n", path, strerror(EMFILE));
        return nullptr;
    }
    int fd = make_beside(path, p->temp);
    if (fd < 0) {
        fprintf(stderr, "melvoctl: cannot write %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    /* The file gets the mode a plain fopen would give it. */
    mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
    p->fd = checked_fd{fd, 0};
    p->path = path;
    p->f = checked_stream(&p->fd);
    if (p->f == nullptr) {
        fprintf(stderr, "melvoctl: cannot write %s: %s\n", path, strerror(errno));
        close(fd);
        unlink(p->temp.c_str());
        return nullptr;
    }
    return p->f;
}

int melvoctl_file_close(FILE *f)
{
    pending_file *p = file_of(f);
    if (p == nullptr)
        return -1;
    bool ok = fflush(f) == 0 && !ferror(f) && fsync(p->fd.fd) == 0;
    if (!ok && p->fd.error == 0)
        p->fd.error = errno;
    ok = fclose(f) == 0 && ok;
    p->f = nullptr;
    if (ok && rename(p->temp.c_str(), p->path.c_str()) != 0) {
        p->fd.error = errno;
        ok = false;
    }
    if (!ok) {
        write_error(p->path.c_str(), p->fd.error != 0 ? p->fd.error : EIO);
        unlink(p->temp.c_str());
        return -1;
    }
    return 0;
}

void melvoctl_file_abandon(FILE *f)
{
    pending_file *p = file_of(f);
    if (p == nullptr)
        return;
    fclose(f);
    p->f = nullptr;
    unlink(p->temp.c_str());
}

bool melvoctl_file_check(const char *path)
{
    if (refuse_directory(path))
        return false;
    std::string temp;
    int fd = make_beside(path, temp);
    if (fd < 0) {
        fprintf(stderr, "melvoctl: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    close(fd);
    unlink(temp.c_str());
    return true;
}

int melvoctl_usage_error(const char *format, ...)
{
    fflush(stdout);
    va_list ap;
    va_start(ap, format);
    fputs("melvoctl: ", stderr);
    vfprintf(stderr, format, ap);
    fputs("\nTry 'melvoctl --help'.\n", stderr);
    va_end(ap);
    return MELVOCTL_EXIT_USAGE;
}

bool melvoctl_parse_number(const char *text, unsigned long max, unsigned long *out)
{
    return number_text_read(text, max, out);
}

bool melvoctl_parse_signed(const char *text, long min, long max, long *out)
{
    return number_text_read_signed(text, min, max, out);
}

void melvoctl_json_string(FILE *out, const char *text)
{
    if (text == nullptr) {
        fputs("null", out);
        return;
    }
    fputc('"', out);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
        if (*p == '"' || *p == '\\')
            fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p >= 0x7F)
            fprintf(out, "\\u%04X", *p);
        else
            fputc(*p, out);
    }
    fputc('"', out);
}

/* ---------------------------------------------------------------- notes */

void melvoctl_note(const char *format, ...)
{
    fflush(stdout);
    va_list ap;
    va_start(ap, format);
    fputs("melvoctl: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}
