// utilities: the serial and AT-command layer of the driver. Opens the modem
// line in raw mode, reads it (serial_read) and scans every read the same way
// (serial_scan), carries single AT exchanges, classifies responses, follows
// the SIM state from "+WIND" indications, initialises and resets the modem,
// drives the signal LEDs and writes the live and message logs. What a read
// carries beyond that (received messages, the unread-message sweep) is
// handed to receive.h.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <termios.h>

#include "modemd.h"

// Baud-rate table lookup: the platform speed constant of rate; B115200 for a
// rate that is not in the table.
speed_t baud_constant(int rate);

// Copies md.device_path into md.port.port_name, opens it, checks it is a character device, retries EAGAIN
// once a second without limit and sets raw mode (115200 8N1, RTS/CTS).
// Input already waiting is discarded, or left for the caller to read when
// keep_input. Returns the descriptor, or -1 after writing the reason to
// standard error.
int getserialfd(bool keep_input = false);

// Writes text and "\r\n". 0, or -1 when the write failed.
int write_command(int fd, const char *text);

// One read of at most max bytes into buf, terminated (buf holds max + 1).
// The byte count; 0 when nothing had arrived; -1 on a read error. A "+CMT:"
// block that the read would cut short is held back (md.held_cmt_block) for
// the next read, which returns it first (so a burst of messages is never read
// half a block at a time); every serial read goes through here. Every byte
// value is data: a zero byte inside a message neither ends the read nor
// hides what follows it.
ssize_t serial_read(int fd, char *buf, size_t max);

// What a reader does with the len bytes of one read (zero bytes included):
// hands each "+CMT:" block in them to the receive path, counting each as
// received; then live-logs them with "RECV" (a zero byte shown as a blank),
// after their messages were handed on; then applies the "+WIND" indications
// in them. The options leave out the count or the log line.
enum serial_scan_option {
  SCAN_ALL = 0,
  SCAN_UNCOUNTED = 1,  // the messages do not count as received (see query_signal_strength)
  SCAN_UNLOGGED = 2,   // the caller live-logs the bytes itself
};
void serial_scan(const char *buf, size_t len, unsigned options = SCAN_ALL);

// True when text occurs in the len bytes of buf.
bool serial_holds(const char *buf, size_t len, const char *text);

// A read (len bytes) without its "+CMT:" blocks (each from "+CMT:" to the
// end of its text line): what the modem said to the dialogue itself.
std::string serial_own_answer(const char *buf, size_t len);
// Whether text is blanks only (or empty).
bool serial_blank(const std::string &text);

// Reads and drops what is pending on the line, scanning each read first: the
// discards between recipients and before a signal query must not lose
// messages that arrived meanwhile.
void discard_serial_input(void);

// Sends cmd and waits for "OK", at most three attempts; takes the busy flag
// when nobody holds it and, releasing it, runs a deferred sweep. 1 when "OK"
// was seen, 0 otherwise (callers give the command up silently).
int issue_command_to_modem(const char *cmd);

// Waits up to 30 s for data, sleeps 1 s and reads at most size - 1 bytes.
// The byte count (text terminated), or -1 on a time-out or an error.
ssize_t read_atcmd_response(int fd, char *buf, size_t size);

// As read_atcmd_response, but the buffer says "TIMED OUT" on a time-out and is
// empty on an error; the read is scanned (serial_scan) but not live-logged.
// The byte count in buf (9 for "TIMED OUT", 0 on an error).
size_t read_from_ttyfd(int fd, char *buf, size_t size);

// Waits up to timeout_s seconds for the modem to send something and, if it
// does, handles it once (receive_new_sms).
void wait_for_any_CMT(int timeout_s);

enum response_class {
  RESPONSE_NONE = 0,     // nothing conclusive
  RESPONSE_SUCCESS = 1,  // "OK" or "+CMGS:"
  RESPONSE_ERROR = 2,    // "ERROR"
};

// The class of a response, the first of "OK", "ERROR", "+CMGS:" found
// deciding; the SIM check runs first.
response_class classify_response(const char *text);

// Applies the "+WIND: 0", "+WIND: 1" and "+WIND: 4" indications found in text
// (terminated, or len bytes) in that order (the last found wins).
void check_sim_status(const char *text);
void check_sim_status(const char *text, size_t len);

// The one place the SIM state changes: flag, status text, availability byte
// and, on the first ready state, the first job request.
void sim_set_state(sim_state state);

// Writes this modem's byte of modem_avail ('1' or '0'), if attached.
void set_modem_avail(char value);

// Sends the initialisation list; 1 when every command was acknowledged, -1
// after three failures counted over the whole list.
int init_modem(int fd);

// Sends the init strings of the modem's init-strings file and takes the
// configured character set from them.
void apply_init_strings(void);

// Pulses the modem's reset line (on the emulator: a request on the modem
// control socket). 1 done, 0 the request failed, -1 no method for the board's
// modem count.
int reset_line_request(void);

// Resets the modem with cmd (NULL or empty: "AT+CFUN=0") and the reset line
// and re-initialises it, as often as it takes.
void resetmodem(int fd, const char *cmd);

// Switches LEDs 7, 8 and 9 for the signal value. 1, or 0 when the LED device
// cannot be opened.
int toggle_gpio_pins(int value);

// "livelog: [tag] : text" in the system log; of len bytes, each zero byte is
// shown as a blank.
void live_log(const char *text, const char *tag);
void live_log(const char *bytes, size_t len, const char *tag);

// "logname: [direction] : number : [MSG] : text"; for "RECV FROM" the text is
// cut at its first "\r\nOK".
void message_log(const char *number, const char *direction, const char *logname, const char *text);
