// fuzz_sandbox: the private file system a fuzz target runs in. The process
// enters a mount and network namespace of its own (in a user namespace when
// it is not privileged) and covers /var and /tmp with fresh tmpfs, so that
// whatever the code under test writes, renames or deletes there never
// reaches the host's files. The corpus stays reachable because the runner
// starts each target in its work directory with relative paths.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <initializer_list>

// Enters the sandbox and makes the directories dirs below the new /var and
// /tmp. Aborts (naming target) when the namespaces or mounts cannot be had:
// a target must never fall back to the real directories.
inline void fuzz_enter_sandbox(const char *target, std::initializer_list<const char *> dirs) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
    fprintf(stderr, "%s: ", target);
    perror("unshare");
    abort();
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/var", "tmpfs", 0, "size=64m") != 0 || mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m") != 0) {
    fprintf(stderr, "%s: ", target);
    perror("mount");
    abort();
  }
  for (const char *dir : dirs) mkdir(dir, 0755);
}
