#include "platform/NvramWriter.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Kernel.h"
#include "platform/PlainMutex.h"
#include "platform/PlatformInternal.h"

namespace platform {
namespace {

constexpr size_t kRecordLimit = size_t(64) << 20;
constexpr const char* kFaultKey = "nvram.fault";

enum class Mode { None, Kill, Fail, Record };

struct Writer {
    std::atomic<Mode> mode{Mode::None};
    std::atomic<uint64_t> killAt{0};  // the count of the store that kills, or the first refused
    std::atomic<uint64_t> stores{0};  // stores since the fault was set
    PlainMutex lock;
    std::vector<NvramStoreRecord> records GUARDED_BY(lock);
    size_t recordedBytes GUARDED_BY(lock) = 0;
    std::string text GUARDED_BY(lock);  // the fault as last set
};

Writer& writer() {
    static auto* w = new Writer;
    return *w;
}

bool parse(const std::string& text, Mode* mode, uint64_t* killAt) {
    if (text.empty()) {
        *mode = Mode::None;
        return true;
    }
    if (text == "record") {
        *mode = Mode::Record;
        return true;
    }
    bool const kill = text.rfind("kill ", 0) == 0;
    // A count is digits alone: strtoull would take a sign too.
    if ((kill || text.rfind("fail ", 0) == 0) && std::isdigit(static_cast<unsigned char>(text[5])) != 0) {
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(text.c_str() + 5, &end, 10);
        if (errno == 0 && *end == '\0' && n > 0 && end != text.c_str() + 5) {
            *mode = kill ? Mode::Kill : Mode::Fail;
            *killAt = n;
            return true;
        }
    }
    return false;
}

void record(void* destination, const uint8_t* bytes, size_t length) {
    Writer& w = writer();
    NvramStoreRecord r;
    if (!sharedDataFind(destination, &r.region, &r.offset)) {
        r.offset = reinterpret_cast<uintptr_t>(destination);
    }
    PlainMutexHold g(w.lock);
    if (w.recordedBytes + length > kRecordLimit) {
        return;
    }
    r.bytes.assign(bytes, bytes + length);
    w.recordedBytes += length;
    w.records.push_back(std::move(r));
}

// Counts the store and acts on the fault: the store that is to fail kills the process here, or is
// refused (false: not to be made).
bool beforeStore() {
    Writer& w = writer();
    Mode mode = w.mode.load(std::memory_order_acquire);
    if (mode == Mode::None) {
        return true;
    }
    uint64_t n = w.stores.fetch_add(1) + 1;
    if (mode == Mode::Fail && n >= w.killAt.load()) {
        return false;
    }
    if (mode == Mode::Kill && n == w.killAt.load()) {
        std::fflush(nullptr);
        ::kill(::getpid(), SIGKILL);
        for (;;) {
            ::pause();
        }
    }
    return true;
}

// The state key, at bind and after each reload of the state.
void applyStateFault() {
    std::string text = kernelStateGet(kFaultKey);
    bool unchanged;
    {
        Writer& w = writer();
        PlainMutexHold g(w.lock);  // a reload's watcher runs beside a fault set by a test
        unchanged = text == w.text;
    }
    if (!unchanged && nvramFaultSet(text) != OK) {
        std::fprintf(stderr, "kovd: %s: bad fault \"%s\"\n", kFaultKey, text.c_str());
    }
}

}  // namespace

void nvramWriterBind() {
    static bool watching = false;
    if (!watching) {
        watching = kernelStateWatch(applyStateFault) == OK;
    }
    applyStateFault();
}

}  // namespace platform

using namespace platform;

namespace {

// One store between two fences, counted first and recorded after; a refused store is neither made
// nor recorded.
template <class Op>
STATUS fencedStore(void* destination, size_t bytes, Op op) {
    if (!beforeStore()) {
        return ERROR;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    op();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (writer().mode.load(std::memory_order_relaxed) == Mode::Record) {
        record(destination, static_cast<const uint8_t*>(destination), bytes);
    }
    return OK;
}

}  // namespace

STATUS nvramStore(void* destination, void const* source, size_t bytes) {
    return fencedStore(destination, bytes, [&] { std::memcpy(destination, source, bytes); });
}

STATUS nvramFill(void* destination, int value, size_t bytes) {
    return fencedStore(destination, bytes, [&] { std::memset(destination, value, bytes); });
}

STATUS nvramFaultSet(const std::string& text) {
    Mode mode = Mode::None;
    uint64_t killAt = 0;
    if (!parse(text, &mode, &killAt)) {
        return ERROR;
    }
    Writer& w = writer();
    PlainMutexHold g(w.lock);
    w.mode.store(Mode::None, std::memory_order_release);
    w.stores.store(0);
    w.killAt.store(killAt);
    w.records.clear();
    w.recordedBytes = 0;
    w.text = text;
    w.mode.store(mode, std::memory_order_release);
    return OK;
}

std::vector<NvramStoreRecord> nvramRecordedStores() {
    Writer& w = writer();
    PlainMutexHold g(w.lock);
    return w.records;
}
