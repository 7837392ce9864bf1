/*
 * Keeps the state file as an ordered list of key and value pairs and converts it to and from text.
 * parse passes each usable line through set, which keeps keys unique, and text writes the entries
 * back in list order. update is the route for changing a file that several processes share: it
 * locks, loads, lets the callback edit, and saves.
 */
#include "platform/BoxState.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/FileUtil.h"

// A line splits at its first run of blanks: "slot0.temp  35 " gives slot0.temp and 35. A repeated
// key keeps its first place and takes the last value. Skipped lines are not stored, so comments
// are gone once a loaded file is saved.
void BoxState::parse(const std::string& text) {
    mEntries.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t k = line.find_first_not_of(" \t");
        if (k == std::string::npos || line[k] == '#') {
            continue;
        }
        size_t kEnd = line.find_first_of(" \t", k);
        std::string key = line.substr(k, kEnd == std::string::npos ? std::string::npos : kEnd - k);
        std::string value;
        if (kEnd != std::string::npos) {
            size_t v = line.find_first_not_of(" \t", kEnd);
            if (v != std::string::npos) {
                value = line.substr(v);
                while (!value.empty() &&
                       (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
                    value.pop_back();
                }
            }
        }
        set(key, value);
    }
}

bool BoxState::load(const std::string& path) {
    std::string text;
    if (!platform::readFile(path, text)) {
        mEntries.clear();
        // Relies on the errno that readFile leaves behind, so nothing that may change it can go in
        // between.
        return errno == ENOENT;
    }
    parse(text);
    return true;
}

std::string BoxState::text() const {
    std::string out;
    for (auto& [k, v] : mEntries) {
        out += k;
        out += ' ';
        out += v;
        out += '\n';
    }
    return out;
}

bool BoxState::save(const std::string& path) const {
    return platform::writeFileAtomic(path, text());
}

bool BoxState::update(const std::string& path, const std::function<void(BoxState&)>& change, BoxState* into) {
    // The lock has a file of its own because save replaces the state file by rename: a lock on the
    // replaced file would not hold off a process that opens the new one.
    std::string const lockPath = path + ".lock";
    int const fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    BoxState state;
    // Stops at the first failure, so the callback never edits a state that could not be read, and
    // that file is not overwritten. The callback runs under the lock; calling update on the same
    // path from inside it would wait forever.
    bool const ok = locked == 0 && state.load(path) && (change(state), state.save(path));
    ::close(fd);  // releases the lock
    if (ok && into != nullptr) {
        *into = std::move(state);
    }
    return ok;
}

std::string BoxState::get(const std::string& key, const std::string& fallback) const {
    for (auto& [k, v] : mEntries) {
        if (k == key) {
            return v;
        }
    }
    return fallback;
}

long BoxState::getInt(const std::string& key, long fallback) const {
    std::string v = get(key);
    // An empty value counts as absent here, although has answers true for its key.
    if (v.empty()) {
        return fallback;
    }
    // Decimal, as a person writes a temperature or a slot: "045" is 45, not an octal 37.
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    // The whole value must be a number in range: 35 is taken, 35C gives the fallback.
    return (errno == 0 && end != v.c_str() && *end == '\0') ? n : fallback;
}

bool BoxState::has(const std::string& key) const {
    for (auto& e : mEntries) {
        if (e.first == key) {
            return true;
        }
    }
    return false;
}

void BoxState::set(const std::string& key, const std::string& value) {
    for (auto& e : mEntries) {
        if (e.first == key) {
            e.second = value;
            return;
        }
    }
    mEntries.emplace_back(key, value);
}

void BoxState::erase(const std::string& key) {
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
        if (it->first == key) {
            mEntries.erase(it);
            return;
        }
    }
}
