// Every trace stream of the system, one global Trace per module, level and type, defined in one
// place so each module only uses its own; the scavenger's channels, which the layers above util
// share, live in cat/ClusterScavengerTraces.h, below all their writers. Names follow module, level
// and type; the error, warn and info streams are mostly created enabled and the verbose ones
// disabled.
// Written from any task.
#pragma once

#include "util/Trace.h"

// "cachemanager": CacheRangeTracker.
extern Trace cacheTraceErrorFlow;
extern Trace cacheTraceErrorSplay;
extern Trace cacheTraceVRBLFlow;
extern Trace cacheTraceVRBMFlow;
extern Trace cacheTraceVRBHFlow;

// "cal": CalServ.
extern Trace calTraceAllError;
extern Trace calTraceAllInfo;
extern Trace calTraceVrbmFlow;
extern Trace calTraceVrbhFlow;

// "catmanager": CATManager.
extern Trace catmTraceErrorFlow;
extern Trace catmTraceVRBLFlow;
extern Trace catmTraceVRBMFlow;
extern Trace catmTraceVRBHFlow;

// "clustermanager": ClusterManager.
extern Trace cmTraceErrorFlow;
extern Trace cmTraceVRBLFlow;
extern Trace cmTraceVRBMFlow;
extern Trace cmTraceVRBHFlow;
extern Trace cmTraceVRBHParsing;
extern Trace cmTraceVRBHSpace;

// "datacompactor": DataCompactor.
extern Trace dcTraceErrorFlow;
extern Trace dcTraceVRBLFlow;
extern Trace dcTraceVRBMFlow;
extern Trace dcTraceVRBHFlow;

// "deadlockwd": DeadlockWatchdog.
extern Trace dlwdTraceErrorFlow;
extern Trace dlwdTraceVRBLFlow;
extern Trace dlwdTraceVRBMFlow;
extern Trace dlwdTraceVRBHFlow;

// "default": DebugClass (debug console).
extern Trace debugTraceErrorFlow;
extern Trace debugTraceVRBLFlow;
extern Trace debugTraceVRBMFlow;
extern Trace debugTraceVRBHFlow;

// "dlbamdtracker": DiskLBAMetaDataTracker.
extern Trace dlbamdtTraceErrorFlow;
extern Trace dlbamdtTraceVRBLRead;
extern Trace dlbamdtTraceVRBLWrite;
extern Trace dlbamdtTraceVRBHEntry;
extern Trace dlbamdtTraceVRBHExit;

// "dm": DiskManager.
extern Trace DMTraceErrorFlow;
extern Trace DMTraceInfoAll;
extern Trace DMTraceVRBLFlow;
extern Trace DMTraceVRBMFlow;
extern Trace DMTraceVRBHFlow;
extern Trace DMTraceVRBHRead;
extern Trace DMTraceVRBHWrite;

// "dpm": DiskPackManager.
extern Trace dpmTraceVrblFlow;
extern Trace dpmTraceVrbmFlow;
extern Trace dpmTraceVrbhFlow;
extern Trace dpmTraceSuperHigh;
extern Trace dpmTraceAllWarn;
extern Trace dpmTraceAllError;
extern Trace dpmTraceAllInfo;

// "dud": DiskUtilizationDaemon.
extern Trace dudTraceErrorFlow;
extern Trace dudTraceVRBLFlow;
extern Trace dudTraceVRBMFlow;
extern Trace dudTraceVRBHFlow;
extern Trace dudTraceVRBHData;

// "epm": ErrorPolicy.
extern Trace epTraceAllError;
extern Trace epTraceAllInfo;
extern Trace epTraceVrmbFlow;

// "ErrorInjection": ErrorInjection.
extern Trace injectionTrace;

// "eventlog": EventLogManager.
extern Trace ELTraceErrorFlow;
extern Trace ELTraceVRBLFlow;
extern Trace ELTraceVRBMFlow;
extern Trace ELTraceVRBHFlow;

// "hlbatracker": HostLbaTracker.
extern Trace hlbatTraceErrorFlow;
extern Trace hlbatTraceVRBLLow;
extern Trace hlbatTraceVRBLRead;
extern Trace hlbatTraceVRBLWrite;
extern Trace hlbatTraceVRBMRead;
extern Trace hlbatTraceVRBMWrite;
extern Trace hlbatTraceVRBMZeros;
extern Trace hlbatTraceVRBHEntry;
extern Trace hlbatTraceVRBHExit;
extern Trace hlbatTraceVRBHRead;
extern Trace hlbatTraceVRBHWrite;

// "hostappmanager": HAManager.
extern Trace hamTraceErrorFlow;
extern Trace hamTraceInfoFlow;
extern Trace hamTraceVRBLFlow;
extern Trace hamTraceVRBMFlow;
extern Trace hamTraceVRBHFlow;
extern Trace hamTraceVRBHData;

// "hrm": USBTransport and USBHostRequest (host transport).
extern Trace hrmTraceErrorFlow;
extern Trace hrmTraceWarnFlow;
extern Trace hrmTraceInfoFlow;
extern Trace hrmTraceVRBLFlow;
extern Trace hrmTraceVRBMFlow;
extern Trace hrmTraceVRBHFlow;
extern Trace hrmTraceSuperHighFlow;

// "j1": J1Tag and WriteJournal.
extern Trace j1TraceErrorFlow;
extern Trace j1TraceVRBLInfo;
extern Trace j1TraceVRBLCoal;
extern Trace j1TraceVRBLJournal;
extern Trace j1TraceVRBLTags;
extern Trace j1TraceVRBLWrite;
extern Trace j1TraceVRBMJournal;
extern Trace j1TraceVRBMTags;
extern Trace j1TraceVRBMWrite;
extern Trace j1TraceVRBHJournal;
extern Trace j1TraceVRBHTags;
extern Trace j1TraceVRBHWrite;

// "J2Manager": J2Manager.
extern Trace j2TraceAllError;
extern Trace j2TraceAllInfo;
extern Trace j2TraceVrblFlow;
extern Trace j2TraceAllWarn;
extern Trace j2TraceVrbmFlow;
extern Trace j2TraceVrbhFlow;
extern Trace j2TraceErrorInj;

// "layoutmanager": LayoutManager.
extern Trace lmTraceErrorFlow;
extern Trace lmTraceVRBLFlow;
extern Trace lmTraceVRBMFlow;
extern Trace lmTraceVRBHFlow;

// "ledman": LEDMan.
extern Trace ledTraceErrorFlow;
extern Trace ledTraceVRBLFlow;
extern Trace ledTraceVRBMFlow;
extern Trace ledTraceVRBHFlow;

// "memorypool": MemoryPool.
extern Trace MPTraceError;
extern Trace MPTraceVRBLFlow;
extern Trace MPTraceVRBMFlow;
extern Trace MPTraceVRBHFlow;
extern Trace MPTraceVRBHAlloc;
extern Trace MPTraceVRBHDealloc;
extern Trace MPTraceVRBHEntry;

// "nvram": nvram.
extern Trace NVTraceErrorFlow;
extern Trace NVTraceVRBLFlow;
extern Trace NVTraceVRBMFlow;
extern Trace NVTraceVRBHFlow;

// "powermanager": DiskPowerManager.
extern Trace powerTraceErrorFlow;
extern Trace powerTraceVRBLFlow;
extern Trace powerTraceVRBMFlow;
extern Trace powerTraceVRBHFlow;

// "rm": RegionManager.
extern Trace rmTraceErrorFlow;
extern Trace rmTraceWarnFlow;
extern Trace rmTraceInfoFlow;
extern Trace rmTraceVRBLFlow;
extern Trace rmTraceVRBMFlow;
extern Trace rmTraceVRBHFlow;

// "rmdtracker": RegionMetaDataTracker.
extern Trace rmdtTraceErrorFlow;
extern Trace rmdtTraceVRBLRead;
extern Trace rmdtTraceVRBLWrite;
extern Trace rmdtTraceVRBHEntry;
extern Trace rmdtTraceVRBHExit;

// "Sched": Sched.
extern Trace schedTraceAllError;
extern Trace schedTraceAllWarn;
extern Trace schedTraceVrblFlow;
extern Trace schedTraceVrbmFlow;
extern Trace schedTraceVrbhFlow;

// "scrub": DataScrubber.
extern Trace scrubTraceErrorFlow;
extern Trace scrubTraceInfoFlow;
extern Trace scrubTraceVRBMFlow;
extern Trace scrubTraceVRBHFlow;

// "spmm": SystemPolicy.
extern Trace spmmTraceErrorFlow;
extern Trace spmmTraceVRBLFlow;
extern Trace spmmTraceVRBMFlow;
extern Trace spmmTraceVRBHFlow;

// "systemmanager": SystemManager.
extern Trace smTraceErrorFlow;
extern Trace smTraceVRBLFlow;
extern Trace smTraceVRBMFlow;
extern Trace smTraceVRBHFlow;

// "watchdog": Watchdog.
extern Trace wdTraceErrorFlow;
extern Trace wdTraceVRBLFlow;
extern Trace wdTraceVRBMFlow;
extern Trace wdTraceVRBHFlow;

// "zmdtracker": ZoneMetaDataTracker.
extern Trace zmdtTraceErrorFlow;
extern Trace zmdtTraceVRBLRead;
extern Trace zmdtTraceVRBLWrite;
extern Trace zmdtTraceVRBMFlow;
extern Trace zmdtTraceVRBHEntry;

// "zonemanager": ZoneTable and ZoneManager.
extern Trace zoneTraceErrorFlow;
extern Trace zoneTraceVRBLFlow;
extern Trace zoneTraceVRBMFlow;
extern Trace zoneTraceVRBHFlow;
extern Trace zoneTraceVRBHData;
