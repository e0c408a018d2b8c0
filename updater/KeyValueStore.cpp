// The attribute file: parsing key=value lines, typed access with change tracking, and a save that
// replaces the file in one rename.
#include "KeyValueStore.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Log.h"
#include "aFile.h"
#include "path.h"

namespace {

// The size of the buffer Load reads each line into. Set keeps every stored line (key, "=", value
// and newline) at 2047 characters at most, so that with its terminator it fits.
constexpr size_t LINE_BUFFER = 2048;

// The cast to unsigned char first keeps isspace defined for bytes above 127, which are negative
// where char is signed.
bool IsSpace(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// A key holding "=" would split at the wrong place on reload, and a newline would start another
// line.
bool StorableKey(const char* key) {
    return key && !strpbrk(key, "=\n");
}

bool StorableValue(const char* value) {
    return value && !strchr(value, '\n');
}

} // namespace

// ctime_r needs at least 26 bytes, so 64 is ample. A failure gives an empty text rather than an
// exception.
std::string KeyValueStore::NowText() {
    const time_t now = time(nullptr);
    char text[64];
    if (!ctime_r(&now, text)) return "";
    std::string result(text);
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

KeyValueStore::KeyValueStore(const char* path) {
    if (path) Load(path);
}

// Unlike Lookup, this never inserts. The pointer stays valid until that entry's value is replaced
// or the store is cleared.
const char* KeyValueStore::operator[](const char* key) const {
    if (!key) return nullptr;
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second.c_str();
}

// The map's operator[] inserts an empty string for an absent key without touching dirty_. A key
// Set would refuse gives null, so the getters return their fallback and insert nothing.
const std::string* KeyValueStore::Lookup(const char* key) {
    if (!StorableKey(key)) return nullptr;
    return &entries_[key];
}

int KeyValueStore::GetInt(const char* key, int fallback) {
    const std::string* value = Lookup(key);
    return value && !value->empty() ? atoi(value->c_str()) : fallback;
}

// Base 16 accepts an optional "0x" prefix, so AddHex's "0x0000002A" reads back as 42.
uint32_t KeyValueStore::GetHex(const char* key, uint32_t fallback) {
    const std::string* value = Lookup(key);
    return value && !value->empty() ? static_cast<uint32_t>(strtol(value->c_str(), nullptr, 16))
                                    : fallback;
}

// Any non-zero integer text is true. A word such as "true" reads as 0 through atoi, so it gives
// false.
bool KeyValueStore::GetBOOL(const char* key, bool fallback) {
    const std::string* value = Lookup(key);
    return value && !value->empty() ? atoi(value->c_str()) != 0 : fallback;
}

double KeyValueStore::GetDouble(const char* key, double fallback) {
    const std::string* value = Lookup(key);
    return value && !value->empty() ? atof(value->c_str()) : fallback;
}

std::string KeyValueStore::GetString(const char* key, const char* fallback) const {
    const char* value = (*this)[key];
    if (value) return value;
    return fallback ? fallback : "";
}

// Length check example: key "A" with a 2044-character value makes 1 + 2044 + 2 = 2047, which is
// accepted; a 2045-character value is refused.
bool KeyValueStore::Set(const char* key, const std::string& text) {
    if (!StorableKey(key) || !StorableValue(text.c_str())) return false;
    // A line longer than the reader's buffer would end the next load there.
    if (strlen(key) + text.size() + 2 > LINE_BUFFER - 1) return false;
    // An absent key is inserted empty first, so storing an empty text under a new key leaves the
    // store clean. Re-storing an equal value also leaves dirty_ as it was.
    std::string& slot = entries_[key];
    if (slot != text) dirty_ = true;
    slot = text;
    return true;
}

bool KeyValueStore::Add(const char* key, int value) {
    return Set(key, std::to_string(value));
}

// %f gives six decimals, so 0.1234567 is stored as "0.123457". The 512-byte buffer holds even the
// largest double's digits.
bool KeyValueStore::Add(const char* key, double value) {
    char text[512];
    snprintf(text, sizeof text, "%f", value);
    return Set(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value) {
    return value && Set(key, value);
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
    return Add(key, value.c_str());
}

// "0x" plus eight digits and the terminator fit in 16 bytes.
bool KeyValueStore::AddHex(const char* key, uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return Set(key, text);
}

// Entries of other overwrite same-named ones. dirty_ is set for each copied entry even when its
// value is equal, and an empty other leaves the flag as it was.
bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other.entries_) {
        entries_[key] = value;
        dirty_ = true;
    }
    return true;
}

bool KeyValueStore::Clear() {
    entries_.clear();
    dirty_ = true;
    return true;
}

// Spaces are trimmed around key and value, and only the first "=" splits. A line without "="
// becomes its trimmed text as a key with an empty value. Example: "  name = a=b \r" stores key
// "name" with value "a=b".
void KeyValueStore::ParseLine(const char* line, size_t length) {
    const char* end = line + length;
    const char* key = line;
    while (key < end && IsSpace(*key))
        key++;
    const char* equals = static_cast<const char*>(memchr(key, '=', static_cast<size_t>(end - key)));
    const char* keyEnd = equals ? equals : end;
    while (keyEnd > key && IsSpace(keyEnd[-1]))
        keyEnd--;
    std::string value;
    if (equals) {
        const char* from = equals + 1;
        while (from < end && IsSpace(*from))
            from++;
        const char* to = end;
        while (to > from && IsSpace(to[-1]))
            to--;
        value.assign(from, to);
    }
    entries_[std::string(key, keyEnd)] = value;
}

// Loaded entries are added to those already held and leave the store clean. A later duplicate key
// in the file replaces an earlier one.
void KeyValueStore::Load(const char* path) {
    aFile* file = aFile_Open(path, aFileModeReadOnly);
    if (!file) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path ? path : "", errno);
        Set(KEY_CREATED_TIME, NowText());
        Save(path);
    }
    if (path) path_ = path;
    dirty_ = false;
    if (!file) return;

    char line[LINE_BUFFER];
    size_t length = 0;
    while (aFile_ReadLine(file, line, sizeof line, &length) == aErrNone) {
        // Only a "#" in the very first column makes a comment, so an indented "#" line is parsed
        // as an entry.
        if (length < 3 || line[0] == '#') continue;
        ParseLine(line, length);
    }
    aFile_Close(&file);
}

void KeyValueStore::Save(const char* path) {
    if (path) {
        path_ = path;
    } else if (path_.empty()) {
        path_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n",
                 path_.c_str());
    }
    // The update time is set before writing, so it goes into the file itself. If the save fails,
    // it stays set and the store stays dirty.
    if (dirty_) Set(KEY_UPDATED_TIME, NowText());

    // Beside the target, so that the rename stays within one file system.
    const std::string temporary = path_ + ".tmp." + std::to_string(getpid());
    // Held until the rename, so that no other run's sweep takes the file meanwhile.
    const TemporaryClaim claim(temporary);
    aFile* file = aFile_Open(temporary.c_str(), aFileModeWriteOnly);
    if (!file) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 path_.c_str(), errno);
        return;
    }
    // Unbuffered, so that a write that fails fails in the call that makes it.
    bool written = aFile_SetUnbuffered(file) == aErrNone;
    for (auto entry = entries_.begin(); written && entry != entries_.end(); ++entry)
        written =
            aFile_Printf(file, "%s=%s\n", entry->first.c_str(), entry->second.c_str()) == aErrNone;
    // errno is taken right after the writes, before aFile_Close can change it.
    int error = errno;
    aFile_Close(&file);
    // Renamed unflushed, a power loss could leave the name on an empty file.
    if (written && !SyncFile(temporary.c_str())) {
        written = false;
        error = errno;
    }
    if (!written) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 temporary.c_str(), error);
        aFile_Delete(temporary.c_str());
        return;
    }
    // rename replaces the target in one step, so readers see either the old file or the whole new
    // one.
    if (rename(temporary.c_str(), path_.c_str()) != 0) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot replace attributes file: '%s' (%d)\n",
                 path_.c_str(), errno);
        aFile_Delete(temporary.c_str());
        return;
    }
    if (!SyncDirectoryOf(path_.c_str()))
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot flush the directory of: '%s' (%d)\n",
                 path_.c_str(), errno);
    // Only a save that got through the rename clears the flag; a failed directory flush is just
    // logged.
    dirty_ = false;
}
