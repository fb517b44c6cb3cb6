#pragma once
// Tests drive the simulated newer sensor (the deliverable corvel-sensorsim
// with a configuration of 2 or more) through its control service
// (platform/sensor/simulated_ambrel_control.h). The test process needs
// "com.ovrin.sensorsim.control".

#include <chrono>
#include <memory>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace corvel::testing {

class SensorSimClient {
  public:
    SensorSimClient();
    ~SensorSimClient();
    // The reply, or an error event.
    platform::Value request(const std::string &op, platform::Value::Dictionary extra = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the simulator answers.
    bool ready();

  private:
    std::shared_ptr<platform::ipc::Connection> connection_;
};

}  // namespace corvel::testing
