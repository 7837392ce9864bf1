#include "system/Diagnostics.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "host/HostRequest.h"
#include "platform/Io.h"
#include "system/HAManager.h"
#include "system/HAManagerTraces.h"
#include "util/DataStore.h"

namespace {

constexpr char kCrashFile[] = "/VLT/TDCrashDiag";
constexpr char kLogDevice[] = "diagLog";
constexpr uint32_t kCdbBytes = 9;  // through the allocation length, bytes 7-8
constexpr uint8_t kFlagCancel = 0x40;
constexpr char kNoDiagsFirst[] = "No diags available as yet or the TFFS device has problems!";
constexpr char kNoDiagsAgain[] = "Still no diags yet!";

}  // namespace

void scrambleDiagText(uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        bytes[i] ^= kDiagScrambleMask;
    }
}

Diagnostics::Diagnostics(HAManager& owner, uint8_t transactionId) : transId(transactionId), mOwner(owner) {}

Diagnostics::~Diagnostics() {
    closeFiles();
}

StatusCode Diagnostics::uploadDiagnostics(ClientRequest& request, uint8_t* cdb) {
    request.mResidual = 0;
    if (mOwner.requestInHand().cdbLength < kCdbBytes) {
        return StatusCode::BadCommand;
    }
    uint32_t const length = uint32_t(cdb[7]) << 8 | cdb[8];
    hostAppTraceVRBMFlow << "enter uploadDiagnostics length=" << length << " transId=" << unsigned(cdb[5])
                         << std::endl;
    if ((cdb[6] & kFlagCancel) != 0) {
        closeFiles();
        transId = 0;
        hostAppTraceVRBMFlow << "exit upLoadDiagnostics because of CANCEL" << std::endl;
        return StatusCode::BadCommand;
    }
    if (cdb[5] != transId) {
        closeFiles();  // a new transaction starts from the beginning
        transId = cdb[5];
    }
    if (crashFd == kNotOpen && !openFiles()) {
        hostAppTraceErrorFlow << "exit uploadDiagnostics: bad diags file" << std::endl;
        return StatusCode::BadCommand;
    }
    uint32_t const blocks = std::min(length / HAManager::kAnswerBytes, HAManager::kPoolBlocks);
    DataStore* const store = mOwner.answerBlocks(request, blocks);
    int const count = store != nullptr ? readDiagnostics(store, length) : 0;
    uint32_t filled = 0;
    if (count >= 0) {
        noDiagsTold = false;
        filled = uint32_t(count);
    } else {
        char const* const text = noDiagsTold ? kNoDiagsAgain : kNoDiagsFirst;
        noDiagsTold = true;
        std::memcpy(store->mStore.front().GetData(), text, std::strlen(text) + 1);
        filled = uint32_t(std::strlen(text));
        hostAppTraceVRBLFlow << "uploadDiagnostics: No diags available as yet!" << std::endl;
    }
    request.mResidual = blocks * HAManager::kAnswerBytes - filled;
    hostAppTraceVRBMFlow << "resId = " << request.mResidual << "\nexit uploadDiagnostics\n" << std::flush;
    return StatusCode::Success;
}

int Diagnostics::readDiagnostics(DataStore* blocks, uint32_t) {
    int total = 0;
    for (DataBlock& block : blocks->mStore) {
        uint8_t* const data = block.GetData();
        uint32_t const size = block.GetLength();
        int n = readInto(data, size);
        if (n < 0) {
            return n;
        }
        total += n;
        if (uint32_t(n) == size) {
            continue;
        }
        if (currentFd == crashFd) {
            currentFd = logFd;  // the crash file has ended: the log follows in the same block
            int const more = readInto(data + n, size - uint32_t(n));
            if (more < 0) {
                return more;
            }
            total += more;
            n += more;
        }
        if (currentFd == logFd && uint32_t(n) < size) {
            closeFiles();  // the text has ended; the next request starts it again
            return total;
        }
    }
    return total;
}

int Diagnostics::readInto(uint8_t* data, uint32_t size) {
    int const n = int(os::read(currentFd, data, size));
    if (n < 0) {
        hostAppTraceErrorFlow << "exit readDiagnostics, error, readSize=" << n << std::endl;
        return n;
    }
    if (mOwner.EncryptDiag()) {
        scrambleDiagText(data, size_t(n));
    }
    return n;
}

bool Diagnostics::openFiles() {
    crashFd = os::open(kCrashFile, O_RDONLY);
    logFd = os::open(kLogDevice, O_RDONLY);
    currentFd = crashFd;
    if (crashFd < 0 || logFd < 0) {
        closeFiles();
        return false;
    }
    return true;
}

void Diagnostics::closeFiles() {
    for (int* fd : {&crashFd, &logFd}) {
        if (*fd >= 0) {
            os::close(*fd);
        }
        *fd = kNotOpen;
    }
    currentFd = kNotOpen;
}
