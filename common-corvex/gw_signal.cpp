// gw_signal: installing signal handlers with sigaction(2).
#include "gw_signal.h"

#include <signal.h>
#include <string.h>

// Registers handler from a zeroed sigaction; without SA_NODEFER, signo itself stays blocked while
// its handler runs.
int gw_install_signal(int signo, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(signo, &sa, nullptr);
}
