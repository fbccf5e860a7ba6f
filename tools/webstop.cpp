// webstop: stops the web server ten seconds (program time) after it was
// started with exactly two arguments, whose values are not used. With any
// other number of arguments it does nothing. It always exits with status 1.
#include "command.h"
#include "gw_clock.h"

int main(int argc, char **) {
  if (argc == 3) {
    gw_sleep(10);
    gw_run_shell("killall -9 boa 1>/dev/null 2>/dev/null");
  }
  return 1;
}
