// kovbox: the simulated box, for a person or a test. `create` makes a box; `run` powers it:
// starts kovd on it and acts on kovd's exit status (restart after a reboot or a crash, stop after
// an orderly stop, a failed start, or too many crashes), forwarding INT and TERM to kovd; kovd's
// output goes to the box's kovd.log and the terminal shows what a person needs of it. `leds`
// shows the front panel from the box's state, also while kovd is down (its last look); `button`
// holds a front-panel button pressed, also across a start; `mgmt` sends one host management
// command.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/BoxControl.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/ControlSocket.h"
#include "platform/FrontPanel.h"
#include "platform/PanelButtons.h"
#include "platform/Process.h"
#include "platform/RunOutput.h"
#include "platform/SataBox.h"
#include "platform/UnixSocket.h"
#include "region/RegionMetaData.h"
#include "services/DebugRecords.h"
#include "system/HAManagerPages.h"
#include "system/SystemPolicy.h"
#include "system/Version.h"
#include "zone/ZoneTable.h"

namespace {

constexpr int kCrashLimit = 3;  // more crashes than this within the window stop the box
constexpr double kCrashWindowSeconds = 60;

// The least disk `create` accepts: the smallest whole GiB on which an empty pack of four disks
// takes host writes at full speed. The capacity daemon slows every write that takes new clusters
// while the cluster manager has less than 2 GiB free, fewer than 20 GiB of zones are physically
// free and some potential zones are neither laid out nor physically free. An empty pack's cluster
// manager holds one zone (1 GiB free), and its laid-out zones plus the free ones stay 8 short of
// the potential ones whatever the disks' size, so it comes down to the free zones: at least 20 (20
// GiB over a zone of 24 regions of 44,728,320 bytes, 1,073,479,680 bytes). Free and potential zones
// are both counted as four-disk stripes, 8 regions of each disk (a quarter of them parity). An
// empty pack has laid out 16 mirrored zones (zone 0, four CAT zones, the cluster manager's zone and
// ten ready zones), 24 regions on each of two disks, so 192 regions of each disk; 4 more of each
// disk's whole regions hold its region maps and a zone table copy. A disk cut into regions of
// 87,360 sectors and a padding sector thus needs 20 * 8 + 192 + 4 = 356 whole regions:
// 15,923,464,192 bytes (14.8 GiB), so 15 GiB (360 regions, 4 to spare). On 14 GiB disks only 17
// zones are free and writes wait.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kZoneRegions = ZoneTable::ZoneTableEntry::kRegionsPerZone;
constexpr uint64_t kFreeZonesNeeded = (uint64_t{20} << 30) / (kZoneRegions * rmmd::kDefaultRegionBytes);
constexpr uint64_t kEmptyPackRegions = 16 * 2 * kZoneRegions / box::kSlots + 4;
constexpr uint64_t kLeastRegions = kFreeZonesNeeded * (kZoneRegions / 3) + kEmptyPackRegions;
constexpr uint64_t kRegionStrideBytes = rmmd::kDefaultRegionBytes + rmmd::kSectorBytes;
constexpr uint64_t kMinDiskBytes = (kLeastRegions * kRegionStrideBytes + kGiB - 1) / kGiB * kGiB;
static_assert(kFreeZonesNeeded == 20 && kLeastRegions == 356 && kMinDiskBytes == 15 * kGiB);

void printUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: kovbox create DIR [--disks N] [--size S]   make a box (default 4 disks of 32G, sparse;\n"
        "                                                  at least 15G each)\n"
        "       kovbox run DIR [--verbose] [-- KOVD-OPTIONS]\n"
        "                                                  power the box: run kovd on it (kovd's\n"
        "                                                  output in DIR/kovd.log; --verbose or\n"
        "                                                  KOV_VERBOSE=1 shows it all)\n"
        "       kovbox insert DIR SLOT [--new] [--size S]  put a disk into a slot (made if there is\n"
        "                                                  none; --new: a blank disk, a new identity)\n"
        "       kovbox remove DIR SLOT                     pull a slot's disk\n"
        "       kovbox temp DIR SLOT CELSIUS | alarm       a drive's temperature, or the over-temperature "
        "alarm\n"
        "       kovbox fault DIR SLOT RULES|clear          driver faults: status=N,delay=MS,\n"
        "                                                  count=N,lba=A-B,cmd=N+N (';' joins rules)\n"
        "       kovbox leds DIR                            the front panel: power, slot and bar LEDs\n"
        "       kovbox button DIR disk-clear|confirm [SECONDS|bounce]\n"
        "                                                  hold a button pressed (default 10 s; 0\n"
        "                                                  releases it; bounce: a worn contact)\n"
        "       kovbox link DIR up|down                    plug the host's cable in or pull it\n"
        "       kovbox mgmt DIR CDB [PAYLOAD]              one host management command (hexadecimal);\n"
        "                                                  prints its status, residual and data\n"
        "       kovbox status DIR [--json]                 the array's health, slots, pack,\n"
        "                                                  capacity and a rebuild's progress (exit 0\n"
        "                                                  healthy, 1 degraded or rebuilding, 2 no\n"
        "                                                  pack or kovd down)\n"
        "       kovbox --help | --version\n");
}

int create(int argc, char** argv) {
    if (argc < 1) {
        return boxUsage("usage: kovbox create DIR [--disks N] [--size S]");
    }
    std::string dir = argv[0];
    int disks = 4;
    uint64_t bytes = box::kDefaultDiskBytes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--disks" && i + 1 < argc) {
            char* end = nullptr;
            long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 0 || n > box::kSlots) {
                return boxUsage("--disks takes 0 to 4, not " + std::string(argv[i]));
            }
            disks = int(n);
        } else if (a == "--size" && i + 1 < argc) {
            if (!box::parseSize(argv[++i], &bytes)) {
                return boxUsage("bad size " + std::string(argv[i]) +
                                " (such as 2G, 512M; a multiple of 512 bytes)");
            }
        } else {
            return boxUsage("create takes --disks N and --size S, not " + a);
        }
    }
    if (disks > 0 && bytes < kMinDiskBytes) {
        std::fprintf(stderr,
                     "kovbox: a disk of %llu bytes is too small: an empty pack on such disks slows every "
                     "host write; each disk needs at least %lluG (%llu bytes)\n",
                     (unsigned long long)bytes, (unsigned long long)(kMinDiskBytes / kGiB),
                     (unsigned long long)kMinDiskBytes);
        return kBoxExitUsage;
    }
    std::string error;
    if (!box::create(dir, disks, bytes, &error)) {
        std::fprintf(stderr, "kovbox: %s\n", error.c_str());
        return 1;
    }
    std::printf("kovbox: made %s with %d disk%s of %llu bytes\n", dir.c_str(), disks, disks == 1 ? "" : "s",
                (unsigned long long)bytes);
    return 0;
}

// `kovbox link DIR up|down`: through kovd when it runs (the host transport hears a link notice),
// else in the state file alone.
int link(int argc, char** argv) {
    struct stat st;
    if (argc != 2 || (std::strcmp(argv[1], "up") != 0 && std::strcmp(argv[1], "down") != 0)) {
        return boxWrongWord(argc, argv, argc < 2 ? argc : argc > 2 ? 2 : 1, "usage: kovbox link DIR up|down");
    }
    if (::stat(box::kernelFile(argv[0], "").c_str(), &st) != 0) {
        return boxFail(std::string(argv[0]) + " is not a box (make one with kovbox create)");
    }
    int const told = boxTellKovd(argv[0], std::string("link ") + argv[1]);
    return told >= 0 ? told : boxStateSet(argv[0], "link", argv[1]);
}

// One management command's answer as kovd's host transport gave it.
struct MgmtAnswer {
    int status = 0;  // the transport's 0, or -1 with the result's code
    unsigned code = 0;
    unsigned residual = 0;
    std::string hex;  // the data, two hexadecimal digits a byte
    std::string cut;  // the answer's size when one control line could not carry all of it
};

// Sends a management command (hexadecimal CDB and payload) through kovd. False with a message in
// *error when kovd cannot be reached or answers something else.
bool mgmtSend(const std::string& dir, const std::string& cdb, const std::string& payload, MgmtAnswer* answer,
              std::string* error) {
    std::string line = "mgmt " + cdb;
    if (!payload.empty()) {
        line += " " + payload;
    }
    std::string reply;
    if (!controlSend(dir, line, &reply) || reply.rfind("ok ", 0) != 0) {
        *error = reply;
        return false;
    }
    char outcome[16] = {};
    int consumed = 0;
    if (std::sscanf(reply.c_str(), "ok %15s %d %u %u %n", outcome, &answer->status, &answer->code,
                    &answer->residual, &consumed) < 4) {
        *error = "unexpected reply: " + reply;
        return false;
    }
    answer->hex = reply.substr(size_t(consumed));
    if (size_t const blank = answer->hex.find(' '); blank != std::string::npos) {
        answer->cut = answer->hex.substr(blank + 1);
        answer->hex.resize(blank);
    }
    return true;
}

// `kovbox mgmt DIR CDB [PAYLOAD]`: the host management application's command, through kovd's
// host transport. Prints the answer's status (the transport's 0 or -1 and the result's code),
// residual and data, 16 bytes a line; exits 0 when answered with status 0.
int mgmtCommand(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        return boxWrongWord(argc, argv, argc > 3 ? 3 : argc,
                            "usage: kovbox mgmt DIR CDB [PAYLOAD] (hexadecimal, such as 5a00000100)");
    }
    MgmtAnswer answer;
    std::string error;
    if (!mgmtSend(argv[0], argv[1], argc == 3 ? argv[2] : "", &answer, &error)) {
        std::fprintf(stderr, "kovbox: %s\n", error.c_str());
        return 1;
    }
    std::string const& data = answer.hex;
    std::printf("status %d code 0x%x\nresidual %u\ndata %zu bytes", answer.status, answer.code,
                answer.residual, data.size() / 2);
    std::printf(answer.cut.empty() ? "\n" : " (the first of %s)\n", answer.cut.c_str());
    for (size_t i = 0; i < data.size(); i += 2) {
        std::printf("%s%.2s", i % 32 == 0 ? "" : " ", data.c_str() + i);
        if (i % 32 == 30 || i + 2 >= data.size()) {
            std::printf("\n");
        }
    }
    return answer.status == 0 ? 0 : 2;
}

// ---- kovbox status ----

// One information page read as the host application reads it (MODE SENSE, 512 bytes); false
// when kovd cannot be reached or refuses the page.
template <class Page>
bool readPage(const std::string& dir, uint8_t code, Page* page, std::string* error) {
    char cdb[21];
    std::snprintf(cdb, sizeof cdb, "%02x0000%02x000000020000", unsigned(mgmt::MODE_SENSE_10), unsigned(code));
    MgmtAnswer answer;
    if (!mgmtSend(dir, cdb, "", &answer, error)) {
        return false;
    }
    if (answer.status != 0 || answer.hex.size() < 2 * sizeof(Page)) {
        *error = "page " + std::to_string(code) + " was refused";
        return false;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(page);
    for (size_t i = 0; i < sizeof(Page); ++i) {
        bytes[i] = uint8_t(std::stoul(answer.hex.substr(2 * i, 2), nullptr, 16));
    }
    return true;
}

const char* colorName(uint8_t code) {
    switch (code & 0x7f) {
        case SystemPolicy::Off:
            return "off";
        case SystemPolicy::Red:
            return "red";
        case SystemPolicy::Yellow:
            return "yellow";
        case SystemPolicy::Green:
            return "green";
        case SystemPolicy::FlashYellowGreen:
            return "yellow/green";
        case SystemPolicy::FlashRedGreen:
            return "red/green";
        case SystemPolicy::FlashRed:
            return "red/off";
        case SystemPolicy::FlashRedYellow:
            return "red/yellow";
        default:
            return "unknown";
    }
}

// A field of fixed width, up to its first NUL, without trailing blanks.
std::string text(const char* field, size_t width) {
    std::string s(field, strnlen(field, width));
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (uint8_t(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(uint8_t(c)));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string gib(uint64_t bytes) {
    char out[32];
    std::snprintf(out, sizeof out, "%.1f GiB", double(bytes) / double(1ull << 30));
    return out;
}

// The console's whole answer to one command line, through the box's debug.sock as kov sends it;
// "" when the array does not answer it (down, starting up, gone before the end).
std::string consoleAnswer(const std::string& dir, const std::string& line) {
    int const fd = unixsock::connectIn(dir, "debug.sock", SOCK_SEQPACKET);
    if (fd < 0) {
        return {};
    }
    struct timeval wait {
        5, 0
    };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    DebugMsgRequest request{};
    request.type = kDebugCommandLine;
    request.replyMode = kDebugReplyToClient;
    std::memcpy(request.text, line.data(), std::min(line.size(), DebugMsgRequest::kTextUsed - 1));
    std::string text;
    bool whole = false;
    if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) == ssize_t(sizeof request)) {
        auto reply = std::make_unique<DebugMsgReply>();
        while (!whole) {
            ssize_t const n = ::recv(fd, reply.get(), sizeof *reply, 0);
            if (n != ssize_t(sizeof *reply) || reply->status != 0 ||
                reply->length > DebugMsgReply::kTextBytes) {
                break;
            }
            text.append(reply->text, reply->length);
            whole = reply->more == 0;
        }
    }
    ::close(fd);
    return whole ? text : std::string();
}

// A rebuild's progress: the layout manager's count of zones relaid since the rebuild began (its
// line in the console's "state lm") against the zones still degraded (STATUS_INFO).
struct RebuildProgress {
    bool known = false;
    unsigned seconds = 0, done = 0, left = 0;

    unsigned percent() const { return done + left == 0 ? 0 : unsigned(uint64_t(done) * 100 / (done + left)); }
    double perMinute() const { return seconds == 0 ? 0 : double(done) * 60 / seconds; }
    // Seconds to the end at the rate so far, or -1 before a zone is done.
    long secondsLeft() const { return done == 0 ? -1 : long(double(left) * seconds / done + 0.5); }
};

RebuildProgress rebuildProgress(const std::string& dir, unsigned degraded) {
    RebuildProgress p;
    std::string const state = consoleAnswer(dir, "state lm");
    size_t const at = state.find("Rebuild running for ");
    p.left = degraded;
    p.known = at != std::string::npos &&
              std::sscanf(state.c_str() + at, "Rebuild running for %u seconds, %u zones relaid", &p.seconds,
                          &p.done) == 2;
    return p;
}

std::string minutes(long seconds) {
    char out[32];
    if (seconds < 60) {
        std::snprintf(out, sizeof out, "%ld s", seconds);
    } else {
        std::snprintf(out, sizeof out, "%ld min %02ld s", seconds / 60, seconds % 60);
    }
    return out;
}

struct SlotView {
    bool disk = false;    // a drive sits in the slot
    bool member = false;  // it belongs to the loaded pack
    uint64_t bytes = 0;
    std::string model, color;
    unsigned errors = 0, celsius = 0;
};

// `kovbox status DIR [--json]`: what the host application would show, in one view.
int status(int argc, char** argv) {
    bool const json = argc == 2 && std::strcmp(argv[1], "--json") == 0;
    if (argc < 1 || argc > 2 || (argc == 2 && !json)) {
        return boxWrongWord(argc, argv,
                            argc < 1   ? argc
                            : argc > 2 ? 2
                                       : 1,
                            "usage: kovbox status DIR [--json]");
    }
    std::string const dir = argv[0];
    struct stat st;
    if (::stat(box::kernelFile(dir, "").c_str(), &st) != 0) {
        boxFail(dir + " is not a box (make one with kovbox create)");
        return 2;
    }
    mgmt::StatusInfo statusPage{};
    mgmt::SlotInfo slotPage{};
    mgmt::CapacityInfo capacityPage{};
    mgmt::DiskPackInfo packPage{};
    std::string error;
    bool const up = readPage(dir, mgmt::STATUS_INFO, &statusPage, &error) &&
                    readPage(dir, mgmt::SLOT_INFO, &slotPage, &error) &&
                    readPage(dir, mgmt::CAPACITY_INFO, &capacityPage, &error) &&
                    readPage(dir, mgmt::DISKPACK_INFO, &packPage, &error);
    uint32_t const word = statusPage.status;
    bool const noPack =
        !up || (word & (mgmt::kStatusNoPack | mgmt::kStatusNotViable | mgmt::kStatusLoadFailed |
                        mgmt::kStatusConflictingPacks | mgmt::kStatusUnknownMetadata)) != 0;
    bool const rebuilding = up && (word & mgmt::kStatusRelayout) != 0;

    SlotView slots[4];
    std::string packName;
    unsigned members = 0, missing = 0;
    for (int i = 0; i < 4 && up; ++i) {
        mgmt::SlotRecord const& r = slotPage.slot[i];
        SlotView& v = slots[i];
        v.bytes = r.capacityBytes;
        v.disk = v.bytes != 0;
        v.member = !noPack && (r.color & 0x80) == 0;
        v.model = text(r.model, sizeof r.model);
        v.color = colorName(r.color);
        v.errors = r.errorCount;
        v.celsius = r.temperature;
        mgmt::DiskPackRecord const& p = packPage.slot[i];
        if ((p.slotAndFlags & 0x80) == 0 && packName.empty()) {
            packName = text(p.name, sizeof p.name);
        }
        members += v.member ? 1 : 0;
        uint8_t const color = r.color & 0x7f;
        missing += v.member && (color == SystemPolicy::Red || color == SystemPolicy::FlashRed) ? 1 : 0;
    }
    bool const degraded = !noPack && !rebuilding &&
                          ((word & (mgmt::kStatusNoRedundancy | mgmt::kStatusBadSlot)) != 0 ||
                           statusPage.degradedZones != 0 || missing != 0);
    const char* const verdict = !up          ? "down"
                                : noPack     ? "no pack"
                                : rebuilding ? "rebuilding"
                                : degraded   ? "degraded"
                                             : "healthy";
    int const exitStatus = !up || noPack ? 2 : rebuilding || degraded ? 1 : 0;
    RebuildProgress const progress =
        rebuilding ? rebuildProgress(dir, statusPage.degradedZones) : RebuildProgress{};

    if (json) {
        std::printf("{\"verdict\": %s, \"kovd\": %s", jsonString(verdict).c_str(), up ? "true" : "false");
        if (up) {
            std::printf(
                ", \"status\": %u, \"degraded_zones\": %u, \"load_state\": %u, \"pack\": %s, "
                "\"used_bytes\": %llu, \"free_bytes\": %llu, \"total_bytes\": %llu, ",
                unsigned(word), unsigned(statusPage.degradedZones), unsigned(statusPage.loadState),
                noPack ? "null" : jsonString(packName).c_str(), (unsigned long long)capacityPage.usedBytes,
                (unsigned long long)capacityPage.freeBytes, (unsigned long long)capacityPage.totalBytes);
            if (progress.known) {
                long const left = progress.secondsLeft();
                std::printf(
                    "\"rebuild\": {\"seconds\": %u, \"zones_done\": %u, \"zones_left\": %u, \"percent\": %u, "
                    "\"zones_per_minute\": %.2f, \"seconds_left\": %s}, ",
                    progress.seconds, progress.done, progress.left, progress.percent(), progress.perMinute(),
                    left < 0 ? "null" : std::to_string(left).c_str());
            } else {
                std::printf("\"rebuild\": null, ");
            }
            std::printf("\"slots\": [");
            for (int i = 0; i < 4; ++i) {
                SlotView const& v = slots[i];
                std::printf(
                    "%s{\"slot\": %d, \"disk\": %s, \"member\": %s, \"bytes\": %llu, \"model\": %s, "
                    "\"led\": %s, \"errors\": %u, \"celsius\": %u}",
                    i ? ", " : "", i, v.disk ? "true" : "false", v.member ? "true" : "false",
                    (unsigned long long)v.bytes, jsonString(v.model).c_str(), jsonString(v.color).c_str(),
                    v.errors, v.celsius);
            }
            std::printf("]");
        }
        std::printf("}\n");
        return exitStatus;
    }
    std::printf("array: %s\n", verdict);
    if (!up) {
        std::printf("kovd: %s\n", error.c_str());
        return exitStatus;
    }
    if (noPack) {
        std::printf("pack: none loaded (status 0x%08x, load state %u)\n", unsigned(word),
                    unsigned(statusPage.loadState));
    } else {
        std::printf("pack: %s, %u member disk%s\n", packName.empty() ? "(unnamed)" : packName.c_str(),
                    members, members == 1 ? "" : "s");
        std::printf("capacity: %s used of %s (%s free)\n", gib(capacityPage.usedBytes).c_str(),
                    gib(capacityPage.totalBytes).c_str(), gib(capacityPage.freeBytes).c_str());
    }
    if (rebuilding) {
        std::printf("relayout: running, %u zone%s degraded\n", unsigned(statusPage.degradedZones),
                    statusPage.degradedZones == 1u ? "" : "s");
        long const left = progress.secondsLeft();
        if (progress.known && progress.left == 0) {
            // No zone is degraded: data moves onto a disk that joined, or to a better layout.
            std::printf("rebuild: %u zones relaid, none degraded, %.1f zones/min\n", progress.done,
                        progress.perMinute());
        } else if (progress.known) {
            std::printf("rebuild: %u of %u zones relaid (%u%%), %u to do, %.1f zones/min, %s\n",
                        progress.done, progress.done + progress.left, progress.percent(), progress.left,
                        progress.perMinute(),
                        left < 0 ? "time left not known yet" : ("about " + minutes(left) + " left").c_str());
        }
    }
    for (int i = 0; i < 4; ++i) {
        SlotView const& v = slots[i];
        if (!v.disk) {
            std::printf("slot%d: empty (led %s)\n", i, v.color.c_str());
            continue;
        }
        std::printf("slot%d: %s, %s, %s, led %s, %u errors, %u C\n", i, v.model.c_str(), gib(v.bytes).c_str(),
                    v.member ? "member" : "not a member", v.color.c_str(), v.errors, v.celsius);
    }
    return exitStatus;
}

int leds(int argc, char** argv) {
    if (argc != 1) {
        return boxWrongWord(argc, argv, argc < 1 ? argc : 1, "usage: kovbox leds DIR");
    }
    struct stat st;
    BoxState state;
    if (::stat(box::kernelFile(argv[0], "").c_str(), &st) != 0 || !state.load(box::statePath(argv[0]))) {
        std::fprintf(stderr, "kovbox: %s is not a box (make one with kovbox create)\n", argv[0]);
        return 1;
    }
    for (const std::string& line : frontPanelLines(state)) {
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

constexpr double kButtonSeconds = 10;

// `kovbox button DIR disk-clear|confirm [SECONDS|bounce]`: the press is a time in the state, so it
// holds across a start of kovd.
int button(int argc, char** argv) {
    struct stat st;
    if (argc < 2 || argc > 3 ||
        (std::strcmp(argv[1], "disk-clear") != 0 && std::strcmp(argv[1], "confirm") != 0)) {
        return boxWrongWord(argc, argv,
                            argc < 2   ? argc
                            : argc > 3 ? 3
                                       : 1,
                            "usage: kovbox button DIR disk-clear|confirm [SECONDS|bounce]");
    }
    if (::stat(box::kernelFile(argv[0], "").c_str(), &st) != 0) {
        return boxFail(std::string(argv[0]) + " is not a box (make one with kovbox create)");
    }
    PanelButton const which =
        std::strcmp(argv[1], "disk-clear") == 0 ? PanelButton::DiskClear : PanelButton::Confirm;
    double seconds = kButtonSeconds;
    std::string value;
    if (argc == 3 && std::strcmp(argv[2], "bounce") == 0) {
        value = "bounce";
    } else {
        char* end = argv[argc - 1];
        if (argc == 3) {
            seconds = std::strtod(argv[2], &end);
        }
        if (argc == 3 && (end == argv[2] || *end != '\0' || !(seconds >= 0) || seconds > 1e7)) {
            return boxWrongWord(argc, argv, 2,
                                "button: SECONDS is a number of seconds from 0 to 10000000, or bounce");
        }
        value = panelButtonHeldFor(seconds);
    }
    std::string const key = panelButtonKey(which);
    int told = boxTellKovd(argv[0], "button " + key.substr(key.find('.') + 1) + " " + value);
    return told >= 0 ? told : boxStateSet(argv[0], key, value);
}

volatile sig_atomic_t gChild = 0;
volatile sig_atomic_t gStopping = 0;
int gOutput = -1;  // the pipe to the output pump: kovd's standard output and error, and kovbox's lines

void forward(int sig) {
    gStopping = 1;
    if (gChild > 0) {
        ::kill(pid_t(gChild), sig);
    }
}

// One of kovbox's own lines, in order with kovd's: through the pump to the log and the terminal.
void say(char const* format, ...) __attribute__((format(printf, 1, 2)));
void say(char const* format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    int const n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n > 0 && ::write(gOutput, line, std::min(size_t(n), sizeof line - 1)) < 0) {
        std::fputs(line, stderr);
    }
}

std::string kovdPath() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, size_t(n)) : std::string("kovbox");
    return path.substr(0, path.rfind('/') + 1) + "kovd";
}

pid_t startKovd(const std::string& kovd, const std::string& dir, const std::vector<std::string>& options) {
    pid_t const parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // kovd stops in order when this kovbox dies, so no orphan keeps holding the box.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
            ::_exit(kExitFailedStart);
        }
        if (::dup2(gOutput, STDOUT_FILENO) < 0 || ::dup2(gOutput, STDERR_FILENO) < 0) {
            ::_exit(kExitFailedStart);
        }
        ::setenv("KOV_BOX", dir.c_str(), 1);
        std::vector<char*> args{const_cast<char*>(kovd.c_str())};
        for (const std::string& o : options) {
            args.push_back(const_cast<char*>(o.c_str()));
        }
        args.push_back(nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::execv(kovd.c_str(), args.data());
        std::fprintf(stderr, "kovbox: cannot start %s: %s\n", kovd.c_str(), std::strerror(errno));
        ::_exit(kExitFailedStart);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The output pump: a process of its own, not a child of this one (kovd stays its only child), that
// outlives a kovbox killed outright, so the orderly stop kovd then makes still reaches the log. It
// reads to the end of the pipe, which comes when the last kovd and this kovbox have both let go of
// it; `done` closes as it ends. 0, or -1 with errno set.
int startPump(int log, bool verbose, int* output, int* done) {
    int out[2];
    int finished[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    if (::pipe2(finished, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    pid_t const middle = ::fork();
    if (middle == 0) {
        if (::fork() != 0) {
            ::_exit(0);
        }
        // The terminal's Ctrl-C, a hang-up and a closed terminal are kovd's to act on; the pump
        // goes on to the end of its output.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            ::signal(sig, SIG_IGN);
        }
        ::close(out[1]);
        ::close(finished[0]);
        runPumpOutput(out[0], log, verbose);
        ::_exit(0);
    }
    ::close(out[0]);
    ::close(finished[1]);
    if (middle < 0) {
        int const error = errno;
        ::close(out[1]);
        ::close(finished[0]);
        errno = error;
        return -1;
    }
    waitFor(middle);
    *output = out[1];
    *done = finished[0];
    return 0;
}

// Lets the pump reach the end of the output and waits for it to write the last of it.
void finishPump(int done) {
    ::close(gOutput);
    gOutput = -1;
    char byte;
    while (::read(done, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(done);
}

// The interactive debug menu (-d) needs the whole console, so it shows everything.
bool asksForDebugMenu(const std::vector<std::string>& options) {
    for (const std::string& o : options) {
        if (o.size() > 1 && o[0] == '-' && o[1] != '-' && o.find_first_of("dD") != std::string::npos) {
            return true;
        }
    }
    return false;
}

int superviseKovd(const std::string& dir, const std::vector<std::string>& options) {
    std::string kovd = kovdPath();
    std::deque<std::chrono::steady_clock::time_point> crashes;
    for (;;) {
        pid_t pid = startKovd(kovd, dir, options);
        if (pid < 0) {
            say("kovbox: cannot fork: %s\n", std::strerror(errno));
            return 1;
        }
        gChild = pid;
        int status = waitFor(pid);
        gChild = 0;
        bool crashed = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == kExitFatal);
        bool rebooted = WIFEXITED(status) && WEXITSTATUS(status) == kExitReboot;
        if (gStopping) {
            return WIFEXITED(status) && WEXITSTATUS(status) == kExitOrderly ? 0 : 1;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == kExitOrderly) {
            return 0;
        }
        if (rebooted) {
            say("kovbox: kovd rebooted; starting it again\n");
            continue;
        }
        if (!crashed) {
            say("kovbox: kovd stopped with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            return 1;
        }
        auto now = std::chrono::steady_clock::now();
        crashes.push_back(now);
        while (std::chrono::duration<double>(now - crashes.front()).count() > kCrashWindowSeconds) {
            crashes.pop_front();
        }
        if (WIFSIGNALED(status)) {
            say("kovbox: kovd was killed by signal %d\n", WTERMSIG(status));
        } else {
            say("kovbox: kovd ended on a fatal error\n");
        }
        if (int(crashes.size()) > kCrashLimit) {
            say("kovbox: kovd crashed %zu times within %.0f seconds; stopping\n", crashes.size(),
                kCrashWindowSeconds);
            return 1;
        }
        say("kovbox: starting kovd again\n");
    }
}

int run(int argc, char** argv) {
    if (argc < 1) {
        return boxUsage("usage: kovbox run DIR [--verbose] [-- KOVD-OPTIONS]");
    }
    char resolved[PATH_MAX];
    struct stat st;
    if (::realpath(argv[0], resolved) == nullptr ||
        ::stat((std::string(resolved) + "/kernel").c_str(), &st) != 0) {
        std::fprintf(stderr, "kovbox: %s is not a box (make one with kovbox create)\n", argv[0]);
        return 1;
    }
    std::string dir = resolved;
    char const* const verboseVariable = std::getenv("KOV_VERBOSE");
    bool verbose = verboseVariable != nullptr && std::strcmp(verboseVariable, "1") == 0;
    std::vector<std::string> options;
    bool kovdOptions = false;
    for (int i = 1; i < argc; ++i) {
        if (!kovdOptions && std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        } else if (!kovdOptions && std::strcmp(argv[i], "--") == 0) {
            kovdOptions = true;
        } else {
            kovdOptions = true;
            options.push_back(argv[i]);
        }
    }
    verbose = verbose || asksForDebugMenu(options);

    std::string const logPath = runLogPath(dir);
    int const log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
        std::fprintf(stderr, "kovbox: cannot open %s: %s\n", logPath.c_str(), std::strerror(errno));
        return 1;
    }
    int done = -1;
    int const pumped = startPump(log, verbose, &gOutput, &done);
    int const error = errno;
    ::close(log);
    if (pumped != 0) {
        std::fprintf(stderr, "kovbox: cannot start the output pump: %s\n", std::strerror(error));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    int const status = superviseKovd(dir, options);
    finishPump(done);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printUsage(stderr);
        return kBoxExitUsage;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        printUsage(stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("kovbox %s\n", kKovVersion);
        return 0;
    }
    if (command == "create") {
        return create(argc - 2, argv + 2);
    }
    if (command == "run") {
        return run(argc - 2, argv + 2);
    }
    if (command == "leds") {
        return leds(argc - 2, argv + 2);
    }
    if (command == "button") {
        return button(argc - 2, argv + 2);
    }
    if (command == "link") {
        return link(argc - 2, argv + 2);
    }
    if (command == "mgmt") {
        return mgmtCommand(argc - 2, argv + 2);
    }
    if (command == "status") {
        return status(argc - 2, argv + 2);
    }
    if (command == "insert" || command == "remove" || command == "fault" || command == "temp") {
        return sataBoxCommand(command, argc - 2, argv + 2);
    }
    return boxUsage("unknown command '" + command + "'");
}
