// control.sock's "mgmt CDB [PAYLOAD]" (kovbox mgmt): one management command from the host, its CDB
// and payload in hexadecimal, sent through the port as the host would send it; the reply carries
// the answer: "ok OUTCOME STATUS CODE RESIDUAL DATA" with the tdCmdResp status and StatusCode value
// in decimal and the answer's bytes (those the residual does not exclude) in hexadecimal.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ControlSocket.h"
#include "platform/TransportDriver.h"

namespace {

constexpr int kAnswerWaitTicks = 60 * 60;  // a minute: answers may be delayed on purpose
constexpr size_t kAnswerBlockBytes = 512;

bool parseHex(std::string const& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        bytes->push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

char const* outcomeName(TransportAnswer::Outcome outcome) {
    switch (outcome) {
        case TransportAnswer::Answered:
            return "answered";
        case TransportAnswer::Abandoned:
            return "abandoned";
        case TransportAnswer::TimedOut:
            return "timed-out";
        default:
            return "refused";
    }
}

}  // namespace

bool transportMgmtCommand(ControlRequest& r) {
    TransportCommand command;
    command.flags = kTdManagement;
    if (r.words.size() < 2 || r.words.size() > 3 || !parseHex(r.words[1], &command.cdb) ||
        command.cdb.empty() || (r.words.size() == 3 && !parseHex(r.words[2], &command.data))) {
        r.reply = "usage: mgmt CDB [PAYLOAD] (each in hexadecimal, CDB not empty)";
        return false;
    }
    if (command.data.empty()) {
        command.flags |= kTdNoPayload;
    }
    TransportAnswer const answer = transportExecute(command, kAnswerWaitTicks);
    if (answer.outcome != TransportAnswer::Answered) {
        r.reply = outcomeName(answer.outcome);
        return false;
    }
    size_t const residual = answer.response.residual;
    size_t const sent = residual < kAnswerBlockBytes ? kAnswerBlockBytes - residual : 0;
    r.reply = std::string(outcomeName(answer.outcome)) + " " + std::to_string(answer.response.status) + " " +
              std::to_string(answer.response.statusCode) + " " + std::to_string(residual) + " ";
    char hex[3];
    for (size_t i = 0; i < answer.data.size() && i < sent; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", answer.data[i]);
        r.reply += hex;
    }
    return true;
}
