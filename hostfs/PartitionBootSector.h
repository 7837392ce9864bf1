// The first sector of a host volume, as the system reads it from a partition, and the bounded text
// search its tests use. This unit holds the NTFS view's loader-warning test, which the master boot
// record's classifier needs to tell an NTFS boot sector at LBA 0 from a partition table. Plain
// values over sector bytes: no state beyond the image, no lock.
#pragma once

#include <cstdint>

// Where `text` (zero-terminated, not empty) first occurs in the `length` bytes at `buffer`, or null.
// One budget bounds the whole search: every byte passed over while looking for the text's first
// character and every further character matched costs one, failed comparisons are not refunded,
// and the search ends when the budget reaches `length`; a zero byte in the buffer ends a
// comparison. Never reads outside the buffer.
void const* MemStr(void const* buffer, char const* text, unsigned length);

class NtfsPartitionBootSector {
  public:
    // Writes nothing: the sector is copied or read over the object.
    NtfsPartitionBootSector() {}

    // The 512-byte image, for reading a block into the view.
    void* Address() { return mImage; }

    // Whether "NTLDR is compressed" occurs within the sector.
    bool AreWarningMsgsPresent() const;

  private:
    uint8_t mImage[512];
};

static_assert(sizeof(NtfsPartitionBootSector) == 512);
