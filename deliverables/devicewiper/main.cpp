// devicewiper: the erase service "com.ovrin.mobile.obliteration", started on
// demand, and with "--init" at boot the end of an erase cut short.

#include "system/wipe/oblit.h"

int main(int argc, char **argv) { return sys::devicewiper_main(argc, argv); }
