// The journal across crashes: child processes start the array on a box as kovd starts it, commit
// metadata and are killed (SIGKILL) at chosen stores into NVRAM or at random moments; the next
// start replays what NVRAM holds. The disks then hold every committed transaction whole, and the
// one in flight whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DiskManager.h"
#include "journal/J2Manager.h"
#include "platform/BoxLayout.h"
#include "platform/Kernel.h"
#include "platform/NvramWriter.h"
#include "platform/Tasks.h"
#include "services/IOTracker.h"
#include "support/Helpers.h"
#include "system/SystemManager.h"
#include "util/DataWindow.h"

namespace {

constexpr size_t kSector = 512;

// What a test writes into a sector: its seed, its place and a filler, so that a sector from
// another transaction, another place or a torn write is told apart.
std::vector<uint8_t> sectorOf(uint32_t seed, int slot, uint32_t lba) {
    std::vector<uint8_t> bytes(kSector);
    uint32_t word = seed ^ (uint32_t(slot) << 28) ^ (lba * 2654435761u);
    for (size_t i = 0; i < kSector; i += 4, word = word * 1664525u + 1013904223u) {
        std::memcpy(&bytes[i], &word, 4);
    }
    std::memcpy(&bytes[0], &seed, 4);
    return bytes;
}

// The soak's transactions: task t writes on slots t and t + 1 (mod 4), in an area of 64 sectors of
// its own, with a seed that names the round, the task and the transaction.
constexpr uint32_t kSoakTasks = 4;
struct SoakWrite {
    int slot;
    uint32_t lba;
    uint32_t sectors;
};
SoakWrite soakWrite(uint32_t task, std::mt19937& random) {
    int const slot = int((task + random() % 2) % 4);
    return {slot, 2000 + task * 256 + uint32_t(random() % 64), 1 + uint32_t(random() % 4)};
}
uint32_t soakSeed(uint32_t round, uint32_t task, uint32_t seq) {
    return round << 24 | task << 20 | seq;
}

// ---- In the child ----

// The array started on the box as kovd starts it; the journal is loaded after.
bool startArray(char const* box) {
    return kernelBind(box) == OK && SystemManager::GetInstance()->Initialize(false, false, false) &&
           J2Manager::GetInstance()->isLoaded();
}

// One metadata write of the seed's sectors through the disk manager, as a write-back sends it: its
// status.
StatusCode metadataWrite(IOTracker& t, int slot, uint32_t lba, uint32_t sectors, uint32_t seed) {
    IOTracker copy(t);
    copy.setMetaData();
    std::vector<uint8_t> bytes;
    for (uint32_t s = 0; s < sectors; ++s) {
        std::vector<uint8_t> const sector = sectorOf(seed, slot, lba + s);
        bytes.insert(bytes.end(), sector.begin(), sector.end());
    }
    DataWindow window(sectors, kSector, 0, sectors * kSector);
    DataBuffer buffer{uint32_t(bytes.size()), bytes.data()};
    if (StatusCode const filled = window.Write(buffer); filled != StatusCode::Success) {
        return filled;
    }
    return DiskManager::GetInstance()->WriteData(uint16_t(slot), window, lba, copy, 0);
}

void say(char const* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

// argv: box, "wrap" or "plain", the store to be killed at (0: none). Commits a set to slot 3, then
// a set touching slots 1 and 3, and is killed before any spill.
KOV_TEST_HELPER(journalCommitAndDie) {
    if (argc < 3 || !startArray(argv[0])) {
        return 2;
    }
    if (std::strcmp(argv[1], "wrap") == 0) {
        IOTracker::iotGlobalId = 0xFFFFFFFE;  // the first set gets 0xFFFFFFFF, the second 1
    }
    {
        IOTracker before(IOTracker::ReadWrite);
        if (metadataWrite(before, 3, 900, 1, 1) != StatusCode::Success ||
            before.commit() != StatusCode::Success) {
            return 9;
        }
    }
    if (std::atoi(argv[2]) > 0) {
        nvramFaultSet(std::string("kill ") + argv[2]);
    }
    IOTracker set(IOTracker::ReadWrite);
    if (metadataWrite(set, 1, 100, 2, 2) != StatusCode::Success ||
        metadataWrite(set, 3, 200, 1, 2) != StatusCode::Success || set.commit() != StatusCode::Success) {
        return 9;
    }
    say("committed");
    ::kill(::getpid(), SIGKILL);
    return 3;
}

// argv: box, then "commit" to commit one more set after the start. Prints whether the start left
// every journalette CLEAN.
KOV_TEST_HELPER(journalRestart) {
    if (argc < 1 || !startArray(argv[0])) {
        return 2;
    }
    say(J2Manager::GetInstance()->journalsClean() ? "all clean" : "dirty");
    if (argc >= 2 && std::strcmp(argv[1], "commit") == 0) {
        IOTracker t(IOTracker::ReadWrite);
        bool const written = metadataWrite(t, 0, 700, 1, 77) == StatusCode::Success;
        say(t.commit() == StatusCode::Success && written ? "commit ok" : "commit failed");
    }
    ::_exit(0);
}

// argv: box, round, log file. Four tasks commit transactions of one to three writes on two slots
// each, in an area of their own, while a fifth spills and syncs; every transaction is
// logged before it starts ("B") and once its commit has returned ("C"). Runs until killed.
KOV_TEST_HELPER(journalSoak) {
    if (argc < 3 || !startArray(argv[0])) {
        return 2;
    }
    uint32_t const round = uint32_t(std::atoi(argv[1]));
    int const log = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0600);
    auto line = [log](std::string const& text) { (void)!::write(log, text.data(), text.size()); };
    for (uint32_t task = 0; task < kSoakTasks; ++task) {
        kovtest::spawnTask("tSoak", [=] {
            std::mt19937 random(round * 100 + task);
            for (uint32_t seq = 1;; ++seq) {
                IOTracker t(IOTracker::ReadWrite);
                std::ostringstream begun;
                begun << "B " << task << " " << seq;
                int const writes = 1 + int(random() % 3);
                for (int w = 0; w < writes; ++w) {
                    SoakWrite const write = soakWrite(task, random);
                    begun << " " << write.slot << " " << write.lba << " " << write.sectors;
                    if (metadataWrite(t, write.slot, write.lba, write.sectors, soakSeed(round, task, seq)) !=
                        StatusCode::Success) {
                        return 9;
                    }
                }
                line(begun.str() + "\n");
                if (random() % 8 == 0) {
                    if (t.setFlushFlag() != StatusCode::Success) {
                        return 9;
                    }
                }
                if (t.commit() != StatusCode::Success) {
                    return 9;
                }
                line("C " + std::to_string(task) + " " + std::to_string(seq) + "\n");
            }
        });
    }
    // The box is too small for a pack, so the journal's flusher spills nothing: every third spill
    // here is the flusher's own kind, which an inhibit skips.
    kovtest::spawnTask("tSoakFlush", [] {
        J2Manager* const journal = J2Manager::GetInstance();
        for (int n = 0;; ++n) {
            taskDelay(1);
            switch (n % 3) {
                case 0:
                    journal->forceFlush(false);
                    break;
                case 1:
                    journal->sync();
                    break;
                default:
                    journal->forceFlush(true);
                    break;
            }
        }
    });
    say("running");
    for (;;) {
        ::pause();
    }
}

namespace {

class CrashJournal : public ::testing::Test {
  protected:
    void SetUp() override { newBox(); }
    void TearDown() override { kovtest::removeBox(mBox); }

    // A fresh box whose clock runs 20 times fast, so that each start's waits are short.
    void newBox() {
        if (!mBox.empty()) {
            kovtest::removeBox(mBox);
        }
        mBox = kovtest::makeBox(4, 64ull << 20);
        std::ofstream(box::kernelFile(mBox, "timescale")) << "20\n";
    }

    // Runs a helper to its end; its wait status and output.
    int run(std::vector<std::string> args, std::string* output = nullptr, double seconds = 60) {
        args.insert(args.begin(), {kovtest::selfPath(), "--kov-helper"});
        std::string const out = mBox + "/../child." + std::to_string(mRuns++) + ".out";
        kovtest::Child child;
        EXPECT_TRUE(child.start(args, {}, out));
        int const status = child.wait(seconds);
        if (output != nullptr) {
            *output = kovtest::readText(out);
        }
        return status;
    }

    std::vector<uint8_t> disk(int slot, uint32_t lba) const {
        std::vector<uint8_t> bytes(kSector);
        std::ifstream image(box::slotImage(mBox, slot), std::ios::binary);
        image.seekg(std::streamoff(lba) * std::streamoff(kSector));
        image.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(kSector));
        return bytes;
    }
    bool holds(int slot, uint32_t lba, uint32_t seed) const {
        return disk(slot, lba) == sectorOf(seed, slot, lba);
    }

    std::string mBox;
    int mRuns = 0;
};

bool killed(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
bool exitedOk(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Killed at each store of a commit touching slots 1 and 3 in turn (a fresh box each time), then
// started again: the set is on both disks or on neither, never on one.
TEST_F(CrashJournal, KilledAtEachStoreOfACommitTheSetIsReplayedToEveryDiskItTouchedOrToNone) {
    for (char const* variant : {"plain", "wrap"}) {
        bool reachedTheEnd = false;
        int committedFrom = 0;
        for (int store = 1; !reachedTheEnd && store < 40; ++store) {
            SCOPED_TRACE(std::string(variant) + ", killed at store " + std::to_string(store));
            newBox();
            std::string out;
            int const status = run({"journalCommitAndDie", mBox, variant, std::to_string(store)}, &out);
            ASSERT_TRUE(killed(status)) << status << "\n" << out;
            reachedTheEnd = out.find("committed") != std::string::npos;
            ASSERT_TRUE(exitedOk(run({"journalRestart", mBox}, &out))) << out;
            EXPECT_NE(out.find("all clean"), std::string::npos) << out;
            EXPECT_TRUE(holds(3, 900, 1)) << "the set before is replayed";
            bool const on1 = holds(1, 100, 2) && holds(1, 101, 2);
            bool const on3 = holds(3, 200, 2);
            EXPECT_EQ(on1, on3);
            EXPECT_TRUE(on1 || disk(1, 100) == std::vector<uint8_t>(kSector, 0));
            if (on1 && committedFrom == 0) {
                committedFrom = store;
            }
            EXPECT_EQ(on1, committedFrom != 0) << "once the commit point is passed it stays passed";
        }
        EXPECT_TRUE(reachedTheEnd);
        EXPECT_GT(committedFrom, 5) << "the data and control stores come before the markers";
    }
}

// Killed after its commits and before any spill: the next start writes every committed sector to
// the disks, leaves every journalette CLEAN, and the first commit after it succeeds at once.
TEST_F(CrashJournal, KilledBeforeAnySpillTheNextStartReplaysEverythingAndCommitsAtOnce) {
    std::string out;
    ASSERT_TRUE(killed(run({"journalCommitAndDie", mBox, "plain", "0"}, &out))) << out;
    ASSERT_NE(out.find("committed"), std::string::npos) << out;
    EXPECT_EQ(disk(3, 900), std::vector<uint8_t>(kSector, 0)) << "nothing was spilled";
    ASSERT_TRUE(exitedOk(run({"journalRestart", mBox, "commit"}, &out, 30))) << out;
    EXPECT_NE(out.find("all clean"), std::string::npos) << out;
    EXPECT_NE(out.find("commit ok"), std::string::npos) << out;
    EXPECT_TRUE(holds(3, 900, 1));
    EXPECT_TRUE(holds(1, 100, 2));
    EXPECT_TRUE(holds(1, 101, 2));
    EXPECT_TRUE(holds(3, 200, 2));
}

// One transaction of the soak's log: its writes, and whether its commit had returned.
struct Logged {
    uint32_t seq;
    std::vector<SoakWrite> writes;
    bool committed;
};

// The log's transactions per task, in order; a line cut short by the kill is left out.
std::map<uint32_t, std::vector<Logged>> readSoakLog(std::string const& path) {
    std::map<uint32_t, std::vector<Logged>> tasks;
    std::istringstream lines(kovtest::readText(path));
    std::string text;
    while (std::getline(lines, text)) {
        if (lines.eof()) {
            break;  // no line end: cut short
        }
        std::istringstream words(text);
        char kind = 0;
        uint32_t task = 0, seq = 0;
        words >> kind >> task >> seq;
        if (kind == 'B') {
            Logged logged{seq, {}, false};
            SoakWrite w{};
            while (words >> w.slot >> w.lba >> w.sectors) {
                logged.writes.push_back(w);
            }
            tasks[task].push_back(logged);
        } else if (kind == 'C' && !tasks[task].empty() && tasks[task].back().seq == seq) {
            tasks[task].back().committed = true;
        }
    }
    return tasks;
}

// Rounds of: the soak killed at a random moment, a start that replays, and a check of every
// sector the round wrote against the transactions whose commits returned.
TEST_F(CrashJournal, RandomKillsUnderCommitsAndSpillsLoseNoCommittedTransactionAndTearNone) {
    using Sector = std::pair<int, uint32_t>;
    std::map<Sector, std::vector<uint8_t>> model;  // what each sector holds; zeros when absent
    auto modelled = [&](Sector const& at) {
        auto const found = model.find(at);
        return found != model.end() ? found->second : std::vector<uint8_t>(kSector, 0);
    };
    std::mt19937 random(20261227);
    constexpr uint32_t kRounds = 5;
    for (uint32_t round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string const log = mBox + "/../soak." + std::to_string(round) + ".log";
        std::string const out = mBox + "/../soak." + std::to_string(round) + ".out";
        {
            kovtest::Child soak;
            ASSERT_TRUE(soak.start(
                {kovtest::selfPath(), "--kov-helper", "journalSoak", mBox, std::to_string(round), log}, {},
                out));
            ASSERT_TRUE(kovtest::eventually(
                [&] { return kovtest::readText(out).find("running") != std::string::npos; }, 60))
                << kovtest::readText(out);
            ::usleep(useconds_t(50000 + random() % 350000));
            soak.signal(SIGKILL);
            ASSERT_TRUE(killed(soak.wait(30)));
        }
        std::string started;
        ASSERT_TRUE(exitedOk(run({"journalRestart", mBox}, &started))) << started;
        EXPECT_NE(started.find("all clean"), std::string::npos) << started;

        size_t committed = 0;
        for (auto const& [task, transactions] : readSoakLog(log)) {
            SCOPED_TRACE("task " + std::to_string(task));
            std::map<Sector, std::vector<uint8_t>> expected, inFlight;
            for (Logged const& t : transactions) {
                std::map<Sector, std::vector<uint8_t>>& into = t.committed ? expected : inFlight;
                for (SoakWrite const& w : t.writes) {
                    for (uint32_t s = 0; s < w.sectors; ++s) {
                        Sector const at{w.slot, w.lba + s};
                        expected.emplace(at, modelled(at));
                        into[at] = sectorOf(soakSeed(round, task, t.seq), w.slot, w.lba + s);
                    }
                }
                committed += t.committed;
                if (!t.committed) {
                    EXPECT_EQ(&t, &transactions.back()) << "only the last one can be in flight";
                }
            }
            size_t shown = 0;
            for (auto const& [at, bytes] : expected) {
                std::vector<uint8_t> const actual = disk(at.first, at.second);
                auto const flight = inFlight.find(at);
                if (flight != inFlight.end() && actual == flight->second) {
                    ++shown;
                } else {
                    EXPECT_EQ(actual, bytes) << "slot " << at.first << " lba " << at.second;
                }
                model[at] = actual;
            }
            EXPECT_TRUE(shown == 0 || shown == inFlight.size())
                << "the transaction in flight is whole or absent";
        }
        EXPECT_GT(committed, 0u);
    }
}

// An image of an older version is replayed at start, then zapped with the NVRAM wiped and a
// reboot at the pack load; the start after it builds a new image. The legacy version keeps
// absolute addresses of the DRAM copy in its disk headers.
TEST_F(CrashJournal, AnOlderImageIsReplayedThenZappedWithARebootAndTheNextStartRebuilds) {
    struct Case {
        char const* name;
        uint32_t magic;
        bool absolute;
    };
    for (Case const c : {Case{"previous", 0x4A323041, false}, Case{"legacy", 0x4A323039, true}}) {
        SCOPED_TRACE(c.name);
        newBox();
        std::string out;
        ASSERT_TRUE(killed(run({"journalCommitAndDie", mBox, "plain", "0"}, &out))) << out;
        {
            std::fstream psram(mBox + "/nvram/psram.bin", std::ios::in | std::ios::out | std::ios::binary);
            auto put = [&](std::streamoff at, uint32_t value) {
                psram.seekp(0x40 + at);
                psram.write(reinterpret_cast<char const*>(&value), 4);  // little-endian
            };
            put(0, c.magic);
            for (uint32_t i = 0; c.absolute && i < 4; ++i) {
                uint32_t const dram = 0x21400000;  // where "/J2DRAM" is always mapped
                put(6 + 86 * i + 78, dram + 0x400 + i * 0x6A380);
                put(6 + 86 * i + 82, dram + 0x4800 + i * 0x6A380);
            }
        }
        int const status = run({"journalRestart", mBox}, &out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "a reboot\n" << out;
        char upgrade[96];
        std::snprintf(upgrade, sizeof upgrade,
                      "J2::initialize: Upgrading journal to ver 0x3042 from ver 0x%x", c.magic & 0xFFFF);
        EXPECT_NE(out.find(upgrade), std::string::npos) << out;
        EXPECT_NE(out.find("J2::startSoft: journalette [1] DIRTY, replaying to disk 1 from journalette 1"),
                  std::string::npos);
        EXPECT_NE(out.find("Zapping journal and rebooting to complete UPGRADE"), std::string::npos);
        EXPECT_TRUE(holds(1, 100, 2));
        EXPECT_TRUE(holds(3, 200, 2));
        std::string const reason = kovtest::readText(box::kernelFile(mBox, "reboot-reason"));
        EXPECT_NE(
            reason.find("RebootReason=J2Manager::LoadDiskPack: Zapping journal and rebooting to complete "
                        "UPGRADE"),
            std::string::npos)
            << reason.c_str();
        std::string const psram = kovtest::readText(mBox + "/nvram/psram.bin");
        EXPECT_EQ(psram.find_first_not_of('\0'), std::string::npos) << "the NVRAM is wiped";

        ASSERT_TRUE(exitedOk(run({"journalRestart", mBox, "commit"}, &out))) << out;
        EXPECT_NE(out.find("J2 Signature == 0, array probably started with ClearDisk option"),
                  std::string::npos);
        EXPECT_NE(out.find("commit ok"), std::string::npos);
    }
}

}  // namespace
