// The journal's diagnostics: its timings report, the dump of its image and open sets, the dump of
// one set's writes, and the byte-by-byte comparison of the DRAM and PSRAM copies ("checkJ2"). None
// of them changes the journal.
#include <cinttypes>
#include <cstdint>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "journal/J2AddressDecoder.h"
#include "journal/J2Internal.h"
#include "journal/J2Manager.h"
#include "journal/J2set.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"
#include "util/Traces.h"

using j2::address;

namespace {

// Prints addresses and other words as the dump shows them: "0x" is the caller's.
struct Hex {
    // Wide enough for a pointer as well as for the 32-bit, 16-bit and single-byte words the dumps
    // pass in.
    unsigned long long value;
};
// Sets the stream back to lower case and decimal after the number, so counts printed next in the
// same chain stay decimal. A value of 2748 comes out as ABC, without leading zeros. The base the
// stream had before is not remembered: it is decimal afterwards in any case.
std::ostream& operator<<(std::ostream& os, Hex hex) {
    return os << std::hex << std::uppercase << hex.value << std::nouppercase << std::dec;
}
Hex hexOf(void const* pointer) {
    return Hex{address(pointer)};
}

// Any word other than the current signature counts as legacy; nothing checks that it is a known
// older one.
char const* versionOf(uint32_t magic) {
    return magic == J2signature ? " (CURRENT)" : " (LEGACY)";
}

// The outcome goes to the journal's traces, not to the console stream, and the answer is 0 even
// when the copies differ. The lock is asked for because a console call does not come from inside a
// commit.
int checkJ2CommandHandler(int, char**, std::ostream&) {
    J2Manager::GetInstance()->checkJ2(false, true);
    return 0;
}

ConsoleCommand checkJ2Command("checkJ2", "Compares the DRAM and PSRAM copies of the J2",
                              checkJ2CommandHandler);

}  // namespace

void J2Manager::PerfInfo(std::ostream& out, bool brief, bool reset) {
    struct Timing {
        char const* heading;
        // A reference, so that a reset clears the journal's own accumulator and not a copy in this
        // table.
        PerfAccumulator& accumulator;
    };
    Timing const timings[] = {
        {"J2Manager Playout timings:", mPlayoutPerf},
        {"J2Manager disk flushes:", mDiskFlushPerf},
        {"J2Manager write timings:", mWritePerf},
        {"J2Manager commit timings:", mCommitPerf},
        {"J2Manager copy to NVRAM timings:", mCopyToNvramPerf},
        {"J2Manager journal parse timings:", mJournalParsePerf},
    };
    for (Timing const& timing : timings) {
        // The lock covers just the clearing and the copying; the slow printing works on the copy
        // after it is let go. Each timing is copied on its own, so two rows may stem from slightly
        // different moments.
        taskRtpLock();
        if (reset) {
            timing.accumulator.Clear();
        }
        PerfAccumulator const copy = timing.accumulator;
        taskRtpUnlock();
        // A reset call prints nothing: it clears each timing and leaves the stream untouched.
        if (!reset) {
            out << timing.heading << "\n";
            copy.Dump(out, !brief, 1);
        }
    }
}

// Takes its locks one after another, never two at once: softLock for the journalettes,
// buildListLock for the open sets, none while decoding, softLock again for the committed chains.
// The parts are therefore not one snapshot. A set shown as open may appear again as committed, and
// one that commit has just unlinked may show in neither list.
std::ostream& J2Manager::Dump(std::ostream& out, bool detail) {
    out << "J2 is MIRRORED into DRAM. This content is from DRAM\n"
        << "DRAM journal at 0x" << hexOf(j2dram) << "\n"
        << "PSRAM journal at 0x" << hexOf(j2psram) << "\n";
    if (psramSuspect) {
        out << "*** J2 THINKS PSRAM MIGHT BE BAD, CHECK WITH SM TO BE SURE ***\n";
    }
    if (j2soft != nullptr) {
        LockObject::ExclusiveLockInstance image(&softLock);
        dumpJournalettes(out);
    }
    // The decoder takes the disk pack's and the zone layer's locks, which come before the build
    // list: the open sets are printed aside under it and their writes decoded after it is let go.
    std::ostringstream openSets;
    // Each entry keeps a write's slot and address and the offset in the text where its decoded
    // account belongs.
    std::vector<PendingDecode> decodes;
    {
        LockObject::SharedLockInstance sets(&buildListLock);
        dumpOpenSets(openSets, detail, decodes);
    }
    std::string const text = openSets.str();
    std::size_t printed = 0;
    // Weaves the decoder's output into the saved text. With 300 characters and entries at 120 and
    // 250, it writes 0 to 119, the first account, 120 to 249, the second account, and leaves 250
    // to 299 to the write after the loop.
    for (PendingDecode const& decode : decodes) {
        out.write(text.data() + printed, static_cast<std::streamsize>(decode.at - printed));
        printed = decode.at;
        J2AddressDecoder::Run(out, decode.drive, decode.lba);
    }
    // With no entries, as in a dump without detail, this prints the whole text, since printed is
    // still 0.
    out.write(text.data() + printed, static_cast<std::streamsize>(text.size() - printed));
    if (j2soft == nullptr) {
        out << "NVRAM NOT INITIALISED!\n";
        return out;
    }
    // Held to the end of the function: commits change the chains and the extra-view references
    // under this same lock.
    LockObject::ExclusiveLockInstance image(&softLock);
    dumpCommittedSets(out, detail);
    return out;
}

// The caller holds softLock and has checked that j2soft is not null.
void J2Manager::dumpJournalettes(std::ostream& out) {
    uint32_t const version = j2soft->soft.magic;
    out << "journal version = 0x" << Hex{version} << versionOf(version) << "\n";
    for (unsigned j = 0; j < MAX_NUMBER_OF_DRIVES; ++j) {
        J2diskHeader const& header = diskHeader(j);
        if (header.magic != J2signature) {
            out << "Disk " << j << " is not in soft journal\n";
            continue;
        }
        out << "Disk " << j << (header.valid != 0 ? " PRESENT " : " MISSING ")
            << (header.clean != 0 ? "CLEAN " : "DIRTY ")
            << ((criticalSlots.load() >> j) & 1 ? "CRITICAL " : "") << "\tctrl space = " << space[j].ctrl
            << ", payload space = " << space[j].payload << ", journalette sig = 0x" << Hex{header.magic}
            << versionOf(header.magic) << "\n"
            << "\tpayload ABS = 0x" << hexOf(location[j].payload) << ", REL = 0x" << Hex{header.payload}
            << ", ctrl ABS = 0x" << hexOf(location[j].journalette) << ", REL = 0x" << Hex{header.journalette}
            << "\n";
    }
    out << "\t-------------------------------------------------------\n";
}

// The caller holds buildListLock, under which commit unlinks a set before it later deletes it;
// without the lock the walk could follow a freed set.
void J2Manager::dumpOpenSets(std::ostringstream& out, bool detail, std::vector<PendingDecode>& decodes) {
    taskRtpLock();
    uint32_t const globalId = IOTracker::iotGlobalId;
    taskRtpUnlock();
    out << "Global transaction ID = 0x" << Hex{globalId} << "\n"
        << "syncCount = " << syncCount.load() << "\n"
        << "Sets in progress:\n"
        << std::string(17, '-') << "\n";
    for (J2set* set = setsInProgress; set != nullptr; set = set->mNext) {
        out << "\tset = 0x" << hexOf(set) << ", trans ID = 0x" << Hex{set->mSetID} << "\n";
        if (set->hasFlag(J2set::FLUSH)) {
            out << "\tFLUSH FLAG\n";
        }
        if (set->hasFlag(J2set::SYNC)) {
            out << "\tSYNC FLAG\n";
        }
        if (set->extraClids.empty()) {
            out << "\tNO EXTRA CLIDS\n";
        } else if (!detail) {
            unsigned extras = 0;
            for (clidTracker::elem* e = set->extraClids.mFirst; e != nullptr; e = e->mNext) {
                ++extras;
            }
            out << "\t" << extras << " extra CLIDs\n";
        } else {
            out << "\tExtra CLIDs...";
            for (clidTracker::elem* e = set->extraClids.mFirst; e != nullptr; e = e->mNext) {
                out << " 0x" << hexOf(e->mClid);
            }
            out << "\n";
        }
        if (detail) {
            for (unsigned slot = 0; slot < MAX_NUMBER_OF_DRIVES; ++slot) {
                // The lines carry no slot number; they run in slot order, starting with slot 0.
                out << "\tneed->ctrl = " << set->need[slot].ctrl
                    << "\tneed->payload = " << set->need[slot].payload << "\n";
            }
            // Handing over the list defers the decoding, because buildListLock is held here.
            dumpWrites(out, set, &decodes);
        }
    }
}

void J2Manager::dumpCommittedSets(std::ostream& out, bool detail) {
    out << "Sets in NVRAM:\n" << std::string(21, '-') << "\n";
    for (unsigned j = 0; j < MAX_NUMBER_OF_DRIVES; ++j) {
        out << "Checking for disk " << j << " of " << MAX_NUMBER_OF_DRIVES << "\n";
        for (AtomicSet* set : chain(j)) {
            out << "Atomic set ID = 0x" << Hex{set->setID} << ", for disk " << diskHeader(j).diskNum
                << ", numTran = " << set->numTran << ", trans = 0x" << hexOf(&set->tran[0]);
            // 0 stands for no extra views. closeSet stores the reference in the head of the lowest
            // slot that has records, so a set over slots 1 and 3 shows its extras under slot 1
            // alone.
            uint32_t const extrasReference = set->extraClids;
            if (extrasReference != 0) {
                out << " set->extraClids=" << extrasReference;
            }
            dumpExtraViews(out, mExtraReferences.peek(extrasReference), detail);
            out << "\n";
            for (uint16_t k = 0; k < set->numTran; ++k) {
                J2Transaction const& record = set->tran[k];
                // storeRecord counts the offset in sectors from the start of the journalette, not
                // of its payload area: offset 10 lies ten sectors past that start.
                unsigned char const* const payload =
                    location[j].journalette + size_t(record.payloadOffset) * kJ2SectorSize;
                // The sector count is printed raw, so a write with an injected error shows the
                // kJ2InjectedError bit on top of its count. The clid here is the number
                // mViewReferences gave the view, not an address as in the dump of open sets.
                out << k << " => lba = 0x" << Hex{record.lba} << " : numSecs = 0x" << Hex{record.numSecs}
                    << " : payload = 0x" << hexOf(payload) << " : clid = 0x" << Hex{record.clid} << "\n";
            }
        }
    }
}

// A committed set's extra cache views: their number, or with detail their addresses.
void J2Manager::dumpExtraViews(std::ostream& out, clidTracker const* extras, bool detail) {
    // A null tracker counts as empty, so the detailed branch below reaches extras only when it is
    // not null.
    unsigned count = 0;
    for (clidTracker::elem const* e = extras != nullptr ? extras->mFirst : nullptr; e != nullptr;
         e = e->mNext) {
        ++count;
    }
    if (!detail) {
        out << ", " << count << " CLIDs";
    } else if (count == 0) {
        out << ", 0 CLIDs";
    } else {
        out << " CLIDS =>";
        for (clidTracker::elem const* e = extras->mFirst; e != nullptr; e = e->mNext) {
            out << " 0x" << hexOf(e->mClid);
        }
    }
}

// Decodes each write on the spot, so the caller must not hold buildListLock; commit has released
// it by the time it reports a large set.
void J2Manager::DumpTrans(std::ostream& out, J2set* set) {
    dumpWrites(out, set, nullptr);
}

void J2Manager::dumpWrites(std::ostream& out, J2set* set, std::vector<PendingDecode>* decodes) {
    for (J2subTran* write = set->mFirst; write != nullptr; write = write->mNext) {
        out << "\t  ==> : subtran \t: 0x" << hexOf(write) << "\n"
            << "\t  ==> : next \t\t: 0x" << hexOf(write->mNext) << "\n"
            << "\t  ==> : DataWindow \t: 0x" << hexOf(&write->mData) << "\n"
            << "\t  ==> : clid \t\t: 0x" << hexOf(write->clid) << "\n"
            << "\t  ==> : num secs \t: " << write->mData.GetLength() / kJ2SectorSize << "\n"
            << "\t  ==> : LBA \t\t: 0x" << Hex{write->lba} << "\n"
            << "\t  ==> : Drive \t\t: " << write->drive << "\n";
        if (decodes != nullptr) {
            // The write position of the string stream equals the length of the text so far, which
            // makes it a valid offset into the final string. It is taken before the blank line, so
            // the account lands between the drive line and that blank line.
            out.flush();
            decodes->push_back({static_cast<std::size_t>(out.tellp()), write->drive, write->lba});
        } else {
            J2AddressDecoder::Run(out, write->drive, write->lba);
        }
        out << "\n";
    }
}

// Pass takeLock as false only when softLock is already held. Without the lock, a commit that has
// written DRAM but not yet PSRAM would show up as differences. The quiet flag drops the progress
// and success messages; differences are traced regardless.
bool J2Manager::checkJ2(bool quiet, bool takeLock) {
    if (!initialized) {
        j2TraceAllError << "J2::checkJ2: NVRAM NOT INITIALISED!" << std::endl;
        return false;
    }
    if (takeLock) {
        softLock.LockExclusive();
    }
    if (!quiet) {
        j2TraceAllInfo << "J2::checkJ2: verifying from PSRAM 0x" << hexOf(j2psram) << " to DRAM 0x"
                       << hexOf(j2dram) << std::endl;
    }
    // Counts differing bytes. The loop does not stop at the first one: three differences give
    // three trace lines and a summary of 3 errors.
    uint32_t errors = 0;
    for (uint32_t i = 0; i < J2PARTITIONSZ; ++i) {
        if (j2psram[i] == j2dram[i]) {
            continue;
        }
        ++errors;
        // Hex widens each byte to a number, so 65 prints as 41 and not as the character A.
        j2TraceAllError << "J2::checkJ2: compare between PSRAM @ 0x" << hexOf(j2psram + i) << " and DRAM @ 0x"
                        << hexOf(j2dram + i) << " : 0x" << Hex{j2psram[i]} << " != 0x" << Hex{j2dram[i]}
                        << std::endl;
    }
    if (takeLock) {
        softLock.LockRelease();
    }
    if (errors == 0 && !quiet) {
        j2TraceAllInfo << "J2::checkJ2: compare passed with no errors" << std::endl;
    } else if (errors != 0) {
        j2TraceAllError << "J2::checkJ2: compare FAILED with " << errors << " errors out of " << J2PARTITIONSZ
                        << " checks" << std::endl;
    }
    return errors == 0;
}
