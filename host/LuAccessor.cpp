#include "host/LuAccessor.h"

#include "snoop/AlignmentManager.h"
#include "util/Assert.h"
#include "util/LogicalBlock.h"

StatusCode LuAccessor::Read(DataBuffer const& buffer, unsigned long long hostLba) {
    return ReadRaw(buffer, AlignmentManager::GetInstance()->GetAdjustedLba(mLun, hostLba));
}

StatusCode LuAccessor::ReadRaw(DataBuffer const& buffer, unsigned long long /*lba*/) {
    if (buffer.length % LogicalBlock::StandardSize != 0) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__,
                              "dataBuffer.GetLength() % LogicalBlock::StandardSize",
                              buffer.length % LogicalBlock::StandardSize, "asserted to be ", "==", "0", 0);
    }
    return StatusCode::DiskPackNotLoaded;
}

StatusCode LuAccessor::Write(DataBuffer const& /*buffer*/, unsigned long long /*hostLba*/) {
    return StatusCode::DiskPackNotLoaded;
}
