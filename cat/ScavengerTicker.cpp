#include "cat/ScavengerTicker.h"

// Never destroyed: the host path reads it until the process ends.
ScavengerTicker* ScavengerTicker::GetInstance() {
    static ScavengerTicker* const instance = new ScavengerTicker;
    return instance;
}
