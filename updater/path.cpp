// Path joining without the core's component count or buffer limits, and flushes to the disk.
#include "path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "aDirectory.h"

std::string BuildPath(const char* first, ...) {
    std::string path = first ? first : "";
    va_list parts;
    va_start(parts, first);
    for (const char* part = va_arg(parts, const char*); part; part = va_arg(parts, const char*)) {
        path += aDIR_PATH_SEP[0];
        path += part;
    }
    va_end(parts);
    return path;
}

namespace {

bool Sync(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = fsync(fd) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return flushed;
}

} // namespace

bool SyncFile(const char* path) {
    return path && Sync(path, O_RDONLY);
}

bool SyncDirectoryOf(const char* path) {
    if (!path) return false;
    const std::string whole(path);
    const size_t separator = whole.rfind(aDIR_PATH_SEP[0]);
    const std::string directory = separator == std::string::npos ? "."
                                  : separator == 0               ? whole.substr(0, 1)
                                                                 : whole.substr(0, separator);
    return Sync(directory.c_str(), O_RDONLY | O_DIRECTORY);
}

namespace {

// Whether the open file is still the one the name leads to: a sweep may remove the name
// between an open and its lock.
bool StillNamed(int fd, const char* path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

int Lock(int fd, int operation) {
    int locked;
    while ((locked = flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return locked;
}

} // namespace

TemporaryClaim::TemporaryClaim(const std::string& path) {
    // A sweep holds the lock only while it removes the name: the file this open made may be
    // gone once the lock is had, and a new one is made.
    for (int attempt = 0; attempt < 100; attempt++) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const bool locked = Lock(fd, LOCK_EX) == 0;
        if (locked && StillNamed(fd, path.c_str())) {
            fd_ = fd;
            return;
        }
        const int error = errno;
        close(fd);
        if (!locked) {
            errno = error;
            return;
        }
    }
}

TemporaryClaim::~TemporaryClaim() {
    if (fd_ >= 0) close(fd_);
}

bool RemoveUnclaimed(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    // Removed under the lock: a writer that opens the name meanwhile finds it gone once it
    // has the lock, and makes it anew.
    const bool removed =
        Lock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, path) && unlink(path) == 0;
    close(fd);
    return removed;
}
