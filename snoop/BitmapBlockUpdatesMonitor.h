// The host write monitor: every host write and read passes it before the host I/O path stages or
// serves it, and it is the only writer of the host partition model, the volume registry, the
// locator tables and the update bitmaps' container, which exist from its construction on. This is
// its least form: its pack load lists the bitmaps the scavenger store holds and prepares the
// partition manager for the pack's LUNs, and nothing more is followed yet (no volume is loaded, so
// no stored bitmap is claimed or dropped); a write, a read and a finished write pass through
// unchanged. The host write snooping subsystem completes it. One instance (GetInstance); no lock of
// its own yet.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/StatusCode.h"

class ClientRequest;

class BitmapBlockUpdatesMonitor {
  public:
    static BitmapBlockUpdatesMonitor* GetInstance();

    BitmapBlockUpdatesMonitor(BitmapBlockUpdatesMonitor const&) = delete;
    BitmapBlockUpdatesMonitor& operator=(BitmapBlockUpdatesMonitor const&) = delete;

    // The second-stage load "BitmapBlockUpdatesMonitor": the bitmap container's load, then the
    // partition manager's; the first failure is traced on the scavenger's error channel and
    // answered (the pack-load flag then stays set).
    StatusCode LoadDiskPack();
    // The pack unload: the bitmap container is emptied.
    void UnloadDiskPack();

    // A host write about to be applied: nothing is parsed and the host LBA stays the internal one.
    void PartitionsCheckAndAdjust(ClientRequest& request);
    // A host read: its LBA stays as it is.
    void Adjust(ClientRequest& request) const;
    // A host write on the disks: no allocation map is watched yet.
    void AllocBlockCheck(ClientRequest const& request);

    // The scavenger ticker's 32-bit tick when the last host write entered the monitor; 0 until
    // then. Read by the ticker without a lock.
    std::atomic<uint32_t> mLastWriteTick{0};
    // Set while LoadDiskPack runs; a bitmap placed then, for a volume whose bitmap the store should
    // have held, gets every flag set. Read by the bitmaps and the volume loaders without a lock.
    std::atomic<bool> mPackLoadInProgress{false};

  private:
    BitmapBlockUpdatesMonitor();
};
