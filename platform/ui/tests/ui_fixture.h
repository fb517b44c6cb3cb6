/*
 * Gives UI cases a known start by resetting the application, choosing the screen and installing
 * the clock before each one, with helpers to move that clock and to draw an image of one colour.
 */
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
        // Pending work is settled while the test clock is still installed. The variant is set
        // again because a case may have picked the compact screen, 0.
        platform::ui::input::settle();
        platform::ui::UIApplication::_reset();
        clock_.reset();
        platform::ui::setDeviceVariant(1);
    }
    void advance(double seconds) {
        clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
    // A square image of one colour, drawn at scale 2.
    static std::shared_ptr<platform::ui::UIImage> solidImage(platform::ui::CGFloat side,
                                                           const std::shared_ptr<platform::ui::UIColor> &colour) {
        using namespace platform::ui;
        // A side of 10 points makes 20 by 20 pixels.
        UIGraphicsBeginImageContextWithOptions(CGSizeMake(side, side), false, 2);
        colour->setFill();
        UIRectFill(CGRectMake(0, 0, side, side));
        auto image = UIGraphicsGetImageFromCurrentImageContext();
        UIGraphicsEndImageContext();
        return image;
    }
    std::unique_ptr<platform::dispatch::TestClock> clock_;
};
