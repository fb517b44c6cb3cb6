#pragma once
// corvel-mediactl's now-playing commands.

#include <string>
#include <vector>

// args after "now-playing"; the exit status.
int nowPlayingCommand(const std::vector<std::string> &args);
// The sample queue, playing.
bool playSampleQueue();
