#include "base/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

bool each_open_descriptor(void (*fn)(int fd, void* data), void* data) {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(dirent64) char buf[4096];
    ssize_t n;
    while ((n = ::getdents64(dir, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
            off += entry->d_reclen;
            int fd = 0;
            const char* c = entry->d_name;
            if (*c < '0' || *c > '9') continue;
            for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
            if (fd != dir) fn(fd, data);
        }
    }
    ::close(dir);
    return n == 0;
}

void set_cloexec_from(int low) {
    if (::close_range(static_cast<unsigned>(low), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: our descriptor table as the kernel lists it, else every number below
    // the limit.
    const auto mark = [](int fd, void* from) {
        if (fd >= *static_cast<const int*>(from)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    };
    if (each_open_descriptor(mark, &low)) return;
    rlimit limit{};
    rlim_t end = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        end = limit.rlim_cur;
    for (rlim_t fd = static_cast<rlim_t>(low); fd < end; ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

void reserve_standard_streams() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, as every lower one is open by now. Inherited by
        // our children like any standard stream.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

}  // namespace qv
