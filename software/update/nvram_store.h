#pragma once
// The firmware variables (NVRAM) as the update deliverables reach them: the
// device registry's options entry "IODeviceTree:/options". Deleting a
// variable sets "IONVRAM-DELETE-PROPERTY" to its name; a write-out sets
// "IONVRAM-SYNCNOW-PROPERTY" to that same text. Answers are kernel returns.
// Tests install a store of their own in place of the registry's.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/devreg/io_types.h"
#include "platform/value/value.h"

namespace software::update {

using platform::devreg::IOReturn;

class NvramStore {
  public:
    virtual ~NvramStore() = default;
    // Whether the options entry can be found.
    virtual bool present() = 0;
    // Every variable; none when the entry is missing or cannot be read.
    virtual std::optional<platform::Value::Dictionary> copyAll() = 0;
    // A variable's value, null when absent.
    virtual platform::Value copy(const std::string &name) = 0;
    // Sets a property of the entry (a variable, or one of the two controls).
    virtual IOReturn setProperty(const std::string &key, const platform::Value &value) = 0;
};

// The process's store: the device registry's unless one was installed.
NvramStore &nvram_store();
// Installs a store (null: the registry's again).
void set_nvram_store(std::shared_ptr<NvramStore> store);

IOReturn nvram_delete_variable(const std::string &name);
IOReturn nvram_sync(const std::string &name);
// A variable's bytes as text (a string as it is); none when absent or of
// another type.
std::optional<std::string> nvram_copy_string(const std::string &name);

// A store in memory for tests: variables kept as given (strings as bytes,
// as firmware does); the names in failDeletes answer failCode to a delete,
// a failing sync answers failCode too.
class MemoryNvramStore : public NvramStore {
  public:
    bool present() override { return present_; }
    std::optional<platform::Value::Dictionary> copyAll() override;
    platform::Value copy(const std::string &name) override;
    IOReturn setProperty(const std::string &key, const platform::Value &value) override;

    bool present_ = true;
    bool readable_ = true;
    platform::Value::Dictionary variables_;
    std::set<std::string> failDeletes_;
    bool failSync_ = false;
    IOReturn failCode_ = platform::devreg::kIOReturnNotPermitted;
    int syncs_ = 0;
};

}  // namespace software::update
