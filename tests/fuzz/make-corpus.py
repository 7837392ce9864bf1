#!/usr/bin/env python3
"""Makes the fuzz targets' starting corpus (corpus/<target>/) from real structures: partition tables
made by sfdisk and sgdisk, volumes made by mkfs.vfat, mkfs.ntfs, mke2fs and xorriso on small sparse
images, and the same structures after the tools changed them (a new label, a file written, a table
rewritten). Only the sectors the parsers read are kept. Run by hand; its output is committed:

    tests/fuzz/make-corpus.py          # rewrites its files in tests/fuzz/corpus/
    tests/fuzz/make-corpus.py fuzz_nbd_server   # only that target's, which need no tools

The inputs fuzzing found beside them are left as they are.

Needs fdisk, gdisk, dosfstools, mtools, ntfs-3g, e2fsprogs and xorriso (scripts/setup.sh test)."""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
START = 2048  # the partitions' first LBA
BLOCKS = 131072  # 64 MiB partitions


def run(command, stdin=None):
    subprocess.run(command, shell=True, check=True, input=stdin, text=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sparse(path, mib):
    with open(path, "wb") as f:
        f.truncate(mib << 20)


def sectors(path, lba, count=1):
    with open(path, "rb") as f:
        f.seek(lba * 512)
        data = f.read(count * 512)
    return data + bytes(count * 512 - len(data))


def save(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- the host-write monitor's records (MonitorHarness.h)

def record(lba, data, offline):
    assert len(data) % 512 == 0 and 0 < len(data) <= 16 * 512
    return struct.pack("<BIB", 1 if offline else 0, lba, len(data) // 512 - 1) + data


def records(pieces, offline, most=16):
    """Records of (lba, bytes) pieces, each cut into runs of at most `most` blocks."""
    out = b""
    for lba, data in pieces:
        for at in range(0, len(data), most * 512):
            out += record(lba + at // 512, data[at:at + most * 512], offline)
    return out


def non_zero(path, lbas):
    return [(lba, sectors(path, lba)) for lba in lbas if any(sectors(path, lba))]


# ---- the volume parsers' inputs (fuzz_volumes.cpp)

def volume(kind, data, parameter=0, first=START, blocks=BLOCKS):
    return struct.pack("<BQQQ", kind, first, blocks, parameter) + data


FAT32, NTFS, MFT_RECORD, EXT2, HFS_PLUS, MAP_BLOCKS = range(6)


# ---- NBD clients' bytes: big-endian, as a client sends them

def option(number, data):
    return struct.pack(">QII", 0x49484156454F5054, number, len(data)) + data


def info(name, *infos):
    return struct.pack(">I", len(name)) + name + struct.pack(">H", len(infos)) + struct.pack(
        f">{len(infos)}H", *infos)


def request(flags, kind, handle, offset, length):
    return struct.pack(">IHHQQI", 0x25609513, flags, kind, handle, offset, length)


CLIENT_FLAGS = struct.pack(">I", 3)
GO = option(7, info(b"lun0", 1, 3))


def nbd_server():
    """The NBD server's whole exchanges (fuzz_nbd_server.cpp): a mode byte (the host let in, the
    transmission's pieces), then the client's bytes."""
    def mode(gate=0, pieces=0, leaves=False):
        return bytes([gate | pieces << 2 | (0x80 if leaves else 0)])

    save("fuzz_nbd_server", "go-read", mode() + CLIENT_FLAGS + GO + request(0, 0, 1, 4096, 8192)
         + request(0, 2, 2, 0, 0))
    save("fuzz_nbd_server", "write-payload-fua-flush-read-in-pieces",
         mode(pieces=5) + CLIENT_FLAGS + GO + request(1, 1, 1, 512, 1024) + bytes(range(256)) * 4
         + request(0, 3, 2, 0, 0) + request(0, 0, 3, 0, 1 << 20) + request(0, 6, 4, 0, 600 << 10))
    save("fuzz_nbd_server", "list-info-then-abort",
         mode() + CLIENT_FLAGS + option(3, b"") + option(6, info(b"lun1", 0, 1, 3)) + option(6, info(b"nope"))
         + option(8, b"") + option(2, b""))
    save("fuzz_nbd_server", "oversize-option", mode() + CLIENT_FLAGS + option(3, b"") + option(6, bytes(4097)))
    save("fuzz_nbd_server", "refused-requests",
         mode() + CLIENT_FLAGS + GO + request(0, 0, 1, 100, 512) + request(1, 0, 2, 0, 512)
         + request(0, 4, 3, 0, 4096) + request(0, 0, 4, (64 << 20) - 512, 1024) + request(0, 0, 5, 0, 33 << 20)
         + request(0, 1, 6, 0, 33 << 20) + bytes(700))
    save("fuzz_nbd_server", "shut-out-then-transport-off-under-go",
         mode(gate=3) + CLIENT_FLAGS + option(3, b"") + GO + request(0, 1, 1, 0, 512) + bytes(512)
         + request(0, 0, 2, 0, 512) + request(0, 3, 3, 0, 0))
    save("fuzz_nbd_server", "left-during-reads",
         mode(leaves=True) + CLIENT_FLAGS + GO + request(0, 0, 1, 0, 4 << 20) + request(0, 3, 2, 0, 0)
         + request(0, 0, 3, 8 << 20, 1 << 20) + request(0, 1, 4, 0, 512) + bytes(512))
    save("fuzz_nbd_server", "media-out", mode(gate=2) + CLIENT_FLAGS + option(3, b"") + GO)


# ---- the structures

def fat32(work):
    image = os.path.join(work, "fat.img")
    sparse(image, 256)  # FAT32 needs 65525 clusters
    run(f"mkfs.vfat -F 32 -s 4 -n BEFORE {image}")
    reserved = struct.unpack_from("<H", sectors(image, 0), 14)[0]
    before = {"boot": sectors(image, 0, 8), "fat": sectors(image, reserved, 2)}
    run(f"fatlabel {image} AFTER")
    run(f"mcopy -i {image} {__file__} ::/corpus.py")
    after = {"boot": sectors(image, 0, 8), "fat": sectors(image, reserved, 2)}
    return image, reserved, before, after


def ntfs(work):
    image = os.path.join(work, "ntfs.img")
    sparse(image, 64)
    run(f"mkfs.ntfs -F -f -q -p {START} {image}")
    boot = sectors(image, 0)
    per_cluster = boot[13]
    mft = struct.unpack_from("<Q", boot, 48)[0] * per_cluster
    return image, boot, mft, sectors(image, mft, 16)  # records 0 to 7 ($Bitmap is 6)


def ext2(work, options):
    image = os.path.join(work, "ext2.img")
    sparse(image, 64)
    run(f"mke2fs -q -F -E lazy_itable_init=1 {options} {image}")
    superblock = sectors(image, 2)
    block = 1024 << struct.unpack_from("<I", superblock, 24)[0]
    gdt = (2 if block == 1024 else 1) * block // 512  # the block after the superblock's
    before = sectors(image, gdt, 2)
    run(f"debugfs -w -R 'write {__file__} corpus.py' {image}")
    after = sectors(image, gdt, 2)
    bitmap = struct.unpack_from("<I", after, 0)[0] * block // 512
    return image, superblock, gdt, before, after, bitmap


def hfs_plus(work, name, files):
    folder = os.path.join(work, name + ".d")
    os.makedirs(folder, exist_ok=True)
    for n in range(files):
        with open(os.path.join(folder, f"f{n}"), "w") as f:
            f.write("x" * (100 * n + 1))
    image = os.path.join(work, name + ".iso")
    run(f"xorriso -as mkisofs -hfsplus -apm-block-size 512 -o {image} {folder}")
    for lba in range(1, 16):
        entry = sectors(image, lba)
        if entry[48:57] == b"Apple_HFS":
            return image, struct.unpack_from(">I", entry, 8)[0]
    sys.exit("xorriso made no HFS+ partition")


def mbr(work, script):
    image = os.path.join(work, "mbr.img")
    sparse(image, 1024)
    run(f"sfdisk -q {image}", stdin=script)
    return image


def gpt(work, commands):
    image = os.path.join(work, "gpt.img")
    sparse(image, 1024)  # the LUN's size: the backup table at its end
    run(f"sgdisk -o {commands} {image}")
    return image


def main():
    with tempfile.TemporaryDirectory() as work:
        fat_image, reserved, fat_before, fat_after = fat32(work)
        ntfs_image, ntfs_boot, mft, mft_records = ntfs(work)
        e1 = ext2(work, "-t ext2 -b 1024")
        e4 = ext2(work, "-t ext3 -b 4096 -g 8192")
        hfs_image, hfs_first = hfs_plus(work, "hfs", 3)
        hfs_image2, hfs_first2 = hfs_plus(work, "hfs2", 9)

        # The volume parsers.
        save("fuzz_volumes", "fat32-boot", volume(FAT32, fat_before["boot"][:512], blocks=4 * BLOCKS))
        save("fuzz_volumes", "fat32-boot-relabelled", volume(FAT32, fat_after["boot"][:512], blocks=4 * BLOCKS))
        save("fuzz_volumes", "ntfs-boot", volume(NTFS, ntfs_boot))
        save("fuzz_volumes", "ntfs-bitmap-record", volume(MFT_RECORD, mft_records[12 * 512:14 * 512], 3))
        for name, (image, superblock, gdt, before, after, bitmap) in (("1k", e1), ("4k", e4)):
            table = 2  # sectors of the table given, then a rewrite of both from sector 0
            parameter = table | (0 << 8) | (1 << 16)
            save("fuzz_volumes", f"ext2-{name}-descriptors-rewritten",
                 volume(EXT2, superblock + before + after, parameter))
            save("fuzz_volumes", f"ext2-{name}-bitmap", volume(MAP_BLOCKS, sectors(image, bitmap, 2), 1))
        save("fuzz_volumes", "hfsplus-header", volume(HFS_PLUS, sectors(hfs_image, hfs_first + 2)))
        save("fuzz_volumes", "fat32-fat-blocks", volume(MAP_BLOCKS, fat_after["fat"], 1 | 3 << 2))

        # The partition tables, found at a load and then rewritten block by block.
        logical = "label: dos\n2048,4096,7\n8192,40960,5\n10240,2048,83\n14336,2048,b\n20000,4000,7\n"
        image = mbr(work, logical)
        chain = [0]
        link = 8192
        while link:
            chain.append(link)
            entry = sectors(image, link)
            nxt = struct.unpack_from("<I", entry, 446 + 16 + 8)[0]
            link = 8192 + nxt if entry[446 + 16 + 4] in (5, 15) and nxt else 0
        loaded = records(non_zero(image, chain), True, 1)
        image2 = mbr(work, "label: dos\n2048,4096,7\n8192,40960,5\n10240,8192,83\n")
        rewritten = records(non_zero(image2, chain + [8192 + 8192 + 2048]), False, 1)
        save("fuzz_partitions", "mbr-logical-chain", loaded + rewritten)

        image = gpt(work, "-n 1:2048:+64M -t 1:8300 -n 2:0:+32M -t 2:ef00 -n 3:0:+8M -t 3:af00")
        loaded = records(non_zero(image, range(0, 34)), True, 1)
        image2 = gpt(work, "-n 1:2048:+64M -t 1:8300 -n 2:0:+16M -t 2:0700 -c 1:renamed")
        rewritten = records(non_zero(image2, range(0, 34)), False, 1)
        save("fuzz_partitions", "gpt-rewritten", loaded + rewritten)

        apm = non_zero(hfs_image, range(0, 8))
        apm2 = non_zero(hfs_image2, range(0, 8))
        save("fuzz_partitions", "apm-rewritten", records(apm, True, 1) + records(apm2, False, 1))
        save("fuzz_partitions", "mbr-written", records(non_zero(mbr(work, logical), chain), False, 1))

        # Volumes in partitions: found at a load, then the host's updates written through the monitor.
        fat_mbr = non_zero(mbr(work, "label: dos\n2048,524288,c\n"), [0])
        fat_at = START
        save("fuzz_hostwrites", "mbr-fat32-relabelled",
             records(fat_mbr + [(fat_at, fat_before["boot"]), (fat_at + reserved, fat_before["fat"])], True)
             + records([(fat_at, fat_after["boot"][:512]), (fat_at + reserved, fat_after["fat"])], False))

        ntfs_mbr = non_zero(mbr(work, "label: dos\n2048,131072,7\n"), [0])
        save("fuzz_hostwrites", "mbr-ntfs",
             records(ntfs_mbr + [(START, ntfs_boot), (START + mft, mft_records)], True))

        gpt_image = gpt(work, "-n 1:2048:+64M -t 1:0700")  # basic data: the type ext2 is followed in
        for name, (image, superblock, gdt, before, after, bitmap) in (("1k", e1), ("4k", e4)):
            found = non_zero(gpt_image, range(0, 34)) + [(START + 2, superblock), (START + gdt, before)]
            written = [(START + gdt, after), (START + bitmap, sectors(image, bitmap, 2))]
            save("fuzz_hostwrites", f"gpt-ext2-{name}-descriptors-updated",
                 records(found, True) + records(written, False))

        gpt_fat = gpt(work, "-n 1:2048:+256M -t 1:0700")
        save("fuzz_hostwrites", "gpt-fat32-written",
             records(non_zero(gpt_fat, range(0, 34)), True)
             + records([(START, fat_before["boot"]), (START, fat_after["boot"][:512])], False))

        header = hfs_first + 2
        found = apm + [(header, sectors(hfs_image, header))]
        written = [(header, sectors(hfs_image2, hfs_first2 + 2))]
        save("fuzz_hostwrites", "apm-hfsplus-header-updated", records(found, True) + records(written, False))

        # The NBD negotiation and requests (fuzz_nbd.cpp).
        save("fuzz_nbd", "list-info-go-read-write-flush",
             CLIENT_FLAGS + option(3, b"") + option(6, info(b"lun0", 0)) + GO + request(0, 0, 1, 0, 4096)
             + request(1, 1, 2, 512, 1024) + bytes(1024) + request(0, 3, 3, 0, 0)
             + request(3, 6, 4, 0, 1 << 20) + request(0, 2, 5, 0, 0))
        save("fuzz_nbd", "unknown-export-then-go", CLIENT_FLAGS + option(7, info(b"nope")) + option(8, b"") + GO
             + request(0, 0, 9, (64 << 20) - 512, 512))

        nbd_server()

        # Management commands (fuzz_mgmt.cpp): CDBs as the host sends them, with payloads.
        def command(cdb, payload=b""):
            return bytes([len(cdb) - 1]) + bytes(cdb) + struct.pack("<H", len(payload)) + payload

        save("fuzz_mgmt", "sense-pages",
             b"".join(command([0x5A, 0, 0, page, 0, 0, 0, 0x02, 0x00, 0]) for page in (1, 2, 3, 4, 5, 6, 8)))
        save("fuzz_mgmt", "select-and-exchanges",
             command([0x55, 0, 0, 0x06, 0, 0, 0, 0, 6, 0], bytes([0x7A, 6, 0, 2, 0, 0x0B]))
             + command([0xEA, 0x10, 0, 0x04, 0, 1, 0, 0x14, 0, 0])
             + command([0xEA, 0x10, 0, 0x04, 0, 1, 0x40, 0, 0, 0])
             + command([0xEA, 0x10, 0, 0x70, 0, 2, 0x20, 0, 28, 0],
                       struct.pack(">II", 100, 28) + bytes(12) + b"Sorvale\0"))


if __name__ == "__main__":
    if sys.argv[1:] == ["fuzz_nbd_server"]:
        nbd_server()  # made of no tool's output
    else:
        main()
