// Preloaded by the agent tests into a child of theirs: stops the child at one step of writing a
// temporary file of the configuration rewrite (a name holding "quarnvale-tmp"), so the test can
// change the target or run a second writer at exactly that moment. QV_PAUSE_AT names the step:
//   write   in the middle of the file's first write (half of it written),
//   fsync   before the file is flushed (its text complete),
//   rename  before the file is renamed onto or exchanged with another name.
// At each stop the child writes "qv-pause <step>" to standard error and reads one byte from
// standard input before it goes on.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);

bool pausing_at(const char* step) {
    const char* at = getenv("QV_PAUSE_AT");
    return at && strcmp(at, step) == 0;
}

bool is_temporary_name(const char* name) { return name && strstr(name, "quarnvale-tmp"); }

bool is_temporary_fd(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return is_temporary_name(target);
}

void stop(const char* step) {
    char line[64];
    const int n = snprintf(line, sizeof line, "qv-pause %s\n", step);
    real<WriteFn>("write")(2, line, static_cast<size_t>(n));
    char go;
    while (read(0, &go, 1) < 0) {
    }
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    static dev_t last_dev;
    static ino_t last_ino;
    struct stat st;
    if (count > 1 && pausing_at("write") && is_temporary_fd(fd) && fstat(fd, &st) == 0 &&
        !(st.st_dev == last_dev && st.st_ino == last_ino)) {
        last_dev = st.st_dev;
        last_ino = st.st_ino;
        const ssize_t half = real<WriteFn>("write")(fd, buf, count / 2);
        if (half > 0) stop("write");
        return half;
    }
    return real<WriteFn>("write")(fd, buf, count);
}

int fsync(int fd) {
    if (pausing_at("fsync") && is_temporary_fd(fd)) stop("fsync");
    return real<int (*)(int)>("fsync")(fd);
}

int rename(const char* from, const char* to) {
    if (pausing_at("rename") && is_temporary_name(from)) stop("rename");
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (pausing_at("rename") && is_temporary_name(from)) stop("rename");
    return real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
        from_dir, from, to_dir, to, flags);
}

}  // extern "C"
