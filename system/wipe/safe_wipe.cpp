#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/keystore/client.h"
#include "platform/paths/paths.h"
#include "platform/volume/storage.h"
#include "system/keybag/keystore/data_protection.h"
#include "system/wipe/oblit.h"
#include "system/wipe/primitives.h"
#include "system/wipe/restoreenv/stavel_display.h"
#include "system/wipe/restoreenv/stavel_log.h"
#include "system/wipe/safe_wipe.h"
#include "system/wipe/scraper.h"

namespace sys {

namespace dr = platform::devreg;
namespace vol = platform::volume;

bool wipe_name_occurs_in(const std::string &name, const std::string &text) {
    // Digit runs compare by value: "disk0s01s2" holds "disk0s1s2".
    auto at = [&](size_t start) {
        size_t i = 0, j = start;
        while (i < name.size()) {
            if (j >= text.size()) return false;
            if (std::isdigit(static_cast<unsigned char>(name[i])) && std::isdigit(static_cast<unsigned char>(text[j]))) {
                size_t ie = i, je = j;
                while (ie < name.size() && std::isdigit(static_cast<unsigned char>(name[ie]))) ++ie;
                while (je < text.size() && std::isdigit(static_cast<unsigned char>(text[je]))) ++je;
                if (std::strtoull(name.substr(i, ie - i).c_str(), nullptr, 10) !=
                    std::strtoull(text.substr(j, je - j).c_str(), nullptr, 10))
                    return false;
                i = ie;
                j = je;
            } else {
                if (name[i] != text[j]) return false;
                ++i;
                ++j;
            }
        }
        return true;
    };
    for (size_t s = 0; s < text.size(); ++s)
        if (at(s)) return true;
    return false;
}

DataVolume safe_wipe_description() {
    DataVolume d;
    if (auto e = vol::fstabEntryForMountPoint(kDataVolumeMountPoint)) {
        d.typeName = e->type.substr(0, 15);
        d.mountedFrom = e->device.substr(0, 1023);
    } else {
        oblit_log("safeObliterate", "Failed getfsfile, using static statfs");
        d.typeName = "cvfs";
        d.mountedFrom = "/dev/disk0s1s2";
    }
    d.flags = vol::kMountJournaled | vol::kMountContentProtected;
    d.blockSize = 4096;
    d.mountPoint = kDataVolumeMountPoint;
    // The block size of the container the volume is on.
    std::string container = d.mountedFrom;
    if (container.size() > 2) container.resize(container.size() - 2);
    int fd = vol::openDevice(container, O_RDONLY);
    if (fd >= 0) {
        uint32_t size = 0;
        if (vol::diskControl(fd, vol::DiskControl::kGetBlockSize, &size) == 0 && size) d.blockSize = size;
        ::close(fd);
    }
    return d;
}

std::optional<std::vector<std::string>> findAll_CVFSVolumes_OnDevice() {
    const char *fn = "findAll_CVFSVolumes_OnDevice";
    oblit_log(fn, "Creating List of CVFS volume Spec Nodes");
    dr::io_iterator_t containers = 0;
    if (dr::IOServiceGetMatchingServices(dr::kIOMasterPortDefault, dr::IOServiceMatching("OvrinCVFSContainer"),
                                         &containers) != dr::kIOReturnSuccess) {
        oblit_log(fn, "unable to scan IORegistry");
        oblit_log(fn, "Encountered error while finding volumes, NULL returned");
        return std::nullopt;
    }
    std::vector<std::string> names;
    bool any = false;
    while (dr::io_service_t c = dr::IOIteratorNext(containers)) {
        any = true;
        dr::io_iterator_t children = 0;
        dr::io_registry_entry_t parent = 0;
        if (dr::IORegistryEntryGetParentEntry(c, dr::kIOServicePlane, &parent) != dr::kIOReturnSuccess ||
            dr::IORegistryEntryGetChildIterator(c, dr::kIOServicePlane, &children) != dr::kIOReturnSuccess) {
            oblit_log(fn, "unable to scan IORegistry");
            oblit_log(fn, "Encountered error while finding volumes, NULL returned");
            dr::IOObjectRelease(c);
            dr::IOObjectRelease(containers);
            return std::nullopt;
        }
        dr::IOObjectRelease(parent);
        while (dr::io_registry_entry_t child = dr::IOIteratorNext(children)) {
            if (dr::IOObjectConformsTo(child, "OvrinCVFSVolume")) {
                platform::Value bsd = dr::IORegistryEntryCreateCFProperty(child, "BSD Name");
                if (bsd.isString()) {
                    names.push_back(*bsd.asString());
                    oblit_log(fn, "Found Volume IOBSD name:%s, added to the list", *bsd.asString());
                }
            }
            dr::IOObjectRelease(child);
        }
        dr::IOObjectRelease(children);
        dr::IOObjectRelease(c);
    }
    dr::IOObjectRelease(containers);
    if (!any) oblit_log(fn, "no CVFS containers found");
    if (names.empty()) {
        oblit_log(fn, "Unable to find any CVFS Volume FSSpec nodes from IORegistry, bailing");
        return names;
    }
    oblit_log(fn, "Found %d Volumes, returning the list", static_cast<int>(names.size()));
    return names;
}

bool ensure_data_partition_exists(const DataVolume &d) {
    const char *fn = "ensure_data_partition_exists";
    auto volumes = findAll_CVFSVolumes_OnDevice();
    if (!volumes) {
        oblit_log(fn, "Unable to find any CVFS Volume FSSpec nodes from IORegistry, bailing");
        return false;
    }
    if (volumes->empty()) {
        oblit_log(fn, "CVFS Volume FSSpec nodes list empty , bailing");
        return false;
    }
    oblit_log(fn, "Obtained List of CVFS volumes");
    for (const auto &v : *volumes)
        if (wipe_name_occurs_in(v, d.mountedFrom) && vol::containerVolume(v)) {
            oblit_log(fn, "Found  existing Data partition Volume, so skip creation");
            return true;
        }
    oblit_log(fn, "NO Data partition Volume found, creating a new one");
    if (reformat_data_partition(d, 0) == 0) {
        oblit_log(fn, "Successful creation of Data Partition with Format");
        return true;
    }
    oblit_log(fn, "Failure to create Data Partition with Format");
    return false;
}

bool removeOtherCVFSUserLogicalVolumes() {
    const char *fn = "removeOtherCVFSUserLogicalVolumes";
    oblit_log(fn, "CHECKING if the device is EDU CAPABLE SLATREL..");
    auto capable = platform::devicefacts::boolAnswer("SupportsMultiUserEducationMode");
    if (!capable || !*capable) {
        oblit_log(fn, "THIS DEVICE DOES NOT NEED NON FSTAB VOLUME CLEANING; SKIPPING DELETION OF NON FSTAB LOGICAL VOLUMES");
        return true;
    }
    oblit_log(fn, "THIS NEEDS DELETION OF NON FSTAB VOLUMES, Trying to check and delete any leftover EDU/USERDATA LOGICAL VOLUMES");
    oblit_log(fn, "Creating a list of fssepc nodes from fstab");
    std::vector<std::string> devices;
    for (const auto &e : vol::copyFSTab()) {
        devices.push_back(e.device);
        oblit_log(fn, "Adding fspec to the spec node array:%s", e.device);
    }
    if (devices.empty()) {
        oblit_log(fn, "Unable to find any FSSpec nodes in fstab, bailing");
        return false;
    }
    oblit_log(fn, "Creating List of CVFS volume Spec Nodes");
    auto volumes = findAll_CVFSVolumes_OnDevice();
    if (!volumes) {
        oblit_log(fn, "Unable to find any CVFS Volume FSSpec nodes from IORegistry, bailing");
        return false;
    }
    if (volumes->empty()) {
        oblit_log(fn, "CVFS Volume FSSpec nodes list empty , bailing");
        return false;
    }
    std::vector<std::string> doomed;
    for (const auto &v : *volumes) {
        bool listed = false;
        for (const auto &d : devices) listed = listed || wipe_name_occurs_in(v, d);
        if (!listed) doomed.push_back(v);
    }
    if (doomed.empty()) {
        oblit_log(fn, "Found no extraneous CVFS EDU mode logical volumes to delete");
        return true;
    }
    for (auto name : doomed) {
        if (name.size() > 255) name.resize(255);
        oblit_log(fn, "Trying to Delete CVFS LOGICAL VOLUME:%s", name);
        if (vol::CVFSVolumeDelete(name.c_str()) == 0) oblit_log(fn, "Successfully deleted node:%s", name);
        else oblit_log(fn, "Failed to delete node:%s", name);
    }
    return true;
}

void safe_setup_datapartition() {
    const char *fn = "safe_setup_datapartition";
    oblit_log(fn, "Creating mobile path");
    FSScraperCreateMobilePath();
    oblit_log(fn, "Creating whitelist directories");
    const std::string volume = platform::paths::resolveUnredirected(kDataVolumeMountPoint);
    if (int r = oks_bootstrap_fs(volume.c_str(), kOKSForce); r != 0) oblit_log(fn, "aksutils_bootstrap_fs failed: %d", r);
    oblit_log(fn, "Creating Default Paths");
    FSScraperCreateDefaultPaths();
    oblit_log(fn, "Checking for FactoryMarkers");
    int mask = 0;
    if (check_oblit_in_progress(1, &mask) == 1) FSScraperCreateRestoreMarkers(mask);
    oblit_log(fn, "Creating system keybag");
    if (int r = platform::keystore::MKBKeyBagCreateSystem(nullptr, kDataVolumeMountPoint); r != 0)
        oblit_log(fn, "Unable to create keybag: %d", r);
    oblit_log(fn, "Creating system keybag - done");
    const std::string link = platform::paths::resolve("/var/db/timezone/localtime");
    if (::symlink("/var/db/timezone/zoneinfo/US/Pacific", link.c_str()) != 0) {
        if (errno == EEXIST) oblit_log(fn, "Timezone symlink already exists.");
        else oblit_log(fn, "Could not symlink the timezone file: %s", std::string(std::strerror(errno)));
    }
    if (::fchmodat(AT_FDCWD, link.c_str(), 0755, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP)
        oblit_log(fn, "Could not set 0755 permission on symlink: %s", std::string(std::strerror(errno)));
    oblit_log(fn, "done symlink of  TZDIR");
    const std::string touch = platform::paths::resolve("/private/var/root/.obliterated");
    int fd = ::open(touch.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) oblit_log(fn, "Could not create touch file: %s", std::string(std::strerror(errno)));
    else ::close(fd);
}

void safeObliterate() {
    const char *fn = "safeObliterate";
    std::fprintf(stderr, "Obliterator: Starting QuickObliteration\n");
    const DataVolume d = safe_wipe_description();
    OblitState &st = oblit_state();
    if (st.consoleFd >= 0) stavel_add_log_fd(::dup(st.consoleFd));
    stavel_log_set_buffermsgs(false);
    stavel_display_set_showprogress(true);
    oblit_log(fn, "Checking if Data Partition exists, if not attempt to create it");
    if (!ensure_data_partition_exists(d)) {
        oblit_log(fn, "Obliterator: Could not find Data Partition or failed to recreate, exit wipe.");
        std::exit(0);
    }
    oblit_log(fn, "Obliterator: Ascertaining revocability.\n");
    DWORevocableStorageRef storage = DWORevocableStorageCreateFromMountPoint(kDataVolumeMountPoint, &d);
    if (!storage) {
        oblit_log(fn, "Obliterator: Could not find Revocable Storage, exit wipe.");
        std::exit(0);
    }
    oblit_log(fn, "Obliterator: Found Revocable Storage! Using crypto obliteration.");
    oblit_log(fn, "Obliterator: Disabling the watchdog timer");
    disable_watchdog_only();
    if (set_progress_fraction(0) != 0) oblit_log(fn, "Obliterator: Could not initialize progress bar to zero.");
    oblit_log(fn, "Obliterator: Begin background drawing thread for postobliteration phase");
    begin_fakery(0.0f);
    oblit_log(fn, "Obliterator: Obliterating the Data partition");
    if (obliterate_data_partition(storage) != 0) oblit_log(fn, "Obliterator: Could not obliterate the Data partition");
    oblit_log(fn, "Delete Other Non FSTAB CVFS Logical UserVolumes if present..");
    if (removeOtherCVFSUserLogicalVolumes())
        oblit_log(fn, "Completed deletion of Non FSTAB Logical UserVolumes, if present..");
    else
        oblit_log(fn, "Could not delete existing Non FSTAB Logical UserVolumes...");
    oblit_log(fn, "Obliterator: Reformatting the Data partition");
    if (reformat_data_partition(d, 1) != 0) oblit_log(fn, "Obliterator: Could not reformat the Data partition");
    oblit_log(fn, "Obliterator: Remounting the Data partition");
    if (remount_data_partition(d) != 0) oblit_log(fn, "Obliterator: Could not remount the Data partition");
    if (d.typeName == "cvfs") {
        oblit_log(fn, "Obliterator: Re-creating overprovisioning file");
        if (create_overprovisioning_file() != 0) oblit_log(fn, "Could not re-create overprovisioning file");
    }
    oblit_log(fn, "Obliterator: Rebuilding the Data partition");
    safe_setup_datapartition();
    oblit_log(fn, "Clearing NVRAM Key");
    clearOblitNVRAMkey();
    end_fakery();
    DWORevocableStorageRelease(storage);
    std::fputs("Obliterator: returning ECANCELED", stderr);
}

}  // namespace sys
