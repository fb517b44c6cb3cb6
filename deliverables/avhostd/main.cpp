// avhostd: the media server host. Takes no arguments; runs until SIGTERM.

#include "media/avhostd/host.h"

int main() { return media::avhostdMain(); }
