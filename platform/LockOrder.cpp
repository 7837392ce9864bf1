#include "platform/LockOrder.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/PlainMutex.h"
#include "platform/TaskInternal.h"

namespace lockorder {
namespace {

// The check's own memory comes from malloc, outside the counted heap, so turning it on changes no
// figure a test reads.
template <class T>
struct RawAllocator {
    using value_type = T;
    RawAllocator() = default;
    template <class U>
    RawAllocator(RawAllocator<U> const&) {}
    T* allocate(size_t n) {
        void* p = std::malloc(n * sizeof(T));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U>
    bool operator==(RawAllocator<U> const&) const {
        return true;
    }
};

template <class T>
using Vector = std::vector<T, RawAllocator<T>>;
using String = std::basic_string<char, std::char_traits<char>, RawAllocator<char>>;
struct StringHash {
    size_t operator()(String const& s) const { return std::hash<std::string_view>()(s); }
};
template <class K, class V, class Hash = std::hash<K>>
using Map = std::unordered_map<K, V, Hash, std::equal_to<K>, RawAllocator<std::pair<K const, V>>>;

constexpr int kFrames = 32;

struct Stack {
    void* frames[kFrames];
    int depth = 0;
    TASK_ID task = 0;
    char const* taskName = "";
};

struct Class {
    String name;
    void const* site = nullptr;  // for an unnamed mutex: where it was created
};

struct Held {
    uintptr_t lock;
    ClassId cls;
    Stack* taken = nullptr;  // where it was taken, with KOV_LOCK_ORDER_CHECK=2 only
};

// The check's own lock: a plain mutex, so that taking it is never checked itself. Constant-
// initialised with no destructor to run, it outlives the statics, as the table does.
constinit PlainMutex gLock;

struct TaskHolds {
    TASK_ID task = 0;
    char const* taskName = "";
    Vector<Held> held GUARDED_BY(gLock);  // another task may release or adopt one of them
};

struct State {
    Map<String, ClassId, StringHash> byName GUARDED_BY(gLock);
    Map<void const*, ClassId> bySite GUARDED_BY(gLock);
    Vector<Class> classes GUARDED_BY(gLock);
    // (before << 32 | after) -> the stack that first took them so
    Map<uint64_t, Stack> firstSeen GUARDED_BY(gLock);
    // the same edge -> where `before` was taken then (level 2)
    Map<uint64_t, Stack> firstHeld GUARDED_BY(gLock);
    Vector<TaskHolds*> tasks GUARDED_BY(gLock);
};

State& state() {
    static State* s = new (std::malloc(sizeof(State))) State;
    return *s;
}

uint64_t edge(ClassId before, ClassId after) {
    return uint64_t(uint32_t(before)) << 32 | uint32_t(after);
}

// The calling thread's holds, registered on its first take and dropped as it ends.
thread_local TaskHolds* tHolds = nullptr;
thread_local bool tEnded = false;
thread_local int tUnordered = 0;  // Unordered scopes open
bool gHeldStacks = false;         // KOV_LOCK_ORDER_CHECK=2: each hold keeps where it was taken

struct HoldsOwner {
    bool armed = false;
    ~HoldsOwner() {
        if (tHolds == nullptr) {
            return;
        }
        State& s = state();
        {
            PlainMutexHold g(gLock);
            s.tasks.erase(std::find(s.tasks.begin(), s.tasks.end(), tHolds));
        }
        tHolds->~TaskHolds();
        std::free(tHolds);
        tHolds = nullptr;
        tEnded = true;
    }
};
thread_local HoldsOwner tHoldsOwner;

TaskHolds* ownHolds() {
    if (tHolds != nullptr || tEnded) {
        return tHolds;
    }
    platform::TaskRecord* self = platform::taskSelf();  // before the check's lock: it may adopt the thread
    auto* holds = new (std::malloc(sizeof(TaskHolds))) TaskHolds;
    holds->task = self->id;
    holds->taskName = self->name;
    tHoldsOwner.armed = true;  // a use of the owner, so its destructor runs when the thread ends
    State& s = state();
    PlainMutexHold g(gLock);
    s.tasks.push_back(holds);
    tHolds = holds;
    return holds;
}

void capture(Stack& stack, TaskHolds const& holds) {
    stack.depth = backtrace(stack.frames, kFrames);
    stack.task = holds.task;
    stack.taskName = holds.taskName;
}

void say(char const* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(2, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= size_t(n);
    }
}

String describe(State const& s, ClassId cls) REQUIRES(gLock) {
    Class const& c = s.classes[size_t(cls)];
    String text = "\"" + c.name + "\"";
    if (c.site != nullptr) {
        void* site = const_cast<void*>(c.site);
        if (char** symbol = backtrace_symbols(&site, 1)) {
            text += " (created at ";
            text += symbol[0];
            text += ")";
            std::free(symbol);
        }
    }
    return text;
}

void sayStack(Stack const& stack) {
    char line[128];
    std::snprintf(line, sizeof line, "  task %d (%s):\n", int(stack.task), stack.taskName);
    say(line);
    backtrace_symbols_fd(const_cast<void* const*>(stack.frames), stack.depth, 2);
}

// Now `held` is held and `taking` is taken; `taking` was held before when `held` was taken (`before`).
[[noreturn]] void inversion(State const& s, ClassId held, ClassId taking, Stack const& before,
                            Stack const& now) REQUIRES(gLock) {
    auto const earlier = s.firstHeld.find(edge(taking, held));
    String const h = describe(s, held);
    String const t = describe(s, taking);
    String text = "lock order inversion: " + t + " is taken while " + h + " is held, but " + h +
                  " was taken while " + t + " was held before\n";
    say(text.c_str());
    text = "first order, " + t + " then " + h + ", taken at:\n";
    say(text.c_str());
    sayStack(before);
    if (earlier != s.firstHeld.end()) {
        text = "  where " + t + " had been taken:\n";
        say(text.c_str());
        sayStack(earlier->second);
    }
    text = "reverse order, " + h + " then " + t + ", taken at:\n";
    say(text.c_str());
    sayStack(now);
    std::abort();
}

ClassId newClass(State& s, String name, void const* site) REQUIRES(gLock) {
    auto const id = ClassId(s.classes.size());
    s.classes.push_back(Class{std::move(name), site});
    return id;
}

// Starts the check when the environment asks, before any static object can take a lock.
__attribute__((constructor(101))) void readEnvironment() {
    char const* value = std::getenv("KOV_LOCK_ORDER_CHECK");
    if (value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "2") == 0)) {
        gHeldStacks = value[0] == '2';
        void* warm[1];
        backtrace(warm, 1);  // loads the unwinder now, not under the check's lock
        detail::checking.store(true, std::memory_order_relaxed);
    }
}

}  // namespace

namespace {

// A name with each number in it (decimal, or hexadecimal after "0x") made one "#": the locks of one
// kind that carry their instance's number ("logicalDisk.3", a range's bounds) are one class.
String classNameOf(char const* name) {
    String key;
    for (char const* c = name; *c != '\0';) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            key += *c++;
            continue;
        }
        if (c[0] == '0' && c[1] == 'x' && std::isxdigit(static_cast<unsigned char>(c[2]))) {
            c += 2;
            while (std::isxdigit(static_cast<unsigned char>(*c))) {
                ++c;
            }
        } else {
            while (std::isdigit(static_cast<unsigned char>(*c))) {
                ++c;
            }
        }
        key += '#';
    }
    return key;
}

}  // namespace

ClassId classOf(char const* name) {
    State& s = state();
    String key = classNameOf(name != nullptr ? name : "");
    PlainMutexHold g(gLock);
    auto found = s.byName.find(key);
    if (found != s.byName.end()) {
        return found->second;
    }
    ClassId const id = newClass(s, key, nullptr);
    s.byName.emplace(std::move(key), id);
    return id;
}

ClassId classOfSite(void const* site) {
    State& s = state();
    PlainMutexHold g(gLock);
    auto found = s.bySite.find(site);
    if (found != s.bySite.end()) {
        return found->second;
    }
    ClassId const id = newClass(s, "unnamed mutex", site);
    s.bySite.emplace(site, id);
    return id;
}

void acquired(void const* lock, ClassId cls, bool tried) {
    if (cls == kUntracked) {
        return;
    }
    TaskHolds* holds = ownHolds();
    if (holds == nullptr) {
        return;
    }
    auto const key = reinterpret_cast<uintptr_t>(lock);
    State& s = state();
    PlainMutexHold g(gLock);
    bool const again =
        std::any_of(holds->held.begin(), holds->held.end(), [key](Held const& h) { return h.lock == key; });
    if (!tried && !again && tUnordered == 0) {
        Stack now;
        for (Held const& h : holds->held) {
            if (h.cls == cls) {
                continue;
            }
            auto reverse = s.firstSeen.find(edge(cls, h.cls));
            if (reverse != s.firstSeen.end()) {
                if (now.depth == 0) {
                    capture(now, *holds);
                }
                inversion(s, h.cls, cls, reverse->second, now);
            }
            if (s.firstSeen.count(edge(h.cls, cls)) == 0) {
                if (now.depth == 0) {
                    capture(now, *holds);
                }
                s.firstSeen.emplace(edge(h.cls, cls), now);
                if (h.taken != nullptr) {
                    s.firstHeld.emplace(edge(h.cls, cls), *h.taken);
                }
            }
        }
    }
    Held hold{key, cls};
    if (gHeldStacks) {
        hold.taken = new (std::malloc(sizeof(Stack))) Stack;
        capture(*hold.taken, *holds);
    }
    holds->held.push_back(hold);
}

namespace {

// Drops the latest hold of `key` in `holds`; false when it has none.
bool drop(TaskHolds& holds, uintptr_t key) REQUIRES(gLock) {
    for (auto h = holds.held.rbegin(); h != holds.held.rend(); ++h) {
        if (h->lock == key) {
            std::free(h->taken);
            holds.held.erase(std::next(h).base());
            return true;
        }
    }
    return false;
}

}  // namespace

void released(void const* lock) {
    auto const key = reinterpret_cast<uintptr_t>(lock);
    TaskHolds* mine = tHolds;
    State& s = state();
    PlainMutexHold g(gLock);
    if (mine != nullptr && drop(*mine, key)) {
        return;
    }
    for (TaskHolds* other : s.tasks) {
        if (drop(*other, key)) {
            return;
        }
    }
}

void adopted(void const* lock, TASK_ID from) {
    TaskHolds* mine = ownHolds();
    if (mine == nullptr) {
        return;
    }
    auto const key = reinterpret_cast<uintptr_t>(lock);
    State& s = state();
    PlainMutexHold g(gLock);
    for (TaskHolds* other : s.tasks) {
        if (other->task != from) {
            continue;
        }
        for (auto h = other->held.rbegin(); h != other->held.rend(); ++h) {
            if (h->lock == key) {
                Held const moved = *h;
                other->held.erase(std::next(h).base());
                mine->held.push_back(moved);
                return;
            }
        }
    }
}

void forgotten(void const* lock) {
    auto const key = reinterpret_cast<uintptr_t>(lock);
    State& s = state();
    PlainMutexHold g(gLock);
    for (TaskHolds* holds : s.tasks) {
        auto& held = holds->held;
        for (auto h = held.begin(); h != held.end();) {
            if (h->lock == key) {
                std::free(h->taken);
                h = held.erase(h);
            } else {
                ++h;
            }
        }
    }
}

Unordered::Unordered() {
    ++tUnordered;
}

Unordered::~Unordered() {
    --tUnordered;
}

}  // namespace lockorder
