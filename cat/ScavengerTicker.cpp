#include "cat/ScavengerTicker.h"

// Never destroyed: the system manager's event task tells it of link changes until the process ends.
ScavengerTicker* ScavengerTicker::GetInstance() {
    static ScavengerTicker* const instance = new ScavengerTicker;
    return instance;
}
