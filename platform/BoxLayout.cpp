/*
 * Builds the directory a box lives in and names the paths inside it. create checks its arguments
 * and that the target is empty, then makes the folders, the disk images with their identities, the
 * state file, the kernel files and last the NVRAM, log and lock files, giving up at the first step
 * that reports a failure. Small text files go through an atomic write, while images and NVRAM
 * files are only given a length. Failures travel as errno, which fail joins to a message.
 */
#include "platform/BoxLayout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/BoxState.h"
#include "platform/FileUtil.h"

namespace box {
namespace {

// Adds the errno text only when errno is set, so a check that involves no system call needs errno
// at zero beforehand. The result is false on each path, which lets callers return it directly.
bool fail(std::string* error, const std::string& what) {
    if (error) {
        *error = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    }
    return false;
}

bool writeText(const std::string& path, const std::string& text) {
    return platform::writeFileAtomic(path, text);
}

bool makeSized(const std::string& path, uint64_t bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = ::ftruncate(fd, off_t(bytes)) == 0;  // sparse: reads as zeroes
    // The close stands first in the expression so that the descriptor is released even when
    // ftruncate failed.
    return ::close(fd) == 0 && ok;
}

bool emptyOrMissing(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        // A missing directory counts as empty; one that cannot be opened for another reason does
        // not, and errno keeps that reason for the message.
        return errno == ENOENT;
    }
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    if (!empty) {
        // Set after closedir, which could change errno, so that the caller's message ends with a
        // reason that fits.
        errno = EEXIST;
    }
    return empty;
}

// Hex digits from the kernel's random source, for serials that differ between boxes.
std::string randomHex(size_t digits) {
    unsigned char bytes[16] = {};
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = ::read(fd, bytes, sizeof bytes);
        (void)got;
        ::close(fd);
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < digits && i / 2 < sizeof bytes; ++i) {
        // The low half of a byte comes first: 0x3A gives A, then 3. The 16 bytes limit the result
        // to 32 digits.
        out += kHex[(bytes[i / 2] >> ((i % 2) * 4)) & 0xF];
    }
    return out;
}

}  // namespace

std::string slotImage(const std::string& dir, int slot) {
    return dir + "/slot" + std::to_string(slot) + ".img";
}
std::string slotIdent(const std::string& dir, int slot) {
    return dir + "/slot" + std::to_string(slot) + ".ident";
}
std::string statePath(const std::string& dir) {
    return dir + "/state";
}
std::string kernelFile(const std::string& dir, const std::string& name) {
    return dir + "/kernel/" + name;
}

bool parseSize(const std::string& text, uint64_t* bytes) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value round, so a leading one is refused here;
    // errno catches numbers beyond 64 bits.
    if (errno != 0 || end == text.c_str() || text[0] == '-') {
        return false;
    }
    std::string unit(end);
    unsigned shift = 0;
    if (unit == "K" || unit == "KiB") {
        shift = 10;
    } else if (unit == "M" || unit == "MiB") {
        shift = 20;
    } else if (unit == "G" || unit == "GiB") {
        shift = 30;
    } else if (unit == "T" || unit == "TiB") {
        shift = 40;
    } else if (!unit.empty()) {
        return false;
    }
    // Compared before shifting, so that no high bits are lost: with T the largest count is
    // 16777215, since 16777216T would be 2^64.
    if (n == 0 || n > (~0ull >> shift)) {
        return false;
    }
    uint64_t total = uint64_t(n) << shift;
    // Decides only for plain byte counts: 1000 is refused, while 1K is 1024 and passes.
    if (total % 512 != 0) {
        return false;
    }
    *bytes = total;
    return true;
}

bool create(const std::string& dir, int disks, uint64_t diskBytes, std::string* error) {
    // The argument checks below make no system call, so a stale errno would add an unrelated
    // reason to their messages.
    errno = 0;
    if (disks < 0 || disks > kSlots) {
        return fail(error, "the number of disks must be 0 to 4");
    }
    if (diskBytes == 0 || diskBytes % 512 != 0) {
        return fail(error, "the disk size must be a positive multiple of 512");
    }
    if (!emptyOrMissing(dir)) {
        return fail(error, dir + " already exists and is not empty");
    }
    // The empty suffix makes the box directory itself before its subfolders. A later failure
    // leaves what was already made, and a repeated create then finds the directory not empty.
    for (const char* sub : {"", "/nvram", "/flash", "/kernel"}) {
        if (!platform::makeDirs(dir + sub)) {
            return fail(error, "cannot make " + dir + sub);
        }
    }
    std::string boxSerial = randomHex(12);
    BoxState state;
    for (int slot = 0; slot < kSlots; ++slot) {
        // Slots past the number of disks get no files but still get state entries: with two disks,
        // slots 2 and 3 have disk 0, power 1 and temp 35.
        bool present = slot < disks;
        std::string n = std::to_string(slot);
        if (present) {
            if (!makeSized(slotImage(dir, slot), diskBytes)) {
                return fail(error, "cannot make " + slotImage(dir, slot));
            }
            // Disk serials share the first 8 digits of the box serial, followed by the slot and 8
            // newly drawn digits, so two disks of one box differ at least in the slot.
            std::string ident = "model=KOV SIMULATED DISK\nrevision=SIM1.0\nserial=KS" +
                                boxSerial.substr(0, 8) + "S" + n + randomHex(8).substr(0, 8) + "\n";
            if (!writeText(slotIdent(dir, slot), ident)) {
                return fail(error, "cannot write " + slotIdent(dir, slot));
            }
        }
        state.set("slot" + n + ".disk", present ? "1" : "0");
        state.set("slot" + n + ".power", "1");
        state.set("slot" + n + ".temp", "35");
    }
    state.set("link", "up");
    state.set("button.diskclear", "0");
    state.set("button.confirm", "0");
    if (!state.save(statePath(dir))) {
        return fail(error, "cannot write " + statePath(dir));
    }
    char clock[64];
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long ns = (long long)now.tv_sec * 1000000000 + now.tv_nsec;
    // Host time and box time start equal, in the two-number form that clockBind parses, so a new
    // box begins at the host's wall clock.
    std::snprintf(clock, sizeof clock, "%lld %lld\n", ns, ns);
    const std::pair<const char*, std::string> kernelFiles[] = {
        {"reboot-reason", std::string(kRebootReasonBytes, '\0')},
        {"boot-count", "0\n"},
        {"serial", "KOV" + boxSerial + "\n"},
        {"platform-index", "0\n"},
        {"lab-mode", "0\n"},
        {"battery-at-boot", "1\n"},
        {"clock", clock},
        {"timescale", "1\n"},
    };
    for (auto& [name, text] : kernelFiles) {
        if (!writeText(kernelFile(dir, name), text)) {
            return fail(error, "cannot write " + kernelFile(dir, name));
        }
    }
    if (!makeSized(dir + "/nvram/dram.bin", kNvramDramBytes) ||
        !makeSized(dir + "/nvram/psram.bin", kNvramPsramBytes) || !makeSized(dir + "/diaglog", 0) ||
        !makeSized(dir + "/lock", 0)) {
        return fail(error, "cannot make the NVRAM, log and lock files");
    }
    return true;
}

}  // namespace box
