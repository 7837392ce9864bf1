// The disk manager's temperatures and SMART reports: the drives' SMART data read only while they
// spin, the cached temperature per drive, the ten-hour ring of the hottest drive's temperature and
// its graph, and the engineers' SMART printouts. The ring is written by the utilisation daemon's
// task and read without a lock by the console and the diagnostics.
#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "disk/DiskManager.h"
#include "disk/DiskObject.h"
#include "disk/DiskPowerManager.h"
#include "util/ConsoleCommand.h"
#include "util/Diagnostics.h"
#include "util/StreamFormatGuard.h"
#include "util/Trace.h"
#include "util/Traces.h"

namespace {

constexpr size_t kSmartBytes = 512;
constexpr int kAttributes = 30;
constexpr size_t kEntryBytes = 12;
constexpr uint8_t kTemperatureId = 194;
constexpr uint8_t kAirflowId = 190;
constexpr uint8_t kSpinRetryId = 10;
constexpr uint8_t kRawTemperatureRevision = 16;
constexpr unsigned kFailingTemperature = 49;  // above it a drive is reported failing

unsigned char* entry(unsigned char* data, int i) {
    return data + 2 + size_t(i) * kEntryBytes;
}

// The first attribute entry with this id, or null.
unsigned char* findAttribute(unsigned char* data, uint8_t id) {
    for (int i = 0; i < kAttributes; ++i) {
        if (entry(data, i)[0] == id) {
            return entry(data, i);
        }
    }
    return nullptr;
}

// The temperature of an entry 194, and its range, by the structure's revision.
struct Temperature {
    uint8_t celsius, first, second;
};
Temperature temperatureOf(unsigned char const* e, uint8_t revision) {
    if (revision == kRawTemperatureRevision) {
        return {e[5], e[7], e[9]};
    }
    return {e[3], e[5], e[4]};
}

bool spinning() {
    auto state = DiskPowerManager::GetInstance()->state();
    return state == DiskPowerManager::ACTIVE || state == DiskPowerManager::IDLE;
}

int temperatureHistoryCommand(int, char**, std::ostream& out) {
    DiskManager::GetInstance()->DumpTemperatureHistory(out);
    return 0;
}

void temperatureHistoryDiags(std::ostream& os) {
    DiskManager::GetInstance()->DumpTemperatureHistory(os);
}

ConsoleCommand temperatureHistory("temperatureHistory", "Dumps the max disk temperature history",
                                  temperatureHistoryCommand);
DiagnosticHandler temperatureHistoryHandler(temperatureHistoryDiags, 180);

}  // namespace

uint8_t DiskManager::GetCachedTemperature(unsigned short slot) {
    if (slot >= kSlots || !DriveIsReady(slot)) {
        return 0;
    }
    return mDiskObjects[slot]->GetLastDriveTemperature();
}

// SMART on, the data, SMART off; the temperature of entry 194 (stored in the disk object), or 0
// when the drive reports none.
uint8_t DiskManager::ReadTemperature(unsigned short slot) {
    unsigned char data[kSmartBytes] = {};
    SetSMARTOps(slot, 1);
    ReadSMARTAttributes(slot, data);
    SetSMARTOps(slot, 0);
    unsigned char* e = findAttribute(data, kTemperatureId);
    if (e == nullptr) {
        return 0;
    }
    uint8_t celsius = temperatureOf(e, data[0]).celsius;
    mDiskObjects[slot]->SetLastDriveTemperature(celsius);
    return celsius;
}

int DiskManager::GetDrivesTemp(unsigned char* temperatures, bool cached) {
    if (!spinning()) {
        return 0;
    }
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        temperatures[slot] = 0;
        if (!DriveIsReady(slot)) {
            continue;
        }
        temperatures[slot] = cached ? mDiskObjects[slot]->GetLastDriveTemperature() : ReadTemperature(slot);
    }
    return kSlots;
}

void DiskManager::RecordTemperatureHistory() {
    uint8_t hottest = 0;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        hottest = std::max(hottest, GetCachedTemperature(slot));
    }
    mTemperatureHistory[mTemperatureIndex] = hottest;
    mTemperatureIndex = (mTemperatureIndex + 1) % kTemperatureHistory;
}

void DiskManager::DumpTemperatureHistory(std::ostream& os) {
    StreamFormatGuard guard(os);
    os << "Dumping max disk temperature history:" << std::endl << std::endl;
    uint8_t entries[kTemperatureHistory];
    uint32_t start = mTemperatureIndex % kTemperatureHistory;
    for (uint32_t i = 0; i < kTemperatureHistory; ++i) {  // oldest first
        entries[i] = mTemperatureHistory[(start + i) % kTemperatureHistory];
    }
    int top = 50;
    int bottom = 30;
    for (uint8_t t : entries) {
        top = std::max(top, int(t));
        if (t != 0) {
            bottom = std::min(bottom, int(t));
        }
    }
    int step = std::max(1, (top - bottom + 19) / 20);
    os << "Max Disk Temperature (C):" << std::endl << std::endl;
    int row = bottom + 20 * step;
    for (int rowsLeft = 21; rowsLeft >= 1; --rowsLeft, row -= step) {
        os << std::setw(10) << row << "|";
        bool grid = rowsLeft >= 5 && row % 10 == 0;
        for (uint8_t t : entries) {
            os << (t >= row ? '#' : grid ? '-' : ' ');
        }
        os << "|" << row << std::endl;
    }
    os << std::string(10, ' ') << "+" << std::string(kTemperatureHistory, '-') << "+" << std::endl;
    os << std::string(10, ' ') << "|";
    for (int i = 0; i < 12; ++i) {
        os << std::string(9, ' ') << "|";
    }
    os << std::endl;
    os << "      -600mins  -550mins  -500mins  -450mins  -400mins  -350mins  -300mins  -250mins  -200mins"
          "  -150mins  -100mins   -50mins     Now\n";
    os << std::endl;
}

void DiskManager::PrintSMARTAttributes(int slot, unsigned char* data) {
    std::ostream& os = DMTraceErrorFlow;
    StreamFormatGuard guard(os);
    uint8_t revision = data[0];
    os << "-----------------------------Disk " << slot << " SMART ATTRIBUTES ver: " << unsigned(revision)
       << " ----------------------" << std::endl;
    for (int i = 0; i < kAttributes; ++i) {
        unsigned char* e = entry(data, i);
        if (e[0] == kTemperatureId) {
            Temperature t = temperatureOf(e, revision);
            if (slot >= 0 && slot < kSlots) {
                mDiskObjects[slot]->SetLastDriveTemperature(t.celsius);
            }
            os << std::dec << "        Temperature = " << unsigned(t.celsius) << "C - Range "
               << unsigned(t.first) << " - " << unsigned(t.second) << " : 0x" << std::hex << unsigned(e[1])
               << std::dec << std::endl;
        } else if (e[0] == kAirflowId) {
            os << std::dec << "Airflow Temperature = " << unsigned(e[3]) << "C - Range " << unsigned(e[5])
               << " - " << unsigned(e[4]) << " : 0x" << std::hex << unsigned(e[1]) << std::dec << std::endl;
        } else if (e[0] == kSpinRetryId) {
            os << std::dec << "   Spin Retry Count = " << uint16_t(100 - e[3]) << " (0x" << std::hex
               << unsigned(e[3]) << ") - Vendor 0x" << unsigned(e[4]) << " : 0x" << unsigned(e[1]) << std::dec
               << std::endl;
        }
        if (e[0] != 0) {
            os << std::hex << " 0x" << unsigned(e[0]) << " : 0x" << unsigned(e[1]) << " - 0x"
               << unsigned(e[3]) << " (" << std::dec << (100 - int(e[3])) << std::hex << ") : 0x"
               << unsigned(e[4]);
            for (int b = 5; b <= 11; ++b) {
                os << ", 0x" << unsigned(e[b]);
            }
            os << std::dec << std::endl;
        }
    }
}

int DiskManager::RunSMARTTestWithResults(unsigned short slot) {
    ReentrantLockObject::LockInstance hold(&rDMLock);
    DiskObject* const disk = GetDiskObject(slot);
    return disk != nullptr ? disk->RunSMARTTestWithResults() : -1;
}

void DiskManager::DumpSMARTStatus() {
    std::ostream& os = DMTraceErrorFlow;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        if (!DriveIsReady(slot)) {
            continue;
        }
        DiskObject* disk = mDiskObjects[slot];
        unsigned char data[kSmartBytes] = {};
        SetSMARTOps(slot, 1);
        os << "-----------------------------Disk " << slot << "SMART Status-----------------------"
           << std::endl;
        os << "Disk SMART Health Status : "
           << (SMARTStatusFailing(disk->GetSMARTStatus()) ? "FAILING" : "PASSING") << std::endl;
        os << "Disk SMART Last Short-Self Test Status  : "
           << (disk->GetSMARTTestResults() == 0 ? "PASSED" : "FAILED") << std::endl;
        ReadSMARTAttributes(slot, data);
        PrintSMARTAttributes(slot, data);
        SetSMARTOps(slot, 0);
    }
    unsigned char temperatures[kSlots] = {};
    int answer = GetDrivesTemp(temperatures, false);
    os << "-----------------------------Disk Temps-----------------------" << answer << std::endl;
    for (unsigned short slot = 0; slot < kSlots; ++slot) {
        os << "Disk " << slot << " Temp : " << unsigned(temperatures[slot]) << "C - "
           << (temperatures[slot] > kFailingTemperature ? "FAILING" : "PASSING") << std::endl;
    }
}
