// control.sock's "mgmt CDB [PAYLOAD]" (kovbox mgmt): one management command from the host, its CDB
// and payload in hexadecimal, sent through the port as the host would send it; the reply carries
// the answer: "ok OUTCOME STATUS CODE RESIDUAL DATA" with the tdCmdResp status and StatusCode value
// in decimal and the answer's bytes (those the residual does not exclude) in hexadecimal; when they
// do not all fit one control line, those that fit and then the answer's size in bytes.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ControlSocket.h"
#include "platform/TransportDriver.h"

namespace {

constexpr int kAnswerWaitTicks = 60 * 60;  // a minute: answers may be delayed on purpose
constexpr size_t kSizeNoteBytes = 16;      // " " and the answer's size, when the data is cut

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
    // The answer window holds whole blocks (several for the long exchanges); the residual counts
    // what of it is not the answer.
    size_t const residual = answer.response.residual;
    size_t const window = answer.data.size();
    size_t const sent = residual < window ? window - residual : 0;
    r.reply = std::string(outcomeName(answer.outcome)) + " " + std::to_string(answer.response.status) + " " +
              std::to_string(answer.response.statusCode) + " " + std::to_string(residual) + " ";
    // What one control line cannot carry is left out; the answer's full size then follows the data.
    size_t const room = (kControlLineMax - r.reply.size() - kSizeNoteBytes) / 2;
    size_t const shown = std::min(sent, room);
    char hex[3];
    for (size_t i = 0; i < shown; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", answer.data[i]);
        r.reply += hex;
    }
    if (shown < sent) {
        r.reply += " " + std::to_string(sent);
    }
    return true;
}
