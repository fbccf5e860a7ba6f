// gw_signal: how the daemons install their signal handlers. The handlers
// themselves (flags, self-pipes) stay with each daemon; this file only fixes
// the one way they are installed.
#pragma once

// 1 in builds with the address sanitizer, whose own crash handler the
// daemons leave in place instead of installing theirs.
#if defined(__SANITIZE_ADDRESS__)
#define GW_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GW_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef GW_ADDRESS_SANITIZER
#define GW_ADDRESS_SANITIZER 0
#endif

// Installs handler for signo with an empty mask and SA_RESTART, so that
// interrupted slow system calls resume. 0, or -1 with errno.
int gw_install_signal(int signo, void (*handler)(int));
