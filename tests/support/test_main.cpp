// The main of every test program. A test program run on its own finds the
// notification broker and the distributed-notification relay of its build,
// as it does under CTest; ones named in the environment win.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    ::setenv("CORVEL_NOTIFYD", CORVEL_BUILT_NOTIFYD, 0);
    ::setenv("CORVEL_GLOBALNOTICED", CORVEL_BUILT_GLOBALNOTICED, 0);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
