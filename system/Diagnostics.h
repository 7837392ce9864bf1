// The diagnostics upload (system operation 0x04): the crash-diagnostics file "/VLT/TDCrashDiag"
// and then the log device "diagLog", handed to the host in answers of whole 512-byte blocks, as
// many as the host allows (at most ten) per request; a short answer ends the text, and the next
// request starts it again. One upload state per HAManager (mDiagnostics), used on "tMgmt" only.
//
// Text sent to the host is scrambled while HAManager's bEncryptDiag is set: each byte is combined by
// exclusive or with kDiagScrambleMask, which the host application knows. That is obfuscation only:
// the mask is fixed and public to every host application, so it protects nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/StatusCode.h"

class ClientRequest;
class DataStore;
class HAManager;

constexpr uint8_t kDiagScrambleMask = 0xA5;

// Scrambles (or, applied again, unscrambles) `bytes` in place.
void scrambleDiagText(uint8_t* bytes, size_t count);

class Diagnostics {
  public:
    static constexpr int kNotOpen = -1;

    Diagnostics(HAManager& owner, uint8_t transactionId);
    Diagnostics(Diagnostics const&) = delete;
    Diagnostics& operator=(Diagnostics const&) = delete;
    ~Diagnostics();

    // One answer of the upload. Success with up to N whole blocks of text (N: CDB bytes 7-8 / 512,
    // at most 10) and a residual for the rest; on a read error Success with one of the two
    // "no diags" texts. BadCommand for a cancel (CDB byte 6 has 0x40), a CDB without its length,
    // and while either file cannot be opened.
    StatusCode uploadDiagnostics(ClientRequest& request, uint8_t* cdb);
    // Fills the store's blocks in order from the crash file, then the log: the bytes read, or the
    // negative result of a failed read (the files stay open). Closes both at the end of the text.
    int readDiagnostics(DataStore* blocks, uint32_t length);

    uint8_t transId;
    bool noDiagsTold = false;
    int crashFd = kNotOpen;
    int logFd = kNotOpen;
    int currentFd = kNotOpen;

  private:
    bool openFiles();
    void closeFiles();
    // One read into [data, data + size), scrambled as needed: read's result.
    int readInto(uint8_t* data, uint32_t size);

    HAManager& mOwner;
};
