/*
 * Binds the process to one box folder and runs the simulated kernel's side of it: system calls,
 * small number files, the reboot reason and the box's key-value state. kernelBoot takes the box's
 * lock, binds the folder, which starts the drivers, and then opens the sockets; kernelUnbind takes
 * the services down before it forgets the folder. One lock guards the folder, the in-memory state
 * and the watchers, while the reboot reason has its own. State changes go to the file as well as
 * to memory, and kernelStateReload brings in what other writers changed.
 */
#include "platform/Kernel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Clock.h"
#include "platform/ClockInternal.h"
#include "platform/ControlSocket.h"
#include "platform/DebugBridge.h"
#include "platform/FileUtil.h"
#include "platform/FlashDevice.h"
#include "platform/LogDevice.h"
#include "platform/MessageQueues.h"
#include "platform/NbdServer.h"
#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"
#include "platform/Process.h"
#include "platform/RegisterDevice.h"
#include "platform/SataDriver.h"
#include "platform/Syscalls.h"
#include "platform/TransportDriver.h"

namespace platform {
namespace {

struct Kernel {
    PlainMutex lock;
    std::string dir GUARDED_BY(lock);
    BoxState state GUARDED_BY(lock);
    // These stay registered when the box is unbound, so a later bind must not add them again.
    std::vector<void (*)()> watchers GUARDED_BY(lock);
};

Kernel& kernel() {
    static auto* k = new Kernel;
    return *k;
}

std::string kernelPath(const char* name) {
    return boxPath(std::string("kernel/") + name);
}

// The calls that answer a u32 from a kernel file through a pointer.
int answerU32(const SyscallArgs& args, const char* file) {
    uint32_t* out = args.a[0].ptr<uint32_t>();
    // Read into a local first, so the caller's value stays untouched when the file cannot be read.
    uint32_t v;
    if (out == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!kernelFileRead(file, &v)) {
        errno = EIO;
        return -1;
    }
    *out = v;
    return 0;
}

int sysReboot(const SyscallArgs&) {
    // This call ends the process, so there is no result to return.
    kernelReboot();
}
int sysKernelEventLog(const SyscallArgs&) {
    return 0;
}
int sysBatteryAtBoot(const SyscallArgs& a) {
    return answerU32(a, "battery-at-boot");
}
int sysPlatformIndex(const SyscallArgs& a) {
    return answerU32(a, "platform-index");
}
int sysLabMode(const SyscallArgs& a) {
    return answerU32(a, "lab-mode");
}

int sysSerialNumber(const SyscallArgs& a) {
    char* out = a.a[0].ptr<char>();
    std::string text;
    if (out == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!readFile(kernelPath("serial"), text)) {
        errno = EIO;
        return -1;
    }
    // The file's line ending is not part of the serial number.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    std::memset(out, 0, box::kRebootReasonBytes);
    std::memcpy(out, text.data(), std::min(text.size(), box::kRebootReasonBytes - 1));
    return 0;
}

// The stored reboot reason's life in this run.
struct ReasonState {
    PlainMutex lock;                      // serialises the stores
    bool read GUARDED_BY(lock) = false;   // this run's system has read the last run's reason
    bool final GUARDED_BY(lock) = false;  // an orderly stop stored the reason this run ends with
};

ReasonState& reason() {
    static auto* r = new ReasonState;
    return *r;
}

// Cuts or zero-pads the text to exactly kRebootReasonBytes and forces the last byte to zero, so a
// stored record is always a terminated string.
bool storeReason(std::string record) REQUIRES(reason().lock) {
    record.resize(box::kRebootReasonBytes, '\0');
    record.back() = '\0';
    return writeFileAtomic(kernelPath("reboot-reason"), record);
}

int sysRebootReasonStore(const SyscallArgs& a) {
    const char* in = a.a[0].ptr<const char>();
    if (in == nullptr) {
        errno = EFAULT;
        return -1;
    }
    PlainMutexHold g(reason().lock);
    if (reason().final) {
        return 0;  // the process is ending in order; that is what the next start must hear
    }
    if (!storeReason(std::string(in, box::kRebootReasonBytes))) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int sysRebootReasonRead(const SyscallArgs& a) {
    char* out = a.a[0].ptr<char>();
    if (out == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::string record;
    // Cleared first, so a box without a stored reason answers an empty string and the call still
    // succeeds.
    std::memset(out, 0, box::kRebootReasonBytes);
    PlainMutexHold g(reason().lock);
    if (readFile(kernelPath("reboot-reason"), record)) {
        std::memcpy(out, record.data(), std::min(record.size(), box::kRebootReasonBytes));
    }
    out[box::kRebootReasonBytes - 1] = '\0';
    // Set even when no reason was found. From here on kernelOrderlyStop may overwrite the record,
    // since the last run's reason has been handed over.
    reason().read = true;
    return 0;
}

}  // namespace

void kernelOrderlyStop() {
    PlainMutexHold g(reason().lock);
    // Before the system has read the last run's reason, storing a new one would lose it. A reason
    // already final is kept as it is.
    if (!reason().read || reason().final || !boxBound()) {
        return;
    }
    char record[box::kRebootReasonBytes] = {};
    time_t const now = os::time(nullptr);
    struct tm local;
    os::localtime_r(&now, &local);
    // The stamp, such as "20240131 09:05 ", takes 15 characters, so the text begins at record + 15
    // and snprintf gets the room that remains. A longer text would be cut but still terminated.
    size_t const stamp = std::strftime(record, sizeof record, "%Y%m%d %H:%M ", &local);
    int const stopSignal = orderlyStopSignal();
    std::snprintf(record + stamp, sizeof record - stamp, "RebootReason=Orderly stop of the application%s",
                  stopSignal == SIGTERM  ? " on SIGTERM"
                  : stopSignal == SIGINT ? " on SIGINT"
                                         : ", exit status 0");
    // Final only if the write succeeded; after a failure the system's own stores are still
    // accepted.
    reason().final = storeReason(record);
}

void kernelReasonReopen() {
    PlainMutexHold g(reason().lock);
    // Lets sysRebootReasonStore write again, and a later orderly stop store a new reason.
    reason().final = false;
}

namespace {

void registerKernelCalls() {
    syscallRegister(sysno::kReboot, sysReboot);
    syscallRegister(sysno::kKernelEventLog, sysKernelEventLog);
    syscallRegister(sysno::kSerialNumber, sysSerialNumber);
    syscallRegister(sysno::kRebootReasonStore, sysRebootReasonStore);
    syscallRegister(sysno::kRebootReasonRead, sysRebootReasonRead);
    syscallRegister(sysno::kBatteryAtBoot, sysBatteryAtBoot);
    syscallRegister(sysno::kPlatformIndex, sysPlatformIndex);
    syscallRegister(sysno::kLabMode, sysLabMode);
}

// The named objects the kernel side's drivers own (the transport driver makes its own).
void createKernelObjects() {
    msgQOpen("/PNPMQ0", 128, 8, MSG_Q_PRIORITY, OM_CREATE, nullptr);
}

// The heap fault follows the state.
void heapFaultsWatch() {
    // The static registers the watcher once per process, however often a box is bound; a second
    // entry would make each reload run it twice.
    static bool const watching = kernelStateWatch(heapFaultsRead) == OK;
    (void)watching;
    // Binding loads the state without running the watchers, so the first reading is made here.
    heapFaultsRead();
}

// A power-on: the boot count goes up, and the NVRAM battery's switch as the last run left it is
// what the battery was at this boot.
void powerOn() {
    // Stays 0 when the file is missing or unreadable, so the first boot is written as 1.
    uint32_t count = 0;
    kernelFileRead("boot-count", &count);
    kernelFileWrite("boot-count", count + 1);
    uint32_t battery = 0;
    // Without a readable switch the earlier battery-at-boot file is left alone.
    if (kernelFileRead("battery", &battery)) {
        kernelFileWrite("battery-at-boot", battery);
    }
}

}  // namespace

bool kernelFileRead(const char* name, uint32_t* value) {
    std::string text;
    if (!readFile(kernelPath(name), text)) {
        return false;
    }
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);  // decimal, like every box file
    // Text that does not start with a number fails, and so does a value above 4294967295. What
    // follows the digits is ignored, which lets the closing newline through. On failure *value is
    // not changed, and powerOn relies on that for its defaults.
    if (end == text.c_str() || v > UINT32_MAX) {
        return false;
    }
    *value = uint32_t(v);
    return true;
}

bool kernelFileWrite(const char* name, uint32_t value) {
    // Without a box kernelPath would be empty, so the write is refused before it is tried.
    return boxBound() && writeFileAtomic(kernelPath(name), std::to_string(value) + "\n");
}

bool boxBound() {
    Kernel& k = kernel();
    PlainMutexHold g(k.lock);
    return !k.dir.empty();
}

std::string boxDir() {
    Kernel& k = kernel();
    PlainMutexHold g(k.lock);
    return k.dir;
}

// Answers an empty string when no box is bound. It takes the kernel lock through boxDir, so code
// already holding that lock uses k.dir instead.
std::string boxPath(const std::string& relative) {
    std::string dir = boxDir();
    return dir.empty() ? std::string() : dir + "/" + relative;
}

}  // namespace platform

using namespace platform;

STATUS kernelBind(const char* boxDirArg) {
    char resolved[PATH_MAX];
    // The resolved path is absolute, so the box is still found if the process changes its working
    // directory.
    if (boxDirArg == nullptr || ::realpath(boxDirArg, resolved) == nullptr) {
        std::fprintf(stderr, "kovd: no box at %s: %s\n", boxDirArg ? boxDirArg : "(null)",
                     std::strerror(errno));
        return ERROR;
    }
    std::string dir(resolved);
    struct stat st;
    if (::stat((dir + "/kernel").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kovd: %s is not a box (no kernel/ folder); make one with kovbox create\n",
                     dir.c_str());
        return ERROR;
    }
    Kernel& k = kernel();
    {
        PlainMutexHold g(k.lock);
        // The folder is recorded only after the state has loaded, so a failed load does not make
        // boxBound answer true for this box.
        if (!k.state.load(box::statePath(dir))) {
            std::fprintf(stderr, "kovd: cannot read %s\n", box::statePath(dir).c_str());
            return ERROR;
        }
        k.dir = dir;
    }
    // The kernel lock is released by now, as it must be: heapFaultsWatch and powerOn take it again
    // through kernelStateWatch and boxPath. Both also need the folder set above.
    clockBind(dir + "/kernel");
    heapFaultsWatch();
    powerOn();
    registerKernelCalls();
    registerDeviceAdd();
    logDeviceAdd();
    flashDeviceAdd();
    createKernelObjects();
    sataDriverAdd();       // "/sata0" … "/sata3" on the box's images
    transportDriverAdd();  // the host transport's queues, regions and system calls
    nvramWriterBind();
    return OK;
}

// The folder and state are cleared last, so box paths and state calls still work while the
// services and drivers shut down.
void kernelUnbind() {
    nbdServerStop();
    transportDriverRemove();
    controlSocketStop();
    sataDriverRemove();
    debugBridgeStop();
    messageQueuesDeleteNamed();
    semaphoresDeleteNamed();
    sharedDataUnmapAll();
    clockUnbind();
    Kernel& k = kernel();
    PlainMutexHold g(k.lock);
    k.dir.clear();
    k.state = BoxState();
}

std::string kernelBoxDir() {
    return boxDir();
}

STATUS boxLockTake(const char* dir) {
    std::string path = std::string(dir) + "/lock";
    // Opened without truncating, because the file may hold the process id of a running holder.
    // Close-on-exec keeps a started program from inheriting the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "kovd: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return ERROR;
    }
    // Does not wait. The lock belongs to this open of the file, so a second call for the same box
    // is refused even within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The last byte is never read into, so strtol finds a terminated string. An empty or
        // unreadable file gives 0, and the message then leaves out the process.
        char holder[32] = {};
        ssize_t const n = ::pread(fd, holder, sizeof holder - 1, 0);
        long const pid = n > 0 ? std::strtol(holder, nullptr, 10) : 0;
        if (pid > 0) {
            std::fprintf(stderr, "kovd: the box %s is in use by another kovd (process %ld)\n", dir, pid);
        } else {
            std::fprintf(stderr, "kovd: the box %s is in use by another kovd\n", dir);
        }
        ::close(fd);
        return ERROR;
    }
    // The holder's process id, for the message above; a failed write only leaves it unnamed.
    std::string const pid = std::to_string(::getpid()) + "\n";
    // Emptied first, so a shorter id leaves no digits of a longer one behind it.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        std::fprintf(stderr, "kovd: cannot record the process id in %s: %s\n", path.c_str(),
                     std::strerror(errno));
    }
    return OK;  // the descriptor stays open: the lock lasts as long as the process
}

namespace {
constexpr const char* kBoxSockets[] = {"control.sock", "debug.sock", "nbd.sock"};
std::string gSocketsDir;  // set once kernelBoot has made the sockets
}  // namespace

void platform::boxSocketsRemove() {
    // Empty unless kernelBoot got the lock and bound the box. A process refused because the box is
    // in use therefore does not unlink the sockets of the kovd that is running.
    if (gSocketsDir.empty()) {
        return;
    }
    controlSocketStop();
    debugBridgeStop();
    nbdServerStop();
    for (const char* name : kBoxSockets) {
        ::unlink((gSocketsDir + "/" + name).c_str());
    }
    // Makes a second call do nothing.
    gSocketsDir.clear();
}

STATUS kernelBoot(const char* dir) {
    // The lock comes first: binding already raises the boot count and starts drivers, which must
    // not happen to a box another process holds.
    if (boxLockTake(dir) != OK || kernelBind(dir) != OK) {
        return ERROR;
    }
    std::string bound = kernelBoxDir();
    // Set before the sockets are started, so boxSocketsRemove also cleans up after a start that
    // failed halfway.
    gSocketsDir = bound;
    if (controlSocketStart(bound.c_str()) != OK || debugBridgeStart(bound.c_str()) != OK) {
        std::fprintf(stderr, "kovd: cannot create the box's sockets in %s: %s\n", bound.c_str(),
                     std::strerror(errno));
        return ERROR;
    }
    const char* tcp = std::getenv("KOV_NBD");
    // An empty KOV_NBD counts as unset.
    return nbdServerStart(bound.c_str(), tcp != nullptr && *tcp != '\0' ? tcp : nullptr);
}

const char* sysModel() {
    return "KOV simulated four-slot array";
}

// Answers from memory, so a change another process made to the file shows only after
// kernelStateReload.
std::string kernelStateGet(const std::string& key, const std::string& fallback) {
    Kernel& k = kernel();
    PlainMutexHold g(k.lock);
    return k.state.get(key, fallback);
}

STATUS kernelStateReload() {
    std::vector<void (*)()> watchers;
    {
        Kernel& k = kernel();
        PlainMutexHold g(k.lock);
        if (k.dir.empty() || !k.state.load(box::statePath(k.dir))) {
            return ERROR;
        }
        watchers = k.watchers;
    }
    // Run from a copy and without the lock, because a watcher may call kernelStateGet or another
    // function that takes it.
    for (auto w : watchers) {
        w();
    }
    return OK;
}

STATUS kernelStateSet(const std::string& key, const std::string& value) {
    return kernelStateSetMany({{key, value}});
}

STATUS kernelStateSetMany(const std::vector<std::pair<std::string, std::string>>& entries) {
    Kernel& k = kernel();
    PlainMutexHold g(k.lock);
    if (k.dir.empty()) {
        return ERROR;
    }
    // Another writer (kovbox) may have changed other keys: start from the file, under its lock.
    for (auto& [key, value] : entries) {
        // Only these keys change in memory; keys another writer changed stay as last loaded until
        // a reload.
        k.state.set(key, value);
    }
    bool const ok = BoxState::update(box::statePath(k.dir), [&](BoxState& current) {
        for (auto& [key, value] : entries) {
            current.set(key, value);
        }
    });
    return ok ? OK : ERROR;
}

STATUS kernelStateReplace(const std::string& key, const std::string& expected, const std::string& value,
                          bool* replaced) {
    Kernel& k = kernel();
    PlainMutexHold g(k.lock);
    *replaced = false;
    if (k.dir.empty()) {
        return ERROR;
    }
    // The comparison is made against the file inside the update, not against memory, so a change
    // by another process counts. If the file holds "b" and expected is "a", nothing is set and the
    // result is OK with *replaced false: callers must check both.
    bool const ok = BoxState::update(box::statePath(k.dir), [&](BoxState& current) {
        *replaced = current.get(key) == expected;
        if (*replaced) {
            current.set(key, value);
        }
    });
    if (!ok) {
        *replaced = false;
        return ERROR;
    }
    // Memory follows only once the file has been written.
    if (*replaced) {
        k.state.set(key, value);
    }
    return OK;
}

STATUS kernelStateWatch(void (*watcher)()) {
    Kernel& k = kernel();
    PlainMutexHold g(k.lock);
    // At most 16 watchers are taken. Duplicates are not filtered, so one added twice runs twice
    // per reload.
    if (watcher == nullptr || k.watchers.size() >= 16) {
        return ERROR;
    }
    k.watchers.push_back(watcher);
    return OK;
}

void kernelReboot() {
    // _exit runs no exit handlers and flushes no streams, so buffered output and the registered
    // flush work must be dealt with first. The exit status tells whoever started the process that
    // this was a reboot.
    std::fflush(stdout);
    platform::runExitFlush();
    ::_exit(kExitReboot);
}
