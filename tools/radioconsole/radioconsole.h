#pragma once
// RadioConsole's process entry: the first option picks the mode.

namespace tools {

int radioconsole_main(int argc, char **argv);

}  // namespace tools
