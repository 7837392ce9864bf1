// Walks a window's bytes as runs of contiguous memory, for the window's own copies and the parity
// engines: each run lies inside one segment, so inside one block and one pane. Empty segments are
// passed over. Belongs to the task that holds the window.
#pragma once

#include "util/DataWindow.h"

class DataWindowCursor {
  public:
    DataWindowCursor() = default;
    explicit DataWindowCursor(DataWindow& window) { Start(window); }
    DataWindowCursor(DataWindowCursor const&) = delete;
    DataWindowCursor& operator=(DataWindowCursor const&) = delete;

    // Puts the cursor at the window's first byte.
    void Start(DataWindow& window) {
        mIt = window.begin(mSegment, mSegmentLength);
        mData = mSegment;
        mLeft = mSegmentLength;
        SkipEmpty();
    }

    // The bytes left in the current segment; 0 only when the walk has reached the window's end.
    unsigned long Available() const { return mLeft; }
    unsigned char* Data() const { return mData; }
    bool AtEnd() const { return mLeft == 0; }
    // The current segment and the cursor's offset within it.
    unsigned char* Segment() const { return mSegment; }
    unsigned long SegmentLength() const { return mSegmentLength; }
    unsigned long SegmentOffset() const { return static_cast<unsigned long>(mData - mSegment); }

    // Passes n bytes of the current segment (n at most Available()).
    void Advance(unsigned long n) {
        mData += n;
        mLeft -= n;
        if (mLeft == 0) {
            SkipEmpty();
        }
    }

  private:
    void SkipEmpty() {
        while (mLeft == 0 && !mIt.AtEnd()) {
            mIt.GetNext(mSegment, mSegmentLength);
            if (mIt.AtEnd()) {
                return;
            }
            mData = mSegment;
            mLeft = mSegmentLength;
        }
    }

    unsigned char* mSegment = nullptr;
    unsigned long mSegmentLength = 0;
    DataWindow::iterator mIt;
    unsigned char* mData = nullptr;
    unsigned long mLeft = 0;
};
