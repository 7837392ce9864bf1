// The cluster manager's console commands.
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "cat/ClusterManager.h"
#include "platform/Clock.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "util/ConsoleCommand.h"
#include "util/StreamFormatGuard.h"

namespace {

constexpr int kAllocationPriority = 123;
constexpr unsigned long kChunk = 128;

// Allocates in chunks of 128, each in a transaction of its own; the runs are forgotten, so the
// clusters stay allocated for good.
int AllocClustersCommandHandler(int argc, char** argv, std::ostream& out) {
    if (argc != 2 && argc != 3) {
        out << "allocclusters <amount> [GiB]" << std::endl;
        return -1;
    }
    unsigned long amount = std::strtoul(argv[1], nullptr, 0);
    if (amount == 0) {
        out << "You must specify more than zero clusters to allocate" << std::endl;
        return -1;
    }
    ClusterManager* const cm = ClusterManager::GetInstance();
    if (argc == 3) {
        if (std::strcmp(argv[2], "GiB") != 0) {
            out << "Invalid last parameter - must be blank or 'GiB'" << std::endl;
            return -1;
        }
        out << "Request to allocate " << amount << "GiB of clusters" << std::endl;
        amount *= (1ul << 30) / 4096;
    } else {
        out << "Request to allocate " << amount << " clusters" << std::endl;
    }
    int priority = 0;
    taskPriorityGet(0, &priority);
    taskPrioritySet(0, kAllocationPriority);
    uint64_t const started = tick64Get();
    std::vector<ClusterRun> runs(kChunk);
    unsigned long done = 0;
    while (done < amount) {
        unsigned long const chunk = std::min(kChunk, amount - done);
        unsigned long runCount = 0;
        IOTracker iot(IOTracker::ReadWrite);
        StatusCode status = cm->AllocateClusters(chunk, 0, runCount, runs.data(), iot);
        status = firstFailure(status, iot.commitIfDirty());
        if (status != StatusCode::Success) {
            out << "Error allocating clusters: " << status << std::endl;
            out << "Prior to this error we had already allocated " << done << std::endl;
            taskPrioritySet(0, priority);
            return -1;
        }
        done += chunk;
    }
    out << "Allocation completed in " << (tick64Get() - started) / uint64_t(sysClkRateGet()) << " seconds"
        << std::endl;
    taskPrioritySet(0, priority);
    out << "Allocated " << done << " clusters successfully" << std::endl;
    return 0;
}

int CMParseCommandHandler(int, char**, std::ostream& out) {
    out << "Forcing immediate ClusterManager parse run" << std::endl;
    ClusterManager::GetInstance()->InitiateBackgroundScan(false, true);
    return 0;
}

// A length of 0 would leave allocation looping for ever: it is refused and the maximum kept.
int CMFragmentCommandHandler(int argc, char** argv, std::ostream& out) {
    unsigned long const length = argc == 2 ? std::strtoul(argv[1], nullptr, 10) : 0;
    if (argc != 2 || length == 0) {
        out << "Missing run length" << std::endl;
        return -1;
    }
    out << "Setting max ClusterRun length to " << length << std::endl;
    ClusterManager::GetInstance()->SetMaxRunLength(uint32_t(length));
    return 0;
}

int getBitmapLocationCommand(int argc, char** argv, std::ostream& out) {
    if (argc < 2) {
        out << "getBitmapLocationCommand called with invalid parameters ..." << std::endl
            << "valid syntax: kov getBitmapLocation zone" << std::endl;
        return -1;
    }
    ClusterManager::GetInstance()->GetBitmapLocation(uint32_t(std::strtoul(argv[1], nullptr, 10)), out);
    return 0;
}

// Whether the cluster number can name a cluster; otherwise the zone argument is shown.
bool clusterInRange(unsigned long cluster, char const* zoneText, std::ostream& out) {
    if (cluster < 1 || cluster > 80640 || cluster >= ClusterManager::GetInstance()->ClustersPerZone()) {
        out << "Invalid zone or cluster number value ignored: " << zoneText << std::endl;
        return false;
    }
    return true;
}

int getClusterStateCommand(int argc, char** argv, std::ostream& out) {
    if (argc != 3 && argc != 4) {
        out << "getClusterStateCommand called with invalid parameters ..." << std::endl
            << "valid syntax: kov getClusterState zone cluster [count]" << std::endl;
        return -1;
    }
    ClusterManager* const cm = ClusterManager::GetInstance();
    uint32_t const zone = uint32_t(std::strtoul(argv[1], nullptr, 0));
    unsigned long const cluster = std::strtoul(argv[2], nullptr, 0);
    if (!clusterInRange(cluster, argv[1], out)) {
        return 0;
    }
    int32_t count = argc == 4 ? int32_t(std::strtoul(argv[3], nullptr, 0)) : 1;
    if (count < 0) {
        count = 1;
    }
    for (unsigned long c = cluster; c < cluster + unsigned(count) && c < cm->ClustersPerZone(); ++c) {
        bool allocated = false;
        IOTracker iot(IOTracker::ReadOnly);
        StatusCode const status = cm->GetClusterState(zone, uint32_t(c), allocated, iot);
        StreamFormatGuard guard(out);
        out << "Zone " << zone << " cluster " << c << "(0x" << std::hex << c << std::dec << ")  is ";
        if (status != StatusCode::Success) {
            out << "unknown: " << status << "." << std::endl;
            continue;
        }
        out << (allocated ? "allocated" : "not allocated") << "." << std::endl;
    }
    return 0;
}

int clearClusterStateCommand(int argc, char** argv, std::ostream& out) {
    if (argc != 3) {
        out << "clearClusterStateCommand called with invalid parameters ..." << std::endl
            << "valid syntax: kov setClusterState <zone> <cluster>" << std::endl;
        return -1;
    }
    uint32_t const zone = uint32_t(std::strtoul(argv[1], nullptr, 0));
    unsigned long const cluster = std::strtoul(argv[2], nullptr, 0);
    if (!clusterInRange(cluster, argv[1], out)) {
        return 0;
    }
    ClusterRun run{zone, uint32_t(cluster), 1};
    IOTracker iot(IOTracker::ReadWrite);
    StatusCode status = ClusterManager::GetInstance()->SetClusterState(run, false, iot);
    status = firstFailure(status, iot.commitIfDirty());
    if (status != StatusCode::Success) {
        out << "Error setting cluster state: " << status << std::endl;
        return -1;
    }
    {
        StreamFormatGuard guard(out);
        out << "Zone " << zone << " cluster " << std::hex << cluster << std::dec
            << " set no longer allocated (if it ever was, we didn't check)." << std::endl;
    }
    return 0;
}

ConsoleCommand const allocClustersCommand("allocclusters",
                                          "Allocate the specified number of clusters to pad out the "
                                          "system.\n\tAppend 'GiB' to specify number of GiB to "
                                          "allocate rather than number of Clusters",
                                          AllocClustersCommandHandler);
ConsoleCommand const cmParseCommand("cmparse", "Initiate a background ClusterManager parse run",
                                    CMParseCommandHandler);
ConsoleCommand const cmFragmentCommand("cmFragment", "Set the max ClusterRun length to be used",
                                       CMFragmentCommandHandler);
ConsoleCommand const bitmapLocationCommand("getBitmapLocation",
                                           "Command to get the offset of a zone bitmap in Z0",
                                           getBitmapLocationCommand);
ConsoleCommand const clusterStateCommand("getClusterState", "Command to get the state of a cluster in a zone",
                                         getClusterStateCommand);
ConsoleCommand const clearStateCommand("clearClusterState", "Clears the allocated state of a cluster",
                                       clearClusterStateCommand);

}  // namespace
