#pragma once
// A bus host for the wired-bus tests: it records the registry effects a
// decision has (masks, power, alerts, hand-offs) and runs a scripted
// dialogue that waits until released, or the real one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "accessory/transport/ports/ovrin_id_bus.h"

namespace accessory::test {

namespace dr = platform::devreg;

class FakeBusHost : public OvrinIDBusHost {
  public:
    struct Call {
        std::string what;
        dr::io_service_t service;
        uint32_t value;
        bool operator==(const Call &) const = default;
    };

    // The connection stands for the manager it was opened to.
    uint32_t openAccessoryManager(dr::io_service_t m, dr::io_connect_t *connect) override {
        *connect = openStatus ? dr::IO_OBJECT_NULL : m;
        return openStatus;
    }
    void closeAccessoryManager(dr::io_connect_t) override {}
    uint32_t revokeFeatures(dr::io_connect_t m, uint32_t mask) override { return record("revoke", m, mask); }
    uint32_t allowFeatures(dr::io_connect_t m, uint32_t mask) override { return record("allow", m, mask); }
    uint32_t enableAccessoryPower(dr::io_service_t m, int32_t mode) override {
        return record("power", m, static_cast<uint32_t>(mode));
    }
    void postAlert(const std::string &message, const std::string &button, AcpAlertHandle *handle) override {
        std::lock_guard lock(mutex_);
        alerts.push_back(message + "/" + button);
        *handle = nullptr;  // no alert service here: the handle stays empty
    }
    void setBatteryPackMode(dr::io_service_t m, bool on) override { record("battery", m, on); }
    bool isInternalBuild() override { return internalBuild; }
    void startSerialPortForManager(int32_t manager) override {
        record("serial", 0, static_cast<uint32_t>(manager));
    }
    void startSerialPortsForInterface(int32_t manager, bool isAdapter, const std::string &model) override {
        record(isAdapter ? "interface-serial-adapter" : "interface-serial", 0, static_cast<uint32_t>(manager));
        std::lock_guard lock(mutex_);
        interfaceModels_.push_back(model);
    }
    // The model numbers of the interfaces that started serial ports.
    std::vector<std::string> interfaceModels() {
        std::lock_guard lock(mutex_);
        return interfaceModels_;
    }
    AuthProcessResult runAuthDialogue(dr::io_service_t coprocessor, const AuthSwitches &switches) override {
        if (realDialogue) {
            AuthProcessResult r = OvrinIDBusHost::runAuthDialogue(coprocessor, switches);
            std::lock_guard lock(mutex_);
            ++dialogues_;
            changed_.notify_all();
            return r;
        }
        std::unique_lock lock(mutex_);
        ++dialogues_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return scripted;
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool waitDialogue(int count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return dialogues_ >= count; });
    }
    int dialogues() {
        std::lock_guard lock(mutex_);
        return dialogues_;
    }
    bool waitCall(const std::string &what) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const Call &c : calls)
                if (c.what == what) return true;
            return false;
        });
    }
    std::vector<Call> takeCalls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls, {});
    }

    // The coprocessor dialogue itself, or the scripted result once released.
    bool realDialogue = false;
    bool internalBuild = false;
    uint32_t openStatus = 0;  // what opening an accessory manager answers
    AuthProcessResult scripted;
    std::vector<Call> calls;
    std::vector<std::string> alerts;

  private:
    uint32_t record(const std::string &what, dr::io_service_t s, uint32_t v) {
        std::lock_guard lock(mutex_);
        calls.push_back({what, s, v});
        changed_.notify_all();
        return 0;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int dialogues_ = 0;
    std::vector<std::string> interfaceModels_;
    bool released_ = false;
};

}  // namespace accessory::test
