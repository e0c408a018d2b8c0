// What the store asks of the disk when it replaces a file, seen from below: fsync and rename
// are interposed on the C library for this whole program, each call recorded with the path it
// concerns and then passed on. A power loss after a rename must find the new file's bytes, and
// the rename itself, on the disk.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "TempDir.h"
#include "UpdaterStore.h"

namespace {

std::mutex sLock;
std::vector<std::string> sCalls;

void note(const std::string& call) {
    std::lock_guard<std::mutex> hold(sLock);
    sCalls.push_back(call);
}

std::string pathOf(int fd) {
    char path[PATH_MAX] = "";
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "?";
}

template <typename F> F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd) {
    note("fsync " + pathOf(fd));
    static const auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

extern "C" int rename(const char* from, const char* to) {
    note(std::string("rename ") + from + " " + to);
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return next(from, to);
}

namespace {

// The calls that concern the directory, with its path cut off.
std::vector<std::string> callsIn(const std::string& directory) {
    std::lock_guard<std::mutex> hold(sLock);
    std::vector<std::string> out;
    for (std::string call : sCalls) {
        if (call.find(directory) == std::string::npos) continue;
        for (size_t at; (at = call.find(directory)) != std::string::npos;)
            call.replace(at, directory.size(), "DIR");
        out.push_back(call);
    }
    return out;
}

TEST(Durability, AFileIsFlushedBeforeItsRenameAndTheDirectoryAfter) {
    tftest::TempDir dir;
    UpdaterStore store((dir / "store").c_str());
    UpdaterStoreItem item = store.AddDevice(0x40F5849A);
    const std::string device = item.Path();
    const std::string pid = std::to_string(getpid());
    {
        std::lock_guard<std::mutex> hold(sLock);
        sCalls.clear();
    }

    const tftest::Bytes bird =
        tftest::birdFile(tftest::BirdImage().firmware(0x1000, tftest::randomBytes(500, 1)).image());
    ASSERT_EQ(item.WriteFile("12345.bird", bird.data(), bird.size()), aErrNone);
    EXPECT_EQ(callsIn(device),
              (std::vector<std::string>{"fsync DIR/.12345.bird.tmp." + pid,
                                        "rename DIR/.12345.bird.tmp." + pid + " DIR/12345.bird",
                                        "fsync DIR"}));
    {
        std::lock_guard<std::mutex> hold(sLock);
        sCalls.clear();
    }
    ASSERT_TRUE(item.RecordAttributes({{"LATEST_DOWNLOAD", "12345.bird"}}));
    EXPECT_EQ(callsIn(device),
              (std::vector<std::string>{"fsync DIR/.settings.tmp." + pid,
                                        "rename DIR/.settings.tmp." + pid + " DIR/.settings",
                                        "fsync DIR"}));
}

} // namespace
