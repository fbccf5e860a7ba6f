// message_processor: what a received message makes the server do. It
// classifies the text of a message from a modem driver or an API trigger
// request (`getactionobject`: keyword cut, trigger lookup, sender
// authentication, the action's object), counts triggers, and runs the
// action's handler: a broadcast job, address-book and pre-configured-message
// changes, setting the clock from the driver's loop-back message, or an API
// status report. The entry point is gw_process_received (received_message.h);
// the stores it reads are trigger_store's, the book address_book's, the
// broadcast job send_broadcast's.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "trigger_store.h"

struct gw_server;

// The statistics files the processor counts in; the defaults are the
// appliance's.
struct received_paths {
  // Two 32-bit counters: broadcast triggers and action triggers received.
  std::string trig_stat = "/var/run/trig_stat";
  // Six 32-bit counters; the processor adds to those at 16 and 20 (API
  // trigger requests of the wrong kind).
  std::string sms_stats = "/var/config/sms_stats_file";
};

// Text bytes of a received message that are used.
constexpr size_t MSG_TEXT_MAX = 281;

// Byte offsets of the counters of the statistics file that API trigger
// requests of the wrong kind increase.
constexpr long MSG_STAT_API_MISUSE = 20;
constexpr long MSG_STAT_API_BROADCAST_AS_ACTION = 16;

// The object of one classified message: what its handler needs.
struct msg_object {
  int action = 7;  // a gw_action
  // 0 broadcast
  uint32_t msgid = 0;
  int modem = 0;
  int encoding = 0;
  int priority = 2;
  std::string sender;
  std::string groups;  // "]|["-ended group names
  std::string text;
  // 1, 3, 9, 10 and 4: the entry; 2 and 4: the group; 5: "enc=" digit and text
  std::string name, number, group;
  // 8: the API status report
  std::string msgid_text;
  int status = 0;
};

// Decodes only the separators of a text in the four-hex-digits form: every
// group "003a" or "003A" becomes ":", "003b" or "003B" becomes ";"; all other
// groups (and a last group of fewer than four characters) stay as they are.
std::string msg_decode_separators(const std::string &hex_text);

// The keyword and the arguments of a text: the keyword ends at the first ":"
// when no ";" comes before it, else at the first ";"; a text with neither is
// all keyword, without arguments (has_arguments false).
void msg_cut_keyword(const std::string &text, std::string &keyword, std::string &arguments, bool &has_arguments);

// A number reduced for comparison: a leading "+" (if any) followed by its
// digits.
std::string msg_reduced_number(const std::string &number);

// Whether a sender is one of the authorised numbers: its reduced number
// holds a digit and equals the reduced authorised number.
bool msg_number_matches(const std::string &sender, const std::string &authorised);

// The trigger lookup `get_trigger_entry_from_file`: the action triggers
// first, then the broadcast triggers; the first record whose encoding suits
// the message encoding and whose keyword begins with keyword (without regard
// to case) gives the result fields. An action trigger gives its fields after
// the keyword and then its encoding digit (action word, authenticate, ...,
// digit); a broadcast trigger gives "TRIGGERSMS", its encoding digit, its
// priority (1 to 3, anything else 2) and its fields after the keyword
// (message, groups, authenticate, users). false (result unchanged) when no
// record matches or keyword is empty.
bool get_trigger_entry_from_file(const trigger_paths &p, const std::string &keyword, int encoding,
                                 std::vector<std::string> &result);

// `getactionobject`: the action number of data (a received-message record
// from a driver or an API trigger request, or the text of an "SMSGapi"
// report) and its object. Reads the stores and the authentication list;
// changes nothing but the owner user buffer ("admin" for a driver's
// message), the counters of wrongly kinded API requests and, for a broadcast
// refused for its sender, the failure log line.
int getactionobject(gw_server &s, const std::string &data, int from_driver, msg_object &obj);

// The argument of the date tool for the remembered date "yy/MM/dd" and time
// "hh:mm:ss" (a zone offset after the seconds is ignored): MMddhhmm, the
// four-digit year and "." seconds. false when any of the six values is not
// two decimal digits.
bool msg_date_argument(const char *date, const char *time, std::string &argument);

// Text in the four-hex-digits form as bytes, when every group is four hex
// digits of a code below 0x100; otherwise the text as it is.
std::string msg_hex_to_bytes(const std::string &hex_text);
