#pragma once
// The device's storage in corvel-devregd's tree, built from the storage
// record (platform/volume/storage.h) when the daemon starts:
//
//   OvrinNANDController "NAND"   "OvrinNANDStatus" = "Ready"
//     IOMedia "disk0"            "BSD Name", "Leaf" false, "Whole" true
//       IOGUIDPartitionScheme | IOFDiskPartitionScheme
//         IOMedia "Container"    "BSD Name" "disk0s1", "Content Hint" the container type
//           OvrinCVFSContainer   user client 0: selector 3 revokes the data volume's key
//             OvrinCVFSVolume    one per volume: its name, "BSD Name", "Leaf" true
//         IOMedia                one per other partition of the record
//   QSPStorage | OvrinEmbeddedNVMeController | OvrinImage3NORAccess   the firmware
//                                store ("NOR": user client 0, structure
//                                method 2 erases "/dev/disk1")
//   QSPStorage, the flash controller: "Device Characteristics" ("chip-id",
//                                "manufacturer-id", "num-bus"), user client
//                                0 whose structure method 8 takes the
//                                20-byte request (selector, flags: bit 0 a
//                                size query, bits 2-9 the sub-list index)
//                                and answers the list's byte size (4 bytes)
//                                or its bytes. The lists and characteristics
//                                are the control's (kOpQSPStorage), kept in
//                                kQSPStorageFile; until one is loaded the
//                                statistics list is a small sample.
//   IOZidizDogTimer "watchdog"   setting kWatchdogTimeoutProperty to 0 stops it
//
// The classes conform as a real tree does: the schemes and the container
// to IOPartitionScheme, the volumes to IOMedia.

#include <cstdint>
#include <map>
#include <string>

#include "platform/devreg/server/registry.h"

namespace platform::devreg::server {

inline constexpr const char *kWatchdogTimeoutProperty = "IOWatchdogTimeout";
inline constexpr uint32_t kContainerRevokeSelector = 3;
inline constexpr uint32_t kNORExerciseEraseSelector = 2;
inline constexpr uint32_t kQSPStorageMethod = 8;
inline constexpr uint32_t kQSPStatisticsSelector = 13;
inline constexpr const char *kQSPStorageFile = "/var/db/devreg/qspstorage.plist";

class StorageDevice : public Device {
  public:
    explicit StorageDevice(Registry &registry) : registry_(registry) {}
    void attach();
    IOReturn setProperties(uint64_t entry, const Value::Dictionary &properties, const Caller &caller) override;
    IOReturn open(uint64_t entry, uint32_t type, const Caller &caller) override;
    CallResult call(uint64_t entry, uint64_t connect, const CallArgs &args, const Caller &caller) override;
    // The control: {"selector", "index", "data"} loads a list (empty data
    // removes it), {"characteristics"} replaces the characteristics.
    IOReturn control(const Value &request);

  private:
    void loadQSPStorage();
    bool saveQSPStorage();
    CallResult callQSPStorage(const CallArgs &args);

    Registry &registry_;
    uint64_t container_ = 0;
    uint64_t nor_ = 0;
    uint64_t watchdog_ = 0;
    uint64_t qsp_ = 0;
    Value::Dictionary qspCharacteristics_;
    std::map<std::string, Bytes> qspLists_;  // "<selector>-<index>"
};

}  // namespace platform::devreg::server
