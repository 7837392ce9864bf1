#include "zone/ZoneTable.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <vector>

#include "diskpack/DiskPackManager.h"
#include "region/RedundancyNames.h"
#include "region/RegionManager.h"
#include "util/Assert.h"
#include "util/DrivePackInfo.h"
#include "util/StreamFormatGuard.h"
#include "zone/ZoneErrorTrace.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr unsigned long kChunk = 4096;  // the unit that HStripe and DRStripe rotate over their columns
constexpr unsigned kZR = Entry::kRegionsPerZone;

// How a kind places its data and redundancy in its slots.
enum class Family : uint8_t {
    Plain,       // None: the data regions alone
    SelfMirror,  // two copies on one disk, slots 0-23 and 24-47
    Mirror,      // two copies, the data copy in the half the zone number's parity chooses
    Mirror3,     // three copies, the data copy in group zone number mod 3
    VStripe,     // data regions in zone order, parity regions shared round-robin
    HStripe,     // 4 KiB chunks over dw columns per stripe group, then P per group
    DRStripe,    // as HStripe, then Q per group
};

// One row per RedundancyType: what every operation of the record reads.
struct Kind {
    char const* name;
    Family family;
    uint8_t w;                // GetStripeWidth
    uint8_t dw;               // GetStripeDataWidth
    uint8_t slots;            // GetRegionCount
    uint8_t boundaryRegions;  // GetRegionBoundary in regions
    bool dual;                // DualRedundancy
    uint8_t rank;             // ZoneTable::RedundancyOrder
    bool mapsData;            // whether CalculateDataRegion has a slot for it
};

constexpr Kind kKinds[18] = {
    {"None", Family::Plain, 0, 1, 24, 1, false, 0, true},
    {"SelfMirrored", Family::SelfMirror, 1, 1, 48, 1, false, 1, true},
    {"Mirrored", Family::Mirror, 2, 1, 48, 1, false, 2, true},
    {"VStripe3", Family::VStripe, 3, 2, 36, 1, false, 4, true},
    {"VStripe4", Family::VStripe, 4, 3, 32, 1, false, 5, true},
    {"VStripe5", Family::VStripe, 5, 4, 30, 1, false, 6, false},
    {"VStripe7", Family::VStripe, 7, 6, 28, 1, false, 7, false},
    {"HStripe3", Family::HStripe, 3, 2, 36, 2, false, 8, true},
    {"HStripe4", Family::HStripe, 4, 3, 32, 3, false, 9, true},
    {"HStripe5", Family::HStripe, 5, 4, 30, 4, false, 10, true},
    {"HStripe7", Family::HStripe, 7, 6, 28, 6, false, 11, true},
    {"HStripe9", Family::HStripe, 9, 8, 27, 8, false, 12, true},
    {"Mirrored3", Family::Mirror3, 3, 1, 72, 1, true, 3, true},
    {"DRStripe4", Family::DRStripe, 4, 2, 48, 2, true, 13, true},
    {"DRStripe5", Family::DRStripe, 5, 3, 40, 3, true, 14, true},
    {"DRStripe6", Family::DRStripe, 6, 4, 36, 4, true, 15, true},
    {"DRStripe8", Family::DRStripe, 8, 6, 32, 6, true, 16, true},
    {"DRStripe10", Family::DRStripe, 10, 8, 30, 8, true, 17, true},
};

// The slot count and the boundary of each row, as their formulas give them.
constexpr unsigned slotsByFormula(Kind const& k) {
    switch (k.family) {
        case Family::Plain:
            return kZR;
        case Family::SelfMirror:
        case Family::Mirror:
            return 2 * kZR;
        case Family::Mirror3:
            return 3 * kZR;
        case Family::VStripe:
        case Family::HStripe:
            return k.w * (kZR / (k.w - 1));
        case Family::DRStripe:
            return k.w * (kZR / (k.w - 2));
    }
    return 0;
}

constexpr bool rowsAgreeWithFormulas() {
    for (Kind const& k : kKinds) {
        bool const chunked = k.family == Family::HStripe || k.family == Family::DRStripe;
        if (k.slots != slotsByFormula(k) || k.boundaryRegions != (chunked ? k.dw : 1) ||
            k.slots > Entry::kSlots) {
            return false;
        }
    }
    return true;
}
static_assert(rowsAgreeWithFormulas());

// The row of a kind, or null for a value outside the table.
Kind const* kindOf(Entry const& entry) {
    uint32_t const type = entry.Redundancy;
    return type < std::size(kKinds) ? &kKinds[type] : nullptr;
}

// The same, after the error trace for a value outside the table.
Kind const* tracedKindOf(Entry const& entry, char const* message = "Unsupported redundancy type\n") {
    Kind const* k = kindOf(entry);
    if (k == nullptr) {
        ZONE_ERROR_TRACE("%s", message);
    }
    return k;
}

bool chunked(Kind const& k) {
    return k.family == Family::HStripe || k.family == Family::DRStripe;
}

// The pack's region size R and zone size Z, both required to be set.
struct Geometry {
    unsigned long R;
    unsigned long Z;
};

Geometry packGeometry() {
    if (!SystemDrivePackInfo.mZoneSet) {
        reportUnaryAssertion(__FILE__, __LINE__, __func__, "SystemDrivePackInfo.mZoneSet");
    }
    return {SystemDrivePackInfo.GetRegionSize(), SystemDrivePackInfo.mZoneSize};
}

// Where the chunks of an HStripe or DRStripe kind put zone offset o.
struct StripePosition {
    unsigned long column;  // c mod dw
    unsigned long group;   // g, the stripe group
    unsigned long groups;  // G, groups per zone and slots per data column
};

StripePosition stripePosition(Kind const& k, Geometry const& geometry, unsigned long o) {
    return {(o / kChunk) % k.dw, o / (k.dw * geometry.R), kZR / k.dw};
}

std::vector<unsigned short> missingDisks() {
    std::vector<unsigned short> disks;
    (void)DiskPackManager::GetInstance()->getMissingDiskList(disks);  // the list is all the answer
    return disks;
}

bool isMissing(std::vector<unsigned short> const& missing, unsigned disk) {
    return std::find(missing.begin(), missing.end(), disk) != missing.end();
}

}  // namespace

uint8_t const ZoneTable::RedundancyOrder[18] = {
    kKinds[0].rank,  kKinds[1].rank,  kKinds[2].rank,  kKinds[3].rank,  kKinds[4].rank,  kKinds[5].rank,
    kKinds[6].rank,  kKinds[7].rank,  kKinds[8].rank,  kKinds[9].rank,  kKinds[10].rank, kKinds[11].rank,
    kKinds[12].rank, kKinds[13].rank, kKinds[14].rank, kKinds[15].rank, kKinds[16].rank, kKinds[17].rank,
};

Entry::ZoneTableEntry() : Redundancy(NotChosen) {}

bool Entry::Matches(ZoneTableEntry const& other) const {
    return std::memcmp(this, &other, offsetof(ZoneTableEntry, LastWrittenTimestamp)) == 0;
}

// ---- The table's columns

unsigned long Entry::GetRegionCount() const {
    Kind const* k = tracedKindOf(*this);
    return k != nullptr ? k->slots : 0;
}

unsigned int Entry::GetStripeWidth() const {
    Kind const* k = tracedKindOf(*this);
    return k != nullptr ? k->w : 0;
}

unsigned int Entry::GetStripeDataWidth() const {
    Kind const* k = tracedKindOf(*this);
    return k != nullptr ? k->dw : 0;
}

unsigned long Entry::GetRegionBoundary() const {
    Kind const* k = tracedKindOf(*this);
    return k != nullptr ? k->boundaryRegions * packGeometry().R : 0;
}

bool Entry::DualRedundancy() const {
    uint32_t const type = Redundancy;
    return type < std::size(kKinds) && kKinds[type].dual;
}

std::ostream& Entry::DecodeRedundancyType(std::ostream& out, RedundancyType const& type) {
    if (type < std::size(kKinds)) {
        return out << kKinds[type].name;
    }
    return out << "*** ERROR - UNKNOWN REDUNDANCYTYPE (" << static_cast<int32_t>(type) << ") ***";
}

namespace {
// The recovery blocks' dump names a zone's redundancy type as the zone table does.
void writeRedundancy(std::ostream& out, uint32_t type) {
    Entry::DecodeRedundancyType(out, Entry::RedundancyType{type});
}
RedundancyNames const redundancyNames(&writeRedundancy);
}  // namespace

// ---- Slot calculations

namespace {

// An offset outside the zone would name a slot outside the record.
void requireInZone(unsigned long zoneOffset, Geometry const& geometry) {
    if (!(zoneOffset < geometry.Z)) {
        reportBinaryAssertion(__FILE__, __LINE__, "CalculateRegion", "zoneOffset", zoneOffset,
                              "asserted to be ", "<", "SystemDrivePackInfo.mZoneSize", geometry.Z);
    }
}

// The copy group that holds dataCopy of a Mirrored3 zone: the data copy is group zone mod 3.
unsigned long mirror3Group(Entry const& entry, unsigned dataCopy) {
    return (uint32_t(entry.ZoneNumber) + dataCopy) % 3;
}

}  // namespace

namespace {

// The slot of dataCopy (0 data, 1 first, 2 second redundancy) at zone offset o, for a kind that
// has that copy.
unsigned long slotOf(unsigned dataCopy, Kind const& k, Entry const& entry, Geometry const& geometry,
                     unsigned long o) {
    unsigned long const R = geometry.R;
    unsigned long const Z = geometry.Z;
    bool const oddZone = uint32_t(entry.ZoneNumber) % 2 != 0;
    switch (k.family) {
        case Family::Plain:
            return o / R;  // the data region is also the "first redundancy"
        case Family::SelfMirror:
            return (dataCopy == 0 ? o : o + Z) / R;
        case Family::Mirror:
            return (oddZone == (dataCopy == 0) ? o + Z : o) / R;
        case Family::Mirror3:
            return (o + mirror3Group(entry, dataCopy) * Z) / R;
        case Family::VStripe:
            return dataCopy == 0 ? o / R : kZR + (o / R) % (kZR / (k.w - 1));
        case Family::HStripe:
        case Family::DRStripe: {
            StripePosition const at = stripePosition(k, geometry, o);
            switch (dataCopy) {
                case 0:
                    return at.groups * at.column + at.group;
                case 1:
                    return kZR + at.group;  // P of the stripe group
                default:
                    return kZR + at.groups + at.group;  // Q of the stripe group
            }
        }
    }
    return 0;
}

bool hasCopy(Kind const& k, unsigned dataCopy) {
    switch (dataCopy) {
        case 0:
            return k.mapsData;
        case 1:
            return true;
        default:
            return k.dual;
    }
}

StatusCode calculateSlot(Entry const& entry, unsigned dataCopy, unsigned long o, unsigned int& regionIndex) {
    Kind const* k = kindOf(entry);
    if (k == nullptr || !hasCopy(*k, dataCopy)) {
        ZONE_ERROR_TRACE("%s", dataCopy == 2
                                   ? "CalculateSecondaryRedundancyRegion: Unsupported redundancy type\n"
                                   : "Unsupported redundancy type\n");
        return StatusCode::BadMetadata;
    }
    Geometry const geometry = packGeometry();
    requireInZone(o, geometry);
    regionIndex = static_cast<unsigned int>(slotOf(dataCopy, *k, entry, geometry, o));
    return uint32_t(entry.Region[regionIndex]) != 0 ? StatusCode::Success : StatusCode::ZM_UnusableRegion;
}

}  // namespace

StatusCode Entry::CalculateDataRegion(unsigned long o, unsigned int& regionIndex) const {
    return calculateSlot(*this, 0, o, regionIndex);
}

StatusCode Entry::CalculatePrimaryRedundancyRegion(unsigned long o, unsigned int& regionIndex) const {
    return calculateSlot(*this, 1, o, regionIndex);
}

StatusCode Entry::CalculateSecondaryRedundancyRegion(unsigned long o, unsigned int& regionIndex) const {
    return calculateSlot(*this, 2, o, regionIndex);
}

unsigned long Entry::NextRegionDelta(unsigned long o) const {
    Kind const* k = tracedKindOf(*this, "NextRegionDelta: Unsupported redundancy type\n");
    Geometry const geometry = packGeometry();
    if (k == nullptr || !chunked(*k)) {
        return geometry.R;
    }
    // Along the first chunk of each column, then on to the next stripe group.
    if (stripePosition(*k, geometry, o).column != k->dw - 1u) {
        return kChunk;
    }
    return k->dw * geometry.R - kChunk * (k->dw - 1u);
}

// ---- Walks and disks

namespace {

// The slots a walk position names: data, first and (dual kinds) second redundancy, each with the
// status of its calculation.
struct WalkSlots {
    unsigned count = 0;
    unsigned int index[3] = {};
    StatusCode status[3];

    // Whether slot i names a slot at all (BadMetadata leaves it unnamed).
    bool Named(unsigned i) const {
        return status[i] == StatusCode::Success || status[i] == StatusCode::ZM_UnusableRegion;
    }
};

WalkSlots slotsAt(Entry const& entry, unsigned long o, bool dual) {
    WalkSlots slots;
    slots.status[0] = entry.CalculateDataRegion(o, slots.index[0]);
    slots.status[1] = entry.CalculatePrimaryRedundancyRegion(o, slots.index[1]);
    slots.count = 2;
    if (dual) {
        slots.status[2] = entry.CalculateSecondaryRedundancyRegion(o, slots.index[2]);
        slots.count = 3;
    }
    return slots;
}

// Calls visit(slots) at every walk position until it answers true; answers whether one did.
template <typename Visit>
bool walkZone(Entry const& entry, Visit&& visit) {
    unsigned long const Z = packGeometry().Z;
    bool const dual = entry.DualRedundancy();
    for (unsigned long o = 0; o < Z; o += entry.NextRegionDelta(o)) {
        if (visit(slotsAt(entry, o, dual))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool Entry::IsDegraded() const {
    std::vector<unsigned short> const missing = missingDisks();
    unsigned long const count = GetRegionCount();
    for (unsigned long i = 0; i < count; ++i) {
        if (uint32_t(Region[i]) == 0 || isMissing(missing, LogicalDisk[i])) {
            return true;
        }
    }
    return false;
}

bool Entry::HasUnusableRegions() const {
    unsigned long const count = GetRegionCount();
    for (unsigned long i = 0; i < count; ++i) {
        if (uint32_t(Region[i]) == 0) {
            return true;
        }
    }
    return false;
}

bool Entry::UsesDisk(unsigned short disk) const {
    return walkZone(*this, [&](WalkSlots const& slots) {
        for (unsigned i = 0; i < slots.count; ++i) {
            if (slots.Named(i) && LogicalDisk[slots.index[i]] == disk) {
                return true;
            }
        }
        return false;
    });
}

bool Entry::UsesMissingDisk() const {
    std::vector<unsigned short> const missing = missingDisks();
    bool uses = false;
    walkZone(*this, [&](WalkSlots const& slots) {
        for (unsigned i = 0; i < slots.count; ++i) {
            if (slots.status[i] != StatusCode::Success) {
                return true;  // the walk ends, false
            }
        }
        for (unsigned i = 0; i < slots.count; ++i) {
            if (isMissing(missing, LogicalDisk[slots.index[i]])) {
                uses = true;
                return true;
            }
        }
        return false;
    });
    return uses;
}

bool Entry::DiskIsCritical(unsigned short disk) const {
    std::vector<unsigned short> const missing = missingDisks();
    bool lost[kLogicalDisks] = {};
    bool uses = false;
    unsigned long const count = GetRegionCount();
    for (unsigned long i = 0; i < count; ++i) {
        unsigned const ld = LogicalDisk[i];
        if (ld == disk) {
            uses = true;
        } else if (ld < kLogicalDisks && (uint32_t(Region[i]) == 0 || isMissing(missing, ld))) {
            lost[ld] = true;
        }
    }
    long const lostDisks = std::count(std::begin(lost), std::end(lost), true);
    bool const critical = DualRedundancy() ? lostDisks > 1 : lostDisks >= 1;
    return uses && critical;
}

unsigned int Entry::IsDegradedRegion(unsigned long o, unsigned int dataCopy) const {
    unsigned int const w = GetStripeWidth();
    if (w == 0) {
        return 1;
    }
    // The members of the line: the copies of the mirrored kinds (both of a SelfMirrored zone,
    // though they share a disk), the columns and parity of the stripes, S slots apart.
    unsigned int const members = std::max(w, 2u);
    unsigned int const stride = DualRedundancy() ? kZR / (w - 2) : kZR / (members - 1);
    // Only the slots matter here: an unusable region still names its slot, which is what this
    // counts as degraded.
    unsigned int primary = 0;
    (void)CalculatePrimaryRedundancyRegion(o, primary);  // the slot only
    unsigned int const row = primary % stride;

    unsigned int target = kSlots;  // a copy the kind does not have is no member
    switch (dataCopy) {
        case 0:
            (void)CalculateDataRegion(o, target);  // the slot only
            break;
        case 1:
            target = primary;
            break;
        case 2:
            (void)CalculateSecondaryRedundancyRegion(o, target);  // the slot only
            break;
        default:
            ZONE_ERROR_TRACE("IsDegradedRegion: unknown dataCopy %u\n", dataCopy);
            return 100;
    }

    std::vector<unsigned short> const missing = missingDisks();
    unsigned int lost = 0;
    for (unsigned int i = 0; i < members; ++i) {
        unsigned int const s = row + i * stride;
        if (s == target) {
            continue;
        }
        lost += uint32_t(Region[s]) == 0 ? 1 : 0;
        lost +=
            static_cast<unsigned int>(std::count(missing.begin(), missing.end(), uint16_t(LogicalDisk[s])));
    }
    return lost;
}

bool Entry::HasRegions() const {
    return LogicalDisk[0] != 0 || uint32_t(Region[0]) != 0 || LogicalDisk[1] != 0 || uint32_t(Region[1]) != 0;
}

void Entry::GetRegionsPerLogicalDisk(unsigned long (&counts)[16]) {
    std::fill(std::begin(counts), std::end(counts), 0);
    unsigned long const count = GetRegionCount();
    for (unsigned long i = 0; i < count; ++i) {
        if (LogicalDisk[i] < kLogicalDisks) {
            ++counts[LogicalDisk[i]];
        }
    }
}

StatusCode Entry::FreeAllRegions(IOTracker& tracker) {
    StatusCode result = StatusCode::Success;
    unsigned long const count = GetRegionCount();
    for (unsigned long i = 0; i < count; ++i) {
        unsigned long region = Region[i];
        if (region == 0) {
            continue;
        }
        StatusCode const status =
            RegionManager::GetInstance()->FreeRegions(LogicalDisk[i], 1, &region, tracker);
        if (status != StatusCode::Success) {
            result = status;
        }
    }
    return result;
}

// ---- The printer

std::ostream& operator<<(std::ostream& out, Entry const& entry) {
    StreamFormatGuard const keep(out);
    out << std::dec << std::setfill(' ') << "TableEntry: Zone=" << std::setw(3) << uint32_t(entry.ZoneNumber)
        << " Redundancy:";
    Entry::DecodeRedundancyType(out, entry.GetRedundancy());
    struct Word {
        uint32_t bit;
        bool whenSet;
        char const* text;
    };
    static constexpr Word kWords[] = {
        {Entry::InUse, false, " NotInUse"},
        {Entry::Preinitialized, true, " Preinitialized"},
        {Entry::Initializing, true, " Initializing"},
        {Entry::InitializationComplete, false, " InitializationIncomplete"},
        {Entry::MirrorOnly, true, " MirrorOnly"},
        {Entry::Metadata, true, " Metadata"},
    };
    for (Word const& word : kWords) {
        if (entry.HasState(word.bit) == word.whenSet) {
            out << word.text;
        }
    }
    out << "\n  LastWrittenTimestamp = " << uint32_t(entry.LastWrittenTimestamp);
    if (!entry.HasRegions()) {
        out << "\n     Has no Regions allocated";
    } else {
        unsigned long const count = entry.GetRegionCount();
        for (unsigned long i = 0; i < count; ++i) {
            if (i % 12 == 0) {
                out << "\n    ";
            }
            out << std::setfill(' ') << std::setw(2) << entry.LogicalDisk[i] << ":" << std::setfill('0')
                << std::setw(2) << uint32_t(entry.Region[i]);
        }
    }
    return out << "\n";
}
