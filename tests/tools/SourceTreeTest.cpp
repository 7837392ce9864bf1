// Rules of the source tree itself: test folders share fixtures only through tests/support/, and
// nothing a test run leaves behind is part of the tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kSource = KOV_SOURCE_DIR;

// The quoted includes of a file, in order.
std::vector<std::string> includesOf(const fs::path& file) {
    static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> found;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, include)) {
            found.push_back(m[1]);
        }
    }
    return found;
}

std::vector<fs::path> sourcesUnder(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".c")) {
            files.push_back(entry.path());
        }
    }
    return files;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Runs a shell command in the source tree; its output, or nullopt when it could not run or failed.
bool runIn(const std::string& command, std::string* output) {
    std::string line = "cd '" + kSource.string() + "' && " + command + " 2>/dev/null";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    char buf[512];
    output->clear();
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        output->append(buf, n);
    }
    return ::pclose(pipe) == 0;
}

}  // namespace

// A fixture that tests of two folders use lives in tests/support/, not in one of the folders.
TEST(SourceTree, TestFoldersShareFixturesOnlyThroughSupport) {
    std::vector<std::string> crossings;
    for (const auto& dir : fs::directory_iterator(kSource / "tests")) {
        if (!dir.is_directory() || dir.path().filename() == "support") {
            continue;
        }
        for (const fs::path& file : sourcesUnder(dir.path())) {
            for (const std::string& name : includesOf(file)) {
                for (const fs::path& base : {file.parent_path(), kSource / "tests", kSource}) {
                    fs::path target = base / name;
                    if (!fs::exists(target)) {
                        continue;
                    }
                    fs::path inTests = fs::relative(fs::canonical(target), kSource / "tests");
                    std::string folder = inTests.begin()->string();
                    if (folder != ".." && folder != "support" && folder != dir.path().filename()) {
                        crossings.push_back(fs::relative(file, kSource).string() + " includes " + name);
                    }
                    break;
                }
            }
        }
    }
    EXPECT_TRUE(crossings.empty()) << joined(crossings);
}

// CTest's Testing/ folder is a by-product of a run: never committed, always ignored.
TEST(SourceTree, TestRunLeftoversAreNeitherTrackedNorUnignored) {
    std::string tracked;
    if (!runIn("git rev-parse --is-inside-work-tree", &tracked)) {
        GTEST_SKIP() << "not a git checkout";
    }
    ASSERT_TRUE(runIn("git ls-files -- Testing", &tracked));
    EXPECT_EQ(tracked, "");
    std::string ignored;
    EXPECT_TRUE(runIn("git check-ignore --no-index Testing/Temporary/LastTest.log", &ignored)) << ignored;
}
