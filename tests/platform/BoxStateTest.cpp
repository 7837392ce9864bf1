#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/FileUtil.h"
#include "support/Helpers.h"

TEST(BoxState, ParsesKeysAndValuesAndRoundTrips) {
    BoxState s;
    s.parse("# comment\nslot0.disk 1\n\n  slot1.temp   45  \nfault slot 2 lba 100-200\nbare\n");
    EXPECT_EQ(s.get("slot0.disk"), "1");
    EXPECT_EQ(s.getInt("slot1.temp", 0), 45);
    EXPECT_EQ(s.get("fault"), "slot 2 lba 100-200");
    EXPECT_TRUE(s.has("bare"));
    EXPECT_EQ(s.get("missing", "dflt"), "dflt");
    EXPECT_EQ(s.getInt("fault", -1), -1);
    // Numbers are decimal, as a person writes a temperature: a leading zero is no octal prefix.
    s.parse("temp 045\nhex 0x10\nnine 09\nnegative -7\n");
    EXPECT_EQ(s.getInt("temp", 0), 45);
    EXPECT_EQ(s.getInt("nine", 0), 9);
    EXPECT_EQ(s.getInt("hex", -1), -1);
    EXPECT_EQ(s.getInt("negative", 0), -7);
    s.set("slot0.disk", "0");
    s.set("link", "down");
    s.erase("bare");
    BoxState again;
    again.parse(s.text());
    EXPECT_EQ(again.entries(), s.entries());
    EXPECT_EQ(again.entries().back().first, "link");
}

// kovd and kovbox change the state file at the same time, each its own keys: no update fails and
// neither loses the other's (with one temporary name and no lock, a rename failed as "cannot write"
// or one writer's key was lost).
TEST(BoxState, UpdatesFromTwoProcessesAtOnceKeepEachOthersKeys) {
    std::string const dir = kovtest::makeBox(1, 1 << 20);
    std::string const path = box::statePath(dir);
    constexpr int kRounds = 300;
    auto writer = [&](std::string const& key) {
        for (int i = 1; i <= kRounds; ++i) {
            if (!BoxState::update(path, [&](BoxState& s) { s.set(key, std::to_string(i)); })) {
                return false;
            }
        }
        return true;
    };
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(writer("child.count") ? 0 : 1);
    }
    EXPECT_TRUE(writer("parent.count"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    BoxState s;
    ASSERT_TRUE(s.load(path));
    EXPECT_EQ(s.get("parent.count"), std::to_string(kRounds));
    EXPECT_EQ(s.get("child.count"), std::to_string(kRounds));
    EXPECT_EQ(s.get("slot0.disk"), "1") << "the keys neither writer changed";
    kovtest::removeBox(dir);
}

TEST(BoxLayout, CreateLaysOutTheBoxWithUniqueSerials) {
    std::string dir = kovtest::makeBox(3, 1 << 20);
    BoxState s;
    ASSERT_TRUE(s.load(box::statePath(dir)));
    EXPECT_EQ(s.get("slot2.disk"), "1");
    EXPECT_EQ(s.get("slot3.disk"), "0");
    std::set<std::string> serials;
    for (int slot = 0; slot < 3; ++slot) {
        std::string ident = kovtest::readText(box::slotIdent(dir, slot));
        size_t at = ident.find("serial=");
        ASSERT_NE(at, std::string::npos);
        std::string serial = ident.substr(at + 7, ident.find('\n', at) - at - 7);
        EXPECT_LE(serial.size(), 20u);
        serials.insert(serial);
        struct stat st;
        ASSERT_EQ(::stat(box::slotImage(dir, slot).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1 << 20);
        EXPECT_EQ(st.st_blocks, 0);  // sparse
    }
    EXPECT_EQ(serials.size(), 3u);
    EXPECT_EQ(kovtest::readText(box::kernelFile(dir, "reboot-reason")), std::string(256, '\0'));
    EXPECT_EQ(kovtest::readText(dir + "/nvram/dram.bin").size(), 10u << 20);
    std::string error;
    EXPECT_FALSE(box::create(dir, 1, 1 << 20, &error));  // not empty
    kovtest::removeBox(dir);

    uint64_t bytes = 0;
    EXPECT_TRUE(box::parseSize("2G", &bytes));
    EXPECT_EQ(bytes, 2ull << 30);
    for (const char* bad : {"", "0", "1000", "-2G", "3X", "G"}) {
        EXPECT_FALSE(box::parseSize(bad, &bytes)) << bad;
    }
}

// kovd and kovbox both rewrite a running box's state file: writers at the same moment each
// succeed, and a reader meanwhile finds one writer's whole text, never a mix or nothing.
TEST(BoxState, WritersAtTheSameMomentEachReplaceTheWholeFile) {
    std::string const dir = kovtest::makeBox(1, 1 << 20);
    std::string const path = box::statePath(dir);
    std::string const texts[2] = {std::string(3000, 'a') + "\n", std::string(5000, 'b') + "\n"};
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    auto const writer = [&](std::string const& text) {
        for (int i = 0; i < 400; ++i) {
            if (!platform::writeFileAtomic(path, text)) {
                ++failed;
            }
        }
    };
    std::string seen;
    int mixed = 0;
    std::thread reader([&] {
        while (!done) {
            if (platform::readFile(path, seen) && seen != texts[0] && seen != texts[1] &&
                seen.rfind("slot0.", 0) != 0) {
                ++mixed;
            }
        }
    });
    std::thread first(writer, texts[0]);
    std::thread second(writer, texts[1]);
    first.join();
    second.join();
    done = true;
    reader.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mixed, 0);
}
