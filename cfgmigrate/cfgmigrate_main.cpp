// cfgmigrate: without arguments the start-up migration; with one or two
// arguments the restore of the uploaded archive; an argument "-am" first
// detects the hardware (and with it alone nothing else is done). More than
// three arguments: exit status -1.
#include <string.h>

#include "cfgmigrate.h"

int main(int argc, char **argv) {
  if (argc > 4) return -1;
  if (argc == 1) return cfg_startup();
  bool detect = false;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "-am") == 0) detect = true;
  if (detect) {
    cfg_detect_hardware();
    if (argc == 2) return 0;
  }
  return cfg_restore();
}
