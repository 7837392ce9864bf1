// The disk pack manager: which drives form the pack and under which logical disk numbers. This is
// its least form, for the layers below the disk pack: no pack is ever loaded, so its dump and its
// checks answer as for an unloaded pack; it accepts every drive the disk manager qualified (unless
// told otherwise) and keeps a record of the newest arrivals and departures it hears of, in order (also
// printed on the console trace). For the error policy it answers which logical disk a slot holds
// (the members a test declares), and records and queues the expunges and errors it is handed; for
// the zone table it answers which members are missing (those a test declares missing); for the
// system policy, how many members are present; for the host management protocol, which slots hold
// a drive (none carries a DIS this form can read) and no pack name.
// The disk-pack subsystem completes it. One instance (GetInstance); any task may call it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "ErrorMan.h"
#include "diskpack/DiskPackId.h"
#include "services/EventType.h"
#include "util/CallRecord.h"
#include "util/DataWindow.h"
#include "util/ExtendingLockObject.h"
#include "util/ManagerBase.h"

// One element of a parallel disk transfer, built by the region layer; the disk pack fills in the
// slot, or DiskNotPresent as the status when the logical disk has no drive.
struct _IORequest {
    uint16_t ld;
    uint16_t slot;
    uint32_t region;
    uint32_t byteOffset;
    uint32_t lba;
    DataWindow window;
    StatusCode status;
};

// The DIS facts of one slot's disk, for the host management protocol's disk-pack page.
struct KOVDiskPackInfoStruct {
    static constexpr uint8_t kSlotMask = 0x0F;
    static constexpr uint8_t kNoValidDis = 0x20;  // the disk carries no valid DIS
    static constexpr uint8_t kExpunged = 0x40;    // its own part has DIS_EXPUNGED
    static constexpr uint8_t kNoDisk = 0x80;      // the slot is empty
    static constexpr size_t kNameChars = 32;

    uint8_t slotAndFlags;
    DiskPackId packId;  // pack id, generation, name and capacity only when a DIS was found
    uint32_t generation;
    char name[kNameChars];
    uint64_t capacity;  // sectors
};

class DiskPackManager : public ManagerBase {
  public:
    // Why no pack is loaded (notLoadedReason).
    enum : uint32_t {
        kPackLoaded = 0,
        kNoSpecificError = 1,
        kUnknownMetadataVersion = 2,
        kMetadataBad = 3,
        kConflictingPacks = 4,
        kCriticalDisksMissing = 5,
        kReadOnlyLoadFailure = 6,
        kTooManyDisksMissing = 7,
    };

    enum hotOperation : uint32_t {
        ADD = 0,
        REMOVE = 1,
        EXPUNGE = 2,
        POWER_CYCLE = 3,
    };

    // What an expunge request carries on its event: the logical disk (or, for a physical expunge,
    // the slot) and a copy of the reason. Made by the poster, freed by the handler.
    struct ExpungeParams {
        static constexpr size_t kReasonChars = 32;
        unsigned short number;
        char reason[kReasonChars + 1];  // at most 32 characters, terminated
    };

    static DiskPackManager* GetInstance();

    DiskPackManager(DiskPackManager const&) = delete;
    DiskPackManager& operator=(DiskPackManager const&) = delete;

    // Joins the expunge handlers of "ePhyExpung" and "eLogExpung" (the event manager must be
    // initialised). Success.
    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Whether a pack is loaded: never in this form.
    bool IsLoaded() const { return false; }

    // Nothing to find without a pack: Success.
    StatusCode internalConsistencyCheck(std::ostream& out) override;
    StatusCode externalConsistencyCheck(std::ostream& out) override;

    // The manager's state; nothing while no pack is loaded.
    void Dump(std::ostream& out, bool verbose) const;

    // Whether the drive the disk manager just qualified in `slot` may join the pack: true unless
    // SetDiskUsable said otherwise.
    bool isDiskUsable(unsigned short slot);
    // A drive arrived (ADD), left (REMOVE), is to be expunged or power-cycled. POWER_CYCLE has the
    // slot power-cycled. Callers ignore the answer (Success).
    StatusCode hotPlug(unsigned short slot, hotOperation operation);

    // What this form was told, one line per call, oldest first: "isDiskUsable SLOT",
    // "hotPlug SLOT OPERATION".
    std::vector<std::string> Calls() const;
    void ClearCalls();
    // What isDiskUsable answers for the slot from now on (true at first).
    void SetDiskUsable(unsigned short slot, bool usable);

    // ---- Members and expunges (the error policy) ----

    // The logical disk of the pack member in `slot`: Success, or DiskNotPresent when the slot
    // holds no member (in this form, none but those declared with SetMember).
    StatusCode getLdNum(unsigned short slot, unsigned short& ld) const;
    // Queue the expunge of logical disk `ld` (below 16) or of the drive in `slot` (below 4) by
    // posting "eLogExpung" or "ePhyExpung" with an ExpungeParams; never wait. Success; an
    // argument out of range is a fatal assertion.
    StatusCode expungeLogicalDisk(unsigned short ld, char const* reason);
    StatusCode expungePhysicalDisk(unsigned short slot, char const* reason);
    // Under the DIS lock "eGlobalDIS", taken exclusively, marks the logical disk in the slot for a
    // delayed expunge and posts "ePhyExpung": Success, or DiskNotPresent when the slot holds no
    // logical disk. The error policy calls it holding "lEPMLock", which comes first.
    StatusCode expungePhysicalDiskWithDelay(unsigned short slot, char const* reason) const;
    // An error in the disk pack's own metadata (its DIS ranges); this form only records it.
    void outOfBandError(unsigned short ld, unsigned long lba, ErrorPolicy::errorType type, StatusCode status);
    // The expunge handler: this form takes the request off the event and frees it.
    static void doDpmEvent(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer);

    // Declares the drive in `slot` a member under logical disk `ld`, or no member.
    void SetMember(unsigned short slot, unsigned short ld);
    void ClearMember(unsigned short slot);
    // Whether the logical disk in the slot was marked for a delayed expunge.
    bool IsDelayedExpunge(unsigned short slot) const;

    // ---- Members (the system policy) ----

    // The number of members whose drive is present: in this form those declared with SetMember.
    int getNumberOfAvailableDisks() const;
    // Has the zone manager say which present members are critical and hands their slots to the
    // journal; this form has no zones to ask about and only records the call
    // ("updateCriticalDiskMap").
    void updateCriticalDiskMap();

    // ---- Missing members (the zone table) ----

    // Appends, in ascending order, every logical disk (0 to 15) that is a member of the pack and
    // has no drive: in this form those declared missing and held by no slot.
    void getMissingDiskList(std::vector<unsigned short>& disks) const;
    // Declares logical disk `ld` (below 16) a member whose drive is absent, or not.
    void SetMissingMember(unsigned short ld, bool missing);
    // The further lines of Calls: "expungeLogicalDisk LD REASON", "expungePhysicalDisk SLOT REASON",
    // "expungePhysicalDiskWithDelay SLOT REASON", "outOfBandError LD LBA TYPE STATUS".

    // The number of declared missing members held by no slot (getMissingDiskList's count).
    int getNumberOfMissingDisks() const;

    // ---- The pack's name and the raw DIS facts (the host management protocol) ----

    // The pack name: DiskPackNotLoaded, as this form loads no pack.
    StatusCode getDiskPackName(char* buffer, int length);
    // Renames the pack on every member: DiskPackNotLoaded, as this form loads no pack.
    StatusCode setDiskPackName(char const* name);
    // What the disk in `slot` carries, member or not: DiskNotPresent with kNoDisk for a slot
    // without a drive; Success with kNoValidDis otherwise (this form reads no DIS).
    StatusCode getRawDisInfo(unsigned short slot, KOVDiskPackInfoStruct& info, unsigned long& rmLba0,
                             unsigned long& rmLba1);

    static constexpr unsigned short kLogicalDisks = 16;

    // Why no pack is loaded; read without a lock.
    uint32_t notLoadedReason = kNoSpecificError;

  private:
    DiskPackManager() = default;

    void record(std::string call) const;
    void postExpunge(EVENT_TYPE type, unsigned short number, char const* reason) const;

    // Guards the usable slots, the members (present or missing) and the delayed expunges.
    mutable std::mutex mStateLock;
    mutable CallRecord mCalls{"DiskPackManager"};
    bool mUnusable[4] = {};
    int mMemberLd[4] = {-1, -1, -1, -1};  // -1: no member
    mutable bool mDelayedExpunge[4] = {};
    bool mMissingMember[kLogicalDisks] = {};
    // The DIS handler's lock.
    mutable ExtendingLockObject eGlobalDIS{"eGlobalDIS", 0};
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, DiskPackManager const& manager);
