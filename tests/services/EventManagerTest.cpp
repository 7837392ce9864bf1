#include "services/EventManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "platform/Tasks.h"
#include "support/Helpers.h"

namespace {

EventManager* events() {
    static std::once_flag once;
    std::call_once(once, [] { EXPECT_TRUE(EventManager::GetInstance()->Initialize()); });
    return EventManager::GetInstance();
}

struct Delivery {
    std::string handler;
    EVENT_TYPE type;
    unsigned long argument;
    void* argumentPointer;
    TASK_ID task;
    bool operator==(Delivery const&) const = default;
};

// Every delivery of the handlers that record into it, in order.
class Log {
  public:
    std::vector<Delivery> all() {
        std::lock_guard<std::mutex> hold(mMutex);
        return mDeliveries;
    }
    size_t size() { return all().size(); }
    void add(Delivery delivery) {
        std::lock_guard<std::mutex> hold(mMutex);
        mDeliveries.push_back(std::move(delivery));
    }

  private:
    std::mutex mMutex;
    std::vector<Delivery> mDeliveries;
};

// A handler's context: its name and the log it records into. Handlers are never removed, so
// contexts are static.
struct Recorder {
    char const* name;
    Log* log;
};

void record(EVENT_TYPE type, void* context, unsigned long argument, void* argumentPointer) {
    auto* recorder = static_cast<Recorder*>(context);
    recorder->log->add({recorder->name, type, argument, argumentPointer, taskIdSelf()});
}

TEST(EventManager, HotPlugNoticesAreDeliveredWhileOtherTypesAreHeldBack) {
    EventManager* em = events();
    em->DisableEventHandling();
    static Log log;
    static Recorder hot{"hot", &log}, post{"post", &log};
    em->AddHandlerEnd(eHotplugDisk, &hot, record);
    em->AddHandlerStart(eELMPost, &post, record);

    // A pointer-wide word survives the queue whole.
    static int target;
    void* const pointer = &target;
    ASSERT_GT(reinterpret_cast<uintptr_t>(pointer), 0xFFFFFFFFu);
    EXPECT_TRUE(em->NewEvent(eELMPost, true, pointer));
    EXPECT_TRUE(em->NewEvent(eHotplugDisk, true, (1ul << 16) | 3));
    ASSERT_TRUE(kovtest::eventually([&] { return log.size() == 1; }));
    taskDelay(3);
    ASSERT_EQ(log.size(), 1u);
    Delivery const first = log.all()[0];
    EXPECT_EQ(first, (Delivery{"hot", eHotplugDisk, 0x10003, reinterpret_cast<void*>(0x10003), first.task}));
    EXPECT_STREQ(taskName(first.task), "eHotplugDisk");

    em->EnableEventHandling();
    ASSERT_TRUE(kovtest::eventually([&] { return log.size() == 2; }));
    Delivery const second = log.all()[1];
    EXPECT_EQ(second,
              (Delivery{"post", eELMPost, reinterpret_cast<unsigned long>(pointer), pointer, second.task}));
    EXPECT_STREQ(taskName(second.task), "eELMPost");
}

// Held back, a type's task keeps one word and its queue 16 more; the next is lost.
TEST(EventManager, HeldBackTheFirstSeventeenWordsOfATypeWaitAndTheEighteenthIsLost) {
    EventManager* em = events();
    em->DisableEventHandling();
    static Log log;
    static Recorder recorder{"unload", &log};
    em->AddHandlerEnd(eUnldDPack, &recorder, record);
    em->NewEvent(eUnldDPack, true, 1ul);
    // Until the task has taken word 1 the queue refuses one word early, so fill it again until
    // exactly words 2 to 17 have been accepted.
    unsigned long next = 2;
    ASSERT_TRUE(kovtest::eventually([&] {
        while (next <= 18 && em->NewEventReported(eUnldDPack, next)) {
            ++next;
        }
        return next == 18;
    })) << "the last word accepted was "
        << next - 1;
    taskDelay(3);
    EXPECT_FALSE(em->NewEventReported(eUnldDPack, 18ul));
    // The lossy form answers true all the same.
    EXPECT_TRUE(em->NewEvent(eUnldDPack, true, 18ul));
    EXPECT_EQ(log.size(), 0u);

    em->EnableEventHandling();
    ASSERT_TRUE(kovtest::eventually([&] { return log.size() == 17; }));
    taskDelay(3);
    std::vector<unsigned long> words;
    for (Delivery const& delivery : log.all()) {
        words.push_back(delivery.argument);
    }
    std::vector<unsigned long> expected(17);
    std::iota(expected.begin(), expected.end(), 1ul);
    EXPECT_EQ(words, expected);
}

TEST(EventManager, HandlersRunInListOrderOneCallPerAddition) {
    EventManager* em = events();
    em->EnableEventHandling();
    static Log log;
    static Recorder h1{"H1", &log}, h2{"H2", &log}, h3{"H3", &log};
    EXPECT_EQ(em->AddHandlerStart(eRebuild, &h1, record), 1);
    EXPECT_EQ(em->AddHandlerStart(eRebuild, &h2, record), 2);
    EXPECT_EQ(em->AddHandlerEnd(eRebuild, &h3, record), 3);
    EXPECT_EQ(em->AddHandlerEnd(eRebuild, &h1, record), 4);
    // The handlers that one posted word reached, in the order they ran.
    auto deliver = [&](unsigned long word, size_t calls) {
        size_t const before = log.size();
        em->NewEvent(eRebuild, true, word);
        EXPECT_TRUE(kovtest::eventually([&] { return log.size() >= before + calls; }));
        taskDelay(2);  // a call too many would show now
        std::vector<std::string> order;
        std::vector<Delivery> const all = log.all();
        for (size_t i = before; i < all.size(); ++i) {
            order.push_back(all[i].handler);
            EXPECT_EQ(all[i].argument, word);
        }
        return order;
    };
    EXPECT_EQ(deliver(0x8000, 4), (std::vector<std::string>{"H2", "H1", "H3", "H1"}));
    // Ids count from 1 in order of addition; an unknown id removes nothing.
    EXPECT_FALSE(em->RemoveHandler(eRebuild, 5));
    EXPECT_TRUE(em->RemoveHandler(eRebuild, 1));
    EXPECT_FALSE(em->RemoveHandler(eRebuild, 1));
    EXPECT_EQ(deliver(0x7FFF, 3), (std::vector<std::string>{"H2", "H3", "H1"}));
    EXPECT_EQ(em->AddHandlerEnd(eRebuild, &h3, record), 4);
}

TEST(EventManagerDeathTest, PostingToATypeOutOfRangeIsFatalWithEachFormsLine) {
    struct Form {
        char const* name;
        void (*post)();
        char const* line;
    };
    Form const forms[] = {
        {"pointer", [] { events()->NewEvent(EVENT_TYPE(17), true, static_cast<void*>(nullptr)); }, "98"},
        {"integer", [] { events()->NewEvent(MAX_EVENT_TYPES, true, 0ul); }, "116"},
    };
    for (Form const& form : forms) {
        SCOPED_TRACE(form.name);
        EXPECT_DEATH(
            {
                ::dup2(2, 1);  // the debug stream and the fatal report are on standard output
                form.post();
            },
            std::string("____EventManager: Invalid Event Types\n(.|\n)*(:") + form.line + " |Line number: " +
                form.line + ")(.|\n)*event_type \\(17\\) asserted to be  < MAX_EVENT_TYPES \\(17\\)");
    }
}

}  // namespace
