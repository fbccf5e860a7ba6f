// gw_clock: scaled sleeps, waits, interval timers and elapsed time.
#include "gw_clock.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace {

// Converts program durations to real ones by a single scale factor and uses them for sleeps, poll,
// select and the interval timer; elapsed time goes the other way, divided by the factor. When an
// observer is set, a wait that times out calls it and then looks once more without waiting. The
// observer is a plain shared pointer with no locking.
int64_t monotonic_real_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct timeval to_timeval(long real_ms) {
  struct timeval tv;
  tv.tv_sec = real_ms / 1000;
  tv.tv_usec = (real_ms % 1000) * 1000;
  return tv;
}

void (*wait_observer)(void) = nullptr;

void observe_wait() {
  if (wait_observer) wait_observer();
}

}  // namespace

void gw_set_wait_observer(void (*observer)(void)) { wait_observer = observer; }

double gw_time_scale(void) {
  // Initialised on the first call, so later changes to the environment have no effect.
  static double scale = [] {
    const char *text = getenv("GW_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char *end = nullptr;
    double value = strtod(text, &end);
    // Trailing text is refused; !(value > 0) also catches NaN, and isfinite catches infinity.
    if (*end != '\0' || !(value > 0) || !isfinite(value)) return 1.0;
    return value;
  }();
  return scale;
}

long gw_scaled_ms(long program_ms) {
  if (program_ms <= 0) return program_ms < 0 ? program_ms : 0;
  // Rounds to the nearest millisecond: at scale 0.01, 60000 becomes 600, while 10 becomes 0 and is
  // raised to 1 below, so a short wait never turns into none.
  double real = floor(static_cast<double>(program_ms) * gw_time_scale() + 0.5);
  return real < 1 ? 1 : static_cast<long>(real);
}

void gw_sleep_ms(long program_ms) {
  long real = gw_scaled_ms(program_ms);
  if (real <= 0) return;
  struct timespec ts = {real / 1000, (real % 1000) * 1000000};
  // nanosleep stores the remaining time back in ts, so a signal does not restart the full sleep.
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
  observe_wait();
}

void gw_sleep(unsigned program_seconds) { gw_sleep_ms(static_cast<long>(program_seconds) * 1000); }

int gw_wait_readable(int fd, long program_timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  long real = program_timeout_ms < 0 ? -1 : gw_scaled_ms(program_timeout_ms);
  int n = poll(&p, 1, static_cast<int>(real));
  if (n == 0 && wait_observer) {
    observe_wait();
    // The observer may have made fd readable, so a zero time-out poll decides the result.
    n = poll(&p, 1, 0);
  }
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

int gw_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, long program_timeout_ms) {
  if (program_timeout_ms < 0) return select(nfds, readfds, writefds, exceptfds, nullptr);
  struct timeval tv = to_timeval(gw_scaled_ms(program_timeout_ms));
  if (!wait_observer) return select(nfds, readfds, writefds, exceptfds, &tv);
  // select clears the sets on a time-out: the last look needs them again.
  fd_set sets[3];
  fd_set *given[3] = {readfds, writefds, exceptfds};
  for (int i = 0; i < 3; i++)
    if (given[i]) memcpy(&sets[i], given[i], sizeof sets[i]);
  int n = select(nfds, readfds, writefds, exceptfds, &tv);
  // Ready descriptors and errors return at once; only a time-out goes on to the observer.
  if (n != 0) return n;
  observe_wait();
  for (int i = 0; i < 3; i++)
    if (given[i]) memcpy(given[i], &sets[i], sizeof sets[i]);
  struct timeval none = {0, 0};
  return select(nfds, readfds, writefds, exceptfds, &none);
}

int gw_set_interval_timer(long first_ms, long interval_ms) {
  struct itimerval it;
  // A first_ms of 0 gives a zero it_value, which disarms the timer.
  it.it_value = to_timeval(gw_scaled_ms(first_ms));
  it.it_interval = to_timeval(gw_scaled_ms(interval_ms));
  return setitimer(ITIMER_REAL, &it, nullptr);
}

int64_t gw_program_ms(void) {
  // At scale 0.1, 500 real milliseconds count as 5000 program milliseconds.
  return static_cast<int64_t>(static_cast<double>(monotonic_real_ms()) / gw_time_scale());
}

int64_t gw_program_seconds(void) { return gw_program_ms() / 1000; }
