/*
 * Carries out the kovbox commands that act on a box's simulated disks: insert, remove, fault and
 * temp. sataBoxCommand checks the words and that the directory is a box, then calls the command's
 * handler. A handler first offers the change to a running kovd through boxTellKovd. An answer of 0
 * or more becomes the command's result; a negative one means no kovd took it, and the change goes
 * into the box's state instead, under the slot's own key. The over-temperature alarm has no such
 * fallback.
 */
#include "platform/SataBox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/BoxControl.h"
#include "platform/BoxLayout.h"
#include "platform/BoxState.h"
#include "platform/FileUtil.h"
#include "platform/SataDriver.h"

namespace {

// Takes the word only if all of it is a decimal number below kSataSlots: "2" gives 2, while "2x"
// stops short of the end and an empty word has no digits. A number too big for long comes back
// from strtol as LONG_MAX and fails the range test. On false, slot is not written.
bool parseSlot(const char* text, int* slot) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v >= kSataSlots) {
        return false;
    }
    *slot = int(v);
    return true;
}

// The state key of one slot's value: key(2, "disk") is "slot2.disk".
std::string key(int slot, const char* what) {
    return "slot" + std::to_string(slot) + "." + what;
}

// A new sparse image with an identity whose serial is this box's own and unique to the disk.
bool makeDisk(const std::string& dir, int slot, uint64_t bytes, std::string* error) {
    std::string boxSerial;
    platform::readFile(box::kernelFile(dir, "serial"), boxSerial);
    // Skips the first three characters and keeps up to eight of the rest, so "ABC123456789" gives
    // "12345678". A serial of three characters or fewer gives the zeros.
    boxSerial = boxSerial.size() > 3 ? boxSerial.substr(3, 8) : "00000000";
    std::random_device random;
    // Eight hexadecimal digits and the terminator. With eight characters from the box, the disk's
    // serial is 20 long: KS, 8, S, one slot digit, 8.
    char unique[9];
    std::snprintf(unique, sizeof unique, "%08X", unsigned(random()));
    std::string ident = "model=KOV SIMULATED DISK\nrevision=SIM1.0\nserial=KS" + boxSerial + "S" +
                        std::to_string(slot) + unique + "\n";
    // O_EXCL makes this fail on an image that already exists, so a disk's data cannot be
    // overwritten here; insert unlinks the old image first. ftruncate then sets the size without
    // writing the blocks, which read as zeros.
    int fd = ::open(box::slotImage(dir, slot).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0) {
        *error = "cannot make " + box::slotImage(dir, slot);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    ::close(fd);
    if (!platform::writeFileAtomic(box::slotIdent(dir, slot), ident)) {
        *error = "cannot write " + box::slotIdent(dir, slot);
        return false;
    }
    return true;
}

// `kovbox insert DIR SLOT [--new] [--size S]`: the slot's disk goes back in, or a disk is made when
// the slot has none. --new makes a blank disk with an identity of its own in place of the old one
// (pulled first). A --size that differs from the disk already there is refused: it would be another
// disk, and only --new says so.
int insert(const std::string& dir, int slot, int argc, char** argv) {
    uint64_t bytes = box::kDefaultDiskBytes;
    bool sized = false, fresh = false;
    for (int i = 0; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--new") {
            fresh = true;
        } else if (a == "--size" && i + 1 < argc && box::parseSize(argv[i + 1], &bytes)) {
            sized = true;
            ++i;
        } else {
            // Also reached by a --size that is the last word or is followed by one parseSize
            // refuses; the message then names --size itself.
            return boxUsage("insert takes [--new] [--size S], not " + a);
        }
    }
    BoxState state;
    if (!state.load(box::statePath(dir))) {
        return boxFail("cannot read " + box::statePath(dir));
    }
    if (state.get(key(slot, "disk")) == "1") {
        // The array would hear of a disk that is already there and take it for a new one.
        return boxFail("slot " + std::to_string(slot) +
                           " already holds a disk: pull it first (kovbox remove " + dir + " " +
                           std::to_string(slot) + ")",
                       kBoxExitUsage);
    }
    std::string const image = box::slotImage(dir, slot);
    struct stat st;
    bool const exists = ::stat(image.c_str(), &st) == 0;
    if (exists && fresh) {
        // A blank disk put in without --size takes the old image's size. The default size is left
        // for a slot that has no image.
        if (!sized) {
            bytes = uint64_t(st.st_size);
        }
        if (::unlink(image.c_str()) != 0) {
            return boxFail("cannot remove " + image);
        }
    } else if (exists && sized && uint64_t(st.st_size) != bytes) {
        return boxFail("slot " + std::to_string(slot) + "'s disk has " + std::to_string(st.st_size) +
                       " bytes; --size " + std::to_string(bytes) +
                       " would be another disk: add --new to put in a blank one");
    }
    std::string error;
    if ((!exists || fresh) && !makeDisk(dir, slot, bytes, &error)) {
        return boxFail(error);
    }
    // Comes after the image and identity are written, because from here on kovd or the state key
    // counts the disk as present.
    int told = boxTellKovd(dir, "sata insert " + std::to_string(slot));
    return told >= 0 ? told : boxStateSet(dir, key(slot, "disk"), "1");
}

// Deletes nothing here: the image and the identity stay in the box, so a later insert without
// --new finds the same disk. With no kovd running, removing from an empty slot just stores "0"
// again.
int remove(const std::string& dir, int slot) {
    int told = boxTellKovd(dir, "sata remove " + std::to_string(slot));
    return told >= 0 ? told : boxStateSet(dir, key(slot, "disk"), "0");
}

int fault(const std::string& dir, int slot, const std::string& rules) {
    std::vector<SataFault> parsed;
    std::string error;
    // Parsed only to refuse bad rules before they are sent or stored; the parsed list is not used
    // further, and the text itself is passed on. The word clear is not a rule, so it skips the
    // parser.
    if (rules != "clear" && !sataFaultParse(rules, &parsed, &error)) {
        return boxUsage(error);
    }
    int told = boxTellKovd(dir, "sata fault " + std::to_string(slot) + " " + rules);
    if (told >= 0) {
        return told;
    }
    return boxStateUpdate(dir, [&](BoxState& state) {
        std::string const text = state.get(key(slot, "fault"));
        // New rules join the stored ones instead of replacing them: "a" followed by "b" is kept as
        // "a;b". Only clear empties the list.
        state.set(key(slot, "fault"), rules == "clear" ? "" : text.empty() ? rules : text + ";" + rules);
    });
}

// `kovbox temp DIR SLOT CELSIUS`: the drive's temperature as its SMART data reports it.
// `kovbox temp DIR alarm`: the enclosure's over-temperature alarm, posted to the running kovd.
int temp(const std::string& dir, int argc, char** argv) {
    // argv[0] is the box's directory, so the alarm form has two words and the slot form three.
    if (argc == 2 && std::string(argv[1]) == "alarm") {
        int told = boxTellKovd(dir, "sata event " + std::to_string(kSataEventOverTemperature) + " 0");
        return told >= 0 ? told : boxFail("kovd is not running: the alarm goes to a running array");
    }
    int slot;
    char* end = nullptr;
    long celsius = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
    // The count is tested first, since with any other count end is still null and argv[2] may not
    // exist. "45" passes; "45C" stops at the C, and "300" is over the limit.
    if (argc != 3 || !parseSlot(argv[1], &slot) || end == argv[2] || *end != '\0' || celsius < 0 ||
        celsius > 255) {
        return boxWrongWord(
            argc, argv,
            argc < 3                     ? argc
            : argc > 3                   ? 3
            : !parseSlot(argv[1], &slot) ? 1
                                         : 2,
            "usage: kovbox temp DIR SLOT CELSIUS (a slot is 0 to 3, 0 to 255 degrees) | kovbox temp DIR "
            "alarm");
    }
    int told = boxTellKovd(dir, "sata temp " + std::to_string(slot) + " " + std::to_string(celsius));
    return told >= 0 ? told : boxStateSet(dir, key(slot, "temp"), std::to_string(celsius));
}

}  // namespace

int sataBoxCommand(const std::string& command, int argc, char** argv) {
    // Handled ahead of the slot check below, which would refuse the word alarm in the slot's
    // place.
    if (command == "temp") {
        struct stat st;
        if (argc < 1) {
            return boxUsage("usage: kovbox temp DIR SLOT CELSIUS | kovbox temp DIR alarm");
        }
        if (::stat(box::kernelFile(argv[0], "").c_str(), &st) != 0) {
            return boxFail(std::string(argv[0]) + " is not a box (make one with kovbox create)");
        }
        return temp(argv[0], argc, argv);
    }
    int slot;
    if (argc < 2 || !parseSlot(argv[1], &slot)) {
        return boxWrongWord(argc, argv, argc < 2 ? argc : 1,
                            "usage: kovbox " + command + " DIR SLOT" +
                                (command == "insert"  ? " [--new] [--size S]"
                                 : command == "fault" ? " RULES|clear"
                                                      : "") +
                                " (a slot is 0 to 3)");
    }
    struct stat st;
    std::string dir = argv[0];
    if (::stat(box::kernelFile(dir, "").c_str(), &st) != 0) {
        return boxFail(dir + " is not a box (make one with kovbox create)");
    }
    if (command == "insert") {
        // Drops DIR and SLOT, so insert's loop starts at the first option.
        return insert(dir, slot, argc - 2, argv + 2);
    }
    if (command == "remove" && argc == 2) {
        return remove(dir, slot);
    }
    if (command == "fault" && argc == 3) {
        return fault(dir, slot, argv[2]);
    }
    // Reached when remove or fault has the wrong number of words, or the command is none of those
    // above. "remove DIR 1 x" has three words where two fit and points at index 2, the extra one;
    // "fault DIR 1" points at index 2 as well, where the rules are missing.
    int const fits = command == "fault" ? 3 : 2;  // the words the command takes
    return boxWrongWord(
        argc, argv, argc < fits ? argc : fits,
        "usage: kovbox " + command + " DIR SLOT" + (command == "fault" ? " RULES|clear" : ""));
}
