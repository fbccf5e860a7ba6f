// gw_signal: how the daemons install their signal handlers. The handlers
// themselves (flags, self-pipes) stay with each daemon; this file only fixes
// the one way they are installed.
#pragma once

// Installs handler for signo with an empty mask and SA_RESTART, so that
// interrupted slow system calls resume. 0, or -1 with errno.
int gw_install_signal(int signo, void (*handler)(int));
