#include "services/FlashConfigData.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <ostream>

#include "platform/Io.h"
#include "platform/Semaphores.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

char const* const FlashConfigData::ScaleFactor = "scalefactor";
char const* const FlashConfigData::DemoMode = "demomode";
char const* const FlashConfigData::ClearDisk = "cleardisk";
char const* const FlashConfigData::RegionScaleFactor = "regionscalefactor";
char const* const FlashConfigData::AllowHostCommand = "allowhostcommand";
char const* const FlashConfigData::EncryptDiag = "encryptdiag";
char const* const FlashConfigData::MaxLunSize = "maxlunsize";
char const* const FlashConfigData::NoBgThreads = "nobgthreads";
char const* const FlashConfigData::ReadOnly = "readonly";
char const* const FlashConfigData::HostReadOnly = "hreadonly";
char const* const FlashConfigData::DisplayElm = "displayelm";
char const* const FlashConfigData::NoHost = "nohost";
char const* const FlashConfigData::NoZonePool = "nozonepool";

char const* const FlashConfigData::FilePath = "/VLT/FlashConfigData";
char const* const FlashConfigData::TempFilePath = "/VLT/FlashConfigData.tmp";

namespace {

constexpr size_t kMaxFileBytes = 4096;
constexpr int kMutexOptions = SEM_Q_PRIORITY | SEM_INVERSION_SAFE;

class SemGuard {
  public:
    explicit SemGuard(SEM_ID sem) : mSem(sem) { semTake(mSem, WAIT_FOREVER); }
    ~SemGuard() { semGive(mSem); }
    SemGuard(const SemGuard&) = delete;
    SemGuard& operator=(const SemGuard&) = delete;

  private:
    SEM_ID mSem;
};

// The text a value is stored as: a 32-bit controller's "%ld".
std::string formatValue(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(value));
    return text;
}

// Writes all of `text` to `fd`, retrying short writes; false with errno set when the flash takes
// no more.
bool writeAll(int fd, std::string const& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = os::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to `capacity` bytes, as many as the file holds; -1 with errno set on an error.
ssize_t readUpTo(int fd, char* buffer, size_t capacity) {
    size_t done = 0;
    while (done < capacity) {
        ssize_t n = os::read(fd, buffer + done, capacity - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

FlashConfigData::FlashConfigData() : mLock(semMCreate(kMutexOptions)) {
    if (mLock == nullptr) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "mLock != nullptr");
    }
}

// Never destroyed: any task may use it until the process ends.
FlashConfigData* FlashConfigData::GetInstance() {
    static FlashConfigData* const instance = new FlashConfigData;
    return instance;
}

StatusCode FlashConfigData::GetValueUint32(char const* name, uint32_t& value) {
    SemGuard guard(mLock);
    if (!mLoaded) {
        StatusCode read = readLocked();
        if (read != StatusCode::Success) {
            return read;
        }
    }
    nvp* entry = find(name);
    if (entry == nullptr) {
        return StatusCode::DiskNotPresent;
    }
    value = ParseUint32(entry->value.c_str());
    return StatusCode::Success;
}

StatusCode FlashConfigData::SetValueUint32(char const* name, uint32_t value) {
    SemGuard guard(mLock);
    if (fileChangedSinceRead()) {
        mLoaded = false;
    }
    StatusCode result = StatusCode::Success;
    if (!mLoaded) {
        result = readLocked();
    }
    std::string text = formatValue(value);
    nvp* entry = find(name);
    if (entry != nullptr && entry->value == text) {
        return result;
    }
    if (entry == nullptr) {
        mEntries.push_back(std::make_unique<nvp>(nvp{name, text}));
        result = writeLocked();
        if (result != StatusCode::Success) {
            mEntries.pop_back();
        }
        return result;
    }
    std::string old = std::move(entry->value);
    entry->value = text;
    result = writeLocked();
    if (result != StatusCode::Success) {
        entry->value = std::move(old);
    }
    return result;
}

StatusCode FlashConfigData::ReadConfigData() {
    SemGuard guard(mLock);
    return readLocked();
}

StatusCode FlashConfigData::WriteConfigData() {
    SemGuard guard(mLock);
    return writeLocked();
}

void FlashConfigData::ResetConfigValues() {
    SemGuard guard(mLock);
    resetLocked();
}

StatusCode FlashConfigData::DeleteConfigFile() {
    SemGuard guard(mLock);
    resetLocked();
    os::unlink(TempFilePath);
    if (os::unlink(FilePath) != 0 && errno != ENOENT) {
        coutTrace << "Unexpected error code trying to unlink " << FilePath << '\n';
        return StatusCode::InternalError;
    }
    return StatusCode::Success;
}

StatusCode FlashConfigData::DisplayConfigData(std::ostream& out) {
    SemGuard guard(mLock);
    out << "Flash Configuration Values\n\n";
    for (auto const& entry : mEntries) {
        out << entry->name << ": " << entry->value << '\n';
    }
    out << '\n';
    return StatusCode::Success;
}

StatusCode FlashConfigData::readLocked() {
    mEntries.clear();
    mLoaded = true;
    int fd = os::open(FilePath, O_RDONLY);
    if (fd < 0) {
        std::cout << "Unable to open the FlashConfigFile: " << FilePath << std::endl;
        return StatusCode::InternalError;
    }
    struct stat st;
    if (os::fstat(fd, &st) != 0) {
        os::close(fd);
        return StatusCode::InternalError;
    }
    mFileSize = st.st_size;

    char buffer[kMaxFileBytes + 1] = {};
    ssize_t n = readUpTo(fd, buffer, kMaxFileBytes);
    if (n < 0) {
        std::cout << "Error reading data from FlashConfigFile: " << FilePath << ", " << std::strerror(errno)
                  << std::endl;
    } else if (n == 0) {
        std::cout << "Unable to read any data from FlashConfigFile: " << FilePath << std::endl;
    }
    for (ssize_t start = 0; start < n;) {
        char* line = buffer + start;
        char* end = static_cast<char*>(std::memchr(line, '\n', static_cast<size_t>(n - start)));
        if (end != nullptr) {
            *end = '\0';
        }
        start = end != nullptr ? end + 1 - buffer : n;
        std::string name;
        std::string value;
        if (ParseString(line, name, value)) {
            mEntries.push_back(std::make_unique<nvp>(nvp{std::move(name), std::move(value)}));
        }
    }
    os::close(fd);
    return StatusCode::Success;
}

StatusCode FlashConfigData::writeLocked() {
    std::string text;
    for (auto const& entry : mEntries) {
        text += entry->name + ' ' + entry->value + '\n';
    }
    int fd = os::open(TempFilePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::cout << "Unable to open the FlashConfigFile for write: " << FilePath << std::endl;
        return StatusCode::InternalError;
    }
    // The old file stays until the new one is wholly on the flash: a full flash or a power cut
    // mid-write must not lose every key.
    bool written = writeAll(fd, text) && os::fsync(fd) == 0;
    int error = errno;
    if (os::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        std::cout << "Error writing data to FlashConfigFile: " << FilePath << ", " << std::strerror(error)
                  << std::endl;
        os::unlink(TempFilePath);
        return StatusCode::InternalError;
    }
    if (os::rename(TempFilePath, FilePath) != 0) {
        error = errno;
        std::cout << "Unable to replace the FlashConfigFile: " << FilePath << ", " << std::strerror(error)
                  << std::endl;
        os::unlink(TempFilePath);
        return StatusCode::InternalError;
    }
    int dir = os::open("/VLT", O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        os::fsync(dir);  // makes the rename itself durable
        os::close(dir);
    }
    std::cout << "WriteConfigData: FlashConfigData is updated." << std::endl;
    return StatusCode::Success;
}

void FlashConfigData::resetLocked() {
    mEntries.clear();
    mLoaded = false;
}

FlashConfigData::nvp* FlashConfigData::find(char const* name) {
    for (auto const& entry : mEntries) {
        if (entry->name == name) {
            return entry.get();
        }
    }
    return nullptr;
}

bool FlashConfigData::fileChangedSinceRead() {
    struct stat st;
    return os::stat(FilePath, &st) != 0 || st.st_size != mFileSize;
}

bool ParseString(char* line, std::string& name, std::string& value) {
    if (line == nullptr || line[0] == '\0' || line[0] == '#') {
        return false;
    }
    char* start = line;
    while (*start == ' ') {
        ++start;
    }
    if (*start == '\0') {
        return false;
    }
    char* blank = std::strchr(start, ' ');
    if (blank == nullptr) {
        name = start;
        value.clear();
        return true;
    }
    *blank = '\0';
    name = start;
    value = blank + 1;
    return true;
}

uint32_t ParseUint32(char const* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*text - '0');
        if (magnitude > UINT32_MAX) {
            overflow = true;
            magnitude = UINT32_MAX;  // keeps the product in range while the digits run on
        }
    }
    if (overflow) {
        return UINT32_MAX;
    }
    uint32_t low = static_cast<uint32_t>(magnitude);
    return negative ? 0u - low : low;
}

namespace {

constexpr char const* kFlashUsage = "flash [dump | reset | set | get | list] <name> <val> \n";

constexpr char const* kFlashDescriptions[] = {
    "scalefactor <val> - sets the total capacity scaling factor when used with demomode",
    "demomode <0|1>- system will go to demomode next boot if cleardisk button pressed",
    "cleardisk <0|1>- system will cleardisk on next boot",
    "regionscalefactor <val> - scale factor for size of regions - set in demomode",
    "allowhostcommand <0|1>- allow host to send debugging command over USB",
    "encryptdiag <0|1> - controls whether diags are encrypted or not",
    "maxlunsize <val> - max LUN size in TiB system will export to host",
    "nobgthreads <0|1> - Suspend all background threads at startup (CS, DS, LM)",
    "readonly <0|1> - prevent writes to disk",
    "hreadonly <0|1> - throw away writes from the host",
    "displayelm <0|1> - display ELM on diskpack load",
    "nohost <0|1> - don't bring up host connection",
};

bool startsWith(char const* word, char const* prefix) {
    return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

void flashGet(char const* name, std::ostream& out) {
    uint32_t value = 0;
    StatusCode status = FlashConfigData::GetInstance()->GetValueUint32(name, value);
    if (status == StatusCode::DiskNotPresent) {
        out << "Flash value " << name << " not known\n";
    } else if (status != StatusCode::Success) {
        out << "Flash value " << name << " could not be read: " << status << '\n';
    } else {
        out << "Flash value " << name << ": " << value << '\n';
    }
}

bool flashSet(char const* name, char const* word, std::ostream& out) {
    StatusCode status = FlashConfigData::GetInstance()->SetValueUint32(name, ParseUint32(word));
    if (status != StatusCode::Success) {
        out << "Unable to set Flash value " << name << " to " << word << ": " << status << '\n';
        return false;
    }
    out << "Set Flash value " << name << " to " << word << '\n';
    return true;
}

}  // namespace

int FlashCommandHandler(int argc, char** argv, std::ostream& out) {
    bool usageError = argc < 2 || argc > 4;
    if (!usageError) {
        char const* sub = argv[1];
        usageError = (startsWith(sub, "get") && argc < 3) || (startsWith(sub, "set") && argc < 4);
    }
    if (usageError) {
        out << kFlashUsage << '\n';
        return -1;
    }
    char const* sub = argv[1];
    bool understood = false;
    bool failed = false;
    if (startsWith(sub, "dump")) {
        understood = true;
        // a display: what it could read is shown
        (void)FlashConfigData::GetInstance()->DisplayConfigData(out);
    }
    if (startsWith(sub, "get")) {
        understood = true;
        flashGet(argv[2], out);
    }
    if (startsWith(sub, "set")) {
        understood = true;
        failed = !flashSet(argv[2], argv[3], out);
    }
    if (startsWith(sub, "list")) {
        understood = true;
        for (char const* line : kFlashDescriptions) {
            out << line << '\n';
        }
        out << '\n';
    }
    if (!understood) {
        out << "\ncommand not understood\n";
        return -1;
    }
    return failed ? -1 : 0;
}

namespace {

ConsoleCommand flashCommand("flash", "commands to set flash variables", FlashCommandHandler);

}  // namespace
