// Path joining without the core's component count or buffer limits, and flushes to the disk.
#include "path.h"

#include <fcntl.h>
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
