/*
 * Constructs the system's global Trace objects, each from a module string, a level string, a type
 * string and a flag that says whether the stream starts enabled. The definitions share
 * init_priority(102), a GCC attribute under which a lower number is constructed earlier and an
 * object without the attribute comes after all numbered ones. A module object with static storage
 * and no priority of its own can therefore write to its stream from its constructor. Modules reach
 * the streams through the extern declarations in the included header, so a stream needs a
 * declaration there and a definition here with the same spelling. There is no function in this
 * unit: its whole work is done during static initialisation, before main.
 */
#include "util/Traces.h"

// Defined after the console trace, before the modules that write to them.

// "cachemanager"
Trace cacheTraceErrorFlow __attribute__((init_priority(102))) ("cachemanager", "error", "flow", true);
// The one error stream that starts disabled. It has its own type string, "splay", and its own
// flag, so the module's error flow stream above starts enabled while this one starts silent.
Trace cacheTraceErrorSplay __attribute__((init_priority(102))) ("cachemanager", "error", "splay", false);
// Objects of equal priority within one translation unit are constructed in the order of their
// definitions and destroyed in the reverse order. Across translation units, the order between
// objects of the same priority is not fixed, so a global elsewhere that also uses 102 can't count
// on these streams being ready in its constructor.
Trace cacheTraceVRBLFlow __attribute__((init_priority(102))) ("cachemanager", "vrbl", "flow", false);
Trace cacheTraceVRBMFlow __attribute__((init_priority(102))) ("cachemanager", "vrbm", "flow", false);
Trace cacheTraceVRBHFlow __attribute__((init_priority(102))) ("cachemanager", "vrbh", "flow", false);

// "cal"
Trace calTraceAllError __attribute__((init_priority(102))) ("cal", "error", "flow", true);
// The type string here is "flow" although the identifier says All. The constructor receives the
// strings and not the identifier, so go by the literals when looking for a stream by level and
// type.
Trace calTraceAllInfo __attribute__((init_priority(102))) ("cal", "info", "flow", true);
// This module has no vrbl stream, so its verbose output begins at vrbm and starts disabled.
Trace calTraceVrbmFlow __attribute__((init_priority(102))) ("cal", "vrbm", "flow", false);
Trace calTraceVrbhFlow __attribute__((init_priority(102))) ("cal", "vrbh", "flow", false);

// "catmanager"
Trace catmTraceErrorFlow __attribute__((init_priority(102))) ("catmanager", "error", "flow", true);
// The false in the last argument is the starting state. Here the error stream alone starts enabled
// and the three verbose levels start silent, a pattern many of the modules below repeat.
Trace catmTraceVRBLFlow __attribute__((init_priority(102))) ("catmanager", "vrbl", "flow", false);
Trace catmTraceVRBMFlow __attribute__((init_priority(102))) ("catmanager", "vrbm", "flow", false);
Trace catmTraceVRBHFlow __attribute__((init_priority(102))) ("catmanager", "vrbh", "flow", false);

// "clustermanager"
Trace cmTraceErrorFlow __attribute__((init_priority(102))) ("clustermanager", "error", "flow", true);
Trace cmTraceVRBLFlow __attribute__((init_priority(102))) ("clustermanager", "vrbl", "flow", false);
Trace cmTraceVRBMFlow __attribute__((init_priority(102))) ("clustermanager", "vrbm", "flow", false);
Trace cmTraceVRBHFlow __attribute__((init_priority(102))) ("clustermanager", "vrbh", "flow", false);
// Parsing and space each get a Trace object beside the vrbh flow stream. All three share module
// and level and differ in the type string, which is what tells them apart.
Trace cmTraceVRBHParsing __attribute__((init_priority(102))) ("clustermanager", "vrbh", "parsing", false);
Trace cmTraceVRBHSpace __attribute__((init_priority(102))) ("clustermanager", "vrbh", "space", false);

// "datacompactor"
Trace dcTraceErrorFlow __attribute__((init_priority(102))) ("datacompactor", "error", "flow", true);
Trace dcTraceVRBLFlow __attribute__((init_priority(102))) ("datacompactor", "vrbl", "flow", false);
Trace dcTraceVRBMFlow __attribute__((init_priority(102))) ("datacompactor", "vrbm", "flow", false);
Trace dcTraceVRBHFlow __attribute__((init_priority(102))) ("datacompactor", "vrbh", "flow", false);

// "deadlockwd"
Trace dlwdTraceErrorFlow __attribute__((init_priority(102))) ("deadlockwd", "error", "flow", true);
Trace dlwdTraceVRBLFlow __attribute__((init_priority(102))) ("deadlockwd", "vrbl", "flow", false);
Trace dlwdTraceVRBMFlow __attribute__((init_priority(102))) ("deadlockwd", "vrbm", "flow", false);
Trace dlwdTraceVRBHFlow __attribute__((init_priority(102))) ("deadlockwd", "vrbh", "flow", false);

// "default"
Trace debugTraceErrorFlow __attribute__((init_priority(102))) ("default", "error", "flow", true);
// The module string is "default" while the identifiers begin with debug, so a search for the
// module by its identifier prefix won't find the literal.
Trace debugTraceVRBLFlow __attribute__((init_priority(102))) ("default", "vrbl", "flow", false);
Trace debugTraceVRBMFlow __attribute__((init_priority(102))) ("default", "vrbm", "flow", false);
Trace debugTraceVRBHFlow __attribute__((init_priority(102))) ("default", "vrbh", "flow", false);

// "dlbamdtracker"
Trace dlbamdtTraceErrorFlow __attribute__((init_priority(102))) ("dlbamdtracker", "error", "flow", true);
// Here vrbl is split by direction, read and write, and vrbh by entry and exit. There is no verbose
// flow stream, so a new message in this module has to fit one of these types or bring a new stream
// with it.
Trace dlbamdtTraceVRBLRead __attribute__((init_priority(102))) ("dlbamdtracker", "vrbl", "read", false);
Trace dlbamdtTraceVRBLWrite __attribute__((init_priority(102))) ("dlbamdtracker", "vrbl", "write", false);
Trace dlbamdtTraceVRBHEntry __attribute__((init_priority(102))) ("dlbamdtracker", "vrbh", "entry", false);
Trace dlbamdtTraceVRBHExit __attribute__((init_priority(102))) ("dlbamdtracker", "vrbh", "exit", false);

// "dm"
Trace DMTraceErrorFlow __attribute__((init_priority(102))) ("dm", "error", "flow", true);
// The one stream whose type string is "all"; the info streams of the other modules use "flow".
// Code that picks out info streams by the type "flow" would pass this one over.
Trace DMTraceInfoAll __attribute__((init_priority(102))) ("dm", "info", "all", true);
Trace DMTraceVRBLFlow __attribute__((init_priority(102))) ("dm", "vrbl", "flow", false);
Trace DMTraceVRBMFlow __attribute__((init_priority(102))) ("dm", "vrbm", "flow", false);
Trace DMTraceVRBHFlow __attribute__((init_priority(102))) ("dm", "vrbh", "flow", false);
// Read and write sit at vrbh in this module, whereas the tracker modules also have them at vrbl.
Trace DMTraceVRBHRead __attribute__((init_priority(102))) ("dm", "vrbh", "read", false);
Trace DMTraceVRBHWrite __attribute__((init_priority(102))) ("dm", "vrbh", "write", false);

// "dpm"
Trace dpmTraceVrblFlow __attribute__((init_priority(102))) ("dpm", "vrbl", "flow", true);
// The vrbl stream above starts enabled in this module, so vrbm is the first level that starts
// silent here.
Trace dpmTraceVrbmFlow __attribute__((init_priority(102))) ("dpm", "vrbm", "flow", false);
Trace dpmTraceVrbhFlow __attribute__((init_priority(102))) ("dpm", "vrbh", "flow", false);
// "superhigh" is a level string of its own, with the type "flow". Apart from this module, hrm is
// the one that uses it, and both streams start disabled.
Trace dpmTraceSuperHigh __attribute__((init_priority(102))) ("dpm", "superhigh", "flow", false);
Trace dpmTraceAllWarn __attribute__((init_priority(102))) ("dpm", "warn", "flow", true);
Trace dpmTraceAllError __attribute__((init_priority(102))) ("dpm", "error", "flow", true);
Trace dpmTraceAllInfo __attribute__((init_priority(102))) ("dpm", "info", "flow", true);

// "dud"
Trace dudTraceErrorFlow __attribute__((init_priority(102))) ("dud", "error", "flow", true);
// Starts enabled, unlike most vrbl streams, so vrbl messages of this module are on from
// construction without anyone switching them on.
Trace dudTraceVRBLFlow __attribute__((init_priority(102))) ("dud", "vrbl", "flow", true);
Trace dudTraceVRBMFlow __attribute__((init_priority(102))) ("dud", "vrbm", "flow", false);
Trace dudTraceVRBHFlow __attribute__((init_priority(102))) ("dud", "vrbh", "flow", false);
// The type "data" separates this stream from the vrbh flow stream above. hostappmanager and
// zonemanager make the same split, also at vrbh and also disabled at the start.
Trace dudTraceVRBHData __attribute__((init_priority(102))) ("dud", "vrbh", "data", false);

// "epm"
Trace epTraceAllError __attribute__((init_priority(102))) ("epm", "error", "flow", true);
Trace epTraceAllInfo __attribute__((init_priority(102))) ("epm", "info", "flow", true);
// The module's single verbose stream: it has neither vrbl nor vrbh. The identifier must keep the
// exact spelling of its extern declaration, because renaming one side alone leaves the users of
// the other name unresolved at link time.
Trace epTraceVrmbFlow __attribute__((init_priority(102))) ("epm", "vrbm", "flow", false);

// "ErrorInjection"
Trace injectionTrace __attribute__((init_priority(102))) ("ErrorInjection", "error", "flow", true);

// "eventlog"
Trace ELTraceErrorFlow __attribute__((init_priority(102))) ("eventlog", "error", "flow", true);
Trace ELTraceVRBLFlow __attribute__((init_priority(102))) ("eventlog", "vrbl", "flow", false);
Trace ELTraceVRBMFlow __attribute__((init_priority(102))) ("eventlog", "vrbm", "flow", false);
Trace ELTraceVRBHFlow __attribute__((init_priority(102))) ("eventlog", "vrbh", "flow", false);

// "hlbatracker"
Trace hlbatTraceErrorFlow __attribute__((init_priority(102))) ("hlbatracker", "error", "flow", true);
// "low" is a type string here and not a level; the level of this stream is vrbl.
Trace hlbatTraceVRBLLow __attribute__((init_priority(102))) ("hlbatracker", "vrbl", "low", false);
// Read and write each exist at vrbl, vrbm and vrbh, which makes six separate Trace objects, each
// created with its own flag set to false.
Trace hlbatTraceVRBLRead __attribute__((init_priority(102))) ("hlbatracker", "vrbl", "read", false);
Trace hlbatTraceVRBLWrite __attribute__((init_priority(102))) ("hlbatracker", "vrbl", "write", false);
Trace hlbatTraceVRBMRead __attribute__((init_priority(102))) ("hlbatracker", "vrbm", "read", false);
Trace hlbatTraceVRBMWrite __attribute__((init_priority(102))) ("hlbatracker", "vrbm", "write", false);
// The type "zeros" occurs at this level alone, so it has no vrbl or vrbh counterpart to fall back
// on.
Trace hlbatTraceVRBMZeros __attribute__((init_priority(102))) ("hlbatracker", "vrbm", "zeros", false);
Trace hlbatTraceVRBHEntry __attribute__((init_priority(102))) ("hlbatracker", "vrbh", "entry", false);
Trace hlbatTraceVRBHExit __attribute__((init_priority(102))) ("hlbatracker", "vrbh", "exit", false);
Trace hlbatTraceVRBHRead __attribute__((init_priority(102))) ("hlbatracker", "vrbh", "read", false);
Trace hlbatTraceVRBHWrite __attribute__((init_priority(102))) ("hlbatracker", "vrbh", "write", false);

// "hostappmanager"
Trace hamTraceErrorFlow __attribute__((init_priority(102))) ("hostappmanager", "error", "flow", true);
Trace hamTraceInfoFlow __attribute__((init_priority(102))) ("hostappmanager", "info", "flow", true);
// Starts enabled together with the error and info streams above, which leaves vrbm and the two
// vrbh streams as the silent ones.
Trace hamTraceVRBLFlow __attribute__((init_priority(102))) ("hostappmanager", "vrbl", "flow", true);
Trace hamTraceVRBMFlow __attribute__((init_priority(102))) ("hostappmanager", "vrbm", "flow", false);
Trace hamTraceVRBHFlow __attribute__((init_priority(102))) ("hostappmanager", "vrbh", "flow", false);
Trace hamTraceVRBHData __attribute__((init_priority(102))) ("hostappmanager", "vrbh", "data", false);

// "hrm"
Trace hrmTraceErrorFlow __attribute__((init_priority(102))) ("hrm", "error", "flow", true);
Trace hrmTraceWarnFlow __attribute__((init_priority(102))) ("hrm", "warn", "flow", true);
Trace hrmTraceInfoFlow __attribute__((init_priority(102))) ("hrm", "info", "flow", true);
// Error, warn, info and vrbl start enabled here, so four of the module's seven streams are on from
// construction; vrbm, vrbh and superhigh start disabled.
Trace hrmTraceVRBLFlow __attribute__((init_priority(102))) ("hrm", "vrbl", "flow", true);
Trace hrmTraceVRBMFlow __attribute__((init_priority(102))) ("hrm", "vrbm", "flow", false);
Trace hrmTraceVRBHFlow __attribute__((init_priority(102))) ("hrm", "vrbh", "flow", false);
Trace hrmTraceSuperHighFlow __attribute__((init_priority(102))) ("hrm", "superhigh", "flow", false);

// "j1"
Trace j1TraceErrorFlow __attribute__((init_priority(102))) ("j1", "error", "flow", true);
// "info" is the type here and the level is vrbl, so this stream does not belong with the
// info-level streams of other modules. It is the one verbose stream of j1 that starts enabled.
Trace j1TraceVRBLInfo __attribute__((init_priority(102))) ("j1", "vrbl", "info", true);
// The type "coal" exists at vrbl alone, while journal, tags and write below are repeated at vrbl,
// vrbm and vrbh, giving nine streams for three types.
Trace j1TraceVRBLCoal __attribute__((init_priority(102))) ("j1", "vrbl", "coal", false);
Trace j1TraceVRBLJournal __attribute__((init_priority(102))) ("j1", "vrbl", "journal", false);
Trace j1TraceVRBLTags __attribute__((init_priority(102))) ("j1", "vrbl", "tags", false);
Trace j1TraceVRBLWrite __attribute__((init_priority(102))) ("j1", "vrbl", "write", false);
Trace j1TraceVRBMJournal __attribute__((init_priority(102))) ("j1", "vrbm", "journal", false);
Trace j1TraceVRBMTags __attribute__((init_priority(102))) ("j1", "vrbm", "tags", false);
Trace j1TraceVRBMWrite __attribute__((init_priority(102))) ("j1", "vrbm", "write", false);
Trace j1TraceVRBHJournal __attribute__((init_priority(102))) ("j1", "vrbh", "journal", false);
Trace j1TraceVRBHTags __attribute__((init_priority(102))) ("j1", "vrbh", "tags", false);
Trace j1TraceVRBHWrite __attribute__((init_priority(102))) ("j1", "vrbh", "write", false);

// "J2Manager"
Trace j2TraceAllError __attribute__((init_priority(102))) ("J2Manager", "error", "flow", true);
Trace j2TraceAllInfo __attribute__((init_priority(102))) ("J2Manager", "info", "flow", true);
Trace j2TraceVrblFlow __attribute__((init_priority(102))) ("J2Manager", "vrbl", "flow", true);
// The one warn stream that starts disabled; those of dpm, hrm, rm and Sched start enabled.
// Warnings written here stay off until the stream is switched on, even though the vrbl stream
// above is already on.
Trace j2TraceAllWarn __attribute__((init_priority(102))) ("J2Manager", "warn", "flow", false);
Trace j2TraceVrbmFlow __attribute__((init_priority(102))) ("J2Manager", "vrbm", "flow", false);
Trace j2TraceVrbhFlow __attribute__((init_priority(102))) ("J2Manager", "vrbh", "flow", false);
Trace j2TraceErrorInj __attribute__((init_priority(102))) ("J2Manager", "vrbh", "flow", false);

// "layoutmanager"
Trace lmTraceErrorFlow __attribute__((init_priority(102))) ("layoutmanager", "error", "flow", true);
Trace lmTraceVRBLFlow __attribute__((init_priority(102))) ("layoutmanager", "vrbl", "flow", false);
Trace lmTraceVRBMFlow __attribute__((init_priority(102))) ("layoutmanager", "vrbm", "flow", false);
Trace lmTraceVRBHFlow __attribute__((init_priority(102))) ("layoutmanager", "vrbh", "flow", false);

// "ledman"
Trace ledTraceErrorFlow __attribute__((init_priority(102))) ("ledman", "error", "flow", true);
Trace ledTraceVRBLFlow __attribute__((init_priority(102))) ("ledman", "vrbl", "flow", false);
Trace ledTraceVRBMFlow __attribute__((init_priority(102))) ("ledman", "vrbm", "flow", false);
Trace ledTraceVRBHFlow __attribute__((init_priority(102))) ("ledman", "vrbh", "flow", false);

// "memorypool"
Trace MPTraceError __attribute__((init_priority(102))) ("memorypool", "error", "flow", true);
Trace MPTraceVRBLFlow __attribute__((init_priority(102))) ("memorypool", "vrbl", "flow", false);
Trace MPTraceVRBMFlow __attribute__((init_priority(102))) ("memorypool", "vrbm", "flow", false);
Trace MPTraceVRBHFlow __attribute__((init_priority(102))) ("memorypool", "vrbh", "flow", false);
// Allocation and deallocation have separate streams, so each has its own flag apart from the vrbh
// flow stream.
Trace MPTraceVRBHAlloc __attribute__((init_priority(102))) ("memorypool", "vrbh", "alloc", false);
Trace MPTraceVRBHDealloc __attribute__((init_priority(102))) ("memorypool", "vrbh", "dealloc", false);
Trace MPTraceVRBHEntry __attribute__((init_priority(102))) ("memorypool", "vrbh", "entry", false);

// "nvram"
Trace NVTraceErrorFlow __attribute__((init_priority(102))) ("nvram", "error", "flow", true);
Trace NVTraceVRBLFlow __attribute__((init_priority(102))) ("nvram", "vrbl", "flow", false);
Trace NVTraceVRBMFlow __attribute__((init_priority(102))) ("nvram", "vrbm", "flow", false);
Trace NVTraceVRBHFlow __attribute__((init_priority(102))) ("nvram", "vrbh", "flow", false);

// "powermanager"
Trace powerTraceErrorFlow __attribute__((init_priority(102))) ("powermanager", "error", "flow", true);
Trace powerTraceVRBLFlow __attribute__((init_priority(102))) ("powermanager", "vrbl", "flow", false);
Trace powerTraceVRBMFlow __attribute__((init_priority(102))) ("powermanager", "vrbm", "flow", false);
Trace powerTraceVRBHFlow __attribute__((init_priority(102))) ("powermanager", "vrbh", "flow", false);

// "rm"
Trace rmTraceErrorFlow __attribute__((init_priority(102))) ("rm", "error", "flow", true);
Trace rmTraceWarnFlow __attribute__((init_priority(102))) ("rm", "warn", "flow", true);
Trace rmTraceInfoFlow __attribute__((init_priority(102))) ("rm", "info", "flow", true);
// Unlike in hrm, which has the same error, warn and info set, vrbl starts disabled here.
Trace rmTraceVRBLFlow __attribute__((init_priority(102))) ("rm", "vrbl", "flow", false);
Trace rmTraceVRBMFlow __attribute__((init_priority(102))) ("rm", "vrbm", "flow", false);
Trace rmTraceVRBHFlow __attribute__((init_priority(102))) ("rm", "vrbh", "flow", false);

// "rmdtracker"
Trace rmdtTraceErrorFlow __attribute__((init_priority(102))) ("rmdtracker", "error", "flow", true);
// The same levels and types as in dlbamdtracker: read and write at vrbl, entry and exit at vrbh.
Trace rmdtTraceVRBLRead __attribute__((init_priority(102))) ("rmdtracker", "vrbl", "read", false);
Trace rmdtTraceVRBLWrite __attribute__((init_priority(102))) ("rmdtracker", "vrbl", "write", false);
Trace rmdtTraceVRBHEntry __attribute__((init_priority(102))) ("rmdtracker", "vrbh", "entry", false);
Trace rmdtTraceVRBHExit __attribute__((init_priority(102))) ("rmdtracker", "vrbh", "exit", false);

// "Sched"
Trace schedTraceAllError __attribute__((init_priority(102))) ("Sched", "error", "flow", true);
Trace schedTraceAllWarn __attribute__((init_priority(102))) ("Sched", "warn", "flow", true);
// Starts enabled; with no info stream in this module, vrbl is the level just below warn that is on
// from the start.
Trace schedTraceVrblFlow __attribute__((init_priority(102))) ("Sched", "vrbl", "flow", true);
Trace schedTraceVrbmFlow __attribute__((init_priority(102))) ("Sched", "vrbm", "flow", false);
Trace schedTraceVrbhFlow __attribute__((init_priority(102))) ("Sched", "vrbh", "flow", false);

// "scrub"
Trace scrubTraceErrorFlow __attribute__((init_priority(102))) ("scrub", "error", "flow", true);
Trace scrubTraceInfoFlow __attribute__((init_priority(102))) ("scrub", "info", "flow", true);
// There is no vrbl stream in this module, so below info the next level is vrbm, which starts
// disabled.
Trace scrubTraceVRBMFlow __attribute__((init_priority(102))) ("scrub", "vrbm", "flow", false);
Trace scrubTraceVRBHFlow __attribute__((init_priority(102))) ("scrub", "vrbh", "flow", false);

// "spmm"
Trace spmmTraceErrorFlow __attribute__((init_priority(102))) ("spmm", "error", "flow", true);
// Starts enabled, as does the vrbl stream of systemmanager below.
Trace spmmTraceVRBLFlow __attribute__((init_priority(102))) ("spmm", "vrbl", "flow", true);
Trace spmmTraceVRBMFlow __attribute__((init_priority(102))) ("spmm", "vrbm", "flow", false);
Trace spmmTraceVRBHFlow __attribute__((init_priority(102))) ("spmm", "vrbh", "flow", false);

// "systemmanager"
Trace smTraceErrorFlow __attribute__((init_priority(102))) ("systemmanager", "error", "flow", true);
Trace smTraceVRBLFlow __attribute__((init_priority(102))) ("systemmanager", "vrbl", "flow", true);
Trace smTraceVRBMFlow __attribute__((init_priority(102))) ("systemmanager", "vrbm", "flow", false);
Trace smTraceVRBHFlow __attribute__((init_priority(102))) ("systemmanager", "vrbh", "flow", false);

// "watchdog"
Trace wdTraceErrorFlow __attribute__((init_priority(102))) ("watchdog", "error", "flow", true);
// Back to the quiet pattern: vrbl starts disabled here, so the error stream is the one that is on
// from construction.
Trace wdTraceVRBLFlow __attribute__((init_priority(102))) ("watchdog", "vrbl", "flow", false);
Trace wdTraceVRBMFlow __attribute__((init_priority(102))) ("watchdog", "vrbm", "flow", false);
Trace wdTraceVRBHFlow __attribute__((init_priority(102))) ("watchdog", "vrbh", "flow", false);

// "zmdtracker"
Trace zmdtTraceErrorFlow __attribute__((init_priority(102))) ("zmdtracker", "error", "flow", true);
Trace zmdtTraceVRBLRead __attribute__((init_priority(102))) ("zmdtracker", "vrbl", "read", false);
Trace zmdtTraceVRBLWrite __attribute__((init_priority(102))) ("zmdtracker", "vrbl", "write", false);
// Unlike dlbamdtracker and rmdtracker, this tracker has a vrbm flow stream, next to the read and
// write streams at vrbl.
Trace zmdtTraceVRBMFlow __attribute__((init_priority(102))) ("zmdtracker", "vrbm", "flow", false);
Trace zmdtTraceVRBHEntry __attribute__((init_priority(102))) ("zmdtracker", "vrbh", "entry", false);

// "zonemanager"
Trace zoneTraceErrorFlow __attribute__((init_priority(102))) ("zonemanager", "error", "flow", true);
Trace zoneTraceVRBLFlow __attribute__((init_priority(102))) ("zonemanager", "vrbl", "flow", false);
Trace zoneTraceVRBMFlow __attribute__((init_priority(102))) ("zonemanager", "vrbm", "flow", false);
Trace zoneTraceVRBHFlow __attribute__((init_priority(102))) ("zonemanager", "vrbh", "flow", false);
// Shares module and level with the vrbh flow stream above and is told apart by its type alone, so
// two streams of one module must not be given the same three strings if they are to be
// distinguished by them.
Trace zoneTraceVRBHData __attribute__((init_priority(102))) ("zonemanager", "vrbh", "data", false);
