// RadioConsole: configures and drives the Bluetooth controller.
#include "tools/radioconsole/radioconsole.h"

int main(int argc, char **argv) { return tools::radioconsole_main(argc, argv); }
