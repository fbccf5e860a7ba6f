// commands: the datagrams of the job port. Texts holding "cmd" and a keyword
// of the command table change the driver's settings or reset the modem;
// everything else is a job notice for the queue (jobs.h), taken only when it
// names a job file as gatewayd makes them.
#pragma once

// Handles one job-port datagram (text terminated, at most 2048 bytes).
void put_in_send_queue(const char *text);
