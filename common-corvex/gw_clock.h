// gw_clock: every wait of the system goes through here, scaled by the factor in
// the environment variable GW_TIME_SCALE (default 1), so that an emulated
// appliance can run its minute-long modem dialogue and timers in seconds.
// Wall-clock time stamps (time(2)) stay real; only durations are scaled.
#pragma once

#include <stdint.h>
#include <sys/select.h>

// The factor read once from GW_TIME_SCALE; 1 when unset or not a positive number.
double gw_time_scale(void);

// A program duration in milliseconds turned into real milliseconds (at least
// 1 for a positive duration).
long gw_scaled_ms(long program_ms);

// Sleeps for a program duration; resumes after signals until it has passed.
void gw_sleep_ms(long program_ms);
void gw_sleep(unsigned program_seconds);

// Waits until fd is readable: 1 readable, 0 time-out, -1 error (errno; EINTR
// is returned to the caller, which decides whether to wait again).
// A negative time-out waits without limit.
int gw_wait_readable(int fd, long program_timeout_ms);

// select(2) with a program-time time-out in milliseconds (negative: none).
int gw_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, long program_timeout_ms);

// ITIMER_REAL in program time: first expiry after first_ms, then every
// interval_ms (0: once). 0, or -1 with errno.
int gw_set_interval_timer(long first_ms, long interval_ms);

// Called in the waiting thread whenever a sleep has passed or a wait has timed
// out, before the waiter looks again: a peer played inside the same process
// (the scripted modem of the driver's unit tests) answers there everything
// it has been sent, so that what the waiter reads next does not depend on
// how soon the machine ran the peer. nullptr (the default) for none.
void gw_set_wait_observer(void (*observer)(void));

// Program time elapsed since an arbitrary start, in milliseconds: real
// monotonic time divided by the scale, for elapsed-time arithmetic (back-off
// minutes, tick counts).
int64_t gw_program_ms(void);
// The same in seconds.
int64_t gw_program_seconds(void);
