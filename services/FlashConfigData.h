// The flash configuration store: the settings that survive a power cycle without the disks, kept as
// "name value" lines in "/VLT/FlashConfigData". One instance reads the file on first use and
// replaces it whole on every change. Any task may call it; one lock inside serialises every
// operation, so a set reads, changes and rewrites the file without another task in between.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/Types.h"
#include "util/StatusCode.h"

class FlashConfigData {
  public:
    // One entry: the name and the value's text as read or as last written.
    struct nvp {
        std::string name;
        std::string value;
    };

    // The keys, by which callers read and set the settings.
    static char const* const ScaleFactor;
    static char const* const DemoMode;
    static char const* const ClearDisk;
    static char const* const RegionScaleFactor;
    static char const* const AllowHostCommand;
    static char const* const EncryptDiag;
    static char const* const MaxLunSize;
    static char const* const NoBgThreads;
    static char const* const ReadOnly;
    static char const* const HostReadOnly;
    static char const* const DisplayElm;
    static char const* const NoHost;
    static char const* const NoZonePool;

    FlashConfigData(const FlashConfigData&) = delete;
    FlashConfigData& operator=(const FlashConfigData&) = delete;

    // The one store, built on first call, empty and not loaded.
    static FlashConfigData* GetInstance();

    // The value of the first entry named exactly `name`: Success; DiskNotPresent when there is none;
    // the read's failure when the file had to be read and could not be. `value` is written only on
    // Success, so the caller's default stays otherwise.
    StatusCode GetValueUint32(char const* name, uint32_t& value);

    // Sets the first entry named `name` (or appends one) and rewrites the file when the text changed.
    // Answers the rewrite's result when one took place, else the result of the re-read (or Success).
    // A failed rewrite leaves the old file in place and the entry as it was.
    StatusCode SetValueUint32(char const* name, uint32_t value);

    // Replaces the entries by the file's first 4096 bytes. InternalError when the file cannot be
    // opened or its status taken; an unreadable or empty file is Success with no entries. Either
    // way the store counts as loaded afterwards.
    StatusCode ReadConfigData();

    // Writes every entry to a temporary file, checks every write, flushes it to the flash and renames
    // it over the file. Success, or InternalError with the failure printed and the old file kept.
    StatusCode WriteConfigData();

    // Discards every entry; the next lookup reads the file again.
    void ResetConfigValues();

    // Resets the store and removes the file; a missing file is no error. InternalError otherwise.
    StatusCode DeleteConfigFile();

    // Prints the entries as loaded; reads nothing. Always Success.
    StatusCode DisplayConfigData(std::ostream& out);

  private:
    // The file, and the temporary file a rewrite goes through before it replaces it.
    static char const* const FilePath;
    static char const* const TempFilePath;

    FlashConfigData();

    // The unlocked forms; the public operations take mLock and call these.
    StatusCode readLocked();
    StatusCode writeLocked();
    void resetLocked();
    nvp* find(char const* name);
    bool fileChangedSinceRead();

    std::vector<std::unique_ptr<nvp>> mEntries;  // in file order
    bool mLoaded = false;
    off_t mFileSize = -1;  // st_size at the last read; all bits set before the first
    SEM_ID mLock;
};

// Applies the line rules to one zero-terminated line: false for a null pointer, an empty line, a
// comment ("#" in the first column) or a line of blanks; otherwise true with the name (up to the
// first blank after the leading blanks) and the value (everything after that one blank). May write
// a zero into the line where the name ends.
bool ParseString(char* line, std::string& name, std::string& value);

// A value's text as a 32-bit controller's strtoul in base 10 reads it: leading white space
// skipped, a sign accepted ("-1" is 4294967295), digits up to the first other character, 4294967295
// for a number too large, 0 for no digits.
uint32_t ParseUint32(char const* text);

// The "flash" console command.
int FlashCommandHandler(int argc, char** argv, std::ostream& out);
