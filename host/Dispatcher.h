// The write and read dispatchers: the sixteen tasks that move host data between the request
// handler's staging and the disks. Ten write dispatchers take turns through one token: the holder
// waits in the J1 tag table for a post-write unit, gives the token back, then writes the unit
// through the host-data cache and the CAT and retires it, in parallel with the others. Six read
// dispatchers each take one queued read per give of the request handler's read-queue semaphore,
// read it through the CAT when the handler did not answer it, and start read-ahead.
//
// One instance (GetInstance). The two activity counters are changed by every dispatcher without a
// lock and only read by the console; the token serialises the taking of units.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "platform/Types.h"
#include "util/StatusCode.h"

class CATManager;
class ClientRequest;
class HRManager;
class J1Tag;
class PostWriteElem;
class TopEnd;
class WriteJournal;

class Dispatcher {
  public:
    // The dispatcher counts, which "threadActivity" prints beside the busy ones.
    static constexpr int kWriters = 10;
    static constexpr int kReaders = 6;

    static Dispatcher* GetInstance();

    Dispatcher(Dispatcher const&) = delete;
    Dispatcher& operator=(Dispatcher const&) = delete;

    // Creates the ten write and six read dispatchers; InitFailed when any could not be created
    // (the others are created). Registers "threadActivity".
    StatusCode Initialize();
    // Gives the write token: until the first load no unit is taken. Success.
    StatusCode LoadDiskPack();

    // The dispatcher loops; they never return.
    void ProcessWriteTransactions();
    void ProcessReadTransactions();

    // One unit taken (waiting for work) and written behind; one queued read served. The loops'
    // bodies.
    void WriteOneUnit();
    void ServeOneRead();

    // A write's failure as the host is told it: OutOfSpace for the space shortages, WriteError
    // for anything else.
    static StatusCode MapWriteStatus(StatusCode status);

    // How many dispatchers are busy right now; callers read it to see the host path has settled.
    std::atomic<uint16_t> mActiveWriters{0};
    std::atomic<uint16_t> mActiveReaders{0};

  private:
    static constexpr unsigned long kBudget = 2048;  // sectors of a unit outside one-at-a-time mode

    TASK_ID mWriterIds[kWriters] = {};
    TASK_ID mReaderIds[kReaders] = {};

    Dispatcher();

    void writeBehind(PostWriteElem& unit);
    void throttle(PostWriteElem& unit);

    TopEnd* pTopEnd = nullptr;
    WriteJournal* pWriteJournal = nullptr;
    CATManager* pCATManager = nullptr;
    HRManager* pHRManager = nullptr;
    J1Tag* pJ1Tag = nullptr;
    SEM_ID mWriteToken = nullptr;
};

// "threadActivity": the active readers and writers.
int threadActivityCommandHandler(int argc, char** argv, std::ostream& out);
