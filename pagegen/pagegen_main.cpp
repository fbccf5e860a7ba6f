// pagegen_main: the page generator's entry point. The web server runs it
// once per dynamic page: argument 1 is the template, the rest the page's
// query arguments; the page goes to standard output.
#include <stdio.h>

#include "pagegen.h"
#include "pg_engine.h"

int main(int argc, char **argv) {
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  pg.out = stdout;
  pg_main(argc, argv);
  fflush(stdout);
  return 0;
}
