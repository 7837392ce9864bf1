// Names a zone's redundancy type in the recovery blocks' dump. The zone table above the regions
// knows the names and registers its decoder from a static constructor; without one the dump shows
// the type's number.
#pragma once

#include <cstdint>
#include <iosfwd>

class RedundancyNames {
  public:
    using Decode = void (*)(std::ostream& out, uint32_t type);

    explicit RedundancyNames(Decode decode);
    RedundancyNames(RedundancyNames const&) = delete;
    RedundancyNames& operator=(RedundancyNames const&) = delete;

    static void Write(std::ostream& out, uint32_t type);
};
