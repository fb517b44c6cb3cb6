// The main of every test program. A test program run on its own finds the
// notification broker and the distributed-notification relay of its build,
// as it does under CTest; ones named in the environment win.
//
// Tests switch the test hooks on and off while background threads read the
// environment. Adding a variable moves the environment's array, which a
// thread reading it at that moment may find freed; changing one in place
// does not. So the hooks' variable exists from the start, off, and tests
// set it to "1" or "0" rather than removing it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    ::setenv("CORVEL_NOTIFYD", CORVEL_BUILT_NOTIFYD, 0);
    ::setenv("CORVEL_GLOBALNOTICED", CORVEL_BUILT_GLOBALNOTICED, 0);
    ::setenv("CORVEL_UI_TEST_HOOKS", "0", 0);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
