/*
 * Serves one LUN's block reads and writes along one of two paths, chosen afresh at each call by
 * whether the system context holds a host-data cache. With a cache, a call builds a request on its
 * own stack and hands it to CATManager. Without one, it works on a map shared by all instances,
 * under one exclusive lock for the whole call. Read only translates the address and joins ReadRaw,
 * while Write translates for itself.
 */
#include "host/LuAccessor.h"

#include <array>
#include <cstring>
#include <map>
#include <utility>

#include "cat/CATManager.h"
#include "host/HostRequest.h"
#include "host/HostWriteSnoop.h"
#include "services/SystemContext.h"
#include "util/Assert.h"
#include "util/DataStore.h"
#include "util/LockObject.h"
#include "util/LogicalBlock.h"

namespace {

using Block = std::array<uint8_t, LogicalBlock::StandardSize>;

struct Blocks {
    LockObject lock{"lLuAccessorBlocks"};
    // Keyed by LUN, then internal LBA, so writeKept must translate host LBAs before it looks here.
    std::map<std::pair<uint32_t, uint64_t>, Block> byLba GUARDED_BY(lock);
};

// Never destroyed: tasks may read until the process ends.
Blocks& blocks() {
    static Blocks* const instance = new Blocks;
    return *instance;
}

void requireWholeBlocks(DataBuffer const& buffer, char const* function) {
    if (buffer.length % LogicalBlock::StandardSize != 0) {
        reportBinaryAssertion(__FILE__, __LINE__, function,
                              "dataBuffer.GetLength() % LogicalBlock::StandardSize",
                              buffer.length % LogicalBlock::StandardSize, "asserted to be ", "==", "0", 0);
    }
}

// Blocks kept in the map are not carried over to a cache that appears later.
bool cacheHeld() {
    return SystemContext::GetInstance()->hostLbaCacheTracker() != nullptr;
}

}  // namespace

StatusCode LuAccessor::Read(DataBuffer const& buffer, unsigned long long hostLba) {
    return ReadRaw(buffer, HostAdjustedLba(mLun, hostLba));
}

StatusCode LuAccessor::ReadRaw(DataBuffer const& buffer, unsigned long long lba) {
    requireWholeBlocks(buffer, __func__);
    if (!cacheHeld()) {
        return readKept(buffer, lba);
    }
    uint32_t sectors = buffer.length / LogicalBlock::StandardSize;
    // The sum on the low 32 bits of the LBA: the granule divides 2^32.
    if (uint32_t const r = (static_cast<uint32_t>(lba) + sectors) % kReadGranule; r != 0) {
        // Rounds the end up, not the length: LBA 100 with 8 sectors ends at 108, r is 44, and 8 -
        // 44 + 64 gives 28 sectors, ending at 128. The unsigned subtraction may wrap, and adding
        // the granule brings it back.
        sectors = sectors - r + kReadGranule;
    }
    ClientRequest request;
    request.mLun = mLun;
    request.mLba = lba;
    request.mLength = sectors;
    StatusCode const status = CATManager::GetInstance()->LockAndReadData(request);
    if (status == StatusCode::Success) {
        DataBuffer into = buffer;
        // Copies only what the caller asked for, since the request may be longer than the buffer.
        mustSucceed(request.mDataWindow.Read(into, 0, buffer.length));  // a flat copy
    }
    // The read's answer stands: a refused commit of what it journalled is taken back by the commit hooks.
    (void)request.mIOTracker.commit();
    return status;
}

StatusCode LuAccessor::Write(DataBuffer const& buffer, unsigned long long hostLba) {
    requireWholeBlocks(buffer, __func__);
    if (!cacheHeld()) {
        return writeKept(buffer, hostLba);
    }
    ClientRequest request;
    request.mLun = mLun;
    request.mLba = HostAdjustedLba(mLun, hostLba);
    request.mLength = buffer.length / LogicalBlock::StandardSize;
    request.mDataStore = new DataStore(static_cast<unsigned long>(buffer.length));
    {
        DataWindow window(*request.mDataStore, 0, buffer.length);
        DataBuffer source = buffer;
        mustSucceed(window.Write(source));  // a flat copy
    }
    StatusCode const status = CATManager::GetInstance()->LockAndWriteData(request);
    // Gives up this function's reference whether or not the write succeeded.
    request.mDataStore->DecRef();
    return status;
}

StatusCode LuAccessor::readKept(DataBuffer const& buffer, unsigned long long lba) {
    unsigned long const count = buffer.length / LogicalBlock::StandardSize;
    Blocks& kept = blocks();
    LockObject::ExclusiveLockInstance hold(&kept.lock);
    uint64_t const highest = HostMaxAddressableLba();
    // Compares distances so that lba + count cannot overflow. With highest 999 and lba 998, two
    // blocks pass (1 > 1 is false) and three are refused. A highest of 0 turns the check off.
    if (highest != 0 && (lba > highest || count - 1 > highest - lba)) {
        return StatusCode::CATM_LBAOutOfRange;  // past the LUN
    }
    // A LUN with CAT zones reads a block never written as zeros, as the CAT answers an unmapped
    // cluster; another LUN cannot be read.
    bool const used = CATManager::GetInstance()->GetCATLookupTable()->HasLunBeenUsed(mLun);
    // A pass of its own, so that a missing block late in the run refuses the read before anything
    // is copied.
    for (unsigned long i = 0; i < count; ++i) {
        if (!used && kept.byLba.count({mLun, lba + i}) == 0) {
            return StatusCode::DiskPackNotLoaded;
        }
    }
    for (unsigned long i = 0; i < count; ++i) {
        uint8_t* const to = buffer.pData + i * LogicalBlock::StandardSize;
        auto const found = kept.byLba.find({mLun, lba + i});
        if (found == kept.byLba.end()) {
            std::memset(to, 0, LogicalBlock::StandardSize);
        } else {
            std::memcpy(to, found->second.data(), LogicalBlock::StandardSize);
        }
    }
    return StatusCode::Success;
}

StatusCode LuAccessor::writeKept(DataBuffer const& buffer, unsigned long long hostLba) {
    unsigned long const count = buffer.length / LogicalBlock::StandardSize;
    Blocks& kept = blocks();
    LockObject::ExclusiveLockInstance hold(&kept.lock);
    unsigned long fresh = 0;
    for (unsigned long i = 0; i < count; ++i) {
        // Each block is translated by itself, as neighbouring host LBAs may lie apart internally.
        fresh += kept.byLba.count({mLun, HostAdjustedLba(mLun, hostLba + i)}) == 0 ? 1 : 0;
    }
    // Only new blocks count: at 16384 kept, an overwrite still passes but one new block is
    // refused, with nothing written.
    if (kept.byLba.size() + fresh > kMaxBlocks) {
        return StatusCode::InternalError;
    }
    for (unsigned long i = 0; i < count; ++i) {
        Block& block = kept.byLba[{mLun, HostAdjustedLba(mLun, hostLba + i)}];
        std::memcpy(block.data(), buffer.pData + i * LogicalBlock::StandardSize, LogicalBlock::StandardSize);
    }
    return StatusCode::Success;
}

void LuAccessor::DropBlocks() {
    Blocks& kept = blocks();
    LockObject::ExclusiveLockInstance hold(&kept.lock);
    kept.byLba.clear();
}
