// gatewayd_main: the SMS server's entry point; everything else is in
// gatewayd_core.
#include "gatewayd.h"

int main() { return gatewayd_main(g_server); }
