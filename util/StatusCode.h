// The result type of nearly every operation: one fixed 32-bit code. The numbers travel to the host
// transport in every response and are compared across subsystems, so they never change.
// A plain value: copied freely, no state, safe from any task.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// Every code with its fixed number, in ascending order.
#define KOV_STATUS_CODES(X)               \
    X(Success, 0x000)                     \
    X(ReadError, 0x001)                   \
    X(WriteError, 0x002)                  \
    X(DiskError, 0x003)                   \
    X(DiskNotReady, 0x004)                \
    X(DiskNotPresent, 0x005)              \
    X(DiskRemoved, 0x006)                 \
    X(DiskInserted, 0x007)                \
    X(DiskClosed, 0x008)                  \
    X(RetryRequest, 0x009)                \
    X(MediaError, 0x00A)                  \
    X(BadRegion, 0x00B)                   \
    X(BadCommand, 0x00C)                  \
    X(BufferTooSmall, 0x00D)              \
    X(InitFailed, 0x00E)                  \
    X(OutOfSpace, 0x00F)                  \
    X(InternalError, 0x010)               \
    X(UnknownMgmtSubpage, 0x011)          \
    X(UnknownScsiRequest, 0x012)          \
    X(FunctionNotImplemented, 0x013)      \
    X(UnknownTransaction, 0x014)          \
    X(NoMoreLuns, 0x015)                  \
    X(CorruptedZone0Entry, 0x016)         \
    X(ExpungeDeclined, 0x017)             \
    X(DiskPackNotLoaded, 0x018)           \
    X(ReadOnlyMode, 0x019)                \
    X(NoMoreLogicalDisks, 0x01A)          \
    X(NotExecuted, 0x01B)                 \
    X(BadAlarm, 0x01C)                    \
    X(BadIOLength, 0x01D)                 \
    X(BadSignature, 0x01E)                \
    X(BadMetadataCRC, 0x01F)              \
    X(FailedRegion, 0x100)                \
    X(RM_ZISInvalidRegion, 0x200)         \
    X(RM_AllocateFailed, 0x201)           \
    X(RM_NoDisks, 0x202)                  \
    X(RM_DiskExists, 0x203)               \
    X(RM_BadOffset, 0x204)                \
    X(RM_NotEnoughFree, 0x205)            \
    X(RM_RegionNotAllocated, 0x206)       \
    X(RM_IncompatibleRegionSize, 0x207)   \
    X(RM_MetaDataBad, 0x208)              \
    X(RM_RegionNumberInvalid, 0x209)      \
    X(RM_NoDPMMetaData, 0x20A)            \
    X(RM_J2NOtWritable, 0x20B)            \
    X(ZoneOverflow, 0x300)                \
    X(UnsupportedZoneType, 0x301)         \
    X(ZM_BadPrimaryZIS, 0x302)            \
    X(ZM_BadSecondaryZIS, 0x303)          \
    X(ZM_BadTertiaryZIS, 0x304)           \
    X(InvalidZoneNumber, 0x305)           \
    X(BadMetadata, 0x306)                 \
    X(VerifyFailure, 0x307)               \
    X(ZM_UnusableRegion, 0x308)           \
    X(CM_ClusterZoneFull, 0x400)          \
    X(CM_InvalidZoneOffset, 0x401)        \
    X(CM_InvalidZoneNumber, 0x402)        \
    X(CM_TooManyClusters, 0x403)          \
    X(CM_ZeroClusters, 0x404)             \
    X(CM_InvalidIndex, 0x405)             \
    X(CM_LoadClusterFailed, 0x406)        \
    X(CM_InvalidCluster, 0x407)           \
    X(CM_ClusterAlreadyFree, 0x408)       \
    X(CM_TooManyRuns, 0x409)              \
    X(CM_ClusterAlreadyAllocated, 0x40A)  \
    X(CATM_LBAOutOfRange, 0x600)          \
    X(CLT_CATNotCompleted, 0x800)         \
    X(CLT_CachedDataNotConsistent, 0x801) \
    X(CLT_ZoneIndexOutOfRange, 0x802)     \
    X(CLT_BadHash, 0x803)                 \
    X(CLT_InvalidRecord, 0x804)           \
    X(DDM_InvalidSlotNumber, 0xA00)       \
    X(DDM_OpenLEDPortFailed, 0xA01)       \
    X(MP_NoFreeEntriesOnLRU, 0xB00)       \
    X(CACHE_InvalidRange, 0xB01)          \
    X(CACHE_InvalidSet, 0xB02)            \
    X(CACHE_InvalidLength, 0xB03)         \
    X(CACHE_LockInUse, 0xB04)             \
    X(LockHasBeenDeleted, 0xB05)          \
    X(J1_NoTags, 0xC00)                   \
    X(DM_QueueTimeout, 0xD00)             \
    X(DM_DeviceTimeout, 0xD01)            \
    X(DM_DeviceTimeoutFlush, 0xD02)       \
    X(DM_RecoveredError, 0xD03)           \
    X(DM_RecoveredTimeout, 0xD04)         \
    X(DM_MediaError, 0xD05)               \
    X(DM_ChannelFailure, 0xD06)           \
    X(DM_DriveStartFailure, 0xD07)        \
    X(DM_DiskAlreadyFlushed, 0xD08)       \
    X(CS_HostMetadataNotFound, 0xE00)     \
    X(CS_OnDiskMetadataOutOfSpace, 0xE01) \
    X(LastStatusCode, 0xF02)

class [[nodiscard]] StatusCode {
  public:
    enum Code : uint32_t {
#define KOV_STATUS_CODE_ENUMERATOR(name, value) name = value,
        KOV_STATUS_CODES(KOV_STATUS_CODE_ENUMERATOR)
#undef KOV_STATUS_CODE_ENUMERATOR
    };

    // A code not yet set holds LastStatusCode.
    constexpr StatusCode() : mCode(LastStatusCode) {}
    constexpr StatusCode(Code code) : mCode(code) {}

    constexpr Code GetCode() const {
        return mCode;
    }

    // "StatusCode::" and the code's name, or the unknown-code form; what operator<< writes.
    std::string Dump() const;

    friend constexpr bool operator==(StatusCode, StatusCode) = default;

  private:
    Code mCode;
};

static_assert(sizeof(StatusCode) == 4);

// `first` when it failed, else `then`: the answer of a step followed by its commit, which runs
// either way. Evaluate the step before the call, since argument order is unspecified.
constexpr StatusCode firstFailure(StatusCode first, StatusCode then) {
    return first != StatusCode::Success ? first : then;
}

// For a call that cannot fail (its contract rules every failure out): a fatal assertion, naming
// the caller's place and the code, when `status` is not Success. Never for I/O or a commit, whose
// failure is possible and must reach the caller.
// (The caller's place comes from the builtins both compilers have: clang 14 with this standard
// library has no std::source_location.)
void mustSucceed(StatusCode status, char const* file = __builtin_FILE(), int line = __builtin_LINE(),
                 char const* function = __builtin_FUNCTION());

// Writes "StatusCode::" and the name, with no line end. A number that is no code is written as
// "*** ERROR - UNKNOWN STATUSCODE (" value ") ***", the value as a signed 32-bit integer in the
// stream's integer format.
std::ostream& operator<<(std::ostream& os, StatusCode const& code);
