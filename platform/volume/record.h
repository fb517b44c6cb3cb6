#pragma once
// The volume record's shared workings, for the files of this folder only.

#include <optional>
#include <string>

#include "platform/log/log.h"
#include "platform/value/value.h"
#include "platform/volume/volume.h"

namespace platform::volume::detail {

inline constexpr const char *kDevice = "Device";
inline constexpr const char *kUUID = "UUID";
inline constexpr const char *kDataProtection = "DataProtection";
inline constexpr const char *kPayload = "Payload";
inline constexpr const char *kFSType = "FSType";
inline constexpr const char *kSize = "Size";  // a user volume's mount

const log::Handle &logger();

// Held while the record is read and changed, so writers in several
// processes do not lose each other's changes.
class RecordLock {
  public:
    RecordLock();
    ~RecordLock();
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;

  private:
    int fd_ = -1;
};

bool writeRecord(const Value::Dictionary &record);
// The record, written first when there is none (call under the lock).
Value::Dictionary loadRecordLocked();
Value::Dictionary loadRecord();
std::optional<VolumeAttributes> attributesOf(const std::string &mount, const Value &entry);

}  // namespace platform::volume::detail
