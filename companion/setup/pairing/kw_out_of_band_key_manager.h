#pragma once
// Holds the out-of-band pairing key the registry hands out and tells its
// observers (held weakly) of every change. The key never goes to the log.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/notify/center.h"
#include "platform/value/value.h"

namespace companion {

class KWOOBKeyObserver {
  public:
    virtual ~KWOOBKeyObserver() = default;
    // An empty key: none.
    virtual void oobKeyDidChange(const platform::Bytes &key) = 0;
};

class KWOutOfBandKeyManager : public std::enable_shared_from_this<KWOutOfBandKeyManager> {
  public:
    // Observes the registry's key changes on the default centre.
    static std::shared_ptr<KWOutOfBandKeyManager> sharedManager();
    // A manager of its own (tests).
    static std::shared_ptr<KWOutOfBandKeyManager> create();
    ~KWOutOfBandKeyManager();

    void addObserver(const std::shared_ptr<KWOOBKeyObserver> &observer);
    void removeObserver(const std::shared_ptr<KWOOBKeyObserver> &observer);
    // Stores the key and tells every observer, in the order they were added,
    // on the calling thread; the same key again tells them again.
    void setOOBKey(const platform::Bytes &key);
    void clear();
    std::optional<platform::Bytes> oobKey() const;

    // The registry's notification: a copy of the key under its key name.
    void oobKeyDidChange(const platform::notify::Notification &notification);

    // Longest key taken from the registry.
    static constexpr size_t kMaxKeyLength = 64;

  private:
    void observeRegistry();
    mutable std::mutex mutex_;
    std::optional<platform::Bytes> key_;
    std::vector<std::weak_ptr<KWOOBKeyObserver>> observers_;
    platform::notify::Center::Token token_ = 0;
};

}  // namespace companion
