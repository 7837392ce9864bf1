#include "platform/BoxControl.h"

#include <cstdio>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"

int boxFail(const std::string& message, int status) {
    std::fprintf(stderr, "kovbox: %s\n", message.c_str());
    return status;
}

int boxUsage(const std::string& message) {
    std::fprintf(stderr, "kovbox: %s (kovbox --help shows the usage)\n", message.c_str());
    return kBoxExitUsage;
}

int boxTellKovd(const std::string& dir, const std::string& line) {
    std::string reply;
    if (!controlSend(dir, line, &reply)) {
        if (reply.rfind("kovd is not running", 0) == 0) {
            return -1;
        }
        return boxFail(reply);
    }
    if (reply.rfind("ok", 0) != 0) {
        return boxFail("kovd: " + reply.substr(reply.find(' ') + 1));
    }
    return 0;
}

int boxStateSet(const std::string& dir, const std::string& key, const std::string& value) {
    bool const ok = BoxState::update(box::statePath(dir), [&](BoxState& state) { state.set(key, value); });
    return ok ? 0 : boxFail("cannot write " + box::statePath(dir));
}
