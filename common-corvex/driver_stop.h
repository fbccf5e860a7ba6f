// driver_stop: ending the modem drivers left by a gatewayd that is gone.
// A driver asked with SIGTERM ends once what it has read from the modem line
// is spooled for gatewayd and a sending dialogue it is in is over; a SIGKILL
// alone could lose a received message or leave the modem in text entry (a
// reset then drops what it held for the line). Both gatewayd, as it starts,
// and the watchdog, before it starts gatewayd, stop the drivers this way.
#pragma once

// Sends SIGTERM to every running "modemd" and waits until they have ended,
// at most 2 s or the 6 s of program time a dialogue can take when that is
// longer. The drivers still running then are left to the caller's kill.
void gw_stop_left_drivers(void);
