/*
 * Resizes, creates and deletes partitions by rewriting a GPT, and probes, mounts, unmounts and
 * reverts the volumes concerned. The central path reads the table, checks that the new layout
 * fits, shrinks a mounted filesystem, unmounts volumes, repacks and writes the entries, remounts,
 * and grows the filesystem last. That order keeps a filesystem from reaching past the end of its
 * partition. On OVFS media this path reports success without touching the table. One mutex guards
 * the installed hooks and the unmount switch, another the results of the last probe.
 */
#include "software/update/partition.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/format.h"
#include "platform/devreg/devreg.h"
#include "platform/paths/paths.h"
#include "platform/value/value.h"
#include "platform/volume/snapshots.h"
#include "platform/volume/storage.h"
#include "platform/volume/user_volumes.h"
#include "platform/volume/volume.h"

namespace software::update {

namespace dr = platform::devreg;
namespace vol = platform::volume;
using platform::Value;

namespace {

constexpr const char *kVptmDevice = "/dev/rdisk0s1";
constexpr const char *kVptmContentHint = "VirtualPartitionManager_Media";
constexpr const char *kOvfsContentHint = "7C3457EF-0000-11AA-AA11-00306543ECAC";
constexpr const char *kRoleNames[kPartitionRoleCount] = {"System", "Data", "Baseband Data", "Update", "Scratch"};
// The published HFS Plus partition type, in GPT byte order.
constexpr uint8_t kHfsPlusType[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                      0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

// Guards the three hooks and unmountAll. Users copy what they need and unlock before calling a
// hook, so a hook may install another one without deadlock.
std::mutex hookMutex;
PartitionLoggingFunction logHook;
PartitionExecutionFunction execHook;
PartitionExecutionLoggingFunction execLogHook;
bool unmountAll = true;

// Guards probed and probedOk. _probe_media logs while holding it, so a logging hook must not call
// back into the probe functions: std::mutex cannot be locked twice by one thread.
std::mutex probeMutex;
ProbeResults probed;
bool probedOk = false;

// Without a hook the message is dropped before it is formatted. This takes hookMutex itself, so it
// must not be called with that mutex held.
template <class... A>
void plog(std::string_view fmt, const A &...args) {
    PartitionLoggingFunction hook;
    {
        std::lock_guard lock(hookMutex);
        hook = logHook;
    }
    if (hook) hook(platform::format(fmt, args...));
}

bool unmountAllOn() {
    std::lock_guard lock(hookMutex);
    return unmountAll;
}

// Runs a command through the installed hook and answers -1 when there is none. The logger is
// captured by value, so output goes to the one installed when the command began, even if it is
// replaced meanwhile.
int execute(const std::vector<std::string> &argv) {
    PartitionExecutionFunction hook;
    PartitionExecutionLoggingFunction logger;
    {
        std::lock_guard lock(hookMutex);
        hook = execHook;
        logger = execLogHook;
    }
    if (!hook) return -1;
    return hook(argv, [logger](const char *chunk, size_t length) {
        if (logger) logger(chunk, length);
    });
}

// Assembling values byte by byte works at any alignment and on any host byte order: 34 12 reads as
// 0x1234.
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
// Widening before the shift matters for the top byte, which as a signed int could overflow when
// shifted by 24.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Low byte first: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t crc(const uint8_t *bytes, size_t length) { return uint32_t(::crc32(0L, bytes, uInt(length))); }

// A GUID in GPT byte order as text ("48465300-0000-11AA-AA11-00306543ECAC").
std::string guidText(const uint8_t g[16]) {
    // The first three groups are little-endian numbers, the last eight bytes stand in their stored
    // order. The text takes 36 characters and a terminator, so 40 bytes are enough.
    char out[40];
    std::snprintf(out, sizeof out, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(g), le16(g + 4),
                  le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return out;
}

void roleName16(int role, uint16_t out[36]) {
    // Clearing all 72 bytes pads the name with zeros, which lets readTable compare whole name
    // fields with memcmp. The role is used as an index unchecked, so it must be a valid one.
    std::memset(out, 0, 72);
    const char *name = kRoleNames[role];
    for (size_t i = 0; i < 36 && name[i]; ++i) out[i] = uint16_t(uint8_t(name[i]));
}

// The last block is inclusive: 10 to 19 is 10 blocks. An end before the start gives 0 instead of
// wrapping round. An entry with both at 0 would count as 1 block, so callers ask about entries in
// use.
uint64_t entryBlocks(const GptEntry &e) { return e.lastLba >= e.firstLba ? e.lastLba - e.firstLba + 1 : 0; }

// A missing property and one of another type both give the empty string, which callers treat as no
// value.
std::string stringProperty(const Value &properties, const char *key) {
    const Value *v = properties.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

// Every descendant of the entry, depth first, parents before children.
void descendants(dr::io_registry_entry_t entry, std::vector<dr::io_object_t> &out, int depth = 0) {
    // Bounds the recursion; what lies deeper is left out without an error.
    if (depth > 32) return;
    dr::io_iterator_t children = 0;
    if (dr::IORegistryEntryGetChildIterator(entry, dr::kIOServicePlane, &children) != dr::kIOReturnSuccess) {
        plog("unable to create child iterator: 0c%.8x", 0);
        return;
    }
    while (dr::io_object_t child = dr::IOIteratorNext(children)) {
        // The list takes over the reference that came with the child, so the caller has to release
        // everything in it. The starting entry itself is not added.
        out.push_back(child);
        descendants(child, out, depth + 1);
    }
    dr::IOObjectRelease(children);
}

dr::io_service_t mediaWithBsdName(const std::string &bsd) { return media_with_bsd_name(bsd); }

std::string baseName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Table {
    MediaGeometry geometry;
    GptHeader header;
    GptEntry entries[kVptmMaxEntries];
    // Index of the entry that carries the role's name, or -1 when there is none.
    int roles[kPartitionRoleCount] = {-1, -1, -1, -1, -1};
};

// Fills the table from the first three blocks of the device: the label in block 0, the GPT header
// in block 1 and the entries in block 2. A false answer may leave it partly filled.
bool readTable(Table &t) {
    const int fd = vol::openDevice(kVptmDevice, O_RDONLY);
    if (fd < 0) {
        plog("failed to open %s", kVptmDevice);
        return false;
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        plog("failed to stat %s", kVptmDevice);
        return false;
    }
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    if (vol::diskControl(fd, vol::DiskControl::kGetBlockSize, &blockSize) != 0) {
        if (errno == ENOTTY) plog("%s is not a suitable device (try /dev/rdisk*)", kVptmDevice);
        else plog("ioctl DKIOCGETBLOCKSIZE failed");
        return false;
    }
    if (vol::diskControl(fd, vol::DiskControl::kGetBlockCount, &blockCount) != 0) {
        plog("ioctl DKIOCGETBLOCKCOUNT failed");
        return false;
    }
    // Dividing the limit by the block size, instead of multiplying first, keeps the product in the
    // next call from overflowing for a huge block count.
    if (blockCount > (uint64_t(1) << 42) / blockSize ||
        vpartmInitMediaGeometry(&t.geometry, blockCount * blockSize, blockSize) != 0) {
        plog("Device %s not suitable", kVptmDevice);
        return false;
    }
    // Sized for two blocks because the header and the table are read together; the first read uses
    // half of it.
    std::vector<uint8_t> block(blockSize * 2);
    if (::pread(fd, block.data(), blockSize, 0) != ssize_t(blockSize)) {
        plog("Failed to read MBR from %s", kVptmDevice);
        return false;
    }
    // Checked before the GPT is read, so a disk without the manager's label is refused even if its
    // GPT is valid.
    if (le32(block.data() + kVptmLabelOffset) != kVptmLabel) {
        plog("%s not managed by VPTM", kVptmDevice);
        return false;
    }
    if (::pread(fd, block.data(), blockSize * 2, blockSize) != ssize_t(blockSize * 2)) {
        plog("Failed to read GPT header and table from %s", kVptmDevice);
        return false;
    }
    if (!gpt_decode(block.data(), blockSize, block.data() + blockSize, blockSize, &t.header, t.entries)) {
        plog("GPT header and table on %s are not valid", kVptmDevice);
        return false;
    }
    for (uint32_t i = 0; i < t.header.entryCount; ++i)
        for (int r = 0; r < kPartitionRoleCount; ++r) {
            // The whole field is compared, padding included, so a name that merely begins with a
            // role's name does not match. If two entries share a name, the later index is kept.
            uint16_t name[36];
            roleName16(r, name);
            if (std::memcmp(name, t.entries[i].name, sizeof name) == 0) t.roles[r] = int(i);
        }
    return true;
}

// The mount point of the mounted HFS volume whose media has the GUID.
std::optional<std::string> mountedVolumeWithGuid(const std::string &guid) {
    std::vector<vol::MountEntry> table;
    if (vol::copyMountTable(&table) != 0) {
        plog("failed to get filesystem information");
        return std::nullopt;
    }
    // Holds at most eight simulated mounts; a matching volume further down the mount table is not
    // found.
    std::vector<vol::MountEntry> ours;
    for (const auto &m : table)
        if (m.simulated && ours.size() < 8) ours.push_back(m);
    plog("scanning %d filesystems for %s", int(ours.size()), guid);
    for (const auto &m : ours) {
        if (m.fileSystemType != "hfs") continue;
        // The mount table knows the device name and the registry knows the UUID, so the base name
        // of the device links the two.
        const dr::io_service_t media = mediaWithBsdName(baseName(m.mountedFrom));
        if (!media) {
            plog("failed to find an IOService owning %s (unexpected)", m.mountedFrom);
            continue;
        }
        const Value uuid = dr::IORegistryEntryCreateCFProperty(media, "UUID");
        // The property has been fetched by now, so the service is released before the checks that
        // may skip to the next mount.
        dr::IOObjectRelease(media);
        if (uuid.isNull()) {
            plog("device matching %s has no UUID (unexpected)", m.mountedFrom);
            continue;
        }
        if (!uuid.isString()) {
            plog("failed to get string from UUID property (unexpected)");
            continue;
        }
        // Case is ignored because guidText writes capitals and the registry may not.
        const bool same = strcasecmp(uuid.stringValue().c_str(), guid.c_str()) == 0;
        plog("UUID %s %smatch", uuid.stringValue(), same ? "" : "does not ");
        if (same) {
            plog("matched %s on %s", guid, m.mountPoint);
            return m.mountPoint;
        }
    }
    return std::nullopt;
}

struct MountedRecord {
    std::string device, uuid, mountPath;
};

bool unmountRecorded(std::vector<MountedRecord> &records) {
    plog("entering %s", "_unmount_vpartm_devices");
    if (is_storage_ovfs()) return true;
    // Longest path first: a nested mount has a longer path than its parent, so "/mnt1/data" is
    // unmounted before "/mnt1", which would otherwise be busy.
    std::sort(records.begin(), records.end(),
              [](const MountedRecord &a, const MountedRecord &b) { return a.mountPath.size() > b.mountPath.size(); });
    for (const auto &r : records) {
        plog("Unmounting filesystem: %s", r.mountPath);
        if (vol::unmountVolume(r.mountPath, 0) != 0) {
            plog("Failed to unmount volume: %s\n", r.mountPath);
            plog("Failed to unmount VPTM block devices");
            return false;
        }
    }
    return true;
}

bool mountRecorded(std::vector<MountedRecord> &records) {
    plog("entering %s", "_mount_vpartm_devices");
    if (is_storage_ovfs()) return true;
    // The reverse order of unmounting: shortest path first, so a parent is mounted before the
    // directories inside it are used as mount points.
    std::sort(records.begin(), records.end(),
              [](const MountedRecord &a, const MountedRecord &b) { return a.mountPath.size() < b.mountPath.size(); });
    for (const auto &r : records) {
        char bsd[128] = {};
        // The device name is looked up afresh by UUID, since names may change once the table has
        // been rewritten. The name kept in the record is from before the change and is not used
        // here.
        if (get_bsd_device_with_uuid(r.uuid.c_str(), bsd, sizeof bsd) != 0) {
            plog("Failed to get device for UUID %s", r.uuid);
            plog("Failed to re-mount VPTM deferred moounts");
            return false;
        }
        const std::string device = std::string("/dev/") + bsd;
        if (device.size() >= 1024) {
            plog("Device path to %s is oddly large, let's not mount that and fail", bsd);
            return false;
        }
        plog("libpartition, mounting '%s' at '%s'", device, r.mountPath);
        if (partition_mount(device, r.mountPath, false) != 0) {
            plog("Failed to mount filesystem");
            plog("Failed to re-mount VPTM deferred moounts");
            return false;
        }
    }
    return true;
}

}  // namespace

// Answers 0 when nothing matches; otherwise the caller owns the service and has to release it.
uint32_t media_with_bsd_name(const std::string &bsdName) {
    const Value matching(
        Value::Dictionary{{dr::kIOProviderClassKey, Value("IOMedia")}, {"BSD Name", Value(bsdName)}});
    return dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, matching);
}

const char *partition_role_name(int role) { return role >= 0 && role < kPartitionRoleCount ? kRoleNames[role] : ""; }

void set_partition_logging_function(PartitionLoggingFunction function) {
    std::lock_guard lock(hookMutex);
    logHook = std::move(function);
}
void set_partition_execution_function(PartitionExecutionFunction function) {
    std::lock_guard lock(hookMutex);
    execHook = std::move(function);
}
void set_partition_execution_logging_function(PartitionExecutionLoggingFunction function) {
    std::lock_guard lock(hookMutex);
    execLogHook = std::move(function);
}
void unmount_all_partitions_when_resizing(bool flag) {
    {
        // The inner block ends the lock before logging, because plog locks the same mutex.
        std::lock_guard lock(hookMutex);
        unmountAll = flag;
    }
    plog("%s unmounting when resizing.\n", flag ? "Enabling" : "Disabling");
}

// Walks the media below disk0 and sorts each volume into a role. True means the walk was
// completed, even if it found nothing. A false return may leave results partly filled, and
// probe_results hands them out regardless, so this answer has to be checked first.
bool _probe_media() {
    std::lock_guard lock(probeMutex);
    probed = ProbeResults{};
    probedOk = false;
    const dr::io_service_t disk = mediaWithBsdName("disk0");
    if (!disk) {
        plog("unable to find service for %s", "disk0");
        // No disk0 is a valid outcome: empty paths and success.
        probedOk = true;
        return true;
    }
    std::vector<dr::io_object_t> all;
    descendants(disk, all);
    dr::IOObjectRelease(disk);
    // Releases the collected objects on every way out, including the early failures below.
    struct Release {
        std::vector<dr::io_object_t> &all;
        ~Release() {
            for (auto o : all) dr::IOObjectRelease(o);
        }
    } release{all};

    // Properties are fetched in a pass of their own so that the search for a leaf further down can
    // look ahead in the list.
    std::vector<Value> props(all.size());
    std::vector<bool> isMedia(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        isMedia[i] = dr::IOObjectConformsTo(all[i], "IOMedia");
        if (isMedia[i] && dr::IORegistryEntryCreateCFProperties(all[i], &props[i]) != dr::kIOReturnSuccess) {
            plog("unable to get properies for media registry entry: 0x%.8x", unsigned(all[i]));
            return false;
        }
    }
    // Same order as the role numbers, so a role can index both this and found.
    std::string *paths[kPartitionRoleCount] = {&probed.system, &probed.data, &probed.basebandData, &probed.update,
                                               &probed.scratch};
    std::string found[kPartitionRoleCount];
    bool expectedSystem = false;
    for (size_t i = 0; i < all.size(); ++i) {
        if (!isMedia[i]) continue;
        const std::string bsd = stringProperty(props[i], "BSD Name");
        // Set when disk0s1s1 comes up while no system volume is known; it does no more than
        // silence the message about an unexpected place.
        if (bsd == "disk0s1s1" && found[kRoleSystem].empty()) expectedSystem = true;
        const std::string hint = stringProperty(props[i], "Content Hint");
        if (hint == kVptmContentHint) {
            if (bsd.empty()) {
                plog("VPTM media object with no bsd name");
                return false;
            }
            probed.wholeDisk = "/dev/" + bsd;
            // The manager's disk and the OVFS container hold volumes and are not volumes
            // themselves, so neither is given a role.
            continue;
        }
        if (hint == kOvfsContentHint) {
            if (bsd.empty()) {
                plog("OVFS Container object with no bsd name");
                return false;
            }
            probed.ovfsContainer = "/dev/" + bsd;
            plog("OVFS Container %s\n", probed.ovfsContainer);
            probed.isOvfs = true;
            continue;
        }
        dr::io_name_t nameBuffer = {};
        dr::IORegistryEntryGetName(all[i], nameBuffer);
        const std::string name = nameBuffer;
        int role = -1;
        // A name that contains "OS" counts as the system volume too; the other roles need an exact
        // match.
        if (name == "System" || name.find("OS") != std::string::npos) {
            role = kRoleSystem;
            if (!expectedSystem) plog("found system volume not at disk0s1s1: %s\n", name);
        } else {
            for (int r = kRoleData; r < kPartitionRoleCount; ++r)
                if (name == kRoleNames[r]) role = r;
        }
        if (role < 0) {
            // The first unknown name is taken as the system volume, provided none has been found
            // yet. After that, unknown names are skipped.
            if (found[kRoleSystem].empty()) {
                plog("looking for a system volume, and found unknown volume '%s'. using it as the system volume.\n",
                     name);
                role = kRoleSystem;
            } else {
                plog("unexpected partition '%s' - skipping", name);
                continue;
            }
        }
        // One volume per role: a second one fails the whole probe, since the paths would be
        // ambiguous.
        if (!found[role].empty()) {
            plog("encountered second '%s' partition; original was '%s'", name, found[role]);
            return false;
        }
        found[role] = name;
        // The media itself when it is a leaf, else the next leaf below it.
        size_t leaf = i;
        // Relies on the depth-first order of the list, where what lies below an entry follows it
        // directly. If entry 3 is no leaf and entry 4 is, the role gets the device name of entry
        // 4.
        while (leaf < all.size() && !(isMedia[leaf] && props[leaf].get("Leaf") && props[leaf].get("Leaf")->boolValue()))
            ++leaf;
        if (leaf == all.size()) {
            plog("ran out of registry entries without finding a leaf media object");
            return false;
        }
        const std::string leafBsd = stringProperty(props[leaf], "BSD Name");
        if (leafBsd.empty()) {
            plog("leaf media object with no bsd name");
            return false;
        }
        *paths[role] = "/dev/" + leafBsd;
    }
    probedOk = true;
    return true;
}

ProbeResults probe_results() {
    std::lock_guard lock(probeMutex);
    return probed;
}

bool is_storage_ovfs() {
    // Probes the registry again on each call, so the answer is current but not cheap. A failed
    // probe answers false, the same as media that is not OVFS.
    if (!_probe_media()) return false;
    // Taken after the probe has released it; holding it across that call would deadlock.
    std::lock_guard lock(probeMutex);
    return probedOk && probed.isOvfs;
}

// Checks before it trusts: lengths, signature, header checksum, then the entry count and size, and
// last the table checksum. On false, the header and entries may be partly filled and must not be
// used.
bool gpt_decode(const uint8_t *hb, size_t headerLength, const uint8_t *table, size_t tableLength, GptHeader *h,
                GptEntry entries[kVptmMaxEntries]) {
    if (headerLength < kGptHeaderSize || tableLength < kGptTableSize) return false;
    std::memcpy(h->signature, hb, 8);
    if (std::memcmp(h->signature, "EFI PART", 8) != 0) return false;
    h->revision = le32(hb + 8);
    h->headerSize = le32(hb + 12);
    h->headerCrc = le32(hb + 16);
    // The size comes from the disk, so it is bounded on both sides before that many bytes are
    // copied.
    if (h->headerSize < kGptHeaderSize || h->headerSize > headerLength) return false;
    std::vector<uint8_t> copy(hb, hb + h->headerSize);
    // The header checksum is defined with its own field taken as zero, hence the copy in which it
    // is cleared.
    put32(copy.data() + 16, 0);
    if (crc(copy.data(), copy.size()) != h->headerCrc) return false;
    h->currentLba = le64(hb + 24);
    h->backupLba = le64(hb + 32);
    h->firstUsable = le64(hb + 40);
    h->lastUsable = le64(hb + 48);
    std::memcpy(h->diskGuid, hb + 56, 16);
    h->entriesLba = le64(hb + 72);
    h->entryCount = le32(hb + 80);
    h->entrySize = le32(hb + 84);
    h->entriesCrc = le32(hb + 88);
    // Bounds the count before it is multiplied into the length of the table checksum.
    if (h->entryCount > uint32_t(kVptmMaxEntries) || h->entrySize != kGptEntrySize) return false;
    if (h->firstUsable > h->lastUsable) return false;
    if (crc(table, size_t(h->entryCount) * kGptEntrySize) != h->entriesCrc) return false;
    // Decodes every slot, while the checksum covers the first entryCount of them; rely only on
    // entries below that count.
    for (int i = 0; i < kVptmMaxEntries; ++i) {
        const uint8_t *e = table + size_t(i) * kGptEntrySize;
        GptEntry &out = entries[i];
        std::memcpy(out.typeGuid, e, 16);
        std::memcpy(out.uniqueGuid, e + 16, 16);
        out.firstLba = le64(e + 32);
        out.lastLba = le64(e + 40);
        out.attributes = le64(e + 48);
        for (int k = 0; k < 36; ++k) out.name[k] = le16(e + 56 + 2 * k);
    }
    return true;
}

// Builds the table first because its checksum goes into the header, and the header checksum last
// because it covers all the other fields. It also updates the sizes and checksums in the caller's
// header.
void gpt_encode(GptHeader &h, const GptEntry entries[kVptmMaxEntries], uint8_t headerOut[kGptHeaderSize],
                uint8_t tableOut[kGptTableSize]) {
    std::memset(tableOut, 0, kGptTableSize);
    for (int i = 0; i < kVptmMaxEntries; ++i) {
        uint8_t *e = tableOut + size_t(i) * kGptEntrySize;
        const GptEntry &in = entries[i];
        std::memcpy(e, in.typeGuid, 16);
        std::memcpy(e + 16, in.uniqueGuid, 16);
        put64(e + 32, in.firstLba);
        put64(e + 40, in.lastLba);
        put64(e + 48, in.attributes);
        for (int k = 0; k < 36; ++k) put16(e + 56 + 2 * k, in.name[k]);
    }
    h.headerSize = kGptHeaderSize;
    h.entrySize = kGptEntrySize;
    h.entriesCrc = crc(tableOut, size_t(std::min<uint32_t>(h.entryCount, kVptmMaxEntries)) * kGptEntrySize);
    // Leaves zeros in the checksum field, as the calculation below needs, and in the reserved
    // bytes at offset 20, which are not written.
    std::memset(headerOut, 0, kGptHeaderSize);
    std::memcpy(headerOut, h.signature, 8);
    put32(headerOut + 8, h.revision);
    put32(headerOut + 12, h.headerSize);
    put64(headerOut + 24, h.currentLba);
    put64(headerOut + 32, h.backupLba);
    put64(headerOut + 40, h.firstUsable);
    put64(headerOut + 48, h.lastUsable);
    std::memcpy(headerOut + 56, h.diskGuid, 16);
    put64(headerOut + 72, h.entriesLba);
    put32(headerOut + 80, h.entryCount);
    put32(headerOut + 84, h.entrySize);
    put32(headerOut + 88, h.entriesCrc);
    h.headerCrc = crc(headerOut, kGptHeaderSize);
    // Stored after the calculation; putting it in earlier would change the bytes being summed.
    put32(headerOut + 16, h.headerCrc);
}

// Derives the shifts and chunk sizes from the media size in bytes. Accepts less than 2^42 bytes
// and blocks from 4096 to 16384; a refused value leaves the geometry untouched.
int vpartmInitMediaGeometry(MediaGeometry *g, uint64_t size, uint32_t blockSize) {
    if (!g) {
        std::fprintf(stderr, "vpartm: NULL media properties\n");
        return -1;
    }
    if (size >= (uint64_t(1) << 42)) {
        std::fprintf(stderr, "vpartm: media too large\n");
        return -1;
    }
    if (blockSize < 4096) {
        std::fprintf(stderr, "vpartm: media block size too small\n");
        return -1;
    }
    if (blockSize > 16384) {
        std::fprintf(stderr, "vpartm: media block size too large\n");
        return -1;
    }
    *g = MediaGeometry{};
    g->mediaSize = size;
    g->blockSize = blockSize;
    // The position of the highest bit: 4096 gives 12.
    g->blockShift = uint32_t(std::bit_width(blockSize) - 1);
    // Picks the smallest power of two that covers the media in at most 1024 chunks. For 2^36
    // bytes, (2^36 - 1) >> 10 has 26 bits, so chunks are 64 MiB and there are 1024. One block more
    // makes the shift 27 and the chunks 128 MiB.
    g->chunkShift = uint32_t(std::bit_width(size == 0 ? 0 : (size - 1) >> 10));
    g->chunkSize = uint64_t(1) << g->chunkShift;
    if (g->chunkSize < blockSize) std::fprintf(stderr, "vpartm: media too small\n");
    g->chunkCount = size >> g->chunkShift;
    // Eight chunks are held back, so 1024 chunks leave 1016 usable; with eight or fewer the
    // subtraction would reach zero or wrap, and the result is 0.
    g->usableSize = g->chunkCount > 8 ? (g->chunkCount - 8) * g->chunkSize : 0;
    return 0;
}

// One call covers three cases: an index equal to the count creates, size 0 deletes, and another
// size resizes. It changes the entries in memory only. On failure they may already be altered, so
// the caller has to discard them, as adjust_partition_preflight does with its local table.
int vpartmAdjustPartitionWithType(const MediaGeometry *g, GptHeader *h, GptEntry entries[kVptmMaxEntries], int index,
                                  uint64_t size, const uint8_t *typeUuid) {
    const uint32_t count = std::min<uint32_t>(h->entryCount, kVptmMaxEntries);
    if (index < 0 || index > 7 || uint32_t(index) > count) {
        std::fprintf(stderr, "vpartm: cannot adjust partition %d - out of range\n", index);
        return -1;
    }
    // Rounds up to whole blocks: 8193 bytes in blocks of 4096 take 3.
    const uint64_t blocks = size / g->blockSize + (size % g->blockSize ? 1 : 0);
    uint32_t n = count;
    if (uint32_t(index) == count) {
        if (size == 0) {
            std::fprintf(stderr, "vpartm: cannot create zero-sized partition\n");
            return -1;
        }
        GptEntry &e = entries[index];
        e = GptEntry{};
        std::memcpy(e.typeGuid, typeUuid ? typeUuid : kHfsPlusType, 16);
        const Value::Uuid fresh = Value::Uuid::random();
        std::memcpy(e.uniqueGuid, fresh.bytes.data(), 16);
        const char *name = "New";
        for (int k = 0; name[k]; ++k) e.name[k] = uint16_t(name[k]);
        // A provisional place behind the usable area, so that the sort below puts the new entry
        // last; packing then gives it its real blocks.
        e.firstLba = h->lastUsable + 1;
        e.lastLba = e.firstLba + blocks - 1;
        ++n;
    } else if (size != 0) {
        entries[index].lastLba = entries[index].firstLba + blocks - 1;
    } else {
        // Closes the gap, so the entries after the deleted one move down by one index.
        for (uint32_t i = uint32_t(index); i + 1 < count; ++i) entries[i] = entries[i + 1];
        entries[count - 1] = GptEntry{};
        --n;
    }
    // Packed from the first usable block in their order on disk.
    std::vector<GptEntry> order(entries, entries + n);
    // Sorting by old start keeps the order on disk. The sorted list is also what is written back,
    // so an entry's index may change.
    std::stable_sort(order.begin(), order.end(),
                     [](const GptEntry &a, const GptEntry &b) { return a.firstLba < b.firstLba; });
    uint64_t next = h->firstUsable;
    for (auto &e : order) {
        // Taken before the start is overwritten. With the first usable block at 10 and lengths 100
        // and 50, the entries become 10 to 109 and 110 to 159.
        const uint64_t length = entryBlocks(e);
        e.firstLba = next;
        e.lastLba = next + length - 1;
        next += length;
    }
    // next is one past the last block used, so ending exactly on the last usable block still fits.
    if (next > h->lastUsable + 1) {
        std::fprintf(stderr, "vpartm: new layout does not fit, overflows by 0x%llx blocks\n",
                     static_cast<unsigned long long>(next - 1 - h->lastUsable));
        return -1;
    }
    for (uint32_t i = 0; i < n; ++i) entries[i] = order[i];
    h->entryCount = n;
    return 0;
}

int vpartmAdjustPartition(const MediaGeometry *g, GptHeader *h, GptEntry entries[kVptmMaxEntries], int index,
                          uint64_t size) {
    return vpartmAdjustPartitionWithType(g, h, entries, index, size, nullptr);
}

// Copies the UUID text of a media into out; an unknown device, a value that is no string and a
// buffer too small all answer -1.
int get_uuid_for_bsd_device(const char *bsdName, char *out, size_t size) {
    if (!bsdName || !out || size == 0) return -1;
    const dr::io_service_t media = mediaWithBsdName(bsdName);
    Value uuid;
    if (media) {
        uuid = dr::IORegistryEntryCreateCFProperty(media, "UUID");
        dr::IOObjectRelease(media);
    }
    if (!uuid.isString()) {
        plog("No UUID for device %s\n", bsdName);
        return -1;
    }
    // Equal size is refused too, since the terminator needs a byte.
    if (uuid.stringValue().size() >= size) {
        plog("Failed to convert UUID string to c string\n");
        return -1;
    }
    std::snprintf(out, size, "%s", uuid.stringValue().c_str());
    return 0;
}

// Polls because the media may take a while to show up after a change: ten tries with a second
// between them, so a failure takes about nine seconds. A null UUID fails at once. Success is 0,
// and out is written only then.
int get_bsd_device_with_uuid(const char *uuid, char *out, size_t size) {
    if (!uuid) {
        plog("Can't find device with NULL UUID!\n");
        return 1;
    }
    for (int attempt = 1; attempt <= 10; ++attempt) {
        const dr::io_service_t manager =
            dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching("VirtualPartitionManager"));
        if (!manager) {
            plog("Failed to find IO service for VirtualPartitionManager");
        } else {
            std::vector<dr::io_object_t> all;
            descendants(manager, all);
            dr::IOObjectRelease(manager);
            bool found = false;
            for (auto o : all) {
                // Once a match is found the rest are no longer examined, but the loop goes on so
                // that their references are released.
                if (!found && dr::IOObjectConformsTo(o, "IOMedia")) {
                    Value props;
                    if (dr::IORegistryEntryCreateCFProperties(o, &props) != dr::kIOReturnSuccess) {
                        plog("Failed to get properties for device!");
                    } else if (strcasecmp(stringProperty(props, "UUID").c_str(), uuid) == 0) {
                        const std::string bsd = stringProperty(props, "BSD Name");
                        if (bsd.empty()) plog("No BSD device name for matching UUID");
                        else if (bsd.size() >= size) plog("Failed to convert BSD string into c string");
                        else {
                            std::snprintf(out, size, "%s", bsd.c_str());
                            found = true;
                        }
                    }
                }
                dr::IOObjectRelease(o);
            }
            if (found) return 0;
        }
        plog("%d - Waiting for device with matching UUID...", attempt);
        // No wait after the last try, as nothing would follow it.
        if (attempt < 10) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 1;
}

// Answers 0 and the bare device name, without its directory, when the path is among the first ten
// simulated mounts; otherwise 1.
int get_bsd_device_for_mountpoint(const char *mountPoint, char *out, size_t size) {
    if (!mountPoint) {
        plog("Can't find device for NULL mountpoint");
        return 1;
    }
    std::vector<vol::MountEntry> table;
    if (vol::copyMountTable(&table) != 0) {
        plog("Failed to get list of all mounted file systems");
        return 1;
    }
    int seen = 0;
    for (const auto &m : table) {
        if (!m.simulated) continue;
        if (++seen > 10) break;
        // The prefix is stripped on both sides so that either spelling of the same path matches.
        if (platform::paths::withoutPrivatePrefix(m.mountPoint) != platform::paths::withoutPrivatePrefix(mountPoint))
            continue;
        const std::string bsd = baseName(m.mountedFrom);
        if (bsd.empty() || bsd.size() >= size) {
            plog("Mapped mount to device but failed to basename string!");
            return 1;
        }
        std::snprintf(out, size, "%s", bsd.c_str());
        return 0;
    }
    return 1;
}

// Despite its name this carries the change out, not just the check. size is in bytes, and 0
// deletes. When the layout does not fit, it answers 1 and sets overflow to the excess in bytes;
// overflow stays 0 for other failures, which is how maximize_data_partition tells them apart.
int adjust_partition_preflight(int role, uint64_t size, uint64_t *overflow, const char *mountPoint) {
    plog("entering %s", "adjust_partition_preflight");
    if (is_storage_ovfs()) {
        plog("media is ovfs formatted");
        if (overflow) *overflow = 0;
        return 0;
    }
    if (overflow) *overflow = 0;
    if (role < 0 || role >= kPartitionRoleCount) return 1;
    Table t;
    if (!readTable(t)) return 1;
    const uint32_t bs = t.geometry.blockSize;
    const uint64_t required = size / bs + (size % bs ? 1 : 0);
    plog("partition:%d requiredSize=%llu", role, required);
    const uint32_t count = t.header.entryCount;
    // A role without an entry targets the index just past the last one, which means creating it.
    const int target = t.roles[role] >= 0 ? t.roles[role] : int(count);

    uint64_t sum = 0;
    // Runs one past the count so that a partition still to be created is included in the sum.
    for (uint32_t i = 0; i <= count && i < uint32_t(kVptmMaxEntries); ++i) {
        if (int(i) == target) sum += required;
        else if (i < count) sum += entryBlocks(t.entries[i]);
    }
    // Both ends are inclusive. With 1000 usable blocks, 650 taken by others and 400 requested, the
    // sum is 1050 and, at 4096 bytes a block, overflow is 204800.
    const uint64_t usable = t.header.lastUsable - t.header.firstUsable + 1;
    if (sum > usable) {
        if (overflow) *overflow = (sum - usable) * bs;
        return 1;
    }
    const char *verb = required == 0 ? "delete" : uint32_t(target) == count ? "create" : "adjust";
    auto failed = [&] {
        plog("failed to %s partition %d", verb, target);
        return 1;
    };
    if (required == 0) {
        // Only the update partition may be deleted; size 0 for another role stops here, before a
        // volume is touched.
        if (role != kRoleUpdate) {
            plog("deletion of partition %d disallowed", role);
            return 1;
        }
        if (t.roles[kRoleUpdate] < 0) {
            plog("update partition does not exist");
            // Deleting what does not exist counts as success.
            return 0;
        }
        plog("making sure update partition is unmounted for deletion...");
        // The result is not examined: if the volume is still mounted, the lookup below finds it
        // and the deletion is refused.
        if (mountPoint) partition_unmount(mountPoint);
    }
    // Compared in blocks, so a byte size that rounds up to the present length returns before
    // volumes are unmounted.
    if (uint32_t(target) < count && entryBlocks(t.entries[target]) == required) {
        plog("no change in size");
        return 0;
    }
    if (target > 7 || uint32_t(target) > count) {
        plog("bad partition number %d", target);
        return failed();
    }
    std::optional<std::string> mounted;
    uint8_t uniqueGuid[16] = {};
    const uint64_t current = uint32_t(target) < count ? entryBlocks(t.entries[target]) : 0;
    if (uint32_t(target) < count) {
        std::memcpy(uniqueGuid, t.entries[target].uniqueGuid, 16);
        mounted = mountedVolumeWithGuid(guidText(uniqueGuid));
        // Resizing goes through the mount point, so an existing partition has to be mounted unless
        // it is being deleted.
        if (!mounted && required != 0) {
            plog("filesystem must be mounted (mountPoint=%s,which=%d,nPartitions=%d,newSize=%llu)",
                 mountPoint ? mountPoint : "(null)", role, int(count), required * bs);
            return failed();
        }
    }
    // Gathered while the volumes are still mounted, because the mount table supplies the device
    // and the registry the UUID needed to mount them again. A volume that cannot be identified
    // stops the change before anything is unmounted.
    std::vector<MountedRecord> records;
    if (unmountAllOn()) {
        for (uint32_t i = 0; i < count; ++i) {
            auto where = mountedVolumeWithGuid(guidText(t.entries[i].uniqueGuid));
            if (!where) continue;
            char bsd[64] = {};
            if (get_bsd_device_for_mountpoint(where->c_str(), bsd, sizeof bsd) != 0) {
                plog("Can't lookup device node. Failing since we can't remount later.");
                return failed();
            }
            char uuid[50] = {};
            if (get_uuid_for_bsd_device(bsd, uuid, sizeof uuid) != 0) {
                plog("Failed to get UUID for device %s, can't remount later now.", bsd);
                return failed();
            }
            plog("Device %s has UUID %s", bsd, uuid);
            records.push_back({bsd, uuid, *where});
        }
    }
    if (mounted && required < current) {
        if (required == 0) {
            plog("can't delete partition %d, currently mounted on %s", target, *mounted);
            return failed();
        }
        plog("shrinking HFS filesystem on %s from %llu to %llu", *mounted, current * bs, required * bs);
        // Shrinks the filesystem before the partition; the other way round its tail would lie
        // outside the partition for a time. If this fails, the table on disk is still the old one.
        const int r = vol::resizeFileSystem(*mounted, required * bs);
        if (r != 0) {
            plog("HFS resize failed. errno=%d", r);
            plog("can't shrink partition %d, currently mounted on %s", target, *mounted);
            return failed();
        }
    }
    if (uint32_t(target) == count) plog("Creating new partition instead of adjusting existing one");
    else plog("Resizing existing partition with GPT index %d", target);
    // With the switch off, the volumes stay mounted while the table is rewritten.
    if (unmountAllOn()) {
        if (!unmountRecorded(records)) return failed();
    } else {
        plog("Skipping volume unmounting.");
    }
    plog("About to adjust with settings partitionIndex:%d size:%llu MB", target, (required * bs) >> 20);
    // Takes bytes, so the rounded block count is multiplied back, and works on the table in
    // memory; the disk is still unchanged after this.
    if (vpartmAdjustPartition(&t.geometry, &t.header, t.entries, target, required * bs) != 0) {
        plog("adjustment failed");
        return failed();
    }
    const int fd = vol::openDevice(kVptmDevice, O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) {
        if (fd >= 0) ::close(fd);
        plog("Failed to open %s to write new GPT header out to disk.\n", kVptmDevice);
        return failed();
    }
    // A new entry is called "New" at this point. Giving it the role's name is what lets readTable
    // find the update partition the next time.
    if (role == kRoleUpdate && size != 0) {
        for (uint32_t i = 0; i < t.header.entryCount; ++i) {
            // Compares against the count from before the adjustment; the loop runs over the new
            // count, which includes the created entry.
            const bool created = uint32_t(target) == count && t.entries[i].name[0] == 'N' && t.entries[i].name[1] == 'e' &&
                                 t.entries[i].name[2] == 'w' && t.entries[i].name[3] == 0;
            if (created || std::memcmp(t.entries[i].uniqueGuid, uniqueGuid, 16) == 0)
                roleName16(kRoleUpdate, t.entries[i].name);
        }
    }
    // Header in the first block, table in the second, written together at offset bs. This is the
    // same layout readTable expects, and the unused rest of both blocks is written as zeros.
    std::vector<uint8_t> blocks(size_t(bs) * 2, 0);
    gpt_encode(t.header, t.entries, blocks.data(), blocks.data() + bs);
    if (::pwrite(fd, blocks.data(), blocks.size(), off_t(bs)) != ssize_t(blocks.size())) {
        // Saved at once, since the logging hook may change errno.
        const int e = errno;
        plog("failed to write GPT header and table to %s. errno=%d : %s", kVptmDevice, e, std::strerror(e));
        ::close(fd);
        return failed();
    }
    plog("Wrote GPT header back to disk");
    ::fsync(fd);  // the disk's own file: the host's other file systems are not ours to flush
    ::close(fd);
    if (unmountAllOn()) {
        plog("Remounting VPTM volumes that were previously mounted");
        // Comes before growing, because the resize needs the volume back at its old mount point. A
        // failure here is reported although the new table is already on disk.
        if (!mountRecorded(records)) return failed();
    }
    // Grows the filesystem after the partition, so that the new blocks already belong to it. A
    // partition just created has no mount recorded here and is skipped.
    if (mounted && required > current) {
        plog("expanding HFS filesystem on %s to %llu", *mounted, required * bs);
        if (vol::resizeFileSystem(*mounted, required * bs) != 0) {
            plog("can't expanding HFS filesystem on %s", *mounted);
            return failed();
        }
    }
    return 0;
}

// Asks for the largest possible size, which is meant to fail, and works out from the reported
// excess what would have fitted; the second call makes the change. On OVFS media the first call
// already succeeds and nothing is changed.
int maximize_data_partition(const char *mountPoint) {
    plog("entering %s", "maximize_data_partition");
    uint64_t overflow = 0;
    if (adjust_partition_preflight(kRoleData, ~uint64_t(0), &overflow, mountPoint) == 0) return 0;
    // Zero means the first call failed for a reason other than space, so there is nothing to
    // calculate with.
    if (overflow == 0) {
        plog("could not figure out maximum data partition size");
        return 1;
    }
    // The excess has wrapped modulo 2^64, and inverting it gives one byte less than the free
    // space. With 1000 usable blocks of 4096 and 300 used by others, overflow is 2^64 - 2867200,
    // so size is 2867199, which rounds up to the 700 free blocks.
    const uint64_t size = ~overflow;
    plog("maximizing data partition to %llu bytes", size);
    if (adjust_partition_preflight(kRoleData, size, &overflow, mountPoint) != 0) {
        plog("could not maximize data partition to %llu bytes", size);
        return 1;
    }
    return 0;
}

int delete_update_partition(const char *mountPoint) {
    uint64_t overflow = 0;
    // A size of 0 asks for deletion; an update partition that is already gone also answers 0.
    return adjust_partition_preflight(kRoleUpdate, 0, &overflow, mountPoint);
}

int partition_mount(const std::string &device, const std::string &mountPath, bool ovfs) {
    ::mkdir(platform::paths::resolve(mountPath).c_str(), 0700);
    // Runs through the execution hook, so without one this answers -1. The directory made above
    // may exist already; its result is not examined.
    const int r = execute({"/sbin/mount", "-t", ovfs ? "ovfs" : "hfs", device, mountPath});
    if (r != 0) plog("mounting %s at %s failed: %d", device, mountPath, r);
    return r;
}

int partition_unmount(const std::string &mountPath) {
    int r = vol::unmountVolume(mountPath, 0);
    // Both codes are reported as EINVAL and not logged, but the answer is still non-zero, so a
    // caller that does not mind has to ignore it.
    if (r == ENOENT) r = EINVAL;  // nothing mounted there
    if (r != 0 && r != EINVAL) {
        plog("error unmounting '%s': %s", mountPath, std::strerror(r));
        // Lists open files through the execution logger, to show what may keep the volume busy;
        // the result of the command does not change the answer.
        execute({"/mnt1/usr/sbin/lsof"});
    }
    return r;
}

// Calls back once per snapshot with a descriptor of the volume's directory. That descriptor is
// closed on return, so a callback that needs it longer has to duplicate it.
int enumerate_ovfs_snapshots(const char *volumePath, const SnapshotCallback &callback) {
    if (!volumePath) return EINVAL;
    const int dir = ::open(platform::paths::resolve(volumePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        const int e = errno;
        plog("%s : Unable to open %s: %d", "enumerate_ovfs_snapshots", volumePath, e);
        return e;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{dir};
    std::vector<std::string> names;
    const int r = vol::listVolumeSnapshots(volumePath, &names);
    if (r != 0) {
        plog("%s : fs_snapshot_list failed with error %d", "enumerate_ovfs_snapshots", r);
        return 1;
    }
    if (names.empty()) {
        plog("%s : No snapshots to enumerate on %s", "enumerate_ovfs_snapshots", volumePath);
        return 0;
    }
    // One listing into a 1024-byte buffer: an entry takes its length word,
    // its name and a terminator, 8-byte aligned; what does not fit is not seen.
    size_t used = 0;
    for (const auto &name : names) {
        // A name of 10 characters takes 4 + 10 + 1 = 15 bytes, rounded up to 16, so 64 such names
        // fill the buffer and a 65th is not reported.
        used += (4 + name.size() + 1 + 7) & ~size_t(7);
        if (used > 1024) break;
        // A false answer from the callback stops the walk and is reported as 89, apart from the
        // other failures; without a callback the names are just passed over.
        if (callback && !callback(dir, name.c_str())) {
            plog("%s : caller cancelled on snapshot %s", "enumerate_ovfs_snapshots", name);
            return 89;
        }
    }
    return 0;
}

int delete_ovfs_snapshot(const char *volumePath, const char *name) {
    if (!volumePath || !name) return EINVAL;
    return vol::deleteVolumeSnapshot(volumePath, name);
}

// Mounts the system volume for writing and, if a snapshot is named, reverts to it and mounts
// again. A failure part way returns at once, so the volume may be left mounted, or unmounted if
// the second mount fails.
int mount_ovfs_system_readwrite_with_revert(const char *mountPath, const char *snapshot) {
    if (!mountPath) return EINVAL;
    if (!is_storage_ovfs()) {
        plog("media is not ovfs managed: unsupported operation");
        return 45;
    }
    // Filled by the probe that is_storage_ovfs has just run.
    const std::string system = probe_results().system;
    if (system.empty()) {
        plog("system volume device node not found");
        return 2;
    }
    // The result is ignored because having nothing mounted there is fine; a volume that is still
    // busy shows up as a failed mount next.
    partition_unmount(mountPath);
    int r = partition_mount(system, mountPath, true);
    if (r != 0) {
        plog("system volume device node %s could not be mounted read/write at %s", system, mountPath);
        return r;
    }
    if (!snapshot) {
        plog("mounting system volume read/write at %s succeeded.", mountPath);
        return 0;
    }
    const int dir = ::open(platform::paths::resolve(mountPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        const int e = errno;
        plog("%s : Unable to open %s: %d", "mount_ovfs_system_readwrite_with_revert", mountPath, e);
        return e;
    }
    // Works on the mounted path, which is why the volume is mounted first even though it is
    // mounted again afterwards.
    r = vol::revertVolumeToSnapshot(mountPath, snapshot);
    if (r != 0) {
        plog("revert snapshot operation failed: %d %s\n", r, std::strerror(r));
        ::close(dir);
        return r;
    }
    plog("reverting system volume to snapshot %s succeeded. remounting...", snapshot);
    // Closed before unmounting, since an open descriptor on the volume would keep it busy.
    if (::close(dir) != 0) plog("%s: Unable to close directory: %d %s\n", "mount_ovfs_system_readwrite_with_revert", errno,
                                std::strerror(errno));
    // Here the result counts, unlike at the start: without a real unmount the second mount would
    // not start from the reverted state.
    r = partition_unmount(mountPath);
    if (r != 0) {
        plog("system volume device node %s could not be unmounted from %s", system, mountPath);
        return r;
    }
    r = partition_mount(system, mountPath, true);
    if (r != 0) {
        plog("system volume device node %s could not be re-mounted read/write at %s", system, mountPath);
        return r;
    }
    plog("mounting system volume read/write at %s succeeded.", mountPath);
    return 0;
}

}  // namespace software::update
