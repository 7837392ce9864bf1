// The disk pack manager: which drives form the pack and under which logical disk numbers. This is
// its least form, for the layers below the disk pack: no pack is ever loaded, so its dump and its
// checks answer as for an unloaded pack; it accepts every drive the disk manager qualified (unless
// told otherwise) and keeps a record of the arrivals and departures it hears of, in order (also
// printed on the console trace). The disk-pack subsystem completes it. One instance (GetInstance);
// any task may call it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "util/DataWindow.h"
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

class DiskPackManager : public ManagerBase {
  public:
    enum hotOperation : uint32_t {
        ADD = 0,
        REMOVE = 1,
        EXPUNGE = 2,
        POWER_CYCLE = 3,
    };

    static DiskPackManager* GetInstance();

    DiskPackManager(DiskPackManager const&) = delete;
    DiskPackManager& operator=(DiskPackManager const&) = delete;

    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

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

  private:
    DiskPackManager() = default;

    void record(std::string call);

    mutable std::mutex mCallsLock;
    std::vector<std::string> mCalls;
    bool mUnusable[4] = {};
};

// Dump(out, true).
std::ostream& operator<<(std::ostream& out, DiskPackManager const& manager);
