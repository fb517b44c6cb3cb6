// The sample app as a program, for the test that runs it as a process.
#include "tests/ui_sample/sample_app.h"

int main(int argc, char **argv) {
    sample::registerSampleApp();
    return platform::ui::UIApplicationMain(argc, argv, "", "SampleAppDelegate");
}
