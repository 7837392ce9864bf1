#include "disk/BufferAllocator.h"

#include "platform/Memory.h"
#include "util/Assert.h"
#include "util/OsWrappers.h"

namespace {
constexpr size_t kAlignment = 32;
}  // namespace

BufferAllocator::BufferAllocator(int count, unsigned short size)
    : mLock(nullptr), mCount(count), mSize(size), mFreeHead(nullptr), mArea(nullptr), mTable(nullptr) {
    vxworks_mutex_init(&mLock, nullptr);
    if (count < 1) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "count", (unsigned long long)count,
                              "asserted to be ", ">=", "1", 1);
    }
    if (size == 0) {
        reportBinaryAssertion(__FILE__, __LINE__, __func__, "size", size, "asserted to be ", "!=", "0", 0);
    }
    mArea = static_cast<unsigned char*>(os::memalign(kAlignment, size_t(count) * size));
    if (mArea == nullptr) {
        reportPtrAssertion(__FILE__, __LINE__, __func__, "mArea", mArea, "asserted to be ", "!=", "nullptr",
                           nullptr);
    }
    mTable = new Descriptor*[count];
    for (int i = 0; i < count; ++i) {
        mTable[i] = new Descriptor{nullptr, nullptr, uint32_t(i), mArea + size_t(i) * size, false};
    }
    // Linked in order, buffer 0 at the head.
    for (int i = count - 1; i >= 0; --i) {
        PushFree(mTable[i]);
    }
}

BufferAllocator::~BufferAllocator() {
    for (int i = 0; i < mCount; ++i) {
        delete mTable[i];
    }
    delete[] mTable;
    os::free(mArea);
    vxworks_destroy(&mLock);
}

void BufferAllocator::PushFree(Descriptor* d) {
    d->inUse = false;
    d->previous = nullptr;
    d->next = mFreeHead;
    if (mFreeHead) {
        mFreeHead->previous = d;
    }
    mFreeHead = d;
}

BufferAllocator::Descriptor* BufferAllocator::PopFree() {
    Descriptor* d = mFreeHead;
    if (d) {
        mFreeHead = d->next;
        if (mFreeHead) {
            mFreeHead->previous = nullptr;
        }
        d->next = nullptr;
        d->inUse = true;
    }
    return d;
}

void* BufferAllocator::GetBlock() {
    vxworks_lock(&mLock);
    Descriptor* d = PopFree();
    vxworks_unlock(&mLock);
    return d ? d->address : nullptr;
}

void BufferAllocator::FreeBlock(void* buffer) {
    uintptr_t p = reinterpret_cast<uintptr_t>(buffer), area = reinterpret_cast<uintptr_t>(mArea);
    if (p < area) {
        return;
    }
    size_t index = size_t(p - area) / mSize;
    if (index >= size_t(mCount)) {
        return;
    }
    vxworks_lock(&mLock);
    Descriptor* d = mTable[index];
    if (d->inUse) {
        PushFree(d);
    }
    vxworks_unlock(&mLock);
}
