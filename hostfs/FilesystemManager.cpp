#include "hostfs/FilesystemManager.h"

#include <ostream>

#include "cat/ClusterScavengerTraces.h"
#include "hostfs/VolParsers.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/StreamFormatGuard.h"

namespace {

constexpr unsigned long kMaxKeyPart = 0xFFFF;

int filesystemsCommandHandler(int, char**, std::ostream& out) {
    FilesystemManager::GetInstance().DisplayFilesystems(out);
    return 0;
}

}  // namespace

// The manager is never destroyed: tasks may ask it until the process ends.
FilesystemManager& FilesystemManager::GetInstance() {
    static ConsoleCommand filesystemsCommand("filesystems", "display info about the host filesystems",
                                             filesystemsCommandHandler);
    static FilesystemManager* const instance = new FilesystemManager;
    return *instance;
}

FilesystemManager::FilesystemManager() = default;

uint32_t FilesystemManager::KeyOf(unsigned long lun, unsigned partitionNum) {
    if (lun > kMaxKeyPart) {
        reportBinaryAssertion(__FILE__, __LINE__, "KeyOf", "lun", lun, "asserted to be ", "<=", "0xFFFF",
                              kMaxKeyPart);
    }
    if (partitionNum > kMaxKeyPart) {
        reportBinaryAssertion(__FILE__, __LINE__, "KeyOf", "partitionNum", partitionNum, "asserted to be ",
                              "<=", "0xFFFF", kMaxKeyPart);
    }
    return static_cast<uint32_t>(lun << 16 | partitionNum);
}

FilesystemManager::VolParserBase const& FilesystemManager::Require(unsigned long lun, unsigned partitionNum,
                                                                   FsFormat format,
                                                                   char const* function) const {
    auto it = volParserMap.find(KeyOf(lun, partitionNum));
    if (it == volParserMap.end()) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "it != volParserMap.end()");
    }
    if (format == FsFormat_Ntfs && it->second->GetFsFormat() != FsFormat_Ntfs) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "it->second->GetFsFormat() == FsFormat_Ntfs");
    }
    if (format == FsFormat_Ext2 && it->second->GetFsFormat() != FsFormat_Ext2) {
        reportUnaryAssertion(__FILE__, __LINE__, function, "it->second->GetFsFormat() == FsFormat_Ext2");
    }
    return *it->second;
}

FilesystemManager::FsFormat FilesystemManager::FormatOf(unsigned long lun, unsigned partitionNum) const {
    auto it = volParserMap.find(KeyOf(lun, partitionNum));
    return it == volParserMap.end() ? FsFormat_None : it->second->GetFsFormat();
}

bool FilesystemManager::Refuse(char const* function, unsigned long lun, unsigned partitionNum) {
    if (csTracing(csTraceAllError)) {
        StreamFormatGuard restore(csTraceAllError);
        csTraceAllError << std::dec << function << ": lun " << lun << " partition " << partitionNum
                        << ": the volume's geometry is not one the model follows; not registered\n";
    }
    return false;
}

// ---- registration

bool FilesystemManager::AddNtfsPartitionBootSector(unsigned long lun, unsigned partitionNum,
                                                   NtfsPartitionBootSector const& bootSector) {
    if (!bootSector.IsGeometryValid()) {
        return Refuse("AddNtfsPartitionBootSector", lun, partitionNum);
    }
    return AddVolParser(lun, partitionNum, std::make_unique<NtfsVolParser>(bootSector, mNtfsParser));
}

bool FilesystemManager::AddHfsPlusVolumeHeader(unsigned long lun, unsigned partitionNum,
                                               HfsPlusVolumeHeader const& header) {
    if (!header.IsGeometryValid()) {
        return Refuse("AddHfsPlusVolumeHeader", lun, partitionNum);
    }
    return AddVolParser(lun, partitionNum, std::make_unique<HfsPlusVolParser>(header, mHfsPlusParser));
}

bool FilesystemManager::AddFat32PartitionBootSector(unsigned long lun, unsigned partitionNum,
                                                    unsigned long long const& numBlocksInPartition,
                                                    Fat32PartitionBootSector const& bootSector) {
    if (!bootSector.IsGeometryValid(numBlocksInPartition)) {
        return Refuse("AddFat32PartitionBootSector", lun, partitionNum);
    }
    return AddVolParser(lun, partitionNum, std::make_unique<Fat32VolParser>(bootSector, mFat32Parser));
}

bool FilesystemManager::AddExt2SuperBlock(unsigned long lun, unsigned partitionNum,
                                          unsigned long long const& firstLba,
                                          unsigned long long const& numBlocksInPartition,
                                          Ext2SuperBlock const& superBlock, CarriedBlocks const& carried) {
    if (!superBlock.IsGeometryValid()) {
        return Refuse("AddExt2SuperBlock", lun, partitionNum);
    }
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    uint32_t const key = KeyOf(lun, partitionNum);
    auto it = volParserMap.find(key);
    if (it != volParserMap.end() && it->second->GetFsFormat() == FsFormat_Ext2) {
        return static_cast<Ext2VolParser&>(*it->second).Update(superBlock, carried);
    }
    Ext2BitmapLocator const locator(lun, firstLba, numBlocksInPartition, superBlock, carried);
    return Store(key, std::make_unique<Ext2VolParser>(superBlock, locator, mExt2Parser));
}

bool FilesystemManager::UpdateExt2Descriptors(unsigned long lun, unsigned partitionNum,
                                              CarriedBlocks const& carried) {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    auto it = volParserMap.find(KeyOf(lun, partitionNum));
    if (it == volParserMap.end() || it->second->GetFsFormat() != FsFormat_Ext2) {
        return false;
    }
    return static_cast<Ext2VolParser&>(*it->second).UpdateDescriptors(carried);
}

bool FilesystemManager::AddVolParser(unsigned long lun, unsigned partitionNum,
                                     std::unique_ptr<VolParserBase> parser) {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    return Store(KeyOf(lun, partitionNum), std::move(parser));
}

bool FilesystemManager::Store(uint32_t key, std::unique_ptr<VolParserBase> parser) {
    auto [it, inserted] = volParserMap.try_emplace(key, nullptr);
    if (inserted) {
        it->second = std::move(parser);
        return true;
    }
    if (it->second->GetFsFormat() != parser->GetFsFormat()) {
        if (csTracing(csTraceAllError)) {
            csTraceAllError << "AddVolParser map is not empty and fs format is different\n";
        }
        reportUnaryAssertion(__FILE__, __LINE__, "AddVolParser", "false");
    }
    if (it->second->IsIdentical(*parser)) {
        return false;
    }
    it->second = std::move(parser);
    return true;
}

bool FilesystemManager::Remove(unsigned long lun, unsigned partitionNum) {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    return volParserMap.erase(KeyOf(lun, partitionNum)) != 0;
}

bool FilesystemManager::RemapPartition(unsigned long lun, unsigned oldNum, unsigned newNum) {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    auto it = volParserMap.find(KeyOf(lun, oldNum));
    if (it == volParserMap.end() || oldNum == newNum) {
        return false;
    }
    uint32_t const newKey = KeyOf(lun, newNum);
    if (volParserMap.count(newKey) != 0) {
        if (csTracing(csTraceAllError)) {
            StreamFormatGuard restore(csTraceAllError);
            csTraceAllError << std::dec << "RemapPartition: lun " << lun << " partition " << newNum
                            << " already holds a volume; the volume of partition " << oldNum
                            << " stays where it is\n";
        }
        return false;
    }
    std::unique_ptr<VolParserBase> moved = std::move(it->second);
    volParserMap.erase(it);
    volParserMap.emplace(newKey, std::move(moved));
    return true;
}

// ---- queries

bool FilesystemManager::HasVolume(unsigned long lun) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    auto it = volParserMap.lower_bound(KeyOf(lun, 0));
    return it != volParserMap.end() && it->first >> 16 == lun;
}

bool FilesystemManager::HasVolume(unsigned long lun, unsigned partitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    return volParserMap.count(KeyOf(lun, partitionNum)) != 0;
}

FilesystemManager::FsFormat FilesystemManager::GetVolumeFormat(unsigned long lun,
                                                               unsigned partitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    return FormatOf(lun, partitionNum);
}

unsigned long FilesystemManager::GetNumBlocksInCluster(unsigned long lun, unsigned partitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    return Require(lun, partitionNum, FsFormat_None, "GetNumBlocksInCluster").GetNumBlocksInCluster();
}

unsigned long long FilesystemManager::GetFirstCluster(unsigned long lun, unsigned partitionNum,
                                                      unsigned long long const& firstLba) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    return Require(lun, partitionNum, FsFormat_None, "GetFirstCluster").GetFirstCluster(firstLba);
}

unsigned long long FilesystemManager::GetBlockOffsetOfMft(unsigned long lun, unsigned partitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    auto const& volume =
        static_cast<NtfsVolParser const&>(Require(lun, partitionNum, FsFormat_Ntfs, "GetBlockOffsetOfMft"));
    return volume.GetView().GetStartingBlockForMFT();
}

bool FilesystemManager::IsExt2Bitmap(unsigned long lun, unsigned partitionNum, LbaRange const& range,
                                     LbaRange& out) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    auto const& volume =
        static_cast<Ext2VolParser const&>(Require(lun, partitionNum, FsFormat_Ext2, "IsExt2Bitmap"));
    return volume.GetLocator().IsBitmap(range, out);
}

bool FilesystemManager::FindExt2Bitmap(unsigned long lun, unsigned partitionNum, LbaRange const& range,
                                       LbaRange& out) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    auto it = volParserMap.find(KeyOf(lun, partitionNum));
    if (it == volParserMap.end() || it->second->GetFsFormat() != FsFormat_Ext2) {
        return false;
    }
    return static_cast<Ext2VolParser const&>(*it->second).GetLocator().IsBitmap(range, out);
}

Ext2SuperBlock const& FilesystemManager::GetExt2SuperBlock(unsigned long lun, unsigned partitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    return static_cast<Ext2VolParser const&>(Require(lun, partitionNum, FsFormat_Ext2, "GetExt2SuperBlock"))
        .GetView();
}

Ext2BitmapLocator const& FilesystemManager::GetExt2BitmapLocator(unsigned long lun,
                                                                 unsigned partitionNum) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    return static_cast<Ext2VolParser const&>(
               Require(lun, partitionNum, FsFormat_Ext2, "GetExt2BitmapLocator"))
        .GetLocator();
}

AllocBlockParser* FilesystemManager::GetParser(unsigned long lun, unsigned partitionNum,
                                               unsigned long long firstClusterLba,
                                               VolumeUpdateBitmap const& abub,
                                               unsigned long blocksPerCluster) {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    return Require(lun, partitionNum, FsFormat_None, "GetParser")
        .GetAllocBlockParser(firstClusterLba, abub, blocksPerCluster);
}

unsigned FilesystemManager::GetNumNtfsVolumes() {
    return NtfsVolParser::numInstances;
}

unsigned FilesystemManager::GetNumHfsPlusVolumes() {
    return HfsPlusVolParser::numInstances;
}

unsigned FilesystemManager::GetNumFat32Volumes() {
    return Fat32VolParser::numInstances;
}

unsigned FilesystemManager::GetNumExt2Volumes() {
    return Ext2VolParser::numInstances;
}

bool FilesystemManager::IsNtfsVolume(unsigned long lun, unsigned partitionNum) const {
    return GetVolumeFormat(lun, partitionNum) == FsFormat_Ntfs;
}

bool FilesystemManager::IsHfsPlusVolume(unsigned long lun, unsigned partitionNum) const {
    return GetVolumeFormat(lun, partitionNum) == FsFormat_HfsPlus;
}

bool FilesystemManager::IsFat32Volume(unsigned long lun, unsigned partitionNum) const {
    return GetVolumeFormat(lun, partitionNum) == FsFormat_Fat32;
}

bool FilesystemManager::IsExt2Volume(unsigned long lun, unsigned partitionNum) const {
    return GetVolumeFormat(lun, partitionNum) == FsFormat_Ext2;
}

// ---- printing

void FilesystemManager::Dump(std::ostream& out) const {
    LockObject::ExclusiveLockInstance hold(&lFilesystemsManagerLock);
    StreamFormatGuard restore(out);
    out << std::dec << "NTFS file systems: " << GetNumNtfsVolumes() << "\n"
        << "HFS+ file systems: " << GetNumHfsPlusVolumes() << "\n"
        << "FAT32 file systems: " << GetNumFat32Volumes() << "\n"
        << "EXT2 file systems: " << GetNumExt2Volumes() << "\n";
    for (auto const& [key, volume] : volParserMap) {
        out << "lun " << (key >> 16) << " partitionNum " << (key & 0xFFFF) << ":\n";
        volume->Dump(out);
        out << std::dec;
    }
}

void FilesystemManager::DisplayFilesystems(std::ostream& out) const {
    out << "showing all filesystems\n";
    Dump(out);
    out << "done\n";
}

std::ostream& operator<<(std::ostream& out, FilesystemManager::FsFormat format) {
    static char const* const names[] = {
        "fs format code unused", "fs format none", "NTFS", "HFS+", "FAT32", "Ext2/3", "fs format eor"};
    if (format <= FilesystemManager::FsFormat_EOR) {
        out << names[format];
    }
    return out;
}
