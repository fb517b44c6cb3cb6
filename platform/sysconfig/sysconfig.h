#pragma once
// System configuration preferences: stores of settings kept as property
// lists in "/Library/Preferences/SystemConfiguration" under the data root
// (one file per store, "preferences.plist" for the system's names), opened
// under a client's name, locked against other writers, changed in memory,
// then committed (written whole) and applied (announced with the store's
// notification, which the components that read it follow).

#include <memory>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::sysconfig {

inline constexpr const char *kFolder = "/Library/Preferences/SystemConfiguration";
inline constexpr const char *kSystemStore = "preferences.plist";
// Posted by applyChanges: this prefix and the store's file name.
inline constexpr const char *kAppliedPrefix = "com.ovrin.sysconfig.applied.";

class Preferences {
  public:
    // A store file of the folder (the system's store when empty); null when
    // the name is not a plain file name or the store cannot be read.
    static std::shared_ptr<Preferences> create(const std::string &clientName, const std::string &storeFile = {});
    ~Preferences();
    Preferences(const Preferences &) = delete;
    Preferences &operator=(const Preferences &) = delete;

    // Keeps other writers out until unlock (waiting for them when asked).
    bool lock(bool wait);
    bool unlock();
    Value getValue(const std::string &key) const;
    bool setValue(const std::string &key, const Value &value);
    bool removeValue(const std::string &key);
    bool commitChanges();
    // Reads the store again, dropping changes not committed; false when it
    // cannot be read.
    bool synchronize();
    bool applyChanges();
    // What the last failure was, for logs.
    const std::string &errorText() const { return error_; }

    struct Private {};
    Preferences(Private, std::string client, std::string path, std::string file, Value::Dictionary values);

  private:
    std::string client_, path_, file_;
    Value::Dictionary values_;
    int lockFd_ = -1;
    std::string error_;
};

// The system's names ("System" of the system store).
bool setComputerName(Preferences &preferences, const std::string &name);
bool setHostName(Preferences &preferences, const std::string &name);
bool setLocalHostName(Preferences &preferences, const std::string &name);
std::optional<std::string> copyComputerName();
std::optional<std::string> copyLocalHostName();

}  // namespace platform::sysconfig
