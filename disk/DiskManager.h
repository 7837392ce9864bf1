// The disk manager, in the least form the fatal assertion reports need until the physical disk
// layer is built here: the one instance and the direct flush of every disk's write cache.
#pragma once

class DiskManager {
  public:
    // Built on the first call.
    static DiskManager* GetInstance();

    DiskManager(DiskManager const&) = delete;
    DiskManager& operator=(DiskManager const&) = delete;

    // Flushes the write caches of all disks directly, bypassing the disk queues and ignoring the
    // results. No disks are attached in this form, so there is nothing to flush.
    void FlushAllDisksBypassQueue();

  private:
    DiskManager() = default;
};
