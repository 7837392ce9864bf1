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

int boxWrongWord(int argc, char** argv, int bad, const std::string& usage) {
    if (bad < 0 || bad >= argc) {
        return boxUsage(usage);
    }
    return boxUsage("unexpected '" + std::string(argv[bad]) + "'; " + usage);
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

int boxStateUpdate(const std::string& dir, const std::function<void(BoxState&)>& change) {
    if (!BoxState::update(box::statePath(dir), change)) {
        return boxFail("cannot write " + box::statePath(dir));
    }
    // A kovd that started meanwhile may have read the file before the change and begun to listen
    // since: it reads the file again. One not listening yet reads it once it does, and one that
    // goes down without an answer leaves it to the next start.
    std::string reply;
    if (controlSend(dir, "reload", &reply) && reply.rfind("ok", 0) != 0) {
        return boxFail("kovd: " + reply.substr(reply.find(' ') + 1));
    }
    return 0;
}

int boxStateSet(const std::string& dir, const std::string& key, const std::string& value) {
    return boxStateUpdate(dir, [&](BoxState& state) { state.set(key, value); });
}
