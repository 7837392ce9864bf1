// The journal's side of a metadata transaction: its commits and its flush requests.
#include "services/IOTracker.h"

#include "journal/J2Manager.h"

namespace {

IOTrackerJournal const registered([](IOTracker& iot) { return J2Manager::GetInstance()->commit(iot); },
                                  [](IOTracker& iot) { return J2Manager::GetInstance()->flush(iot); });

}  // namespace
