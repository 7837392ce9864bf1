// Rules of the source tree itself: layers point down, test folders share fixtures only through
// tests/support/, and nothing a test run leaves behind is part of the tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kSource = KOV_SOURCE_DIR;

// The quoted includes of a file, in order.
std::vector<std::string> includesOf(const fs::path& file) {
    std::vector<std::string> found;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line.compare(at, 1, "#") != 0) {
            continue;
        }
        at = line.find_first_not_of(" \t", at + 1);
        if (at == std::string::npos || line.compare(at, 7, "include") != 0) {
            continue;
        }
        size_t const open = line.find('"', at + 7);
        size_t const close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close != std::string::npos) {
            found.push_back(line.substr(open + 1, close - open - 1));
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

// The top folder of a path inside the source tree ("util" for util/ErrorInjection/x.cpp).
std::string topFolder(const fs::path& file) {
    return fs::relative(file, kSource).begin()->string();
}

// Where a quoted include of `from` resolves, as the build's include path has it: the including
// file's folder, then the root. Empty when it is not in the tree (a system header).
fs::path resolve(const fs::path& from, const std::string& name) {
    for (const fs::path& base : {from.parent_path(), kSource}) {
        fs::path candidate = base / name;
        if (fs::exists(candidate)) {
            return fs::canonical(candidate);
        }
    }
    return {};
}

// Every file of the tree that `file` reaches through its includes whose top folder is not in
// `allowed`, each as "reached (through the chain)".
void collectForbidden(const fs::path& file, const std::set<std::string>& allowed, std::set<fs::path>& seen,
                      const std::string& chain, std::vector<std::string>& out) {
    for (const std::string& name : includesOf(file)) {
        fs::path target = resolve(file, name);
        if (target.empty() || !seen.insert(target).second) {
            continue;
        }
        std::string step = chain + " -> " + fs::relative(target, kSource).string();
        if (!allowed.count(topFolder(target))) {
            out.push_back(step);
            continue;
        }
        collectForbidden(target, allowed, seen, step, out);
    }
}

std::vector<std::string> forbiddenReach(const std::string& folder, const std::set<std::string>& allowed) {
    std::vector<std::string> out;
    for (const fs::path& file : sourcesUnder(kSource / folder)) {
        std::set<fs::path> seen;
        collectForbidden(file, allowed, seen, fs::relative(file, kSource).string(), out);
    }
    return out;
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

// platform/ is the operating system's stand-in and util/ the core runtime: neither reaches up,
// directly or through a header it includes.
TEST(SourceTree, PlatformAndUtilIncludeNothingAbove) {
    std::vector<std::string> platform = forbiddenReach("platform", {"platform"});
    EXPECT_TRUE(platform.empty()) << joined(platform);
    std::vector<std::string> util = forbiddenReach("util", {"util", "platform"});
    EXPECT_TRUE(util.empty()) << joined(util);
}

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

// The lock annotations reach clang's analysis: a lock rule kept compiles, each rule broken is
// refused. Skipped where clang is not installed.
TEST(SourceTree, TheCompilerRefusesALockRuleBroken) {
    std::string version;
    if (!runIn("clang++ --version", &version)) {
        GTEST_SKIP() << "no clang++";
    }
    std::string const common = R"(#include "util/LockObject.h"
struct Counter {
    LockObject lock{"lCounter", 0};
    int value GUARDED_BY(lock) = 0;
    void bump() REQUIRES(lock) { ++value; }
    int read() REQUIRES_SHARED(lock) { return value; }
};
int kept(Counter& c) {
    { LockObject::ExclusiveLockInstance hold(&c.lock); c.bump(); }
    LockObject::SharedLockInstance hold(&c.lock);
    return c.read();
}
)";
    struct Case {
        char const* name;
        char const* body;
    };
    Case const cases[] = {
        {"kept", ""},
        {"a guarded member touched without its lock", "void broken(Counter& c) { ++c.value; }\n"},
        {"an exclusive step under a shared hold",
         "void broken(Counter& c) { LockObject::SharedLockInstance h(&c.lock); c.bump(); }\n"},
        {"a take never given back", "void broken(Counter& c) { c.lock.LockExclusive(); }\n"},
        {"a release of a lock not held", "void broken(Counter& c) { c.lock.LockRelease(); }\n"},
    };
    // A folder of this run's own: two test runs on one machine must not compile each other's case.
    char folder[] = "/tmp/kov-lockrule-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    fs::path const source = fs::path(folder) / "lock_rule.cpp";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(source) << common << c.body;
        std::string printed;
        bool const compiled =
            runIn("clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror -I. '" + source.string() + "'",
                  &printed);
        EXPECT_EQ(compiled, std::string(c.body).empty());
    }
    fs::remove_all(folder);
}

// scripts/layers.sh on a small tree of its own: an include that points up fails unless
// layers.allow lists it, and the folders that reach each other through their includes are printed
// as a cycle and fail, listed or not.
TEST(SourceTree, TheLayersCheckNamesUpwardIncludesAndFolderCycles) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // path, text
        std::string allow;
        bool passes;
        std::vector<std::string> printed;
        std::vector<std::string> notPrinted;
    } const cases[] = {
        {"downward only",
         {{"util/A.h", "#pragma once\n"}, {"services/B.cpp", "#include \"util/A.h\"\n"}},
         "",
         true,
         {"layers: 0 includes point up the layers", "layers: the folders form no cycle"},
         {"folder cycle"}},
        {"upward, not allowed",
         {{"util/A.h", "#include \"services/B.h\"\n"},
          {"services/B.h", "#pragma once\n"},
          {"services/B.cpp", "#include \"util/A.h\"\n"}},
         "",
         false,
         {"layers: util services: 1 upward include(s), none allowed", "layers: folder cycle: util services"},
         {"form no cycle"}},
        {"upward, allowed",
         {{"util/A.h", "#include \"services/B.h\"\n"}, {"services/B.h", "#pragma once\n"}},
         "util services 1\n",
         true,
         {"layers: 1 includes point up the layers", "layers: the folders form no cycle"},
         {"none allowed", "folder cycle"}},
        {"upward, allowed, closing a cycle",
         {{"util/A.h", "#include \"services/B.h\"\n"},
          {"services/B.h", "#pragma once\n"},
          {"services/B.cpp", "#include \"util/A.h\"\n"}},
         "util services 1\n",
         false,
         {"layers: 1 includes point up the layers", "layers: folder cycle: util services"},
         {"none allowed"}},
        {"a cycle through a third folder",
         {{"util/A.h", "#include \"disk/C.h\"\n"},
          {"services/B.h", "#include \"util/A.h\"\n"},
          {"disk/C.h", "#include \"services/B.h\"\n"},
          {"journal/D.h", "#include \"disk/C.h\"\n"}},
         "util disk 1\n",
         false,
         {"layers: folder cycle: util services disk"},
         {"journal", "none allowed"}},
    };
    const fs::path script = kSource / "scripts" / "layers.sh";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char pattern[] = "/tmp/kov-layers-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const fs::path tree = pattern;
        fs::create_directories(tree / "scripts");
        fs::copy_file(script, tree / "scripts" / "layers.sh");
        std::ofstream(tree / "scripts" / "layers.allow") << c.allow;
        for (const auto& [path, text] : c.files) {
            fs::create_directories((tree / path).parent_path());
            std::ofstream(tree / path) << text;
        }
        std::string line =
            "cd '" + tree.string() + "' && git init -q && git add -A && bash scripts/layers.sh 2>&1";
        FILE* pipe = ::popen(line.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
            out.append(buf, n);
        }
        int const status = ::pclose(pipe);
        fs::remove_all(tree);
        EXPECT_EQ(status == 0, c.passes) << out;
        for (const std::string& text : c.printed) {
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        }
        for (const std::string& text : c.notPrinted) {
            EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
        }
    }
}
