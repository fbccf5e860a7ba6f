// receive: the driver's receive path. Messages the modem passes straight to
// the line ("+CMT:" blocks, wherever a read finds them) and messages it
// stored ("+CMTI:" announcements, the unread-message sweep with "AT+CMGL",
// "AT+CMGR" and "AT+CMGD"). Each message goes to the receive log and to
// gatewayd as a received-message report (reports.h); the AT layer itself is
// utilities.h.
#pragma once

#include <stddef.h>

#include <string>

// Longest text of a message, after hexadecimal decoding.
const size_t RECEIVED_TEXT_MAX = 280;

// Where a message header comes from: a "+CMT:" block or a "+CMGR:" answer.
enum sms_source { SMS_FROM_CMT, SMS_FROM_CMGR };

enum sms_parse_result {
  SMS_PARSED,
  SMS_DROPPED,  // a field is missing: no report
  SMS_NO_SCA,   // no service-centre address: no report, and the modem is reset
};

// The fields of one message as the header and the line after it give them.
struct received_sms {
  std::string sender;  // at most 49 characters
  std::string date;    // "yy/MM/dd"
  std::string time;    // "hh:mm:ss", without the time-zone offset
  int encoding = 0;    // 0 ASCII, 1 extended ASCII, 2 Unicode (hexadecimal UCS-2)
  std::string text;    // the line after the header, as the modem wrote it
};

// Parses the message that text (len bytes, from "+CMT:" or "+CMGR:") holds.
// out is filled only when the result is SMS_PARSED. A "+CMT:" block needs a
// non-empty text line; a stored message may have an empty text.
sms_parse_result parse_received_sms(const char *text, size_t len, sms_source source, received_sms *out);

// The encoding that the field group after the time stamp (",145,4,0,8,")
// gives, looking from its tenth character on: "8" 2, else "4" 1, else 0.
int encoding_of_field_group(const char *group);

// Hexadecimal text to bytes, two characters a byte. A pair that is not
// hexadecimal gives the value of its hexadecimal beginning; a zero byte ends
// the result.
std::string decode_hex_text(const std::string &hex);

// Reads what the modem sent outside a dialogue and handles it.
void receive_new_sms(void);

// Calls fn for every "+CMT:" block in text (len bytes, zero bytes included;
// or terminated), from one "+CMT:" to the next or to the end, with the block
// as a terminated copy and its length.
void for_each_cmt_block(const char *text, size_t len, void (*fn)(char *block, size_t len));
void for_each_cmt_block(const char *text, void (*fn)(char *block, size_t len));

// Handles every "+CMT:" block of text (len bytes, or terminated), counting
// each as received.
void read_new_sms_buffer(const char *text, size_t len);
void read_new_sms_buffer(const char *text);

// Parses one "+CMT:" block and reports the message; a block without
// service-centre address resets the modem.
void read_new_sms(char *block, size_t len);

// Parses the stored message of an "AT+CMGR" answer (text from "+CMGR:",
// terminated or len bytes) and reports it. False when the answer is not a
// whole message (nothing reported).
bool sendback(const char *text);
bool sendback(const char *text, size_t len);

// Reads, reports and deletes the stored message at index; a negative index
// does nothing. An answer without "+CMGR:" goes to the fail log; one that is
// not a whole message is asked for once more and otherwise left on the SIM.
// True when the message was reported.
bool readmsg(int index);

// The unread-message sweep: lists the unread stored messages, reads each,
// empties the store when it read any, and re-arms "AT+CNMI=2,2,0,0,0".
void process_rec_unread(void);

// Reads the stored message that a "+CMTI:" line of response announces.
void read_announced_message(const char *response);
