// The event log's flash ring "/VLT/eventLog": a cursor and 200 records on the controller's own
// flash, written through the buffered file interface. Every file error is printed on the console
// and otherwise ignored. Called with the event log's writer lock held, except the dump.
#include <cstdio>
#include <ostream>

#include "platform/Io.h"
#include "services/EventLog.h"
#include "util/Trace.h"

namespace {

// The file starts with the cursor as one LE32, followed by the slots.
constexpr long kCursorBytes = 4;

// Slot 0 is at byte 4, slot 1 at 128 and slot 199 at 24680, which ends the file at 24804 bytes,
// the value of kFlashFileSize.
long slotOffset(uint32_t slot) {
    return kCursorBytes + long(slot) * EventLogManager::kRecordSize;
}

// Whether one item of `size` bytes reaches the file (a buffered write that cannot be flushed has
// not).
bool writeWhole(void const* data, size_t size, FILE* file) {
    return std::fwrite(data, size, 1, file) == 1 && std::fflush(file) == 0;
}

}  // namespace

// Takes the cursor from an existing file, or creates the file when it cannot be opened for
// reading. The cursor names the slot the next record takes, and with a full ring that is also the
// oldest record. Records already in the file are left alone.
void EventLogManager::openFlashRing() {
    char const* const name = mFlashFileName.c_str();
    if (FILE* file = os::fopen(name, "r"); file != nullptr) {
        LE32 cursor;
        if (std::fread(&cursor, sizeof cursor, 1, file) != 1) {
            coutTrace << "Unable to read cursor value from the eventLog file in flash: " << name << std::endl;
            mFlashCursor = 0;
        } else if (cursor >= kFlashRecords) {
            // A cursor of 200 or more would place the next record beyond the last slot; 199 is the
            // highest accepted.
            coutTrace << "Invalid cursor value " << cursor
                      << " in the eventLog file in flash - using 0: " << name << std::endl;
            mFlashCursor = 0;
        } else {
            mFlashCursor = cursor;
        }
        std::fclose(file);
        return;
    }
    coutTrace << "Unable to open the eventLog file in flash - creating: " << name << std::endl;
    FILE* file = os::fopen(name, "w");
    if (file == nullptr) {
        return;
    }
    // A new file takes over the cursor in memory, which an unload keeps, so it need not be 0.
    LE32 const cursor = mFlashCursor;
    if (!writeWhole(&cursor, sizeof cursor, file)) {
        coutTrace << "Unable to init the eventLog file in flash: " << name << std::endl;
    } else {
        // Writes all 200 slots up front so that a dump can read slots not used yet; their empty
        // text makes it skip them.
        EVENT_LOG_RECORD const empty{};
        for (uint32_t slot = 0; slot < kFlashRecords; ++slot) {
            if (!writeWhole(&empty, sizeof empty, file)) {
                coutTrace << "Unable to init the eventLog file in flash: " << name << std::endl;
            }
        }
    }
    std::fclose(file);
}

void EventLogManager::appendToFlashRing(EVENT_LOG_RECORD const& record) {
    char const* const name = mFlashFileName.c_str();
    // "r+" updates the file in place, whereas "w" would truncate it and lose the other records.
    FILE* file = os::fopen(name, "r+");
    if (file == nullptr) {
        coutTrace << "Unable to open the eventLog file in flash for write: " << name << std::endl;
        return;
    }
    if (std::fseek(file, slotOffset(mFlashCursor), SEEK_SET) != 0) {
        coutTrace << "Unable to seek to record " << mFlashCursor << " in the eventLog file in flash: " << name
                  << std::endl;
    } else if (!writeWhole(&record, sizeof record, file)) {
        coutTrace << "Unable to write record " << mFlashCursor << " in the eventLog file in flash: " << name
                  << std::endl;
    } else {
        // Moves on only after the record is in its slot, so a failed write leaves the slot to the
        // next record. Slot 199 is followed by 0. Writing the cursor after the record means an
        // interruption between the two leaves the old cursor on file, and the next start reuses
        // that slot instead of skipping one never filled.
        mFlashCursor = (mFlashCursor + 1) % kFlashRecords;
        LE32 const cursor = mFlashCursor;
        if (std::fseek(file, 0, SEEK_SET) != 0) {
            coutTrace << "Unable to seek to cursor location in the eventLog file in flash: " << name
                      << std::endl;
        } else if (!writeWhole(&cursor, sizeof cursor, file)) {
            coutTrace << "Unable to write new cursor in the eventLog file in flash: " << name << std::endl;
        }
    }
    std::fclose(file);
}

// Walks the ring once from the cursor, so a full ring prints oldest first: with cursor 5, slots 5
// to 199 and then 0 to 4. Errors go to the caller's stream and end the dump.
std::ostream& EventLogManager::DumpFlashLog(std::ostream& out) {
    char const* const name = mFlashFileName.c_str();
    out << std::endl << "Flash EventLog: (N.B. This may not all relate to the current DiskPack)" << std::endl;
    FILE* file = os::fopen(name, "r");
    if (file == nullptr) {
        out << "Unable to open the eventLog file in flash - aborting dump: " << name << std::endl;
        return out;
    }
    // Read once, so a record appended during the dump does not shift the slot order midway.
    uint32_t const cursor = mFlashCursor;
    for (uint32_t i = 0; i < kFlashRecords; ++i) {
        uint32_t const slot = (cursor + i) % kFlashRecords;
        EVENT_LOG_RECORD record;
        if (std::fseek(file, slotOffset(slot), SEEK_SET) != 0) {
            out << "Unable to seek to record " << slot << " in the eventLog file in flash: " << name
                << std::endl;
            // Leaves the loop and not the function, so the file is still closed below.
            break;
        }
        if (std::fread(&record, sizeof record, 1, file) != 1) {
            out << "Unable to read record " << slot << " from the eventLog file in flash: " << name
                << std::endl;
            break;
        }
        if (record.text[0] != '\0') {
            printEventRecord(out, record);
        }
    }
    std::fclose(file);
    return out;
}
