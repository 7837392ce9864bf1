// The box's physical state file ("state"): one "key value" per line, written by kovbox (even while
// kovd is down) and read by kovd at start and on every change. One reader and writer for both.
// A BoxState is a plain value: callers serialise access to one instance.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

class BoxState {
  public:
    // Reads the file; a missing file is an empty state. False (and an empty state) when it cannot
    // be read. Lines that are blank, start with '#' or have no key are skipped.
    bool load(const std::string& path);
    // Replaces the file atomically (temporary file and rename). False on failure.
    bool save(const std::string& path) const;
    // Reads the file, applies `change` and saves it, holding the file's lock ("<path>.lock") from
    // the read to the rename, so that two processes changing different keys lose neither change.
    // `into`, when given, receives the state saved. False when the lock, the read or the save fails.
    static bool update(const std::string& path, const std::function<void(BoxState&)>& change,
                       BoxState* into = nullptr);

    // The value of `key`, or `fallback` when it is absent.
    std::string get(const std::string& key, const std::string& fallback = {}) const;
    // The value of `key` as a decimal number, or `fallback` when it is absent or not one.
    long getInt(const std::string& key, long fallback) const;
    bool has(const std::string& key) const;
    // Sets (or adds, at the end) a key; keys hold no blanks, values no line ends.
    void set(const std::string& key, const std::string& value);
    void erase(const std::string& key);

    // Entries in file order.
    const std::vector<std::pair<std::string, std::string>>& entries() const { return mEntries; }
    std::string text() const;
    void parse(const std::string& text);

  private:
    std::vector<std::pair<std::string, std::string>> mEntries;
};
