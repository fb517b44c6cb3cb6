#pragma once
// A fresh data root per test, with homesilod's shared objects forgotten so
// they read it afresh.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/test_support.h"

namespace software::testing {

class ContainersTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Forgets the shared objects, as a restart of the daemon does.
    static void restart();
    std::string mobileHome() const;

    std::unique_ptr<corvel::testing::TempRoot> root_;
};

}  // namespace software::testing
