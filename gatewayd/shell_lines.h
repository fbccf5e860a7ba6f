// shell_lines: the server's runner of constant shell lines. A line that only
// empties or removes one file ("> PATH", "rm -f PATH") is done in process with
// the same effect on the file; any other line goes to the shell. The lines
// themselves stay where the commands that run them are.
#pragma once

// Runs line; its exit status as the shell would give it (0 on success).
int gw_run_line(const char *line);
