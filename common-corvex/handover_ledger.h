// handover_ledger: how a process that takes hand-overs from another one
// (datagrams that carry no number of their own) tells it what it has taken,
// and how a sender that was restarted tells where its stream goes on.
//
// A sender's stream is the items it hands over in one run of the process, in
// order, counted from 0. The receiver writes, once an item is safely in its
// own keeping and before it takes the last datagram of the item off its
// socket, the sender's process id and how many items of that stream it has
// taken (the taken record). A sender reads it to let go of its copies, and,
// when the socket holds nothing unread any more, sends again what the record
// does not count: those were lost with a receiver that died.
//
// A sender that starts with items an earlier run of it kept notes first which
// run they came from and where they stood in its stream (the resume record).
// When its first item arrives, the receiver knows how far it took the earlier
// run, and passes over the items of the new one that repeat them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct gw_taken {
  uint32_t pid = 0;    // the sender process; 0 none yet
  uint64_t count = 0;  // items of its stream taken
};

// The taken record: 16 bytes, big-endian: pid, count, and a check word, so a
// reader never believes a record it catches in the middle of a write. It is
// written in place with one write (the file is created once), so it needs no
// new room on a full disk. 0, or -1.
int gw_taken_write(const char *path, const gw_taken &t);
// false when the file is missing, short or caught in the middle of a write.
bool gw_taken_read(const char *path, gw_taken *t);

struct gw_resume {
  uint32_t pid = 0;       // the new run of the sender
  uint32_t from_pid = 0;  // the run whose kept items it sends first (0: none)
  uint64_t first = 0;     // the place of the first of them in that run's stream
};

// Notes a resume record (text lines "PID FROM FIRST", the last 8 kept; one
// for the same pid replaced). 0, or -1.
int gw_resume_note(const char *path, const gw_resume &r);
// The resume record of pid; false when there is none.
bool gw_resume_find(const char *path, uint32_t pid, gw_resume *out);

// The items of sender pid, which has just turned up, that repeat items
// already taken from the sender before it (before): the ones that run had
// taken beyond the place pid's stream goes on from. A run may have gone on
// from one that never reached the receiver (it was killed before it sent):
// the records are followed back to the run the receiver knows, adding up the
// places.
uint64_t gw_resume_repeats(const char *path, const gw_taken &before, uint32_t pid);

// A Unix datagram socket bound to path (a stale name unlinked first) that
// learns the sending process of every datagram: it asks for that before it
// is bound, so that no datagram comes without. fd or -1.
int gw_unix_dgram_bind_with_pid(const char *path);
// Asks for the sending process of each datagram on a socket (datagrams
// already queued come without). 0, or -1.
int gw_pass_credentials(int fd);
// One datagram (flags as recv's, e.g. MSG_PEEK | MSG_DONTWAIT) with the
// sender's pid in *pid (0 when the socket does not pass credentials). Bytes,
// or -1.
ssize_t gw_recv_with_pid(int fd, void *buf, size_t len, int flags, pid_t *pid);
// Bytes this socket has sent that no receiver has taken off its socket yet
// (a receiver that closes drops them too); -1 when unknown.
int gw_unread_sent_bytes(int fd);
