// handover: the road of the driver's datagrams to gatewayd
// ("/var/run/UNIXSOCKET") when gatewayd is slow, down or restarting. Every
// datagram goes through one queue, in order: what cannot be sent now waits
// and goes first when gatewayd is back. Received-message reports and API
// results are also written to a spool file before they are sent, and leave it
// only once gatewayd has read them (the socket's unread bytes are back to
// zero while the gatewayd that started this driver still runs and its socket
// still answers): a driver killed meanwhile (gatewayd kills its drivers when
// it starts) sends them again from the spool, less the ones gatewayd notes
// it had taken already (it drops those from the spool before it starts the
// next driver; report_spool.h). The queue is bounded; when it is full, the modem is
// told to keep new messages on the SIM, unread, until it has room again.
// Building the datagrams is reports.h's.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <string>

// Datagrams waiting before the modem keeps new messages on its SIM.
#define HANDOVER_MAX 500

struct handover_entry {
  std::string text;
  bool kept = false;   // in the spool: a received message or an API result
  bool sent = false;   // sent, not yet read by gatewayd
  int sim_index = -1;  // a message read from the SIM and not deleted there yet: its place
};

// A report out of the driver's hands whose message may still be on the SIM.
struct handover_sim_note {
  int index;
  std::string report;
};

struct handover_state {
  std::deque<handover_entry> queue;
  size_t max = HANDOVER_MAX;
  pid_t parent = 0;            // the gatewayd that started this driver
  bool spool_behind = false;   // the spool lacks entries that memory holds
  bool unreachable = false;    // said in the log: gatewayd does not take datagrams
  bool sim_holds = false;      // the modem keeps new messages on the SIM
  bool hold_wanted = false;    // the queue is full: tell the modem at the next turn
  uint64_t released = 0;       // kept entries of this run let go of (gatewayd read them)
  // Reports gatewayd has whose messages may still be on the SIM (this run's,
  // and an earlier run's from the spool): kept in the spool as notes.
  std::deque<handover_sim_note> sim_notes;
};

// Start-up: takes up the spool of an earlier run (sent first, in order) and
// notes the parent process. The queue is empty before.
void handover_start(void);

// Queues one datagram for gatewayd (kept: also in the spool) and sends what
// the queue holds. sim_index >= 0: a report of the message at that place on
// the SIM, which the spool names in the same write until the driver has
// deleted it there (handover_sim_deleted).
void handover_send(const char *text, size_t len, bool kept, int sim_index = -1);

// A message read from the SIM at index whose report is already in the
// driver's hands or out of them (this run or an earlier one killed before it
// deleted the message there): it is deleted, not reported again.
bool handover_sim_reported(int index, const std::string &report);

// The message at index is deleted on the SIM: its report no longer names it.
void handover_sim_deleted(int index);

// A sweep has listed every stored message and read them all: the notes of
// messages it did not find are dropped.
void handover_sim_swept(void);

// Once a loop turn: forgets what gatewayd has read, sends what waits, and
// moves the modem between storing new messages on its SIM and passing them
// to the line as the queue fills and drains (only outside an AT dialogue).
void handover_turn(void);

// True while the modem is told to keep new messages on its SIM: announced
// messages stay there unread until the queue has room.
bool handover_holding(void);
