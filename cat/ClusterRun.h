// ClusterRun: a run of consecutive clusters in one zone, as the cluster manager hands them out and
// takes them back, and as records that hold one store it (little-endian on disk).
#pragma once

#include <cstdint>

struct ClusterRun {
    uint32_t zoneNumber;
    uint32_t startCluster;      // first cluster of the run in its zone, 0-based
    uint32_t numberOfClusters;  // at least 1 in every run handed out or pooled
};
// Layout, bytes:
//   offset  size  field             meaning
//        0     4  zoneNumber        zone of the run
//        4     4  startCluster      first cluster of the run in its zone, 0-based
//        8     4  numberOfClusters  clusters in the run
static_assert(sizeof(ClusterRun) == 12);
