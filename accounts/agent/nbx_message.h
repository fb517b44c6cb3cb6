#pragma once
// One IPC dictionary message with typed access to its entries and error
// transport, and the guard that keeps the agent from being ended as idle
// while a piece of work runs.

#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/lifecycle.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

class NBXMessage {
  public:
    // The wrapper shares the message either way; adopt tells whether the
    // caller hands over its own reference.
    NBXMessage(std::shared_ptr<platform::Value> message, bool adopt);
    ~NBXMessage();
    NBXMessage(const NBXMessage &) = delete;
    NBXMessage &operator=(const NBXMessage &) = delete;

    const std::shared_ptr<platform::Value> &message() const { return message_; }

    void setValue(const char *key, const std::optional<platform::Value> &value);
    // With a type, an entry of another type gives nothing.
    std::optional<platform::Value> copyValue(const char *key,
                                             std::optional<platform::Value::Type> type = std::nullopt) const;
    // The string lower-cased when it holds an upper-case letter A to Z, else
    // the string as stored.
    std::optional<std::string> copyLowercaseString(const char *key) const;
    void setError(const std::optional<platform::Error> &error);

  private:
    std::shared_ptr<platform::Value> message_;
};

class NBXTransaction {
  public:
    explicit NBXTransaction(const char *name = nullptr) : name_(name ? name : "-") {}
    NBXTransaction(const NBXTransaction &) = delete;
    NBXTransaction &operator=(const NBXTransaction &) = delete;

    const std::string &name() const { return name_; }

  private:
    std::string name_;
    platform::ipc::Transaction transaction_;
};

}  // namespace accounts
