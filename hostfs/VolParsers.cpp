#include "hostfs/VolParsers.h"

#include <ostream>

#include "hostfs/VolumeUpdateBitmap.h"
#include "util/Assert.h"

namespace {

// The map's ranges of the volume's bitmap (a Cabub), which the bitmap and FAT kinds read.
LbaRangesList const& MapRangesOf(VolumeUpdateBitmap const& abub, char const* function) {
    LbaRangesList const* ranges = abub.MapRanges();
    if (ranges == nullptr) {
        reportPtrAssertion(__FILE__, __LINE__, function, "dynamic_cast<Cabub const*>(&abub)", ranges,
                           "asserted to be ", "!=", "NULL", nullptr);
    }
    return *ranges;
}

// The bitmap and FAT kinds: the shared parser takes the map's ranges with the geometry.
template <class Parser>
AllocBlockParser* ConfigureMapParser(AllocBlockParser* shared, unsigned long long firstClusterLba,
                                     VolumeUpdateBitmap const& abub, unsigned long blocksPerCluster) {
    auto* parser = static_cast<Parser*>(shared);
    parser->SetParamsForLbaCalculation(firstClusterLba, MapRangesOf(abub, "GetAllocBlockParser"),
                                       blocksPerCluster);
    return parser;
}

}  // namespace

AllocBlockParser* NtfsVolParser::GetAllocBlockParser(unsigned long long firstClusterLba,
                                                     VolumeUpdateBitmap const& abub,
                                                     unsigned long blocksPerCluster) const {
    return ConfigureMapParser<NtfsBitmapBlockParser>(mAllocBlockParser, firstClusterLba, abub,
                                                     blocksPerCluster);
}

AllocBlockParser* HfsPlusVolParser::GetAllocBlockParser(unsigned long long firstClusterLba,
                                                        VolumeUpdateBitmap const& abub,
                                                        unsigned long blocksPerCluster) const {
    return ConfigureMapParser<HfsPlusBitmapBlockParser>(mAllocBlockParser, firstClusterLba, abub,
                                                        blocksPerCluster);
}

AllocBlockParser* Fat32VolParser::GetAllocBlockParser(unsigned long long firstClusterLba,
                                                      VolumeUpdateBitmap const& abub,
                                                      unsigned long blocksPerCluster) const {
    return ConfigureMapParser<Fat32BlockParser>(mAllocBlockParser, firstClusterLba, abub, blocksPerCluster);
}

AllocBlockParser* Ext2VolParser::GetAllocBlockParser(unsigned long long firstClusterLba,
                                                     VolumeUpdateBitmap const&,
                                                     unsigned long blocksPerCluster) const {
    auto* parser = static_cast<Ext2BitmapBlockParser*>(mAllocBlockParser);
    parser->SetParamsForLbaCalculation(firstClusterLba, blocksPerCluster, mLocator);
    return parser;
}

void Ext2VolParser::Dump(std::ostream& out) const {
    mView.Dump(out);
    mLocator.Dump(out);
}

bool Ext2VolParser::Update(Ext2SuperBlock const& superBlock, CarriedBlocks const& carried) {
    if (!mView.HasImportantDifferences(superBlock)) {
        return false;
    }
    mView = superBlock;
    mLocator.Reconfigure(mView, carried);
    return true;
}
