// protclassd: the data-protection key bag's daemon; with "--init", its
// early-boot pass (system/keybag/daemon/protclassd.h).

#include "system/keybag/daemon/protclassd.h"

int main(int argc, char **argv) { return sys::KBMain(argc, argv); }
