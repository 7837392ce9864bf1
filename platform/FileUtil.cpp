/*
 * Wraps the POSIX file calls for whole-file reads, replacement by rename and directory trees,
 * reporting failure as false.
 */
#include "platform/FileUtil.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace platform {

// A failed open leaves `out` as it was, but a read that fails midway leaves the part read so far,
// so use it only on true.
bool readFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return n == 0;
}

bool writeFileAtomic(const std::string& path, const std::string& data) {
    // A temporary file of this writer's own: kovd and kovbox may replace the same file at once.
    static std::atomic<unsigned> written{0};
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(written++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += size_t(n);
    }
    // Synced before the rename, so the final name does not come to refer to data a crash could
    // still lose.
    bool ok = ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
    }
    return ok;
}

bool makeDirs(const std::string& path) {
    // Goes from the top down: "/a/b" makes "/a" at i = 2, then "/a/b" at i = 4. Starting at 1
    // skips the root.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    // A plain file in the way also gives EEXIST, so the result is checked here.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeTree(const std::string& path) {
    auto remove = [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); };
    // FTW_DEPTH visits a directory after its contents, since it must be empty to be removed;
    // FTW_PHYS keeps the walk from following symbolic links.
    return ::nftw(path.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

}  // namespace platform
