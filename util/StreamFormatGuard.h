// Keeps a stream's format flags, precision, field width and fill character for the lifetime of the
// guard and puts them back when it ends, so a printer may change them freely. One stream, one task.
#pragma once

#include <ios>

class StreamFormatGuard {
  public:
    explicit StreamFormatGuard(std::ios& stream)
        : mStream(stream),
          mFlags(stream.flags()),
          mPrecision(stream.precision()),
          mWidth(stream.width()),
          mFill(stream.fill()) {}
    ~StreamFormatGuard() {
        mStream.flags(mFlags);
        mStream.precision(mPrecision);
        mStream.width(mWidth);
        mStream.fill(mFill);
    }
    StreamFormatGuard(StreamFormatGuard const&) = delete;
    StreamFormatGuard& operator=(StreamFormatGuard const&) = delete;

  private:
    std::ios& mStream;
    std::ios::fmtflags mFlags;
    std::streamsize mPrecision;
    std::streamsize mWidth;
    char mFill;
};
