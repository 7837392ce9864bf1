#include "cat/catlookuptable/CATLookupTable.h"

StatusCode CATLookupTable::EnsureLUNsInit(unsigned long) {
    return StatusCode::Success;
}
