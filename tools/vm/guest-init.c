/* The guest's /init for tools/vm-read: a static program, the only process of
 * a throw-away Linux guest.  It loads the kernel modules named in
 * /modules.load, waits for the drive, mounts it read-only with the file
 * system and options from the kernel command line, and reports what the
 * kernel shows on the second serial port (ttyS1), one record a line:
 *
 *   @@TG-START@@                      first line
 *   W text                            a warning (module load, walk error)
 *   F name ...                        check mode: registered file systems
 *   D md5                             check mode: MD5 of the drive's first 2048 bytes
 *   M ok | M fail text                the mount's result
 *   R path type mode uid gid nlink size mtime major minor extra
 *                                     one per name under the mount point; path in hex,
 *                                     mode in octal, extra: md5 (or with tg.digest=blocks
 *                                     the block digest below) or "read-error" (files),
 *                                     the target in hex (links), "-" otherwise; with
 *                                     hfs also " ino type creator" (xattrs in hex or "-")
 *   K text                            kernel log since just before the mount
 *   @@TG-DONE n@@                     last line: 0 ran, 1 mount failed, 2 could not run
 *
 * Kernel command line: tg.mode=mount|check|probe tg.dev=NAME tg.fs=TYPE tg.opt=HEX
 * [tg.digest=blocks].
 * The host sorts, escapes and formats; this program only reads. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static FILE *out;

static void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    fputc('\n', out);
}

static void put_hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        fputc(digits[p[i] >> 4], out);
        fputc(digits[p[i] & 15], out);
    }
}

/* ---- MD5 (RFC 1321) ---- */
typedef struct {
    uint32_t a, b, c, d;
    uint64_t length;
    unsigned char block[64];
} md5_state;

static void md5_init(md5_state *s) {
    s->a = 0x67452301, s->b = 0xefcdab89, s->c = 0x98badcfe, s->d = 0x10325476, s->length = 0;
}

/* The 64 steps written out: under an emulated processor every instruction
 * counts, and a file of gigabytes is hashed here. */
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, k, t, r)                      \
    do {                                                      \
        (a) += f((b), (c), (d)) + x[k] + (uint32_t)(t);       \
        (a) = ((a) << (r) | (a) >> (32 - (r))) + (b);         \
    } while (0)

static void md5_compress(md5_state *s, const unsigned char *p) {
    uint32_t x[16], a = s->a, b = s->b, c = s->c, d = s->d;
    memcpy(x, p, 64);   /* little-endian words on x86 */
    MD5_STEP(MD5_F, a, b, c, d, 0, 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, 1, 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, 2, 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, 3, 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, 4, 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, 5, 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, 6, 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, 7, 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, 8, 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, 9, 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, 10, 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, 11, 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, 12, 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, 13, 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, 14, 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, 15, 0x49b40821, 22);
    MD5_STEP(MD5_G, a, b, c, d, 1, 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, 6, 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, 11, 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, 0, 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, 5, 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, 10, 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, 15, 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, 4, 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, 9, 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, 14, 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, 3, 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, 8, 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, 13, 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, 2, 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, 7, 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, 12, 0x8d2a4c8a, 20);
    MD5_STEP(MD5_H, a, b, c, d, 5, 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, 8, 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, 11, 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, 14, 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, 1, 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, 10, 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, 13, 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, 0, 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, 3, 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, 6, 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, 9, 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, 12, 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, 2, 0xc4ac5665, 23);
    MD5_STEP(MD5_I, a, b, c, d, 0, 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, 7, 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, 14, 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, 5, 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, 12, 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, 10, 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, 1, 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, 6, 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, 13, 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, 4, 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, 11, 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, 9, 0xeb86d391, 21);
    s->a += a, s->b += b, s->c += c, s->d += d;
}

static void md5_add(md5_state *s, const unsigned char *p, size_t n) {
    while (n >= 64 && (s->length & 63) == 0) {
        md5_compress(s, p);
        s->length += 64, p += 64, n -= 64;
    }
    while (n > 0) {
        size_t used = s->length & 63, take = 64 - used < n ? 64 - used : n;
        memcpy(s->block + used, p, take);
        s->length += take, p += take, n -= take;
        if ((s->length & 63) == 0)
            md5_compress(s, s->block);
    }
}

static void md5_finish(md5_state *s, unsigned char digest[16]) {
    uint64_t bits = s->length * 8;
    unsigned char pad[72] = {0x80};
    size_t padding = (s->length % 64 < 56 ? 56 : 120) - s->length % 64;
    for (int i = 0; i < 8; i++)
        pad[padding + i] = (unsigned char)(bits >> (8 * i));
    md5_add(s, pad, padding + 8);
    uint32_t words[4] = {s->a, s->b, s->c, s->d};
    for (int i = 0; i < 16; i++)
        digest[i] = (unsigned char)(words[i / 4] >> (8 * (i % 4)));
}

static unsigned char buffer[1 << 17];

/* The block digest (tg.digest=blocks): as strong a check of the data as its
 * MD5, and far cheaper under an emulated processor for the long runs of
 * zeros of a sparse file of gigabytes.  The file is cut into blocks of
 * DIGEST_BLOCK bytes (the last one shorter); each block that holds only
 * zeros (every byte compared) is listed as the byte 0, every other one as
 * the byte 1 and the block's MD5; the digest is the MD5 of that list
 * followed by the number of bytes read (8 bytes, little-endian). */
#define DIGEST_BLOCK (1 << 16)
static int block_digest;

static int all_zero(const unsigned char *p, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t w[4];
        memcpy(w, p + i, 32);
        if (w[0] | w[1] | w[2] | w[3])
            return 0;
    }
    for (; i < n; i++)
        if (p[i])
            return 0;
    return 1;
}

/* The MD5 (or the block digest) of a file's data, 0 when a read failed. */
static int file_md5(const char *path, unsigned char digest[16]) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    md5_state s;
    md5_init(&s);
    size_t want = block_digest ? DIGEST_BLOCK : sizeof buffer;
    uint64_t total = 0;
    for (;;) {
        size_t have = 0;
        ssize_t n = 1;
        while (have < want && (n = read(fd, buffer + have, want - have)) > 0)
            have += (size_t)n;
        if (n < 0) {
            close(fd);
            return 0;
        }
        if (have == 0)
            break;
        total += have;
        if (!block_digest) {
            md5_add(&s, buffer, have);
        } else if (all_zero(buffer, have)) {
            static const unsigned char zeros = 0;
            md5_add(&s, &zeros, 1);
        } else {
            unsigned char entry[17] = {1};
            md5_state b;
            md5_init(&b);
            md5_add(&b, buffer, have);
            md5_finish(&b, entry + 1);
            md5_add(&s, entry, sizeof entry);
        }
        if (n == 0)
            break;
    }
    close(fd);
    if (block_digest) {
        unsigned char length[8];
        for (int i = 0; i < 8; i++)
            length[i] = (unsigned char)(total >> (8 * i));
        md5_add(&s, length, sizeof length);
    }
    md5_finish(&s, digest);
    return 1;
}

/* ---- the walk ---- */
static int with_finder;
static const char *root;

static void report(const char *path) {
    struct stat st;
    const char *shown = path + strlen(root);   /* "" for the root, else "/..." */
    fputs("R ", out);
    if (*shown)
        put_hex((const unsigned char *)shown, strlen(shown));
    else
        fputc('/', out);
    if (lstat(path, &st) != 0) {
        fprintf(out, " ? stat-error\n");
        return;
    }
    const char *type = S_ISDIR(st.st_mode) ? "d" : S_ISREG(st.st_mode) ? "f" : S_ISLNK(st.st_mode) ? "l"
                       : S_ISCHR(st.st_mode) ? "c" : S_ISBLK(st.st_mode) ? "b" : S_ISFIFO(st.st_mode) ? "p"
                       : S_ISSOCK(st.st_mode) ? "s" : "?";
    fprintf(out, " %s %o %u %u %lu %lld %lld %u %u ", type, (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid,
            (unsigned)st.st_gid, (unsigned long)st.st_nlink, (long long)st.st_size, (long long)st.st_mtime,
            major(st.st_rdev), minor(st.st_rdev));
    if (S_ISREG(st.st_mode)) {
        unsigned char digest[16];
        if (file_md5(path, digest))
            put_hex(digest, 16);
        else
            fputs("read-error", out);
        if (with_finder) {
            fprintf(out, " %llu", (unsigned long long)st.st_ino);
            for (int i = 0; i < 2; i++) {
                unsigned char v[4];
                fputc(' ', out);
                if (lgetxattr(path, i ? "hfs.creator" : "hfs.type", v, 4) == 4)
                    put_hex(v, 4);
                else
                    fputc('-', out);
            }
        }
    } else if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlink(path, (char *)buffer, sizeof buffer);
        if (n < 0)
            fputs("-", out);
        else if (n == 0)
            fputs("=", out);
        else
            put_hex(buffer, (size_t)n);
    } else {
        fputc('-', out);
    }
    fputc('\n', out);
}

static void walk(const char *dir) {
    report(dir);
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    DIR *d = opendir(dir);
    if (!d) {
        say("W cannot open directory %s: %s", dir, strerror(errno));
        return;
    }
    size_t base = strlen(dir);
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            if (errno)
                say("W cannot read directory %s: %s", dir, strerror(errno));
            break;
        }
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        size_t len = base + 1 + strlen(e->d_name) + 1;
        char *path = malloc(len);
        if (!path)
            break;
        snprintf(path, len, "%s/%s", dir, e->d_name);
        struct stat child;
        if (lstat(path, &child) == 0 && S_ISDIR(child.st_mode))
            walk(path);
        else
            report(path);
        free(path);
    }
    closedir(d);
}

/* ---- the kernel log ---- */
static void kernel_log(void) {
    int size = klogctl(10, NULL, 0);   /* SYSLOG_ACTION_SIZE_BUFFER */
    if (size <= 0)
        return;
    char *log = malloc((size_t)size + 1);
    if (!log)
        return;
    int n = klogctl(3, log, size);     /* SYSLOG_ACTION_READ_ALL */
    if (n < 0)
        n = 0;
    log[n] = 0;
    for (char *line = log; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        if (*line)
            say("K %s", line);
        if (!end)
            break;
        line = end + 1;
    }
    free(log);
}

/* ---- set-up ---- */
static char mode[32] = "mount", device[64] = "sr0", fstype[64] = "iso9660", options[4096];

static void parse_command_line(void) {
    static char line[8192];
    int fd = open("/proc/cmdline", O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, line, sizeof line - 1);
    if (fd >= 0)
        close(fd);
    line[n > 0 ? n : 0] = 0;
    for (char *w = strtok(line, " \n"); w; w = strtok(NULL, " \n")) {
        if (!strncmp(w, "tg.mode=", 8))
            snprintf(mode, sizeof mode, "%s", w + 8);
        else if (!strncmp(w, "tg.dev=", 7))
            snprintf(device, sizeof device, "%s", w + 7);
        else if (!strncmp(w, "tg.fs=", 6))
            snprintf(fstype, sizeof fstype, "%s", w + 6);
        else if (!strcmp(w, "tg.digest=blocks"))
            block_digest = 1;
        else if (!strncmp(w, "tg.opt=", 7)) {
            const char *h = w + 7;
            size_t i = 0;
            for (; h[0] && h[1] && i + 1 < sizeof options; h += 2) {
                unsigned v;
                if (sscanf(h, "%2x", &v) != 1)
                    break;
                options[i++] = (char)v;
            }
            options[i] = 0;
        }
    }
}

static void load_modules(void) {
    FILE *list = fopen("/modules.load", "r");
    char name[256];
    if (!list) {
        say("W no /modules.load");
        return;
    }
    while (fgets(name, sizeof name, list)) {
        name[strcspn(name, "\n")] = 0;
        if (!*name)
            continue;
        char path[320];
        snprintf(path, sizeof path, "/lib/modules/%s", name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST))
            say("W module %s: %s", name, strerror(errno));
        if (fd >= 0)
            close(fd);
    }
    fclose(list);
}

__attribute__((noreturn)) static void finish(int status) {
    say("@@TG-DONE %d@@", status);
    fflush(out);
    tcdrain(fileno(out));
    sync();
    reboot(RB_POWER_OFF);
    for (;;)
        pause();
}

int main(void) {
    mkdir("/proc", 0755), mkdir("/sys", 0755), mkdir("/dev", 0755), mkdir("/mnt", 0755);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);
    mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    parse_command_line();
    int fd = open("/dev/ttyS1", O_WRONLY | O_NOCTTY);
    if (fd < 0)
        fd = open("/dev/console", O_WRONLY | O_NOCTTY);
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetospeed(&tio, B115200);
        tcsetattr(fd, TCSANOW, &tio);
    }
    out = fdopen(fd, "w");
    if (!out)
        reboot(RB_POWER_OFF);
    setvbuf(out, NULL, _IOFBF, 1 << 16);
    say("@@TG-START@@");
    if (!strcmp(mode, "probe"))
        finish(0);
    load_modules();
    char dev[96];
    snprintf(dev, sizeof dev, "/dev/%s", device);
    struct stat st;
    for (int i = 0; i < 200 && stat(dev, &st) != 0; i++) {
        struct timespec pause_for = {0, 50 * 1000 * 1000};
        nanosleep(&pause_for, NULL);
    }
    if (stat(dev, &st) != 0 || !S_ISBLK(st.st_mode)) {
        say("W no block device %s", dev);
        kernel_log();
        finish(2);
    }
    if (!strcmp(mode, "check")) {
        FILE *fs = fopen("/proc/filesystems", "r");
        char line[128];
        fputs("F", out);
        while (fs && fgets(line, sizeof line, fs))
            if (strncmp(line, "nodev", 5)) {
                line[strcspn(line, "\n")] = 0;
                fprintf(out, " %s", line + strspn(line, " \t"));
            }
        fputc('\n', out);
        if (fs)
            fclose(fs);
        int d = open(dev, O_RDONLY);
        unsigned char digest[16];
        md5_state s;
        md5_init(&s);
        ssize_t n = d < 0 ? -1 : read(d, buffer, 2048);
        if (d >= 0)
            close(d);
        if (n == 2048) {
            md5_add(&s, buffer, 2048);
            md5_finish(&s, digest);
            fputs("D ", out);
            put_hex(digest, 16);
            fputc('\n', out);
        }
        finish(0);
    }
    klogctl(5, NULL, 0);   /* SYSLOG_ACTION_CLEAR: the log then holds the mount's messages only */
    if (mount(dev, "/mnt", fstype, MS_RDONLY, options[0] ? options : NULL) != 0) {
        say("M fail mounting %s on /mnt failed: %s", dev, strerror(errno));
        kernel_log();
        finish(1);
    }
    say("M ok");
    with_finder = !strcmp(fstype, "hfs");
    root = "/mnt";
    walk("/mnt");
    kernel_log();
    if (umount("/mnt") != 0)
        say("W umount: %s", strerror(errno));
    finish(0);
}
