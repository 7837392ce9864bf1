// The host write monitor's parsing of the map area at blocks 1 to 63: a GUID partition table or an
// Apple partition map, each block parsed by itself, and the scheme changes between none, MBR, GPT
// and APM; the GPT and APM schemes' creation and removal, which the MBR parser and the host model
// load also ask for. The monitor makes it with the model it changes (the partition manager, the
// partitions' life cycle, the MBR parser) and calls it under its main lock with the four shared
// structures held for the transaction. The bytes parsed are the host's: every entry is checked
// against the LUN before it becomes a partition.
#pragma once

#include <atomic>
#include <set>

#include "snoop/SharedStructures.h"

class ApmRecord;
class GptHeader;
class GptRecord;
class IOTracker;
class MbrUpdateParser;
class PartitionLifeCycle;
class PartitionManager;

class GptApmUpdateParser {
  public:
    // The model, packLoadInProgress, lunsWithBigBlocks and the shared structures' wait are the
    // monitor's, and the MBR parser its other parser, living as long as it.
    GptApmUpdateParser(PartitionManager* partitions, PartitionLifeCycle& life, MbrUpdateParser& mbr,
                       std::atomic<bool> const& packLoadInProgress,
                       std::set<unsigned long>& lunsWithBigBlocks, SharedStructures shared)
        : mPartitionManager(partitions),
          mLife(life),
          mMbr(mbr),
          mPackLoadInProgress(packLoadInProgress),
          mLunsWithBigBlocks(lunsWithBigBlocks),
          mShared(shared) {}

    GptApmUpdateParser(GptApmUpdateParser const&) = delete;
    GptApmUpdateParser& operator=(GptApmUpdateParser const&) = delete;

    // On the write's task, under the main lock: `lba` is the first written block of the map area,
    // `numBlocks` the blocks written there, `length` their bytes. Each block is parsed by itself, in
    // order; an entry the model cannot take (no blocks, past the LUN, overlapping another partition)
    // is traced and ignored.
    void ParseApmOrGptUpdate(unsigned long lun, unsigned long long const& lba,
                             unsigned long long const& numBlocks, void const* data, unsigned long length,
                             IOTracker& iot);
    // The LUN's GPT created (from its header, or from an entry block written before it) and the map
    // area shortened to 33 blocks; a big-block LUN leaves the set.
    void AddGpt(unsigned long lun, GptHeader const& header);
    void AddGpt(unsigned long lun, GptRecord const& record);
    // Every GPT partition removed, the scheme deleted and the map area back to 63 blocks.
    void RemoveGpt(unsigned long lun, IOTracker& iot);
    void AddApm(unsigned long lun, unsigned int partition, ApmRecord const& record);
    void RemoveApm(unsigned long lun, IOTracker& iot);

  private:
    void ParseGptUpdate(unsigned long lun, unsigned long long const& lba, unsigned long long const& numBlocks,
                        void const* data, unsigned long length, IOTracker& iot);
    void ParseApmUpdate(unsigned long lun, unsigned long long const& lba, unsigned long long const& numBlocks,
                        void const* data, unsigned long length, IOTracker& iot);
    void RemoveAllGptPartitions(unsigned long lun, IOTracker& iot);
    void RemoveAllApmPartitions(unsigned long lun, IOTracker& iot);
    // GPT and Apple map steps: false from parseGptHeader ends the write's parse, false from
    // parseApmEntry says the entry was ignored.
    bool parseGptHeader(unsigned long lun, GptHeader const& header, IOTracker& iot);
    void parseGptEntry(unsigned long lun, unsigned p, unsigned k, GptRecord const& entry, IOTracker& iot);
    template <class Source>
    void addGptScheme(unsigned long lun, Source const& source);
    bool parseApmEntry(unsigned long lun, unsigned p, ApmRecord const& entry, IOTracker& iot);
    void apmBlankBlock(unsigned long lun, unsigned long long const& lba, IOTracker& iot);

    PartitionManager* const mPartitionManager;
    PartitionLifeCycle& mLife;
    MbrUpdateParser& mMbr;
    std::atomic<bool> const& mPackLoadInProgress;
    std::set<unsigned long>& mLunsWithBigBlocks;
    SharedStructures const mShared;
};
