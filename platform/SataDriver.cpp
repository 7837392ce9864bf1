/*
 * Simulates the drives of a box's SATA slots behind one ioctl device per slot, with an image file
 * as each disk. A command record enters through the channel's ioctl and goes to execute(), which
 * holds the slot's port, lets admit() count the command and pick a fault rule, waits out any
 * delay, then runs the transfer or the drive command and logs its status. The slots are shared
 * state: the state file's reloads, the control socket and the public functions at the end change
 * them while commands run. The port mutex comes before a slot's data lock, and hot-plug events and
 * state file writes happen after the data lock is released. A control request changes the driver
 * first and the file second, so that the reload that follows finds nothing left to do.
 */
#include "platform/SataDriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/BoxLayout.h"
#include "platform/Clock.h"
#include "platform/ClockInternal.h"
#include "platform/ControlSocket.h"
#include "platform/FileUtil.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/MessageQueues.h"
#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"
#include "platform/SparseImage.h"

namespace platform {
namespace {

constexpr size_t kLogEntries = 4096;

// A slot's last kLogEntries commands. Its room is taken once, at the first command, and kept:
// the heap does not grow with the commands a long run issues.
class CommandLog {
  public:
    // While the room fills, mNext keeps pace with the pushes and is back at 0 just as it becomes
    // full: after 4096 commands 4096 % 4096 is 0. Command 4097 then replaces entry 0, and mNext =
    // 1 points at what is now the oldest.
    void add(const SataLogEntry& entry) {
        if (mEntries.size() < kLogEntries) {
            // Allocates at the first command alone; later calls find the capacity already there
            // and do nothing.
            mEntries.reserve(kLogEntries);
            mEntries.push_back(entry);
        } else {
            mEntries[mNext] = entry;
        }
        mNext = (mNext + 1) % kLogEntries;
    }
    // Oldest first.
    std::vector<SataLogEntry> inOrder() const {
        if (mEntries.size() < kLogEntries) {
            return mEntries;
        }
        // In a full log the next entry to be replaced is the oldest, so the order is from mNext to
        // the end, then from the start up to mNext.
        std::vector<SataLogEntry> ordered(mEntries.begin() + long(mNext), mEntries.end());
        ordered.insert(ordered.end(), mEntries.begin(), mEntries.begin() + long(mNext));
        return ordered;
    }
    void clear() {
        mEntries.clear();  // the room stays
        // Must go back with the entries: add() relies on mNext matching the size while the log
        // fills.
        mNext = 0;
    }

  private:
    std::vector<SataLogEntry> mEntries;
    size_t mNext = 0;  // where the next command goes once the room is full
};
constexpr int kDefaultTemperature = 35;
constexpr uint16_t kDefaultSmartRevision = 16;
// Field widths of the IDENTIFY strings. They must stay even, since putAtaString writes two
// characters a word, and 20, 8 and 40 characters fill words 10-19, 23-26 and 27-46 without
// overlap.
constexpr size_t kModelChars = 40, kRevisionChars = 8, kSerialChars = 20;

// Starts writing out what the image's writes left in the page cache, on a thread of its own: a
// later flush (fdatasync) then finds little left to write, so a flush holds up the disk's users
// for a short time, and the slot's commands never wait for the start of the writeback (the block
// layer's throttle makes that wait as long as the write itself). Durability is unchanged: only a
// flush promises it. Ranges not started when the image closes are written by the kernel.
class WritebackStarter {
  public:
    explicit WritebackStarter(int fd) : mFd(fd), mThread([this] { run(); }) {}
    // The flag is set under the lock, so the thread cannot miss it between its test and its wait.
    // Ranges still noted are dropped, and the join waits for a call already under way on the
    // descriptor.
    ~WritebackStarter() {
        {
            PlainMutexHold g(mLock);
            mStop = true;
        }
        mWake.notify_one();
        mThread.join();
    }
    WritebackStarter(const WritebackStarter&) = delete;
    WritebackStarter& operator=(const WritebackStarter&) = delete;

    // Notes [offset, offset + bytes) as written; a range that touches the last one noted joins it.
    void add(off_t offset, off_t bytes) {
        bool wake;
        {
            PlainMutexHold g(mLock);
            // Only the first range of a batch needs a wake: with ranges already noted the thread
            // has been notified or is busy, and it looks at mCount again before it waits.
            wake = mCount == 0;
            // The bounds are inclusive so that neighbours join: with [0, 4096) noted last, a write
            // at 4096 of 4096 bytes makes it [0, 8192). Only the last range is compared, which is
            // enough for a sequential writer.
            if (mCount > 0 && offset <= mRanges[mCount - 1].end &&
                offset + bytes >= mRanges[mCount - 1].start) {
                Range& last = mRanges[mCount - 1];
                last.start = std::min(last.start, offset);
                last.end = std::max(last.end, offset + bytes);
            } else if (mCount < kRanges) {
                mRanges[mCount++] = {offset, offset + bytes};
            } else {  // full: the last range grows to cover it, pages already clean cost little
                Range& last = mRanges[mCount - 1];
                last.start = std::min(last.start, offset);
                last.end = std::max(last.end, offset + bytes);
            }
        }
        if (wake) {
            mWake.notify_one();
        }
    }

  private:
    struct Range {
        off_t start, end;
    };
    static constexpr size_t kRanges = 16;

    // Takes the whole list under the lock, then makes the system calls without it, so add() and
    // with it the slot's commands do not wait for them. The stop flag is tested before a new batch
    // is taken.
    void run() {
        Range taken[kRanges];
        PlainMutexLock g(mLock);
        for (;;) {
            while (!mStop && mCount == 0) {
                mLock.wait(mWake);
            }
            if (mStop) {
                return;
            }
            size_t const n = mCount;
            std::copy(mRanges, mRanges + n, taken);
            mCount = 0;
            g.unlock();
            for (size_t i = 0; i < n; ++i) {
                // A hint: a range not started is written by the next flush.
                (void)::sync_file_range(mFd, taken[i].start, taken[i].end - taken[i].start,
                                        SYNC_FILE_RANGE_WRITE);
            }
            g.lock();
        }
    }

    const int mFd;
    PlainMutex mLock;
    std::condition_variable mWake;
    Range mRanges[kRanges] GUARDED_BY(mLock);
    size_t mCount GUARDED_BY(mLock) = 0;
    bool mStop GUARDED_BY(mLock) = false;
    std::thread mThread;  // last: starts once the rest is made
};

// An open disk image. Shared by the commands in flight, so a removal never closes it under them.
struct Image {
    // Takes over the descriptor, which the destructor closes. The sector count is fixed here; a
    // file that changes size later does not alter it.
    explicit Image(int descriptor, uint64_t count) : fd(descriptor), sectors(count), writeback(descriptor) {}
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() {
        writeback.reset();  // its thread ends before the descriptor closes
        ::close(fd);
    }
    const int fd;
    const uint64_t sectors;
    // Holds a value from construction until the destructor, so transfer() uses it without a test;
    // being optional lets it be ended ahead of the close.
    std::optional<WritebackStarter> writeback;
};

// A fault rule in force on a slot, with its text as the box's state holds it; a rule a test
// injected in-process has none (the state never holds it).
struct FaultRule {
    SataFault fault;
    std::string text;
};

// One slot's simulated hardware. `io` is held for a whole command, fault delay included, while
// `lock` guards the fields for single steps, so a disk can be pulled or a temperature changed
// while a command waits. Code that holds `lock` must not take `io`.
struct Slot {
    PlainMutex io;  // one command at a time on the port; taken before `lock`
    PlainMutex lock;
    bool disk GUARDED_BY(lock) = false;
    bool powered GUARDED_BY(lock) = true;
    // Virtual time from which a powered drive answers; 0 means at once. switchPower sets it from
    // powerOnDelayMs.
    int64_t powerOnAtNs GUARDED_BY(lock) = 0;
    uint32_t powerOnDelayMs GUARDED_BY(lock) = 0;
    std::shared_ptr<Image> image GUARDED_BY(lock);
    std::string model GUARDED_BY(lock), revision GUARDED_BY(lock), serial GUARDED_BY(lock);
    // 0 when active, otherwise the code of the idle or standby command last run. A successful
    // transfer, a reset, a power change or an insertion puts it back to 0.
    uint32_t powerMode GUARDED_BY(lock) = 0;
    bool smartOn GUARDED_BY(lock) = false;
    bool smartFailing GUARDED_BY(lock) = false;
    uint16_t smartRevision GUARDED_BY(lock) = kDefaultSmartRevision;
    int temperature GUARDED_BY(lock) = kDefaultTemperature;
    // The lowest and highest temperature since the slot was reset. Both start at the default, so
    // the span always includes 35: setting 50 alone gives 35 to 50.
    int minTemperature GUARDED_BY(lock) = kDefaultTemperature;
    int maxTemperature GUARDED_BY(lock) = kDefaultTemperature;
    // How many further drive-size commands answer 0 sectors before the real size is given again.
    int zeroSizeAnswers GUARDED_BY(lock) = 0;
    uint32_t powerCycles GUARDED_BY(lock) = 0;
    // Order counts: the first rule that matches a command is the only one applied to it. Spent
    // rules stay in the list but match nothing.
    std::vector<FaultRule> faults GUARDED_BY(lock);
    std::string faultText GUARDED_BY(lock);  // the state file's rules as last applied or written
    std::string stateText
        GUARDED_BY(lock);  // the slot's rules in the state file, as last read or written here
    SataCounters counters GUARDED_BY(lock);
    CommandLog log GUARDED_BY(lock);

    // A disk whose power has just come on is not present until its delay has passed.
    bool presentLocked() const REQUIRES(lock) { return disk && powered && virtualNowNs() >= powerOnAtNs; }
};

// A slot's lock held for a step the analysis cannot follow into (a lambda).
using SlotHold = std::unique_lock<PlainMutex>;

struct Driver {
    Slot slots[kSataSlots];
    std::atomic<bool> powerEvents{true};
};

// Made at first use and not destroyed at exit, so threads still running then can go on using the
// slots.
Driver& driver() {
    static auto* d = new Driver;
    return *d;
}

// The public functions check the slot number with this; the internal ones index the slots directly
// and need a valid number.
bool validSlot(int slot) {
    return slot >= 0 && slot < kSataSlots;
}

// ---- The box's files ----

std::shared_ptr<Image> openImage(int slot) {
    // Null when there is no box directory or the image cannot be opened or examined. The caller
    // then leaves the slot as it was.
    std::string dir = boxDir();
    if (dir.empty()) {
        return nullptr;
    }
    int fd = ::open(box::slotImage(dir, slot).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The division drops a partial sector at the end of the file.
    return std::make_shared<Image>(fd, uint64_t(st.st_size) / kSataSectorBytes);
}

// slotN.ident: "model=", "revision=" and "serial=" lines; each value is cut to its field.
void readIdentity(int slot, Slot& s) REQUIRES(s.lock) {
    // The defaults come first, so a missing file or key still leaves a full identity, with a
    // serial that differs from slot to slot. Unknown keys are skipped, and the last of several
    // equal keys wins.
    s.model = "KOV SIMULATED DISK";
    s.revision = "SIM1.0";
    s.serial = "KS-SLOT" + std::to_string(slot);
    std::string text;
    if (!readFile(box::slotIdent(boxDir(), slot), text)) {
        return;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Accepts files with CRLF line ends; the carriage return would otherwise become part of
        // the value.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The first '=' divides the line, so a value may itself contain one.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "model") {
            s.model = value.substr(0, kModelChars);
        } else if (key == "revision") {
            s.revision = value.substr(0, kRevisionChars);
        } else if (key == "serial") {
            s.serial = value.substr(0, kSerialChars);
        }
    }
}

// ---- Events ----

struct PendingEvents {
    // add() does not check the room. A command adds one event at most, in switchPower, and each
    // command has its own list.
    SataHotPlugRecord records[2];
    int count = 0;
    void add(uint32_t event, uint32_t drive) { records[count++] = {event, drive}; }
};

void postEvents(const PendingEvents& events) {
    for (int i = 0; i < events.count; ++i) {
        sataEventPost(events.records[i].event, events.records[i].drive);
    }
}

// ---- Waiting in virtual time, holding no platform lock ----

void waitVirtualMs(uint32_t ms) {
    static PlainMutex m;
    static std::condition_variable never;
    // Widened before the multiplication: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
    int64_t deadline = virtualNowNs() + int64_t(ms) * 1000000;
    PlainMutexHold g(m);
    // Nothing notifies `never`, so a wait ends by time or spuriously, and the loop tests virtual
    // time again. The static mutex is shared by the waiters but released while they wait, so a
    // delay on one slot does not hold up another.
    while (virtualNowNs() < deadline) {
        m.waitUntil(never, hostWakeFor(deadline));
    }
}

// ---- Commands ----

bool isTransfer(uint32_t command) {
    return command == kSataCmdReadSg || command == kSataCmdWriteSg;
}

// Commands of the controller or the slot, which answer without a drive.
bool isPortCommand(uint32_t command) {
    return command == kSataCmdDriveCount || command == kSataCmdUsageBitmap ||
           command == kSataCmdDrivePresent || command == kSataCmdSlotPower || command == kSataCmdProbeAll;
}

bool faultMatches(const SataFault& f, uint32_t command, uint64_t lba, uint32_t count) {
    // A positive count is what the rule has left, 0 means spent, and a negative one never runs
    // out.
    if (f.remaining == 0) {
        return false;
    }
    // A rule without a command list covers drive commands but not port commands; those are hit
    // only when a rule names them.
    if (f.commands.empty() ? isPortCommand(command)
                           : std::find(f.commands.begin(), f.commands.end(), command) == f.commands.end()) {
        return false;
    }
    if (f.hasRange) {
        // A range applies to transfers alone. The test for a zero count also keeps the subtraction
        // below from giving an end before the start.
        if (!isTransfer(command) || count == 0) {
            return false;
        }
        uint64_t last = lba + count - 1;
        // Any overlap matches. For a rule on 100-199, a transfer of 8 sectors at 96 ends at 103
        // and matches; one of 4 sectors ends at 99 and does not.
        return lba <= f.lastLba && last >= f.firstLba;
    }
    return true;
}

// What the admission of a command under the slot's lock decided.
struct Plan {
    // Presence as it was at admission. A drive pulled during the delay still counts as present for
    // this command.
    bool present = false;
    // The rule carries a status of its own; a rule with kSataOk only delays the command.
    bool injected = false;
    bool rulesSpent = false;  // a counted rule of the box's state fired: the state is written again
    uint32_t status = kSataOk;
    uint32_t delayMs = 0;
    // This reference keeps the image open until the command ends, even if the disk is removed
    // meanwhile.
    std::shared_ptr<Image> image;
};

std::string ruleText(const SataFault& f);
bool parseRules(const std::string& text, std::vector<FaultRule>* rules, std::string* error);

std::string stateKey(int slot, const char* what) {
    return "slot" + std::to_string(slot) + "." + what;
}

// The box's rules still in force, as the state holds them: a counted one with what it has left.
std::string stateRulesText(const Slot& s) REQUIRES(s.lock) {
    std::string text;
    for (const FaultRule& rule : s.faults) {
        // An empty text marks a rule injected in-process, which must not reach the state file; a
        // spent rule is left out so that it is not armed again.
        if (!rule.text.empty() && rule.fault.remaining != 0) {
            text += (text.empty() ? "" : ";") + rule.text;
        }
    }
    return text;
}

// Counts the command, then applies the first matching rule. The counting comes before the presence
// test, so commands to an empty slot are counted too, but they return before the rules and use up
// none of a rule's count.
Plan admit(Slot& s, const SataCommandRecord& r) {
    PlainMutexHold g(s.lock);
    s.counters.total++;
    // Codes of 32 and above have no counter of their own and are added to entry 0.
    s.counters.byCommand[r.command < 32 ? r.command : 0]++;
    Plan p;
    p.present = s.presentLocked();
    p.image = s.image;
    if (!p.present && !isPortCommand(r.command)) {
        return p;
    }
    uint32_t count = isTransfer(r.command) ? r.count : 0;
    for (FaultRule& rule : s.faults) {
        SataFault& f = rule.fault;
        if (faultMatches(f, r.command, r.lba, count)) {
            if (f.remaining > 0) {
                f.remaining--;
                if (!rule.text.empty()) {
                    // The text must follow the count: "status=5,count=3" becomes
                    // "status=5,count=2". faultText is rebuilt with it, so that a reload of the
                    // text written from here does not look like a change of rules.
                    rule.text = ruleText(f);
                    s.faultText = stateRulesText(s);
                    p.rulesSpent = true;
                }
            }
            p.injected = f.status != kSataOk;
            p.status = f.status;
            p.delayMs = f.delayMs;
            break;
        }
    }
    return p;
}

void logCommand(Slot& s, const SataCommandRecord& r, uint32_t status) {
    PlainMutexHold g(s.lock);
    // Only a transfer has a list, whose length sits in the buffer field; other commands log 0, as
    // their buffer is an address.
    uint32_t entries = isTransfer(r.command) ? uint32_t(std::min<uintptr_t>(r.buffer, UINT32_MAX)) : 0;
    s.log.add({r.command, r.lba, r.count, entries, r.timeout, status, tick64Now()});
}

// ATA strings: two characters a word, the first in the word's high byte, blank-padded.
void putAtaString(uint16_t* words, const std::string& text, size_t chars) {
    for (size_t i = 0; i < chars; i += 2) {
        unsigned char hi = i < text.size() ? text[i] : ' ';
        unsigned char lo = i + 1 < text.size() ? text[i + 1] : ' ';
        // "ABC" in a field of four characters gives 0x4142 and 0x4320, the last byte being the
        // padding blank.
        words[i / 2] = uint16_t(hi << 8 | lo);
    }
}

// Builds the 256 words of the IDENTIFY answer and copies them to `out`, which must have room for
// kSataIdentifyBytes.
void fillIdentify(const Slot& s, uint64_t sectors, unsigned char* out) REQUIRES(s.lock) {
    uint16_t w[256] = {};
    w[0] = 0x0040;  // fixed device
    w[1] = 16383;   // legacy geometry
    w[3] = 16;
    w[6] = 63;
    putAtaString(&w[10], s.serial, kSerialChars);
    putAtaString(&w[23], s.revision, kRevisionChars);
    putAtaString(&w[27], s.model, kModelChars);
    w[47] = 0x8010;
    w[49] = 0x0300;  // LBA and DMA
    w[53] = 0x0006;
    // The 28-bit field stops at 0x0FFFFFFF for larger disks; the full count follows in words 100
    // to 103. The low half goes first: 0x01234567 gives 0x4567 in word 60 and 0x0123 in word 61.
    uint32_t lba28 = uint32_t(std::min<uint64_t>(sectors, 0x0FFFFFFF));
    w[60] = uint16_t(lba28);
    w[61] = uint16_t(lba28 >> 16);
    w[80] = 0x01F0;  // ATA-4 to ATA-8
    w[82] = 0x0021;  // SMART and write cache supported
    w[83] = 0x4400;  // 48-bit addresses
    w[84] = 0x4000;
    w[85] = uint16_t(0x0020 | (s.smartOn ? 1 : 0));
    w[86] = 0x0400;
    w[87] = 0x4000;
    // The 64-bit sector count, lowest word first.
    for (int i = 0; i < 4; ++i) {
        w[100 + i] = uint16_t(sectors >> (16 * i));
    }
    // The low byte is the signature that marks the structure as having a checksum; the high byte
    // is replaced by the checksum below.
    w[255] = 0x00A5;
    std::memcpy(out, w, kSataIdentifyBytes);
    // Adds up the bytes before the checksum. If the sum ends in 0x34, the checksum is 0xCC, and
    // 0x34 + 0xCC = 0x100 has a zero low byte.
    unsigned sum = 0;
    for (size_t i = 0; i < kSataIdentifyBytes - 1; ++i) {
        sum += out[i];
    }
    out[kSataIdentifyBytes - 1] = uint8_t(-sum);  // the structure sums to zero
}

// Fills 11 bytes of a 12-byte attribute entry, flags low byte first. The twelfth byte is left
// alone and stays zero from fillSmartData's memset.
void putAttribute(unsigned char* entry, uint8_t id, uint16_t flags, uint8_t current, uint8_t worst,
                  const uint8_t raw[6]) {
    entry[0] = id;
    entry[1] = uint8_t(flags);
    entry[2] = uint8_t(flags >> 8);
    entry[3] = current;
    entry[4] = worst;
    std::memcpy(entry + 5, raw, 6);
}

void fillSmartData(const Slot& s, unsigned char* out) REQUIRES(s.lock) {
    std::memset(out, 0, kSataIdentifyBytes);
    out[0] = uint8_t(s.smartRevision);
    out[1] = uint8_t(s.smartRevision >> 8);
    // One byte each is enough, since the setters and the state file accept only 0 to 255.
    uint8_t t = uint8_t(s.temperature), lo = uint8_t(s.minTemperature), hi = uint8_t(s.maxTemperature);
    const uint8_t zero[6] = {};
    // Only the low 16 bits of the count are given, low byte first: 300 cycles become 0x2C, 0x01.
    const uint8_t cycles[6] = {uint8_t(s.powerCycles), uint8_t(s.powerCycles >> 8)};
    const uint8_t temperature[6] = {t, 0, lo, 0, hi, 0};  // current, min and max
    const uint8_t airflow[6] = {t, 0, lo, hi, 0, 0};
    // The attribute table starts after the two revision bytes, and each call below moves on by one
    // 12-byte entry. The unused entries stay zero.
    unsigned char* e = out + 2;
    putAttribute(e, 1, 0x000F, 100, 100, zero);         // raw read error rate
    putAttribute(e += 12, 5, 0x0033, 100, 100, zero);   // reallocated sectors
    putAttribute(e += 12, 9, 0x0032, 100, 100, zero);   // power-on hours
    putAttribute(e += 12, 10, 0x0013, 100, 100, zero);  // spin retry count
    putAttribute(e += 12, 12, 0x0032, 100, 100, cycles);
    putAttribute(e += 12, 190, 0x0022, t, hi, airflow);
    putAttribute(e += 12, 194, 0x0022, t, hi, temperature);
    unsigned sum = 0;
    for (size_t i = 0; i < kSataIdentifyBytes - 1; ++i) {
        sum += out[i];
    }
    out[kSataIdentifyBytes - 1] = uint8_t(-sum);
}

// Checks a transfer's list; kSataOk or the driver's code for what is wrong with it.
uint32_t checkTransfer(const SataIoRecord& r, uint64_t sectors) {
    uint64_t entries = r.header.buffer;
    // Must come first: it bounds the loop that reads the entries and the fixed iovec array in
    // transfer().
    if (entries == 0 || entries > kSataMaxSgEntries || r.header.count == 0) {
        return kSataBadParams;
    }
    uint64_t total = 0;
    for (uint64_t i = 0; i < entries; ++i) {
        const SataSgEntry& e = r.entries[i];
        if (e.sectors == 0) {
            return kSataBadParams;
        }
        if (e.address == 0) {
            return kSataBadAddress;
        }
        if (e.address % 4 != 0) {
            return kSataBadAlignment;
        }
        // Summed in 64 bits, so large entries cannot wrap around to match the header's count.
        total += e.sectors;
    }
    if (total != r.header.count) {
        return kSataBadParams;
    }
    // Written as a subtraction so that a huge LBA cannot overflow a sum. With 1000 sectors, 4 at
    // LBA 996 fit since 1000 - 996 is not less than 4, while 5 are refused. A transfer of a valid
    // size starting right at the end is refused as well.
    if (r.header.lba > sectors || sectors - r.header.lba < r.header.count) {
        return kSataBadLba;
    }
    return kSataOk;
}

// Moves data directly between the image and the addresses in the list, which must stay valid until
// the command returns. The slot's lock is not held, so state queries go on during the disk access.
uint32_t transfer(const SataIoRecord& r, Image& image) {
    uint32_t status = checkTransfer(r, image.sectors);
    if (status != kSataOk) {
        return status;
    }
    size_t n = size_t(r.header.buffer);
    struct iovec iov[kSataMaxSgEntries];
    for (size_t i = 0; i < n; ++i) {
        iov[i].iov_base = reinterpret_cast<void*>(r.entries[i].address);
        iov[i].iov_len = size_t(r.entries[i].sectors) * kSataSectorBytes;
    }
    off_t const start = off_t(r.header.lba * kSataSectorBytes);
    off_t offset = start;
    if (r.header.command == kSataCmdWriteSg) {
        if (!platform::sparseWritev(image.fd, iov, n, start)) {
            return kSataMediaError;
        }
        // Noted only once the data is written; a failed write gives the writeback thread nothing
        // to start.
        image.writeback->add(start, off_t(r.header.count) * kSataSectorBytes);
        return kSataOk;
    }
    size_t first = 0;
    while (first < n) {
        ssize_t done = ::preadv(image.fd, iov + first, int(n - first), offset);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended early, for example because it was cut short after it was
        // opened; going on would loop forever.
        if (done <= 0) {
            return kSataMediaError;
        }
        offset += done;
        // Steps over the buffers a short read has filled. With two of 4096 bytes and 6144 read,
        // the first is done and the second goes on 2048 bytes in, with 2048 left.
        while (first < n && size_t(done) >= iov[first].iov_len) {
            done -= ssize_t(iov[first].iov_len);
            first++;
        }
        if (first < n) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= size_t(done);
        }
    }
    return kSataOk;
}

// Takes the slots' locks one after another, so the caller must hold none of them, and the answer
// is not a snapshot of a single moment. Slots 0 and 2 present give a count of 2 and a bitmap of 5.
uint32_t presentCount(uint32_t* bitmap) {
    uint32_t count = 0, bits = 0;
    for (int i = 0; i < kSataSlots; ++i) {
        Slot& s = driver().slots[i];
        PlainMutexHold g(s.lock);
        if (s.presentLocked()) {
            count++;
            bits |= 1u << i;
        }
    }
    if (bitmap) {
        *bitmap = bits;
    }
    return count;
}

uint32_t switchPower(int slot, Slot& s, uint32_t on, PendingEvents* events) {
    if (on > 1) {
        return kSataBadParams;
    }
    bool changed;
    {
        PlainMutexHold g(s.lock);
        // Switching to the state the slot already has does nothing: no power cycle, no delay, no
        // event and no state write.
        changed = s.powered != (on == 1);
        if (changed) {
            s.powered = on == 1;
            s.powerMode = 0;
            if (s.powered) {
                s.powerOnAtNs = virtualNowNs() + int64_t(s.powerOnDelayMs) * 1000000;
                s.powerCycles++;
            }
            // The event is only collected here; execute() posts it once the port is free.
            if (s.disk && driver().powerEvents) {
                events->add(s.powered ? kSataEventInserted : kSataEventRemoved, uint32_t(slot));
            }
        }
    }
    if (changed) {
        // Records the switch in the state file. A reload does not act on this entry, and the next
        // bind puts it back to 1.
        kernelStateSet("slot" + std::to_string(slot) + ".power", on ? "1" : "0");
    }
    return kSataOk;
}

// Runs one admitted command on a present drive (or a port command); answers the status.
uint32_t run(int slot, Slot& s, SataCommandRecord& r, const Plan& p, PendingEvents* events) {
    switch (r.command) {
        case kSataCmdDriveCount:
            r.result2 = presentCount(nullptr);
            return kSataOk;
        case kSataCmdUsageBitmap:
            presentCount(&r.result1);
            return kSataOk;
        case kSataCmdDrivePresent:
            r.result2 = p.present ? 1 : 0;
            return kSataOk;
        case kSataCmdSlotPower:
            // For this command result2 is an input: 1 for on, 0 for off.
            return switchPower(slot, s, r.result2, events);
        case kSataCmdProbeAll:
            return kSataOk;
        default:
            break;
    }
    if (!p.present || !p.image) {
        return kSataNoDisk;
    }
    if (r.command == kSataCmdFlushCache) {
        // Runs before the slot's lock is taken, as it can last long; this is the step that makes
        // earlier writes durable.
        return ::fdatasync(p.image->fd) == 0 ? kSataOk : kSataMediaError;
    }
    // Port commands must have returned by now: presentCount and switchPower take slot locks
    // themselves, and this slot's would deadlock here.
    PlainMutexHold g(s.lock);
    switch (r.command) {
        case kSataCmdDriveSize:
            if (s.zeroSizeAnswers > 0) {
                s.zeroSizeAnswers--;
                r.lba = 0;
            } else {
                r.lba = p.image->sectors;
            }
            return kSataOk;
        case kSataCmdReset:
            s.powerMode = 0;
            return kSataOk;
        case kSataCmdIdentify:
            if (r.buffer == 0) {
                return kSataBadAddress;
            }
            fillIdentify(s, p.image->sectors, reinterpret_cast<unsigned char*>(r.buffer));
            return kSataOk;
        case kSataCmdIdle:
        case kSataCmdStandby:
            s.powerMode = r.command;
            return kSataOk;
        case kSataCmdSmartOps:
            // The count field carries the switch: 1 turns SMART on, 0 turns it off.
            if (r.count > 1) {
                return kSataBadParams;
            }
            s.smartOn = r.count == 1;
            return kSataOk;
        case kSataCmdSmartStatus:
            return s.smartFailing ? kSataCommandFailed : kSataOk;
        case kSataCmdSmartData:
            if (r.buffer == 0) {
                return kSataBadAddress;
            }
            fillSmartData(s, reinterpret_cast<unsigned char*>(r.buffer));
            return kSataOk;
        default:
            return kSataBadParams;
    }
}

// Writes the slot's rules as they now stand into the box's state, so that a rule spent here stays
// spent at the next start and a count goes on from what is left. The text is taken under the
// writers' lock, so the last write holds the last change. A spend (`spent`) leaves the file alone
// when another writer has changed the slot's rules there since this driver read or wrote them:
// writing what is left here would arm a rule kovbox had cleared. The reload that follows such a
// change applies it.
void writeFaultState(int slot, bool spent) {
    static PlainMutex writers;
    // Callers must not hold the slot's lock, which is taken inside this one both for the texts and
    // after the write.
    PlainMutexHold w(writers);
    Slot& s = driver().slots[slot];
    std::string text, expected;
    {
        PlainMutexHold g(s.lock);
        text = s.faultText;
        expected = s.stateText;
    }
    std::string const key = stateKey(slot, "fault");
    bool written = true;
    if ((spent ? kernelStateReplace(key, expected, text, &written) : kernelStateSet(key, text)) != OK) {
        std::fprintf(stderr, "kovd: %s: cannot write the state file\n", key.c_str());
        return;
    }
    // If the replace was refused, stateText keeps its old value, so later spends are refused too
    // until syncSlot has read the new text.
    if (written) {
        PlainMutexHold g(s.lock);
        s.stateText = text;
    }
}

void execute(int slot, SataCommandRecord* record) {
    Slot& s = driver().slots[slot];
    PendingEvents events;
    {
        // Held through the delay as well, so a slowed command keeps later ones on the same slot
        // waiting, as on a real port.
        PlainMutexHold io(s.io);
        Plan p = admit(s, *record);
        // The spent count is written before the delay and the command itself, so a stop in between
        // does not give the rule its shot back.
        if (p.rulesSpent) {
            writeFaultState(slot, true);
        }
        if (p.delayMs > 0) {
            waitVirtualMs(p.delayMs);
        }
        uint32_t status = p.status;
        // An injected error replaces the command, which then touches neither the disk nor the
        // slot. A recovered error is different: the command does its work and the status only
        // reports trouble.
        if (!p.injected || p.status == kSataRecoveredError) {
            uint32_t ran;
            if (isTransfer(record->command)) {
                ran = p.present && p.image ? transfer(*reinterpret_cast<SataIoRecord*>(record), *p.image)
                                           : kSataNoDisk;
                if (ran == kSataOk) {
                    PlainMutexHold g(s.lock);
                    s.powerMode = 0;  // a transfer spins the drive up
                }
            } else {
                ran = run(slot, s, *record, p, &events);
            }
            // A real failure outranks the rule's status: a recovered error on a transfer past the
            // end is reported as kSataBadLba.
            if (ran != kSataOk) {
                status = ran;
            }
        }
        record->status = status;
        logCommand(s, *record, status);
    }
    // Posted with the port free, so a task woken by the event can use the slot right away.
    postEvents(events);
}

class SataChannel : public IoChannel {
  public:
    explicit SataChannel(int slot) : mSlot(slot) {}
    int ioctl(int request, intptr_t arg) override {
        if (request != kSataRequest) {
            errno = ENOTTY;
            return -1;
        }
        if (arg == 0) {
            errno = EFAULT;
            return -1;
        }
        // `arg` must point to a SataCommandRecord, or to a whole SataIoRecord for a transfer. The
        // ioctl answers 0 even when the command failed; its outcome is in the record's status.
        execute(mSlot, reinterpret_cast<SataCommandRecord*>(arg));
        return 0;
    }

  private:
    const int mSlot;
};

// Opening needs no disk in the slot and ignores its arguments. A channel holds just the slot
// number, so it stays usable across removals and insertions.
class SataDevice : public IoDevice {
  public:
    explicit SataDevice(int slot) : mSlot(slot) {}
    std::unique_ptr<IoChannel> open(int, int) override { return std::make_unique<SataChannel>(mSlot); }

  private:
    const int mSlot;
};

std::string deviceName(int slot) {
    return "/sata" + std::to_string(slot);
}
// ---- Loading from the box's state ----

void applyTemperature(Slot& s, int celsius) REQUIRES(s.lock) {
    s.temperature = celsius;
    s.minTemperature = std::min(s.minTemperature, celsius);
    s.maxTemperature = std::max(s.maxTemperature, celsius);
}

bool parseInt(const std::string& text, long min, long max, long* out) {
    // The whole text must be one number within the limits. The empty text is refused here because
    // strtol would read it as 0. On failure `out` is untouched, which syncSlot uses to keep its
    // default.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool insertDrive(int slot, bool post);
bool removeDrive(int slot);

// Brings one slot's physical state in line with the state file. At bind (`initial`) the drives
// already in the box post no events, and every slot's power is on, as after a controller's reset.
void syncSlot(int slot, bool initial) {
    Slot& s = driver().slots[slot];
    bool wantDisk = kernelStateGet(stateKey(slot, "disk"), "0") == "1";
    long temperature = kDefaultTemperature;
    parseInt(kernelStateGet(stateKey(slot, "temp"), "35"), 0, 255, &temperature);
    std::string faultText = kernelStateGet(stateKey(slot, "fault"));
    std::vector<FaultRule> faults;
    std::string error;
    bool faultsOk = parseRules(faultText, &faults, &error);
    if (!faultsOk) {
        std::fprintf(stderr, "kovd: %s: %s\n", stateKey(slot, "fault").c_str(), error.c_str());
    }
    bool hadDisk;
    {
        PlainMutexHold g(s.lock);
        hadDisk = s.disk;
        // The file's value is applied at each reload, so a temperature set in-process alone lasts
        // until then.
        applyTemperature(s, int(temperature));
        // Noted even if the rules were refused, since a later spend compares it with what the file
        // holds.
        s.stateText = faultText;
        // Unchanged text is not applied again, so a reload caused by another entry leaves counts
        // and in-process rules alone. Changed text replaces the whole list, in-process rules
        // included; text that does not parse leaves the old rules in force.
        if (faultsOk && (initial || faultText != s.faultText)) {
            s.faults = std::move(faults);
            s.faultText = faultText;
        }
    }
    if (initial) {
        if (kernelStateGet(stateKey(slot, "power"), "1") != "1") {
            kernelStateSet(stateKey(slot, "power"), "1");
        }
        if (wantDisk && !insertDrive(slot, false)) {
            std::fprintf(stderr, "kovd: slot %d: cannot open its image\n", slot);
        }
    } else if (wantDisk && !hadDisk) {
        // If the image cannot be opened the slot stays empty, and the next reload tries again.
        insertDrive(slot, true);
    } else if (!wantDisk && hadDisk) {
        removeDrive(slot);
    }
}

void stateChanged() {
    for (int slot = 0; slot < kSataSlots; ++slot) {
        syncSlot(slot, false);
    }
}

// Opens the image before touching the slot, so a failure changes nothing. The drive starts active
// with SMART off, and the event is posted after the lock is released and only if the slot has
// power.
bool insertDrive(int slot, bool post) {
    std::shared_ptr<Image> image = openImage(slot);
    if (!image) {
        return false;
    }
    Slot& s = driver().slots[slot];
    {
        PlainMutexHold g(s.lock);
        s.image = std::move(image);
        readIdentity(slot, s);
        s.disk = true;
        s.powerMode = 0;
        s.smartOn = false;
        post = post && s.powered;
    }
    if (post) {
        sataEventPost(kSataEventInserted, uint32_t(slot));
    }
    return true;
}

// Also answers true for an empty slot, but then posts no event. The image file is not touched.
bool removeDrive(int slot) {
    Slot& s = driver().slots[slot];
    bool post;
    {
        PlainMutexHold g(s.lock);
        post = s.disk && s.powered;
        s.disk = false;
        s.image.reset();  // commands in flight keep their reference
    }
    if (post) {
        sataEventPost(kSataEventRemoved, uint32_t(slot));
    }
    return true;
}

bool slotHoldsDisk(int slot) {
    Slot& s = driver().slots[slot];
    PlainMutexHold g(s.lock);
    return s.disk;
}

// Back to an empty, powered slot without rules, counts or log. The identity strings are left, as
// insertDrive reads them anew.
void resetSlot(Slot& s) {
    PlainMutexHold g(s.lock);
    s.disk = false;
    s.powered = true;
    s.powerOnAtNs = 0;
    s.powerOnDelayMs = 0;
    s.image.reset();
    s.powerMode = 0;
    s.smartOn = false;
    s.smartFailing = false;
    s.smartRevision = kDefaultSmartRevision;
    s.temperature = s.minTemperature = s.maxTemperature = kDefaultTemperature;
    s.zeroSizeAnswers = 0;
    s.powerCycles = 0;
    s.faults.clear();
    s.faultText.clear();
    s.stateText.clear();
    s.counters = SataCounters();
    s.log.clear();
}

// ---- control.sock: "sata insert|remove|temp|fault|event|counters ..." ----

bool controlSlot(ControlRequest& r, size_t word, int* slot) {
    long v;
    if (r.words.size() <= word || !parseInt(r.words[word], 0, kSataSlots - 1, &v)) {
        r.reply = "a slot is 0 to 3";
        return false;
    }
    *slot = int(v);
    return true;
}

bool controlFault(ControlRequest& r, int slot) {
    if (r.words.size() != 4) {
        r.reply = "usage: sata fault SLOT RULES|clear";
        return false;
    }
    if (r.words[3] == "clear") {
        // Drops the in-process rules too; the write that follows empties the slot's entry in the
        // state file.
        sataFaultClear(slot);
        writeFaultState(slot, false);
        return true;
    }
    std::vector<FaultRule> faults;
    if (!parseRules(r.words[3], &faults, &r.reply)) {
        return false;
    }
    Slot& s = driver().slots[slot];
    {
        PlainMutexHold g(s.lock);
        // New rules go behind those in force, so an older rule that matches the same command is
        // used first.
        s.faults.insert(s.faults.end(), faults.begin(), faults.end());
        s.faultText = stateRulesText(s);  // already applied: a reload must not apply it twice
    }
    writeFaultState(slot, false);
    return true;
}

bool controlSata(ControlRequest& r) {
    const std::string what = r.words.size() > 1 ? r.words[1] : "";
    int slot = 0;
    // Handled ahead of the others because its slot is the fourth word, after the event code.
    if (what == "event") {
        long code, drive;
        if (r.words.size() != 4 || !parseInt(r.words[2], 0, 255, &code) ||
            !parseInt(r.words[3], 0, kSataSlots - 1, &drive)) {
            r.reply = "usage: sata event CODE SLOT";
            return false;
        }
        if (!sataEventPost(uint32_t(code), uint32_t(drive))) {
            r.reply = "the event queue is missing or full";
            return false;
        }
        return true;
    }
    if (what != "insert" && what != "remove" && what != "temp" && what != "fault" && what != "counters") {
        r.reply = "usage: sata insert|remove|temp|fault|event|counters SLOT ...";
        return false;
    }
    if (!controlSlot(r, 2, &slot)) {
        return false;
    }
    if (what == "insert" || what == "remove") {
        bool insert = what == "insert";
        if (insert && slotHoldsDisk(slot)) {
            // An "inserted" event for a disk already there would reset it under the array.
            r.reply = "slot " + std::to_string(slot) + " already holds a disk: pull it first";
            return false;
        }
        if (insert ? !sataInsert(slot) : !sataRemove(slot)) {
            r.reply = "cannot open the slot's image";
            return false;
        }
        // Written after the driver has acted: the reload then finds the slot as the file wants it
        // and posts no second event.
        kernelStateSet(stateKey(slot, "disk"), insert ? "1" : "0");
        return true;
    }
    if (what == "temp") {
        long celsius;
        if (r.words.size() != 4 || !parseInt(r.words[3], 0, 255, &celsius)) {
            r.reply = "usage: sata temp SLOT CELSIUS (0 to 255)";
            return false;
        }
        sataTemperatureSet(slot, int(celsius));
        kernelStateSet(stateKey(slot, "temp"), std::to_string(celsius));
        return true;
    }
    if (what == "fault") {
        return controlFault(r, slot);
    }
    SataCounters c = sataCounters(slot);
    r.reply = "total " + std::to_string(c.total);
    // Lists only the codes that were used; cmd0 also includes the codes of 32 and above.
    for (int i = 0; i < 32; ++i) {
        if (c.byCommand[i]) {
            r.reply += " cmd" + std::to_string(i) + " " + std::to_string(c.byCommand[i]);
        }
    }
    return true;
}

// Reads one rule such as "status=5,count=2,lba=100-199,cmd=3+4". Items may come in any order, a
// repeated one overrides the earlier except that command lists add up, and a missing one leaves
// the field as it was.
bool parseFault(const std::string& text, SataFault* f, std::string* error) {
    size_t start = 0;
    // With `<=` an empty text or a trailing comma still yields an empty item, which is refused as
    // a bad one.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string item = text.substr(start, end - start);
        start = end + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        long v;
        // A value out of range fails the condition and falls through to the general error at the
        // end.
        if (key == "status" && parseInt(value, 0, 255, &v)) {
            f->status = uint32_t(v);
        } else if (key == "delay" && parseInt(value, 0, 3600000, &v)) {
            f->delayMs = uint32_t(v);
        } else if (key == "count" && parseInt(value, 1, INT_MAX, &v)) {
            f->remaining = int(v);
        } else if (key == "lba") {
            size_t dash = value.find('-');
            char* e1 = nullptr;
            char* e2 = nullptr;
            // A single number stands for a range of one sector: "lba=5" is 5 to 5.
            std::string a = value.substr(0, dash), b = dash == std::string::npos ? a : value.substr(dash + 1);
            errno = 0;
            unsigned long long first = std::strtoull(a.c_str(), &e1, 10);
            unsigned long long last = std::strtoull(b.c_str(), &e2, 10);
            // The minus test is needed because strtoull accepts a sign and wraps: "5--7" leaves
            // "-7" as the end. errno catches numbers too large for 64 bits.
            if (a.empty() || b.empty() || *e1 || *e2 || errno || first > last || a[0] == '-' || b[0] == '-') {
                *error = "bad LBA range " + value;
                return false;
            }
            f->hasRange = true;
            f->firstLba = first;
            f->lastLba = last;
        } else if (key == "cmd") {
            size_t s = 0;
            // As above, `<=` makes "3+" fail on its empty last part.
            while (s <= value.size()) {
                size_t e = value.find('+', s);
                if (e == std::string::npos) {
                    e = value.size();
                }
                if (!parseInt(value.substr(s, e - s), 0, 31, &v)) {
                    *error = "bad command list " + value;
                    return false;
                }
                f->commands.push_back(uint32_t(v));
                s = e + 1;
            }
        } else {
            *error =
                "bad fault item '" + item + "' (status=N delay=MS count=N lba=A-B cmd=N+N, joined by ',')";
            return false;
        }
    }
    return true;
}

// Rules joined by ';', each with its own text.
bool parseRules(const std::string& text, std::vector<FaultRule>* rules, std::string* error) {
    // All or nothing: one bad rule empties the list. Unlike within a rule, `<` lets an empty text
    // mean no rules and allows one trailing ';', while an empty rule between two separators is
    // refused.
    rules->clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        FaultRule rule;
        rule.text = text.substr(start, end - start);
        if (!parseFault(rule.text, &rule.fault, error)) {
            rules->clear();
            return false;
        }
        rules->push_back(rule);
        start = end + 1;
    }
    return true;
}

// A rule as parseFault reads it back.
std::string ruleText(const SataFault& f) {
    // Unset parts are left out, and a negative count is written as no count. A spent rule would
    // give "count=0", which parseFault refuses, but stateRulesText drops such rules first.
    std::string text = "status=" + std::to_string(f.status);
    if (f.delayMs != 0) {
        text += ",delay=" + std::to_string(f.delayMs);
    }
    if (f.remaining >= 0) {
        text += ",count=" + std::to_string(f.remaining);
    }
    if (f.hasRange) {
        text += ",lba=" + std::to_string(f.firstLba) + "-" + std::to_string(f.lastLba);
    }
    for (size_t i = 0; i < f.commands.size(); ++i) {
        text += (i == 0 ? ",cmd=" : "+") + std::to_string(f.commands[i]);
    }
    return text;
}

}  // namespace
}  // namespace platform

using namespace platform;

bool sataFaultParse(const std::string& text, std::vector<SataFault>* faults, std::string* error) {
    std::vector<FaultRule> rules;
    bool const parsed = parseRules(text, &rules, error);
    // After a parse error `faults` is left empty, whatever it held before.
    faults->clear();
    for (const FaultRule& rule : rules) {
        faults->push_back(rule.fault);
    }
    return parsed;
}

void sataDriverAdd() {
    static bool watching = false;
    // The watch and the control command stay registered after sataDriverRemove, so a later bind
    // does not add them again once the watch has been set up.
    if (!watching) {
        watching = kernelStateWatch(stateChanged) == OK;
        controlCommandAdd("sata", controlSata);
    }
    for (int slot = 0; slot < kSataSlots; ++slot) {
        // The reset must come before the sync, which only adds to the slot at bind, and the device
        // comes last, so its first command finds the slot ready.
        resetSlot(driver().slots[slot]);
        syncSlot(slot, true);
        ioDeviceAdd(deviceName(slot).c_str(), std::make_shared<SataDevice>(slot));
    }
}

void sataDriverRemove() {
    for (int slot = 0; slot < kSataSlots; ++slot) {
        // The device goes first, so no new channel can be opened on a slot being emptied. Commands
        // in flight keep their image through their own reference.
        ioDeviceRemove(deviceName(slot).c_str());
        resetSlot(driver().slots[slot]);
    }
}

// Leaves the state file alone, unlike the control command. The next reload puts the slot back to
// what the file says; the same holds for sataRemove.
bool sataInsert(int slot) {
    return validSlot(slot) && insertDrive(slot, true);
}

bool sataRemove(int slot) {
    return validSlot(slot) && removeDrive(slot);
}

bool sataEventPost(uint32_t event, uint32_t drive) {
    if (drive >= uint32_t(kSataSlots)) {
        return false;
    }
    MSG_Q_ID q = msgQOpen("/PNPMQ0", 0, 0, 0, 0, nullptr);
    if (q == nullptr) {
        return false;
    }
    SataHotPlugRecord record{event, drive};
    // NO_WAIT keeps a full queue from blocking the caller: the event is lost and the answer is
    // false. The insertion, removal and power paths ignore that answer.
    return msgQSend(q, reinterpret_cast<const char*>(&record), sizeof record, NO_WAIT, MSG_PRI_NORMAL) == OK;
}

bool sataFaultInject(int slot, const SataFault& fault) {
    if (!validSlot(slot)) {
        return false;
    }
    Slot& s = driver().slots[slot];
    PlainMutexHold g(s.lock);
    // The empty text marks the rule as in-process only, so a spend of it causes no state write.
    s.faults.push_back(FaultRule{fault, ""});
    return true;
}

// Clears the driver's side only. The state file keeps its rules, and a reload would arm them
// again, unless writeFaultState follows as in controlFault.
void sataFaultClear(int slot) {
    if (validSlot(slot)) {
        Slot& s = driver().slots[slot];
        PlainMutexHold g(s.lock);
        s.faults.clear();
        s.faultText.clear();
    }
}

namespace {
// Runs `f` under the slot's lock, or answers false without calling it for a bad slot. `f` must not
// call anything that takes the same lock.
template <class F>
bool withSlot(int slot, F f) {
    if (!validSlot(slot)) {
        return false;
    }
    Slot& s = driver().slots[slot];
    std::unique_lock<PlainMutex> g(s.lock);
    f(s, g);
    return true;
}
}  // namespace

bool sataTemperatureSet(int slot, int celsius) {
    // The limits are those of the single byte that carries a temperature in the SMART data.
    if (celsius < 0 || celsius > 255) {
        return false;
    }
    return withSlot(slot, [&](Slot& s, SlotHold const& g) {
        s.lock.assertHeldBy(g);
        applyTemperature(s, celsius);
    });
}

bool sataSmartFailingSet(int slot, bool failing) {
    return withSlot(slot, [&](Slot& s, SlotHold const& g) {
        s.lock.assertHeldBy(g);
        s.smartFailing = failing;
    });
}

bool sataSmartRevisionSet(int slot, uint16_t revision) {
    return withSlot(slot, [&](Slot& s, SlotHold const& g) {
        s.lock.assertHeldBy(g);
        s.smartRevision = revision;
    });
}

bool sataZeroSizeAnswersSet(int slot, int answers) {
    return answers >= 0 && withSlot(slot, [&](Slot& s, SlotHold const& g) {
               s.lock.assertHeldBy(g);
               s.zeroSizeAnswers = answers;
           });
}

bool sataPowerOnDelaySet(int slot, uint32_t delayMs) {
    return withSlot(slot, [&](Slot& s, SlotHold const& g) {
        s.lock.assertHeldBy(g);
        // Takes effect when power is next switched on; a delay already running keeps its end.
        s.powerOnDelayMs = delayMs;
    });
}

void sataPowerEventsSet(bool post) {
    driver().powerEvents = post;
}

SataSlotInfo sataSlotInfo(int slot) {
    SataSlotInfo info;
    withSlot(slot, [&](Slot& s, SlotHold const& g) {
        s.lock.assertHeldBy(g);
        info.disk = s.disk;
        info.powered = s.powered;
        // Can be false with a disk in a powered slot, while the power-on delay runs.
        info.present = s.presentLocked();
        info.powerMode = s.powerMode;
        info.smartOn = s.smartOn;
        info.sectors = s.image ? s.image->sectors : 0;
    });
    return info;
}

// A copy taken under the lock. A bad slot gives a fresh SataCounters instead of an error.
SataCounters sataCounters(int slot) {
    SataCounters c;
    withSlot(slot, [&](Slot& s, SlotHold const& g) {
        s.lock.assertHeldBy(g);
        c = s.counters;
    });
    return c;
}

std::vector<SataLogEntry> sataCommandLog(int slot) {
    std::vector<SataLogEntry> log;
    withSlot(slot, [&](Slot& s, SlotHold const& g) {
        s.lock.assertHeldBy(g);
        log = s.log.inOrder();
    });
    return log;
}

// A command is counted when admitted and logged when done, so one in flight during the clear can
// appear in the log without being in the counts.
void sataCountersClear(int slot) {
    withSlot(slot, [&](Slot& s, SlotHold const& g) {
        s.lock.assertHeldBy(g);
        s.counters = SataCounters();
        s.log.clear();
    });
}
