// The metadata journal manager. This is its least form, for the layers below the journal: it takes
// the metadata writes the disk manager diverts to it and hears of drives coming into and leaving
// service, keeping a record of its newest calls in order (and printing it on the console trace) so that
// the disk layer can be followed end to end; no journal is loaded, so a forced flush has nothing to
// spill. The journal subsystem completes it. One instance (GetInstance); any task may call it.
#pragma once

#include <string>
#include <vector>

#include "util/CallRecord.h"
#include "util/ManagerBase.h"

class DataWindow;
class IOTracker;

class J2Manager : public ManagerBase {
  public:
    enum hotOperation : uint32_t {
        ADD = 0,     // a drive came into service
        REMOVE = 1,  // it left
    };

    static J2Manager* GetInstance();

    J2Manager(J2Manager const&) = delete;
    J2Manager& operator=(J2Manager const&) = delete;

    StatusCode Initialize() override;
    // FunctionNotImplemented: this form loads no pack.
    StatusCode LoadDiskPack() override;
    StatusCode UnloadDiskPack() override;

    // Takes the sectors of a metadata write into the transaction's journal set instead of the disk.
    // This form keeps only where they were meant to go: Success.
    StatusCode writeData(unsigned short slot, DataWindow& window, unsigned long long lba, IOTracker& tracker);
    // A drive came into service (ADD: the journal replays what it holds for it) or left. Success.
    StatusCode hotPlug(unsigned short slot, hotOperation operation);
    // Starts the journal's disk-independent part, at the end of each disk bring-up. Success.
    StatusCode startSoft();

    // Spills the journal when it is loaded; otherwise traces that it does not.
    void forceFlush(bool wait);

    // What this form was told, one line per call, oldest first: "writeData SLOT LBA BYTES",
    // "hotPlug SLOT OPERATION", "startSoft".
    std::vector<std::string> Calls() const;
    void ClearCalls();

  private:
    J2Manager() = default;

    void record(std::string call);

    CallRecord mCalls{"J2Manager"};
};
