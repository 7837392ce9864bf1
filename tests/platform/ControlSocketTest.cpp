#include <gtest/gtest.h>

#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "platform/Kernel.h"
#include "support/Helpers.h"

namespace {
bool echo(ControlRequest& r) {
    for (size_t i = 1; i < r.words.size(); ++i) {
        r.reply += (i > 1 ? " " : "") + r.words[i];
    }
    return r.words.size() > 1;
}
}  // namespace

class ControlSocket : public kovtest::BoxTest {};

TEST_F(ControlSocket, CommandsComeFromTheTable) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    controlCommandAdd("echo", echo);
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"ping", "ok"},
        {"echo a  b", "ok a b"},
        {"echo", "error"},
        {"nosuch 1", "error unknown command nosuch"},
        {"   ", "error empty command"},
    };
    for (const Case& c : cases) {
        std::string reply;
        ASSERT_TRUE(controlSend(mBox, c.line, &reply)) << reply;
        EXPECT_EQ(reply, c.reply) << c.line;
    }
}

TEST_F(ControlSocket, ReloadReadsTheStateFileAgain) {
    ASSERT_EQ(controlSocketStart(mBox.c_str()), OK);
    EXPECT_EQ(kernelStateGet("slot1.temp"), "35");
    BoxState s;
    ASSERT_TRUE(s.load(box::statePath(mBox)));
    s.set("slot1.temp", "61");
    ASSERT_TRUE(s.save(box::statePath(mBox)));
    std::string reply;
    ASSERT_TRUE(controlSend(mBox, "reload", &reply));
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(kernelStateGet("slot1.temp"), "61");
    ASSERT_EQ(kernelStateSet("link", "down"), OK);
    ASSERT_TRUE(s.load(box::statePath(mBox)));
    EXPECT_EQ(s.get("link"), "down");
    EXPECT_EQ(s.get("slot1.temp"), "61");
}

TEST_F(ControlSocket, NoServerMeansNoAnswer) {
    std::string reply;
    EXPECT_FALSE(controlSend(mBox, "ping", &reply));
    EXPECT_NE(reply.find("not running"), std::string::npos);
}
