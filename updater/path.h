// Joining path components for the updater: every component is kept whole and separated by
// the platform's separator, however long the result. The flushes that make a file replaced
// by a rename survive a power loss: the new file's bytes before the rename, the directory's
// entry after it. And the claim a writer holds on its temporary file while it writes.
#pragma once

#include <string>

// first, then "/" and each further component up to a null pointer. The separator is always
// inserted ("a/" and "b" give "a//b"); a null first component counts as empty.
std::string BuildPath(const char* first, ...) __attribute__((sentinel));

// Flushes the file's bytes to the disk; false when it cannot be opened or flushed.
bool SyncFile(const char* path);
// Flushes the directory that holds path (its part up to the last separator).
bool SyncDirectoryOf(const char* path);

// An exclusive lock (flock) on a temporary file, held by its writer until the claim goes: a
// sweep of what killed writers left removes only temporaries it can lock. A process id in the
// name says nothing where the store is shared across PID namespaces (containers); a lock on
// the file itself does, and goes with the writer however it ends.
class TemporaryClaim {
  public:
    // Creates path (or takes it as it is) and locks it; Held() is false when it cannot.
    explicit TemporaryClaim(const std::string& path);
    ~TemporaryClaim();
    TemporaryClaim(const TemporaryClaim&) = delete;
    TemporaryClaim& operator=(const TemporaryClaim&) = delete;
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Removes path when no writer holds a claim on it; true when it was removed.
bool RemoveUnclaimed(const char* path);
