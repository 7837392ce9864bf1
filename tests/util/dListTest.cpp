/*
 * Builds lists of Items and checks contents and links after adding, inserting, erasing, splicing
 * and deleting. The links live in the Items themselves, through their dNode base, so the tests own
 * the objects and can compare node addresses as well as values. Contents are compared through
 * values(), which reads a list in both directions and tests its ends and size before it returns
 * the numbers.
 */
#include "util/dList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The virtual function and the member take up the front of an Item, so its dNode part lies at a
// different address; a cast that skipped the adjustment would read the wrong value.
struct Payload {
    virtual ~Payload() = default;
    int padding = 0;
};

// dNode is not the first base, so positions must convert to the containing object.
struct Item : Payload, dNode {
    explicit Item(int v, int* destroyed = nullptr) : value(v), destroyedCount(destroyed) {}
    ~Item() override {
        // Null for Items made without a counter. The pointer is borrowed, so the counter must
        // outlive the Item.
        if (destroyedCount != nullptr) {
            ++*destroyedCount;
        }
    }
    int value;
    int* destroyedCount;
};

using List = dList<Item>;

// The values from head to tail, checked against the links in both directions.
std::vector<int> values(List& list) {
    std::vector<int> forward;
    for (Item& item : list) {
        forward.push_back(item.value);
    }
    std::vector<int> backward;
    // Walking pPrev from the tail exposes a wrong back link, which the forward loop cannot see.
    // The static_cast goes from the dNode part to its Item.
    for (dNode* node = list.pTail; node != nullptr; node = node->pPrev) {
        backward.push_back(static_cast<Item*>(node)->value);
    }
    std::reverse(backward.begin(), backward.end());
    // ASSERT macros need a function returning void, so mismatches here are only recorded and the
    // values are still returned.
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(list.pHead == nullptr, list.pTail == nullptr);
    if (list.pHead != nullptr) {
        EXPECT_EQ(list.pHead->pPrev, nullptr);
        EXPECT_EQ(list.pTail->pNext, nullptr);
    }
    EXPECT_EQ(list.size(), forward.size());
    return forward;
}

using Values = std::vector<int>;

}  // namespace

TEST(dList, AddInsertAndErase) {
    Item a(1), b(2), c(3), d(4);
    List list;
    list.add(a);
    EXPECT_EQ(list.pHead, &a);
    EXPECT_EQ(list.pTail, &a);
    EXPECT_EQ(values(list), Values{1});

    list.add(c);
    auto at = list.insert(List::iterator(&c, &list), b);  // before c
    EXPECT_EQ(&*at, &b);
    list.insert(list.begin(), d);  // new head
    EXPECT_EQ(values(list), (Values{4, 1, 2, 3}));

    auto erased = list.erase(List::iterator(&b, &list));
    EXPECT_EQ(&*erased, &b);  // still names the node, now off the list
    EXPECT_EQ(b.pNext, nullptr);
    EXPECT_EQ(b.pPrev, nullptr);
    EXPECT_EQ(values(list), (Values{4, 1, 3}));
    list.erase(list.begin());
    list.erase(List::iterator(&c, &list));
    EXPECT_EQ(values(list), Values{1});
    // The only node goes, so both ends must become null; `a` can then join another list.
    list.erase(list.begin());
    EXPECT_EQ(values(list), Values{});
    EXPECT_EQ(a.pNext, nullptr);

    List other;
    other.insert(other.end(), a);  // at the end of an empty list
    EXPECT_EQ(other.pHead, &a);
    EXPECT_EQ(other.pTail, &a);
    other.insertAfter(nullptr, &b);  // no predecessor: the new head
    other.insertAfter(&a, &c);
    EXPECT_EQ(values(other), (Values{2, 1, 3}));
}

TEST(dList, IteratesBothWays) {
    Item a(1), b(2), c(3);
    List list;
    list.add(a);
    list.add(b);
    list.add(c);
    auto it = list.end();
    --it;  // from the end to the tail
    EXPECT_EQ(it->value, 3);
    --it;
    EXPECT_EQ((*it).value, 2);
    it++;
    EXPECT_EQ(it->value, 3);
    ++it;
    EXPECT_TRUE(it == list.end());
}

TEST(dList, Splice) {
    // The range takes in `first` and leaves out `last`. With target {7, 8}, source {1, 2, 3, 4},
    // position 0, first 1 and last 3, items 2 and 3 move ahead of 7 while 1 and 4 stay behind.
    struct Case {
        std::string what;
        Values target;
        Values source;
        int position;  // index in target; target.size() is the end
        int first;     // index in source
        int last;      // index in source; source.size() is the end
        Values targetAfter;
        Values sourceAfter;
    } const cases[] = {
        {"whole source into an empty list", {}, {1, 2, 3}, 0, 0, 3, {1, 2, 3}, {}},
        {"whole source to the end", {7}, {1, 2}, 1, 0, 2, {7, 1, 2}, {}},
        {"middle of source before the head", {7, 8}, {1, 2, 3, 4}, 0, 1, 3, {2, 3, 7, 8}, {1, 4}},
        {"source head into the middle", {7, 8}, {1, 2, 3}, 1, 0, 1, {7, 1, 8}, {2, 3}},
        {"source tail to the end", {7}, {1, 2, 3}, 1, 2, 3, {7, 3}, {1, 2}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The vectors hold the nodes, so they must not grow once linked: moved elements would
        // leave the lists pointing at freed memory.
        std::vector<Item> targetItems(c.target.begin(), c.target.end());
        std::vector<Item> sourceItems(c.source.begin(), c.source.end());
        List target, source;
        for (Item& item : targetItems) {
            target.add(item);
        }
        for (Item& item : sourceItems) {
            source.add(item);
        }
        // An index equal to the size has no element to point at, so it becomes end().
        auto nth = [](List& list, std::vector<Item>& items, int i) {
            return i < static_cast<int>(items.size()) ? List::iterator(&items[i], &list) : list.end();
        };
        target.splice(nth(target, targetItems, c.position), source, nth(source, sourceItems, c.first),
                      nth(source, sourceItems, c.last));
        EXPECT_EQ(values(target), c.targetAfter);
        EXPECT_EQ(values(source), c.sourceAfter);
    }
}

TEST(dList, SpliceOfNothingChangesNothing) {
    Item a(1), b(2);
    List target, source, empty;
    target.add(a);
    source.add(b);

    testing::internal::CaptureStdout();
    target.splice(target.end(), source, List::iterator(&b, &source), List::iterator(&b, &source));
    target.splice(target.end(), source, source.end(), source.end());
    // The console trace stamps each line with the time.
    std::string const stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9]{2}:[0-9]{2}:[0-9]{2}: ";
    std::string const line =
        "dList:splice with first and last pointing to same node. Not doing any splicing.\n";
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::MatchesRegex(stamp + line + stamp + line));

    testing::internal::CaptureStdout();
    // An empty source stays quiet, unlike the two empty ranges above.
    target.splice(target.end(), empty, empty.begin(), empty.end());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(values(target), Values{1});
    EXPECT_EQ(values(source), Values{2});
}

TEST(dList, ClearAndDeleteDestroysEveryNode) {
    int destroyed = 0;
    List list;
    list.clearAndDelete();
    EXPECT_EQ(destroyed, 0);
    for (int i = 0; i < 3; ++i) {
        // clearAndDelete() destroys and frees the nodes, so they must come from new.
        list.add(*new Item(i, &destroyed));
    }
    EXPECT_EQ(list.size(), 3u);
    list.clearAndDelete();
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(values(list), Values{});
}
