// A disk image made by the host-side tools (partitioning tools, mkfs) in a test's box, and the
// block diffs between two of its states as runs of changed blocks, which the tests replay as host
// writes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/Tools.h"

namespace monitortest {

// A run of changed blocks: its first LBA and its bytes.
struct BlockRun {
    uint64_t lba;
    std::vector<uint8_t> bytes;
};

class ToolImage {
  public:
    ToolImage(std::string const& dir, uint64_t sectors) : mPath(dir + "/tool.img"), mSectors(sectors) {
        { std::ofstream make(mPath, std::ios::binary | std::ios::trunc); }
        EXPECT_EQ(::truncate(mPath.c_str(), off_t(sectors * 512)), 0);
        mBefore = Bytes();
    }

    std::string const& Path() const { return mPath; }

    // Runs the command line (with `IMG` standing for the image's path), which must succeed.
    void Run(std::string command) {
        for (size_t at = command.find("IMG"); at != std::string::npos; at = command.find("IMG", at)) {
            command.replace(at, 3, mPath);
        }
        int status = -1;
        std::string const output = kovtest::RunTool(command, &status);
        EXPECT_EQ(status, 0) << command << "\n" << output;
    }

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> bytes(mSectors * 512);
        std::ifstream in(mPath, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        return bytes;
    }
    std::vector<uint8_t> Blocks(uint64_t lba, uint64_t count) const {
        std::vector<uint8_t> bytes(count * 512);
        std::ifstream in(mPath, std::ios::binary);
        in.seekg(std::streamoff(lba * 512));
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        return bytes;
    }

    // The blocks changed since the last call (or since the image was made), in LBA order, as runs
    // of at most `most` blocks.
    std::vector<BlockRun> Changes(uint64_t most = 256) {
        std::vector<uint8_t> const now = Bytes();
        std::vector<BlockRun> runs;
        for (uint64_t b = 0; b < mSectors; ++b) {
            bool const changed = !std::equal(now.begin() + long(b * 512), now.begin() + long((b + 1) * 512),
                                             mBefore.begin() + long(b * 512));
            if (!changed) {
                continue;
            }
            if (runs.empty() || runs.back().lba + runs.back().bytes.size() / 512 != b ||
                runs.back().bytes.size() / 512 >= most) {
                runs.push_back({b, {}});
            }
            runs.back().bytes.insert(runs.back().bytes.end(), now.begin() + long(b * 512),
                                     now.begin() + long((b + 1) * 512));
        }
        mBefore = now;
        return runs;
    }

  private:
    std::string mPath;
    uint64_t mSectors;
    std::vector<uint8_t> mBefore;
};

}  // namespace monitortest
