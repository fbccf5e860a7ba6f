// modemd: started by gatewayd as "/bin/modemd <serial device>"; drives one
// GSM modem until it is signalled.
#include "modemd.h"

int main(int argc, char **argv) { return modemd_run(argc, argv); }
