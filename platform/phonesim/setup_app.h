#pragma once
// The phone's setup app, for the simulated phone: it answers the wrist's
// setup link when asked for the phone's language and region. What the wrist
// tells the app is in the phone's record of received messages; what the
// app tells the wrist is sent with the control service's send.

#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"

namespace platform::phonesim {

class SimulatedPhone;

class SetupApp : public std::enable_shared_from_this<SetupApp> {
  public:
    static std::shared_ptr<SetupApp> create(const std::shared_ptr<SimulatedPhone> &phone, std::string language,
                                            std::string region);
    void setLocale(std::string language, std::string region);

  private:
    std::weak_ptr<SimulatedPhone> phone_;
    std::shared_ptr<dispatch::Queue> queue_;  // answers leave from here, not the phone's queue
    mutable std::mutex mutex_;
    std::string language_, region_;
};

// The phone's side of twin unlock: it answers the wrist's asks to unlock
// together, refusing with the phone-locked code while it is locked.
class TwinUnlockPeer : public std::enable_shared_from_this<TwinUnlockPeer> {
  public:
    static std::shared_ptr<TwinUnlockPeer> create(const std::shared_ptr<SimulatedPhone> &phone);
    void setLocked(bool locked);

  private:
    std::weak_ptr<SimulatedPhone> phone_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex mutex_;
    bool locked_ = false;
};

}  // namespace platform::phonesim
