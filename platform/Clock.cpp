#include "platform/Clock.h"

namespace os {

std::time_t time(std::time_t* t) {
    std::time_t now = ::time(nullptr);
    if (t != nullptr) {
        *t = now;
    }
    return now;
}

}  // namespace os
