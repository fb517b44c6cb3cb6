#pragma once
// The credentials agent's unit of in-flight work: a command with its
// completion, under a unique identifier made at creation.

#include <functional>
#include <memory>
#include <string>

#include "platform/value/value.h"

namespace messaging {

class RLYCredentialLoader {
  public:
    using Block = std::function<void(const platform::Value &result)>;

    RLYCredentialLoader(platform::Value command, Block block);  // initWithCommand:completionBlock:
    virtual ~RLYCredentialLoader() = default;

    const std::string &uniqueID() const { return uniqueID_; }
    const Block &block() const { return block_; }
    const platform::Value &command() const { return command_; }
    // Starts the work; the base does nothing.
    virtual void load() {}

    std::string description() const;

  private:
    const std::string uniqueID_;
    const platform::Value command_;
    const Block block_;
};

// A new globally unique identifier string.
std::string IMNewGUID();

}  // namespace messaging
