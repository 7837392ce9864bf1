// The settings pages (MODE SELECT) of the host application manager: the array's clock and the pack
// name from SYSTEM_INFO, the capacity thresholds and the use of unprotected space from OPTIONS. They
// run on "tMgmt"; the watermarks are single words the disk utilisation daemon reads at its next pass.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "diskpack/DiskPackManager.h"
#include "host/HostRequest.h"
#include "platform/Clock.h"
#include "services/CalServ.h"
#include "services/EventLog.h"
#include "snoop/DiskUtilizationDaemon.h"
#include "system/HAManager.h"
#include "system/HAManagerPages.h"
#include "system/HAManagerTraces.h"
#include "system/SystemManager.h"
#include "util/HexPrint.h"
#include "zone/ZoneManager.h"

using namespace mgmt;

namespace {

constexpr long kClockJumpSeconds = 3000;       // a larger move of the clock is worth an event-log line
constexpr int kMaxGmtOffsetMinutes = 24 * 60;  // no time zone is a day or more from GMT

void dumpPayload(uint8_t const* page, size_t bytes) {
    if (hamTracing(hostAppTraceVRBHData)) {
        hostAppTraceVRBHData << "Data Buffer Dump\n";
        hexDump(const_cast<unsigned char*>(page), bytes, hostAppTraceVRBHData);
    }
}

long clockNow() {
    timespec now{};
    os::clock_gettime(CLOCK_REALTIME, &now);
    return long(now.tv_sec);
}

// Sets the array's clock (never the host's: the platform's wall clock is virtual) and tells the
// calendar server; false when the clock refused it, reported, and the page goes on.
bool setClock(long seconds) {
    timespec const when{seconds, 0};
    if (os::clock_settime(CLOCK_REALTIME, &when) != 0) {
        std::printf("Unable to set the clock: %s\n", std::strerror(errno));
        return false;
    }
    CalServ::GetInstance()->updateTime(seconds, true);
    return true;
}

// "HAM: KOV Time set by host at uptime: ... to (GMT +1h0m) <ctime>": the offset's hours truncated
// towards zero, its minutes what remains (both negative west of GMT).
void postClockJump(int16_t offset, long after) {
    int const hours = offset / 60;
    int const minutes = offset - hours * 60;
    std::time_t const when = after;
    char text[32] = {};
    std::string stamp = os::ctime_r(&when, text) != nullptr ? text : "";
    if (!stamp.empty() && stamp.back() == '\n') {
        stamp.pop_back();
    }
    std::ostringstream line;
    line << "HAM: KOV Time set by host at uptime: " << SystemManager::GetInstance()->getUptimeString()
         << " to (GMT " << (offset >= 0 ? "+" : "") << hours << "h" << minutes << "m) " << stamp;
    if (EventLogManager* const log = SystemManager::GetInstance()->eventLogManager(); log != nullptr) {
        (void)log->PostEvent(line.str().c_str());  // never fails
    }
}

// Renames the pack when the name asked for differs from its own in their first 32 characters.
// Without a pack (its name cannot be read) nothing is renamed.
void renamePack(char (&wanted)[33]) {
    DiskPackManager* const dpm = DiskPackManager::GetInstance();
    char current[33] = {};
    if (dpm->getDiskPackName(current, 32) != StatusCode::Success || std::strncmp(current, wanted, 32) == 0) {
        return;
    }
    hostAppTraceVRBLFlow << "SetSystemInfo: New disk pack name = [" << wanted << "]" << std::endl;
    if (StatusCode const status = dpm->setDiskPackName(wanted); status != StatusCode::Success) {
        hostAppTraceErrorFlow << "SetSystemInfo: Failed to set pack name [" << wanted << "] " << status
                              << std::endl;
    }
}

// A threshold byte pair in hundredths of a percent, or 0 when the whole part is out of [low, high].
uint32_t threshold(uint8_t whole, uint8_t hundredths, uint8_t highest) {
    if (whole < 1 || whole > highest) {
        return 0;
    }
    return uint32_t(whole) * 100 + (hundredths > 99 ? 0 : hundredths);
}

}  // namespace

void HAManager::PackNameFromField(uint8_t const* field, char (&name)[33]) {
    size_t kept = 0;
    for (size_t i = 0; i < 32 && field[i] != 0; ++i) {
        if (field[i] >= 0x20 && field[i] != 0x7F) {
            name[kept++] = char(field[i]);
        }
    }
    std::memset(name + kept, 0, sizeof name - kept);
}

StatusCode HAManager::SetSystemInfo(ClientRequest& request, uint8_t*) {
    request.mResidual = 0;
    uint8_t const* const bytes = settingsPage(sizeof(mgmt::SetSystemInfo));
    if (bytes == nullptr) {
        return StatusCode::BadCommand;
    }
    auto const& page = *reinterpret_cast<mgmt::SetSystemInfo const*>(bytes);
    hostAppTraceVRBMFlow << "SetSystemInfo" << std::endl;
    dumpPayload(bytes, sizeof page);
    uint32_t const hostTime = page.hostTime;
    if (hamTracing(hostAppTraceVRBHFlow)) {
        hostAppTraceVRBHFlow << "\nHost System Time hex is :" << std::hex << hostTime << std::dec
                             << ", decimal : " << hostTime << std::endl;
    }
    // The clock is kept, and sent back in SYSTEM_INFO, as 32-bit seconds from 1970: a time outside
    // them, or an offset no time zone has, is refused and nothing is set.
    int16_t const offset = int16_t(uint16_t(page.gmtOffset));
    long long const newTime = (long long)hostTime + (long long)offset * 60;
    if (offset <= -kMaxGmtOffsetMinutes || offset >= kMaxGmtOffsetMinutes || newTime < 0 ||
        newTime > UINT32_MAX) {
        hostAppTraceErrorFlow << "SetSystemInfo: refused, host time " << hostTime << " with a GMT offset of "
                              << offset << " minutes" << std::endl;
        return StatusCode::BadCommand;
    }
    long const before = clockNow();
    mTimeZoneOffset = offset;
    bool const clockSet = setClock(long(newTime));
    long const after = clockNow();
    hostAppTraceVRBMFlow << "KOV Time is " << after << std::endl;
    if (std::labs(before - after) > kClockJumpSeconds) {
        postClockJump(mTimeZoneOffset, after);
    }
    char wanted[33];
    PackNameFromField(page.name, wanted);
    renamePack(wanted);
    hostAppTraceVRBMFlow << "SetSystemInfo" << std::endl;
    // The rest of the page stands; the host is told its clock did not reach the array.
    return clockSet ? StatusCode::Success : StatusCode::InternalError;
}

StatusCode HAManager::SetOptions(ClientRequest& request, uint8_t*) {
    request.mResidual = 0;
    uint8_t const* const bytes = settingsPage(sizeof(Options));
    if (bytes == nullptr) {
        return StatusCode::BadCommand;
    }
    auto const& page = *reinterpret_cast<Options const*>(bytes);
    hostAppTraceVRBMFlow << "SetOptions Enter" << std::endl;
    dumpPayload(bytes, sizeof page);
    hostAppTraceVRBMFlow << "Host Thresholds: Yellow:" << unsigned(page.yellow) << "."
                         << unsigned(page.yellowHundredths) << ", Red:" << unsigned(page.red) << "."
                         << unsigned(page.redHundredths) << std::endl;
    DiskUtilizationDaemon* const dud = DiskUtilizationDaemon::GetInstance();
    if (uint32_t const low = threshold(page.yellow, page.yellowHundredths, 99); low != 0) {
        dud->SetLowWatermark(low);
    }
    if (uint32_t const high = threshold(page.red, page.redHundredths, 100); high != 0) {
        dud->SetHighWatermark(high);
    }
    // This page can only allow unprotected space, never take it back.
    if ((page.protection & kProtectionAsked) != 0) {
        hostAppTraceVRBLFlow << "HAM: Use of unprotected space being enabled" << std::endl;
        mZoneManager->SetProtectionMode(true);
    }
    hostAppTraceVRBMFlow << "DUD Thresholds: Yellow:" << dud->LowWatermark()
                         << ", Red:" << dud->HighWatermark() << std::endl;
    hostAppTraceVRBMFlow << "SetOptions Exit" << std::endl;
    return StatusCode::Success;
}
