// control.sock in the box: one-line commands from kovbox and tests (SOCK_SEQPACKET, one command
// line per packet, one reply per packet: "ok", "ok TEXT" or "error TEXT"). Commands come from a
// table: a driver adds its own with controlCommandAdd. Built in: "ping", "reload" (read the state
// file again) and "reboot" (the kernel side reboots: status 3).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/Types.h"

// The longest command line, in bytes.
constexpr size_t kControlLineMax = 4096;

struct ControlRequest {
    std::vector<std::string> words;  // words[0] is the command
    std::string reply;               // text after "ok " or "error "
    void (*after)() = nullptr;       // runs once the reply is sent (a reboot)
};

// Answers true for "ok", false for "error". Runs on the connection's thread.
typedef bool (*ControlHandler)(ControlRequest& request);

// Adds (or replaces) a command.
void controlCommandAdd(const char* name, ControlHandler handler);

// Creates control.sock in the box and serves it, then reads the state file again (as "reload"
// does): what kovbox wrote to it while nothing listened is applied. ERROR with errno set when the
// socket cannot be made.
STATUS controlSocketStart(const char* boxDir);
void controlSocketStop();

// Client side, for kovbox and tests: sends one line and stores the reply. False (with `reply`
// telling why) when kovd cannot be reached or the line is longer than kControlLineMax (kovd
// refuses such a line whole, "error line longer than ...").
bool controlSend(const std::string& boxDir, const std::string& line, std::string* reply);
