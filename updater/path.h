// Joining path components for the updater: every component is kept whole and separated by
// the platform's separator, however long the result. And the flushes that make a file
// replaced by a rename survive a power loss: the new file's bytes before the rename, the
// directory's entry after it.
#pragma once

#include <string>

// first, then "/" and each further component up to a null pointer. The separator is always
// inserted ("a/" and "b" give "a//b"); a null first component counts as empty.
std::string BuildPath(const char* first, ...) __attribute__((sentinel));

// Flushes the file's bytes to the disk; false when it cannot be opened or flushed.
bool SyncFile(const char* path);
// Flushes the directory that holds path (its part up to the last separator).
bool SyncDirectoryOf(const char* path);
