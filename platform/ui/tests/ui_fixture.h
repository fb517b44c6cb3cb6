#pragma once
// Each case runs on a test clock, on the large screen, with a fresh toolkit.

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/ui/ui.h"

class UITestCase : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::ui::UIApplication::_reset();
        platform::ui::setDeviceVariant(1);
        clock_ = platform::dispatch::TestClock::install();
    }
    void TearDown() override {
        platform::ui::input::settle();
        platform::ui::UIApplication::_reset();
        clock_.reset();
        platform::ui::setDeviceVariant(1);
    }
    void advance(double seconds) {
        clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
    std::unique_ptr<platform::dispatch::TestClock> clock_;
};
