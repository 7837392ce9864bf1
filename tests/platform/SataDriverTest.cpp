/*
 * Drives the SATA driver through its device interface and checks the results against the slots'
 * image files, the saved box state, the hot-plug queue and the driver's own counters and log. A
 * request goes in as a record passed by ioctl to the slot's device, and the same record carries
 * the status back; injected faults, disk removal and power changes are set through direct calls or
 * the control socket and then seen in the status of ordinary commands. Fault rules, counters and
 * queued events outlast a single command, so the tests clear or drain them where a later count or
 * comparison depends on it. Tests of saved state unbind and bind the kernel to act out the array's
 * next start.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/Clock.h"
#include "platform/ControlSocket.h"
#include "platform/Io.h"
#include "platform/Kernel.h"
#include "platform/Memory.h"
#include "platform/MessageQueues.h"
#include "platform/SataDriver.h"
#include "platform/Tasks.h"
#include "support/Helpers.h"

// Found by argument lookup: the record is a global type.
bool operator==(const SataHotPlugRecord& a, const SataHotPlugRecord& b) {
    // Lets gtest compare whole vectors of drained events, so a wrong order or an extra event fails
    // just as a wrong field does.
    return a.event == b.event && a.drive == b.drive;
}

namespace {

class SataDriver : public kovtest::BoxTest {
  protected:
    // The driver is added after the base fixture has set up the box and removed before that box is
    // torn down, so the two lifetimes nest.
    void SetUp() override {
        kovtest::BoxTest::SetUp();
        sataDriverAdd();
    }
    void TearDown() override {
        sataDriverRemove();
        kovtest::BoxTest::TearDown();
    }

    // Sends one record to a slot's device; the answer is in the record.
    static void send(int slot, void* record) {
        int fd = os::open(("/sata" + std::to_string(slot)).c_str(), O_RDWR);
        // A fatal assertion leaves just this function, and gtest allows it in void functions
        // alone, which is why the answer travels in the record. If the open fails, the caller goes
        // on with the record as it filled it.
        ASSERT_GE(fd, 0);
        // The ioctl is expected to return 0 for refused commands too: a command's failure is
        // reported in the record's status, not by the call.
        EXPECT_EQ(os::ioctl(fd, kSataRequest, record), 0);
        os::close(fd);
    }
    // The field result2 works both ways: it carries an argument in, such as 0 or 1 for slot power,
    // and an answer out, such as the drive's presence.
    static SataCommandRecord command(int slot, uint32_t number, uint32_t result2 = 0) {
        SataCommandRecord r{};
        r.command = number;
        r.result2 = result2;
        send(slot, &r);
        return r;
    }
    // A transfer of `pieces` (sectors each) of `memory`, laid one after the other.
    static uint32_t transfer(int slot, uint32_t number, uint64_t lba, const std::vector<uint32_t>& pieces,
                             unsigned char* memory) {
        SataIoRecord r{};
        r.header.command = number;
        r.header.lba = lba;
        // For scatter-gather commands the buffer field holds the number of entries, not an
        // address. Pieces {1, 4, 2} give buffer 3 and count 7, with entries starting 0, 512 and
        // 2560 bytes into the memory. The list must fit the record's entry array.
        r.header.buffer = pieces.size();
        for (size_t i = 0; i < pieces.size(); ++i) {
            r.header.count += pieces[i];
            r.entries[i] = {pieces[i], 0, reinterpret_cast<uintptr_t>(memory)};
            memory += pieces[i] * kSataSectorBytes;
        }
        send(slot, &r);
        return r.header.status;
    }
    static uint32_t readAt(int slot, uint64_t lba, uint32_t sectors = 1) {
        // The data is dropped when the call returns; callers want the status alone.
        std::vector<unsigned char> buf(sectors * kSataSectorBytes);
        return transfer(slot, kSataCmdReadSg, lba, {sectors}, buf.data());
    }
    std::vector<unsigned char> imageBytes(int slot, off_t offset, size_t n) {
        std::vector<unsigned char> out(n);
        // Reads the image file directly, past the driver, so that a write is checked without
        // relying on the driver's own read path.
        int fd = ::open(box::slotImage(mBox, slot).c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, out.data(), n, offset), ssize_t(n));
        ::close(fd);
        return out;
    }
    static std::vector<SataHotPlugRecord> drainEvents() {
        std::vector<SataHotPlugRecord> out;
        MSG_Q_ID q = msgQOpen("/PNPMQ0", 0, 0, 0, 0, nullptr);
        SataHotPlugRecord r;
        // NO_WAIT ends the loop once the queue is empty, since the receive then returns something
        // other than a full record's size. A queue that cannot be opened also gives an empty list.
        while (q && msgQReceive(q, reinterpret_cast<char*>(&r), sizeof r, NO_WAIT) == int(sizeof r)) {
            out.push_back(r);
        }
        return out;
    }
};

TEST_F(SataDriver, ScatterGatherTransfersMoveTheImageBytes) {
    std::vector<unsigned char> out(7 * kSataSectorBytes), in(7 * kSataSectorBytes, 0);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = uint8_t(i * 7 + 3);
    }
    // The write is cut 1+4+2 and the read 3+3+1, both 7 sectors from the same LBA. The data can
    // match only if the cuts leave the layout on the disk unchanged.
    ASSERT_EQ(transfer(1, kSataCmdWriteSg, 4000, {1, 4, 2}, out.data()), kSataOk);
    EXPECT_EQ(imageBytes(1, 4000 * 512, out.size()), out);
    ASSERT_EQ(transfer(1, kSataCmdReadSg, 4000, {3, 3, 1}, in.data()), kSataOk);
    EXPECT_EQ(in, out);
    // The other slots' images are untouched.
    EXPECT_EQ(imageBytes(2, 4000 * 512, 16), std::vector<unsigned char>(16, 0));
}

// Writes from several tasks at once, each slot's disk pulled and put back between rounds while
// the image's writeback may still be starting: every pull returns, and every written byte is in
// the image and read back.
TEST_F(SataDriver, WritesSurviveAPullWhileTheirWritebackStarts) {
    constexpr uint32_t kSectors = 256;  // 128 KiB a transfer
    constexpr int kWriters = 3, kPerWriter = 8, kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::future<bool>> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.push_back(std::async(std::launch::async, [=] {
                std::vector<unsigned char> bytes(kSectors * kSataSectorBytes);
                for (int i = 0; i < kPerWriter; ++i) {
                    // The fill byte names the transfer and the round. Writer 1's transfer 2 writes
                    // 11 in round 0 and 27 in round 1 at the same LBA, so data left from an
                    // earlier round is noticed. The largest value is 72, which fits a byte.
                    std::memset(bytes.data(), round * 16 + w * kPerWriter + i + 1, bytes.size());
                    // Each transfer has its own range: writer 1's transfer 2 starts at (8 + 2) *
                    // 256 = 2560. The writers therefore never overlap, and the result does not
                    // depend on their order.
                    uint64_t const lba = uint64_t(w * kPerWriter + i) * kSectors;
                    if (transfer(1, kSataCmdWriteSg, lba, {kSectors}, bytes.data()) != kSataOk) {
                        return false;
                    }
                }
                return true;
            }));
        }
        // Waiting for all the writers means every write has been answered before the disk is
        // pulled; what may still be under way is the writeback, not a command.
        for (auto& w : writers) {
            EXPECT_TRUE(w.get());
        }
        ASSERT_TRUE(sataRemove(1));
        ASSERT_TRUE(sataInsert(1));
        for (int w = 0; w < kWriters; ++w) {
            for (int i = 0; i < kPerWriter; ++i) {
                uint64_t const lba = uint64_t(w * kPerWriter + i) * kSectors;
                std::vector<unsigned char> in(kSectors * kSataSectorBytes);
                ASSERT_EQ(transfer(1, kSataCmdReadSg, lba, {kSectors}, in.data()), kSataOk);
                EXPECT_EQ(in,
                          std::vector<unsigned char>(in.size(), uint8_t(round * 16 + w * kPerWriter + i + 1)))
                    << "round " << round << " writer " << w << " transfer " << i;
            }
        }
    }
}

TEST_F(SataDriver, RefusesMalformedTransfers) {
    // The 8 spare bytes leave room for the odd-buffer case, which starts 2 bytes in and so misses
    // the alignment while staying inside the array.
    alignas(8) static unsigned char memory[4 * 512 + 8];
    const uint64_t sectors = sataSlotInfo(0).sectors;
    // The rows pair a malformed record with the status it must get. The 257-entry row has a
    // matching count of 257, so the number of entries is what is wrong with it. In the wrapping
    // row ~0 + 2 overflows to 1, which a plain comparison of the sum with the disk's size would
    // let through. The last-sector row is the valid neighbour of the row past the end.
    struct Case {
        const char* what;
        uint64_t lba;
        uint32_t count;     // the record's count
        uint32_t entries;   // entry count
        uintptr_t address;  // of every entry
        uint32_t perEntry;  // sectors of every entry
        uint32_t status;
    } cases[] = {
        {"no entries", 0, 1, 0, uintptr_t(memory), 1, kSataBadParams},
        {"257 entries", 0, 257, 257, uintptr_t(memory), 1, kSataBadParams},
        {"zero count", 0, 0, 1, uintptr_t(memory), 0, kSataBadParams},
        {"entries do not add up", 0, 3, 2, uintptr_t(memory), 1, kSataBadParams},
        {"null buffer", 0, 1, 1, 0, 1, kSataBadAddress},
        {"odd buffer", 0, 1, 1, uintptr_t(memory + 2), 1, kSataBadAlignment},
        {"past the end", sectors - 1, 2, 1, uintptr_t(memory), 2, kSataBadLba},
        {"lba wraps", ~0ull, 2, 1, uintptr_t(memory), 2, kSataBadLba},
        {"last sector", sectors - 1, 1, 1, uintptr_t(memory), 1, kSataOk},
    };
    for (const Case& c : cases) {
        SataIoRecord r{};
        r.header.command = kSataCmdReadSg;
        r.header.lba = c.lba;
        r.header.count = c.count;
        r.header.buffer = c.entries;
        // The fill stops at the record's capacity, while the buffer field still announces the full
        // 257 entries.
        for (uint32_t i = 0; i < std::min(c.entries, kSataMaxSgEntries); ++i) {
            r.entries[i] = {c.perEntry, 0, c.address};
        }
        send(0, &r);
        EXPECT_EQ(r.header.status, c.status) << c.what;
    }
    SataCommandRecord unknown{};
    unknown.command = 7;
    send(0, &unknown);
    EXPECT_EQ(unknown.status, kSataBadParams);
    // The buffer field stays zero here, so the identify command has no address to write its data
    // to.
    SataCommandRecord identify{};
    identify.command = kSataCmdIdentify;
    send(0, &identify);
    EXPECT_EQ(identify.status, kSataBadAddress);
}

TEST_F(SataDriver, IdentifyDataIsInAtaStringOrder) {
    // The identity text is replaced while the disk is out, and the insertion that follows brings
    // the new text into the identify data.
    ASSERT_TRUE(sataRemove(3));
    std::string ident = "model=ABCDEF\nrevision=R1\nserial=  SN-7\n";
    // The later open does not truncate, so the file is emptied first; otherwise the tail of a
    // longer old text would remain.
    ASSERT_EQ(::truncate(box::slotIdent(mBox, 3).c_str(), 0), 0);
    int fd = ::open(box::slotIdent(mBox, 3).c_str(), O_WRONLY);
    ASSERT_EQ(::write(fd, ident.data(), ident.size()), ssize_t(ident.size()));
    ::close(fd);
    ASSERT_TRUE(sataInsert(3));

    alignas(8) unsigned char data[512];
    SataCommandRecord r{};
    r.command = kSataCmdIdentify;
    r.buffer = reinterpret_cast<uintptr_t>(data);
    send(3, &r);
    ASSERT_EQ(r.status, kSataOk);
    // ATA strings hold two characters to a 16-bit word with the pair swapped, so ABCDEF reads
    // BADCFE, padded with spaces to the field's 40 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 54), 40), "BADCFE" + std::string(34, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 46), 8), "1R      ");
    // The serial's leading blanks are kept and take part in the swapping: the pairs are two
    // blanks, SN and -7, which become two blanks, NS and 7-.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 20), 20), "  NS7-" + std::string(14, ' '));
    uint64_t sectors = 0;
    std::memcpy(&sectors, data + 200, 8);  // words 100-103
    // A 64 MiB image of 512-byte sectors gives 131,072.
    EXPECT_EQ(sectors, (64ull << 20) / 512);
    unsigned sum = 0;
    for (unsigned char b : data) {
        sum += b;
    }
    EXPECT_EQ(data[510], 0xA5);
    // The last byte is a checksum that brings the sum of all 512 bytes to a multiple of 256. If
    // the first 511 add up to 0x30 modulo 256, byte 511 must be 0xD0.
    EXPECT_EQ(sum % 256, 0u);
}

TEST_F(SataDriver, SmartDataCarriesTheSlotsTemperature) {
    ASSERT_TRUE(sataTemperatureSet(2, 47));
    alignas(8) unsigned char data[512];
    SataCommandRecord r{};
    r.command = kSataCmdSmartData;
    r.buffer = reinterpret_cast<uintptr_t>(data);
    send(2, &r);
    ASSERT_EQ(r.status, kSataOk);
    EXPECT_EQ(data[0] | data[1] << 8, 16);
    const unsigned char* temperature = nullptr;
    for (int i = 0; i < 30; ++i) {
        // The attribute table starts after the 2-byte revision, with 30 entries of 12 bytes, each
        // led by its id; 194 is the temperature. The pointer stays null if no entry has that id,
        // and the assertion below stops the test before it is used.
        if (data[2 + 12 * i] == 194) {
            temperature = data + 2 + 12 * i;
        }
    }
    ASSERT_NE(temperature, nullptr);
    EXPECT_EQ(temperature[5], 47);  // raw byte 0: revision 16's reading
    EXPECT_EQ(temperature[3], 47);  // the current value: other revisions' reading
    EXPECT_EQ(temperature[7], 35);  // lowest since insertion
    EXPECT_EQ(temperature[9], 47);  // highest

    EXPECT_EQ(command(2, kSataCmdSmartStatus).status, kSataOk);
    // A failing disk is reported through the command's status itself, not in a result field.
    ASSERT_TRUE(sataSmartFailingSet(2, true));
    EXPECT_EQ(command(2, kSataCmdSmartStatus).status, kSataCommandFailed);
}

TEST_F(SataDriver, InjectedStatusesFollowCountsAndRanges) {
    // The flush does not match the rule's command list and uses up none of its count, so both
    // firings are left for the reads and the third read succeeds.
    SataFault twice;
    twice.status = kSataMediaError;
    twice.remaining = 2;
    twice.commands = {kSataCmdReadSg};
    ASSERT_TRUE(sataFaultInject(0, twice));
    EXPECT_EQ(command(0, kSataCmdFlushCache).status, kSataOk);  // not a read
    EXPECT_EQ(readAt(0, 10), kSataMediaError);
    EXPECT_EQ(readAt(0, 10), kSataMediaError);
    EXPECT_EQ(readAt(0, 10), kSataOk);

    SataFault range;
    range.status = kSataChannelTimeout;
    range.hasRange = true;
    range.firstLba = 1000;
    range.lastLba = 1999;
    ASSERT_TRUE(sataFaultInject(0, range));
    // A transfer matches when any of its sectors lies in the range, and both ends are included.
    // Sectors 998-999 miss it, 999-1000 touch it at 1000, 1999 is its last sector, and a read from
    // 2000 is past it.
    EXPECT_EQ(readAt(0, 998, 2), kSataOk);
    EXPECT_EQ(readAt(0, 999, 2), kSataChannelTimeout);
    EXPECT_EQ(readAt(0, 1999, 1), kSataChannelTimeout);
    EXPECT_EQ(readAt(0, 2000, 8), kSataOk);
    EXPECT_EQ(command(0, kSataCmdReset).status, kSataOk);  // not a transfer

    // A rule without a command list never touches the port's own commands.
    sataFaultClear(0);
    SataFault any;
    any.status = kSataAccessTimeout;
    ASSERT_TRUE(sataFaultInject(0, any));
    // Presence is still answered under a rule that names no commands, whereas the idle command
    // just after takes the injected status.
    EXPECT_EQ(command(0, kSataCmdDrivePresent).result2, 1u);
    EXPECT_EQ(command(0, kSataCmdIdle).status, kSataAccessTimeout);
    sataFaultClear(0);
    // Sector 1500 lies in the range of the earlier rule, so this also shows that clearing lifted
    // it.
    EXPECT_EQ(readAt(0, 1500), kSataOk);
}

// A counted rule of the box's state is spent once it has fired its count, also across starts: the
// state is written as it fires, with what is left; a rule without a count stays in force, and the
// other rules keep their text.
TEST_F(SataDriver, ACountedRuleOfTheStateIsSpentAcrossStarts) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    std::string reply;
    ASSERT_TRUE(controlSend(mBox, "sata fault 1 lba=0-0,status=2,cmd=10,count=3;status=5,lba=9-9", &reply));
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(readAt(1, 0), kSataMediaError);
    BoxState state;
    ASSERT_TRUE(state.load(box::statePath(mBox)));
    // The saved text has its own item order, whatever order the rule was sent in. One firing has
    // taken the count from 3 to 2, and the second rule, which has not matched yet, is unchanged.
    EXPECT_EQ(state.get("slot1.fault"), "status=2,count=2,lba=0-0,cmd=10;status=5,lba=9-9");

    kernelUnbind();  // the next start of the array
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    // The new start loads count=2 from the state, so two more reads fail; with the one before the
    // restart that makes the three asked for.
    EXPECT_EQ(readAt(1, 0), kSataMediaError);
    EXPECT_EQ(readAt(1, 0), kSataMediaError);
    EXPECT_EQ(readAt(1, 0), kSataOk) << "three commands in all";
    ASSERT_TRUE(state.load(box::statePath(mBox)));
    EXPECT_EQ(state.get("slot1.fault"), "status=5,lba=9-9");

    kernelUnbind();
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    EXPECT_EQ(readAt(1, 0), kSataOk) << "spent: not armed again";
    EXPECT_EQ(readAt(1, 9), kSataChannelTimeout);
    EXPECT_EQ(readAt(1, 9), kSataChannelTimeout) << "no count: in force";
}

// The state file's road: the slot's rules changed in the file, then "reload". A counted rule that
// fires in between leaves the change in place, so the reload and the next start find it.
TEST_F(SataDriver, ARuleThatFiresLeavesAChangeOfTheFileInPlace) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    std::string reply;
    ASSERT_TRUE(controlSend(mBox, "sata fault 1 status=2,cmd=10,count=5", &reply));
    EXPECT_EQ(reply, "ok");
    BoxState state;
    // The test edits the state through its own copy, behind the running driver, which goes on with
    // the rule it was given until it is told to reload.
    ASSERT_TRUE(state.load(box::statePath(mBox)));
    state.set("slot1.fault", "");
    ASSERT_TRUE(state.save(box::statePath(mBox)));
    // This firing would normally save the rule with count=4. As the file's text has been changed
    // meanwhile, the driver must not write it over the change.
    EXPECT_EQ(readAt(1, 0), kSataMediaError) << "in force until the reload";
    ASSERT_TRUE(state.load(box::statePath(mBox)));
    EXPECT_EQ(state.get("slot1.fault"), "") << "the cleared rule was written back";

    ASSERT_TRUE(controlSend(mBox, "reload", &reply));
    EXPECT_EQ(readAt(1, 0), kSataOk);
    kernelUnbind();
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    EXPECT_EQ(readAt(1, 0), kSataOk);
    // Once read, the file's text is the one the driver goes on from.
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    ASSERT_TRUE(controlSend(mBox, "sata fault 1 status=2,cmd=10,count=2", &reply));
    EXPECT_EQ(readAt(1, 0), kSataMediaError);
    ASSERT_TRUE(state.load(box::statePath(mBox)));
    // The count is saved as it drops again, from 2 to 1: after the reload the driver's idea of the
    // text and the file agree.
    EXPECT_EQ(state.get("slot1.fault"), "status=2,count=1,cmd=10");
}

TEST_F(SataDriver, RecoveredErrorsStillMoveTheData) {
    std::vector<unsigned char> out(512, 0x5A), in(512, 0);
    SataFault recovered;
    // This status is reported for a transfer that is carried out, unlike the other injected
    // errors. The two firings cover the write and the read, and the read buffer starts as zeros,
    // so equal data shows that both moved it.
    recovered.status = kSataRecoveredError;
    recovered.remaining = 2;
    ASSERT_TRUE(sataFaultInject(1, recovered));
    EXPECT_EQ(transfer(1, kSataCmdWriteSg, 77, {1}, out.data()), kSataRecoveredError);
    EXPECT_EQ(transfer(1, kSataCmdReadSg, 77, {1}, in.data()), kSataRecoveredError);
    EXPECT_EQ(in, out);
}

TEST_F(SataDriver, InjectedDelaysRunInVirtualTime) {
    ASSERT_EQ(timeScaleSet(50), OK);
    // No status is set, so the rule delays the command and lets it succeed.
    SataFault slow;
    slow.delayMs = 3000;
    slow.remaining = 1;
    ASSERT_TRUE(sataFaultInject(2, slow));
    uint64_t before = tick64Get();
    EXPECT_EQ(readAt(2, 0), kSataOk);
    uint64_t waited = tick64Get() - before;
    EXPECT_GE(waited, 180u);  // 3 s of 60 ticks
    // The wide upper bound leaves room for a loaded machine; the lower bound is the one that
    // proves the delay.
    EXPECT_LT(waited, 180u * 20);
    before = tick64Get();
    EXPECT_EQ(readAt(2, 0), kSataOk);  // the rule is used up
    EXPECT_LT(tick64Get() - before, 180u);
}

// A task asked to suspend while its command runs stops only once the command has let the slot go:
// the other tasks' commands on the slot (a fatal report's cache flush among them) go on.
TEST_F(SataDriver, ATaskSuspendedDuringItsCommandLeavesTheSlotToTheOthers) {
    SataFault slow;
    slow.delayMs = 2000;
    slow.remaining = 1;
    ASSERT_TRUE(sataFaultInject(2, slow));
    // With the counters at zero, a total of 1 below shows that the slow read has been accepted.
    // Its count goes up while it is still in its delay, which is the moment the suspend has to
    // hit.
    sataCountersClear(2);
    std::atomic<bool> done{false};
    TASK_ID const t = kovtest::spawnTask("tSlowRead", [&] {
        readAt(2, 0);
        done = true;
    });
    ASSERT_TRUE(kovtest::eventually([] { return sataCounters(2).total == 1; }));  // in its delay
    ASSERT_EQ(taskSuspend(t), OK);
    auto other = std::async(std::launch::async, [] { return readAt(2, 0); });
    bool const answered = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The task is resumed before the answer is judged. If it did hold the slot, the second read
    // could not finish without this, and the future's destructor would wait for it forever.
    ASSERT_EQ(taskResume(t), OK);
    EXPECT_TRUE(answered) << "the suspended task kept the slot";
    EXPECT_EQ(other.get(), kSataOk);
    EXPECT_TRUE(kovtest::eventually([&] { return done.load(); }));
    // The task's code refers to this function's locals, so the test waits for the task to be gone
    // before it returns.
    EXPECT_TRUE(kovtest::eventually([&] { return taskIdVerify(t) == ERROR; }));
}

TEST_F(SataDriver, FaultRulesParse) {
    std::vector<SataFault> f;
    std::string error;
    // Semicolons part the rules, commas the items of a rule, and plus signs the commands of a
    // list.
    ASSERT_TRUE(sataFaultParse("status=2,lba=1000-1999,count=5,delay=250,cmd=10+11;status=6", &f, &error));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].status, 2u);
    EXPECT_TRUE(f[0].hasRange);
    EXPECT_EQ(f[0].firstLba, 1000u);
    EXPECT_EQ(f[0].lastLba, 1999u);
    EXPECT_EQ(f[0].remaining, 5);
    EXPECT_EQ(f[0].delayMs, 250u);
    EXPECT_EQ(f[0].commands, (std::vector<uint32_t>{10, 11}));
    // Without a count the rule has -1 left, which means that it does not run out.
    EXPECT_EQ(f[1].remaining, -1);
    // Empty text is valid and clears the two rules left in the list by the first parse.
    EXPECT_TRUE(sataFaultParse("", &f, &error));
    EXPECT_TRUE(f.empty());
    // Among the refused forms are a range that runs backwards, a count of zero, an unknown key and
    // a trailing comma, which leaves an empty item.
    for (const char* bad :
         {"status=300", "lba=9-3", "lba=-1-4", "count=0", "cmd=40", "speed=1", "status=2,"}) {
        EXPECT_FALSE(sataFaultParse(bad, &f, &error)) << bad;
    }
}

TEST_F(SataDriver, RemovalInsertionAndSlotPowerShowInPresenceAndEvents) {
    // Events from before the test are thrown away, so that the comparison at the end sees this
    // test's alone.
    drainEvents();
    ASSERT_TRUE(sataRemove(1));
    EXPECT_EQ(command(1, kSataCmdDrivePresent).result2, 0u);
    EXPECT_EQ(readAt(1, 0), kSataNoDisk);
    // One bit per slot: 0xD is binary 1101, with bit 1 clear for the pulled slot. This and the
    // drive count are asked on other slots and answer for all four.
    EXPECT_EQ(command(0, kSataCmdUsageBitmap).result1, 0xDu);
    EXPECT_EQ(command(3, kSataCmdDriveCount).result2, 3u);
    ASSERT_TRUE(sataInsert(1));
    EXPECT_EQ(readAt(1, 0), kSataOk);

    ASSERT_TRUE(sataPowerOnDelaySet(2, 400));
    ASSERT_EQ(timeScaleSet(20), OK);
    EXPECT_EQ(command(2, kSataCmdSlotPower, 0).status, kSataOk);
    EXPECT_EQ(command(2, kSataCmdDrivePresent).result2, 0u);
    // The record has no buffer either, which on a present disk gives a bad address; the missing
    // disk is reported first.
    EXPECT_EQ(command(2, kSataCmdIdentify).status, kSataNoDisk);
    EXPECT_EQ(kernelStateGet("slot2.power"), "0");
    EXPECT_EQ(command(2, kSataCmdSlotPower, 1).status, kSataOk);
    // The power-on delay set above keeps the drive absent for a while after the command has
    // succeeded, so its return has to be polled for.
    EXPECT_TRUE(kovtest::eventually([] { return command(2, kSataCmdDrivePresent).result2 == 1; }));
    EXPECT_EQ(command(2, kSataCmdSlotPower, 7).status, kSataBadParams);

    sataPowerEventsSet(false);
    EXPECT_EQ(command(3, kSataCmdSlotPower, 0).status, kSataOk);
    EXPECT_EQ(command(3, kSataCmdSlotPower, 1).status, kSataOk);
    sataPowerEventsSet(true);
    // Each pair is event code, then drive: 1 for a removal, 0 for an insertion. Slot 3's power
    // cycle is missing from the list because power events were switched off around it.
    EXPECT_EQ(drainEvents(), (std::vector<SataHotPlugRecord>{{1, 1}, {0, 1}, {1, 2}, {0, 2}}));
    EXPECT_FALSE(sataEventPost(kSataEventInserted, 4));
    EXPECT_FALSE(sataInsert(4));
}

TEST_F(SataDriver, CountsAndLogsEveryCommand) {
    sataRemove(0);
    sataCountersClear(0);
    readAt(0, 5);  // fails: no disk, still counted
    sataInsert(0);
    SataIoRecord r{};
    std::vector<unsigned char> buf(8 * 512);
    // The log checks below name the values that matter: LBA 8, count 8, time-out 20 and 2 entries.
    // The second entry's address is 2048 bytes on, after the first entry's 4 sectors.
    r.header = {kSataCmdReadSg, 8, 8, 0, 0, 0, 20, 2};
    r.entries[0] = {4, 0, uintptr_t(buf.data())};
    r.entries[1] = {4, 0, uintptr_t(buf.data() + 2048)};
    send(0, &r);
    command(0, kSataCmdSmartStatus);
    SataCounters c = sataCounters(0);
    EXPECT_EQ(c.total, 3u);
    EXPECT_EQ(c.byCommand[kSataCmdReadSg], 2u);
    EXPECT_EQ(c.byCommand[kSataCmdSmartStatus], 1u);
    std::vector<SataLogEntry> log = sataCommandLog(0);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, kSataNoDisk);
    EXPECT_EQ(log[1].lba, 8u);
    EXPECT_EQ(log[1].count, 8u);
    EXPECT_EQ(log[1].entries, 2u);
    EXPECT_EQ(log[1].timeout, 20u);
    EXPECT_EQ(log[2].command, kSataCmdSmartStatus);
}

// The log keeps a slot's last 4,096 commands, oldest first, in room taken at its first command:
// a long run's commands do not grow the heap.
TEST_F(SataDriver, TheCommandLogKeepsTheLastCommandsInRoomTakenOnce) {
    sataInsert(0);
    // The first command takes the log's room, so it must come before the heap is measured.
    readAt(0, 0);
    MEM_PART_STATS before{};
    ASSERT_EQ(memInfoGet(&before), OK);
    // 12,388 commands run past the log's size three times and end 100 into the next round, so the
    // oldest kept entry does not fall on a multiple of 4096.
    constexpr uint64_t kCommands = 3 * 4096 + 100;
    for (uint64_t lba = 1; lba <= kCommands; ++lba) {
        readAt(0, lba);
    }
    MEM_PART_STATS after{};
    ASSERT_EQ(memInfoGet(&after), OK);
    EXPECT_EQ(after.numBlocksAlloc, before.numBlocksAlloc);
    EXPECT_EQ(after.numBytesAlloc, before.numBytesAlloc);
    std::vector<SataLogEntry> const log = sataCommandLog(0);
    ASSERT_EQ(log.size(), 4096u);
    for (size_t i = 0; i < log.size(); ++i) {
        // The first entry must be LBA 12,388 - 4095 = 8293 and the last 12,388.
        ASSERT_EQ(log[i].lba, kCommands - 4095 + i) << i;
    }
    // Clearing the counters empties the log as well, and logging then starts afresh.
    sataCountersClear(0);
    EXPECT_TRUE(sataCommandLog(0).empty());
    readAt(0, 7);
    ASSERT_EQ(sataCommandLog(0).size(), 1u);
    EXPECT_EQ(sataCommandLog(0)[0].lba, 7u);
}

TEST_F(SataDriver, ControlSocketAndStateFileDriveTheSlots) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    drainEvents();
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"sata fault 1 status=2,count=1,cmd=10", "ok"},
        {"sata temp 1 52", "ok"},
        {"sata remove 3", "ok"},
        {"sata event 2 0", "ok"},
        {"sata temp 7 40", "error a slot is 0 to 3"},
        {"sata temp 1 900", "error usage: sata temp SLOT CELSIUS (0 to 255)"},
        {"sata fault 1 status=x",
         "error bad fault item 'status=x' (status=N delay=MS count=N lba=A-B cmd=N+N, "
         "joined by ',')"},
        {"sata event 0 9", "error usage: sata event CODE SLOT"},
    };
    // The refused lines run after the accepted ones and must change nothing: the temperature is
    // still 52 and slot 1's fault still fires when they are checked below.
    for (const Case& c : cases) {
        std::string reply;
        ASSERT_TRUE(controlSend(mBox, c.line, &reply)) << reply;
        EXPECT_EQ(reply, c.reply) << c.line;
    }
    EXPECT_EQ(readAt(1, 0), kSataMediaError);
    EXPECT_EQ(readAt(1, 0), kSataOk);
    EXPECT_EQ(readAt(3, 0), kSataNoDisk);
    BoxState state;
    ASSERT_TRUE(state.load(box::statePath(mBox)));
    EXPECT_EQ(state.get("slot1.fault"), "") << "its one command had: spent";
    EXPECT_EQ(state.get("slot1.temp"), "52");
    EXPECT_EQ(state.get("slot3.disk"), "0");
    std::string reply;
    ASSERT_TRUE(controlSend(mBox, "sata counters 1", &reply));
    // Just the two reads of slot 1 are counted; the control lines that set it up are not commands
    // to the port.
    EXPECT_EQ(reply, "ok total 2 cmd10 2");

    // kovbox's other road: change the state file, then "reload".
    state.set("slot3.disk", "1");
    state.set("slot0.fault", "status=5,lba=0-0");
    ASSERT_TRUE(state.save(box::statePath(mBox)));
    ASSERT_TRUE(controlSend(mBox, "reload", &reply));
    EXPECT_EQ(readAt(3, 0), kSataOk);
    EXPECT_EQ(readAt(0, 0), kSataChannelTimeout);
    EXPECT_EQ(readAt(1, 0), kSataOk);  // its rule, used up, is not applied again
    // The events are the removal of slot 3, the one posted by hand for slot 0, and the insertion
    // that the reload made by applying the changed disk entry.
    EXPECT_EQ(drainEvents(), (std::vector<SataHotPlugRecord>{{1, 3}, {2, 0}, {0, 3}}));

    // At the next bind the state's faults and disks are loaded again, and nothing is posted.
    kernelUnbind();
    ASSERT_EQ(kernelBind(mBox.c_str()), OK);
    EXPECT_EQ(readAt(0, 0), kSataChannelTimeout);
    EXPECT_EQ(readAt(3, 0), kSataOk);
    EXPECT_TRUE(drainEvents().empty());
}

}  // namespace
