// Names, in a dump of the journal's writes, what a write's disk address holds inside the array (its
// logical disk's region and zone). The layers that know are above the journal: the zone layer
// registers its decoder from a static constructor, as the debug console's rows are registered.
// Without one a dump shows the address alone.
#pragma once

#include <cstdint>
#include <iosfwd>

class J2AddressDecoder {
  public:
    using Decode = void (*)(std::ostream& out, uint16_t drive, uint32_t lba);

    explicit J2AddressDecoder(Decode decode);
    J2AddressDecoder(J2AddressDecoder const&) = delete;
    J2AddressDecoder& operator=(J2AddressDecoder const&) = delete;

    // The registered decoder's account of the address, or nothing when none is registered.
    static void Run(std::ostream& out, uint16_t drive, uint32_t lba);
};
