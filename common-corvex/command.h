// command: running other programs. A constant command line runs through
// /bin/sh -c as written; anything holding a value from a user, a message, a
// peer or a settings file runs as an argument vector without a shell, or is
// quoted with gw_shell_quote before it enters a command line.
// Waiting uses waitpid on the child's own pid: a SIGCHLD handler of the caller
// must only set a flag, never reap other children.
#pragma once

#include <sys/types.h>

#include <string>

// Runs line with /bin/sh -c and waits. The exit status, 128 + the signal
// number for a killed shell, or -1 when it could not be started.
int gw_run_shell(const char *line);

// Runs argv[0] (searched on PATH) with argv, NULL-terminated, without a shell,
// and waits. Result as gw_run_shell.
int gw_run_argv(const char *const argv[]);

// Starts argv without waiting: the child's pid, or -1. The child starts with
// default signal dispositions and an empty signal mask.
pid_t gw_spawn_argv(const char *const argv[]);

// Waits for a child started by gw_spawn_argv. Result as gw_run_shell.
int gw_wait_child(pid_t pid);

// value as one shell word: in single quotes, each ' written as '\''.
std::string gw_shell_quote(const char *value);

// gw_spawn_argv with standard input, output and error on /dev/null (the
// "1>/dev/null 2>/dev/null" of a board command line, without a shell).
pid_t gw_spawn_argv_quiet(const char *const argv[]);

// gw_spawn_argv_quiet and wait. Result as gw_run_shell.
int gw_run_argv_quiet(const char *const argv[]);
