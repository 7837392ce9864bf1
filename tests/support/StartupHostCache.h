// The start-up's host cache, made once and kept for the life of the process as the system keeps
// it. The host handler and the write journal keep the cache they were loaded with, so a test that
// drives them without a load of its own still meets it.
#pragma once

#include "cat/HostLbaTracker.h"

namespace kovtest {

inline HostLbaTracker* startupHostCache() {
    static HostLbaTracker* const cache = new HostLbaTracker;
    return cache;
}

}  // namespace kovtest
