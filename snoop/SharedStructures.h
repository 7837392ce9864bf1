// The four structures the partition-table parsers share with the cluster scavenger and the
// accumulator of the wait for them, as the host write monitor hands them to its table parsers
// (snoop/SharedStructuresHold.h holds them for a parse).
#pragma once

class AbubContainer;
class AllocatedSpaceTable;
class DeallocatedSpaceTableContainer;
struct PerfAccumulator;

struct SharedStructures {
    DeallocatedSpaceTableContainer* dsts;
    AllocatedSpaceTable* ast;
    AbubContainer* abubs;
    PerfAccumulator& wait;
};
