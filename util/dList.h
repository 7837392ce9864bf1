// An intrusive doubly linked list: the links live in the listed objects (which derive from dNode),
// so listing allocates nothing. Not circular, no sentinel: the end position is the null node.
// No lock: each list is used under its owner's serialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>

#include "util/Trace.h"

// The links of a listed object. Destroying a node does not unlink it: take it off its list first.
class dNode {
  public:
    virtual ~dNode() = default;

    dNode* pNext = nullptr;
    dNode* pPrev = nullptr;
};

// A list of T, which derives publicly from dNode. The list never owns its nodes, except that
// clearAndDelete destroys them; destroying the list leaves them alone. Every operation but size and
// clearAndDelete takes constant time. Arguments are not checked: a node already on a list, or a
// position of another list, is the caller's fault.
template <typename T>
class dList {
  public:
    class iterator {
      public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        iterator() = default;
        iterator(dNode* node, dList* list) : pNode(node), pList(list) {}
        iterator(iterator const&) = default;
        iterator& operator=(iterator const&) = default;
        virtual ~iterator() = default;

        // A reference cast: a listed node is never null, so no null test comes with the base offset.
        T& operator*() const { return static_cast<T&>(*pNode); }
        T* operator->() const { return static_cast<T*>(pNode); }
        iterator& operator++() {
            pNode = pNode->pNext;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        // Going back from the end position reaches the tail.
        iterator& operator--() {
            pNode = pNode != nullptr ? pNode->pPrev : pList->pTail;
            return *this;
        }
        iterator operator--(int) {
            iterator before = *this;
            --*this;
            return before;
        }
        friend bool operator==(iterator const& a, iterator const& b) { return a.pNode == b.pNode; }

        dNode* pNode = nullptr;
        dList* pList = nullptr;
    };

    dList() = default;
    dList(dList const&) = delete;
    dList& operator=(dList const&) = delete;
    virtual ~dList() = default;

    iterator begin() { return iterator(pHead, this); }
    iterator end() { return iterator(nullptr, this); }

    // Appends node.
    void add(dNode& node) { insertAfter(pTail, &node); }

    // Links node directly after `after`; with `after` null, node becomes the head.
    void insertAfter(dNode* after, dNode* node) {
        dNode* next = after != nullptr ? after->pNext : pHead;
        if (after != nullptr) {
            after->pNext = node;
        } else {
            pHead = node;
        }
        if (next != nullptr) {
            next->pPrev = node;
        } else {
            pTail = node;
        }
        node->pPrev = after;
        node->pNext = next;
    }

    // Links node just before position (at the end position: appends); answers node's position.
    iterator insert(iterator position, dNode& node) {
        insertAfter(position.pNode != nullptr ? position.pNode->pPrev : pTail, &node);
        return iterator(&node, this);
    }

    // Unlinks the node at position and clears its links. Answers the same position, which now names
    // a node off the list: a caller walking on takes the following position first.
    iterator erase(iterator position) {
        dNode* node = position.pNode;
        if (node->pPrev != nullptr) {
            node->pPrev->pNext = node->pNext;
        } else {
            pHead = node->pNext;
        }
        if (node->pNext != nullptr) {
            node->pNext->pPrev = node->pPrev;
        } else {
            pTail = node->pPrev;
        }
        node->pNext = nullptr;
        node->pPrev = nullptr;
        return position;
    }

    // Moves source's nodes [first, last) (last may be source's end), in order, to just before
    // position (the end position appends). An empty range is reported on coutTrace and ignored.
    void splice(iterator position, dList& source, iterator first, iterator last) {
        if (source.pHead == nullptr && source.pTail == nullptr) {
            return;
        }
        if (first.pNode == last.pNode) {
            coutTrace << "dList:splice with first and last pointing to same node. Not doing any splicing."
                      << std::endl;
            return;
        }
        dNode* rangeFirst = first.pNode;
        dNode* rangeLast = source.cut(rangeFirst, last.pNode);
        linkBefore(position.pNode, rangeFirst, rangeLast);
    }

    // Takes every node off the list, from the head, and destroys it.
    void clearAndDelete() {
        dNode* node = pHead;
        while (node != nullptr) {
            dNode* next = node->pNext;
            erase(iterator(node, this));
            delete node;
            node = next;
        }
    }

    // The number of nodes, counted from the head.
    uint32_t size() const {
        uint32_t count = 0;
        for (dNode* node = pHead; node != nullptr; node = node->pNext) {
            ++count;
        }
        return count;
    }

    dNode* pHead = nullptr;
    dNode* pTail = nullptr;

  private:
    // Unlinks [first, last) from this list (last null: up to the tail); answers the range's last
    // node. The range's own outer links are left for the caller to set.
    dNode* cut(dNode* first, dNode* last) {
        dNode* before = first->pPrev;
        if (before != nullptr) {
            before->pNext = last;
        } else {
            pHead = last;
        }
        dNode* rangeLast;
        if (last != nullptr) {
            rangeLast = last->pPrev;
            last->pPrev = before;
        } else {
            rangeLast = pTail;
            pTail = before;
        }
        return rangeLast;
    }

    // Links the chain first..last just before `position` (null: at the end).
    void linkBefore(dNode* position, dNode* first, dNode* last) {
        if (pHead == nullptr) {
            pHead = first;
            pTail = last;
            first->pPrev = nullptr;
            last->pNext = nullptr;
        } else if (position == nullptr) {
            pTail->pNext = first;
            first->pPrev = pTail;
            pTail = last;
            last->pNext = nullptr;
        } else {
            dNode* before = position->pPrev;
            if (before != nullptr) {
                before->pNext = first;
            } else {
                pHead = first;
            }
            first->pPrev = before;
            last->pNext = position;
            position->pPrev = last;
        }
    }
};
