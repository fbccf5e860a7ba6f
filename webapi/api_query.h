// api_query: what a client's request line says. Splitting a query string
// into its parameters, percent-decoding, and the checks of a send request
// ("/sendmsg") down to the request file's fields: category, encoding and its
// text conversion, priority, modem, recipients and the text's length. No
// files and no peers here; the answer codes are those of api_stat_format.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "request_file_format.h"

// How the request came: over HTTP a '+' in the text stands for a blank (the
// form encoding of browsers and most HTTP libraries); over TCP every byte
// stands for itself, as the balancer of another appliance sends its values.
enum api_transport { API_HTTP = 0, API_TCP = 1 };

// '%' and two hexadecimal digits become that byte; a '%' without them stays.
// With plus_is_space every '+' becomes a blank.
std::string api_percent_decode(const std::string &s, bool plus_is_space);

// One parameter of a query: its name and its decoded value.
struct api_param {
  std::string name;
  std::string value;
};

// Splits a query string at '&' into name=value pairs and decodes the values.
// Only the names in known (NULL-terminated) are kept; a known name given
// twice makes the query unusable. Once "text=" has been seen, a later piece
// that does not begin with a known name and '=' belongs to the text (so a
// raw '&' inside the last value survives). '+' is decoded as a blank in the
// "text" value only, and only over HTTP. 0, or -1 for a repeated name (out
// unchanged).
int api_split_query(const std::string &query, api_transport transport, const char *const *known,
                    std::vector<api_param> &out);

// The value of name among params, or NULL when it is absent.
const std::string *api_param_value(const std::vector<api_param> &params, const char *name);

// Recipient categories of "cat".
enum api_category {
  API_CAT_NAMES = 1,      // "to": address-book names
  API_CAT_GROUPS = 2,     // "to": group names
  API_CAT_ALL = 3,        // every address-book entry; "to" is not used
  API_CAT_NUMBERS = 4,    // "to": telephone numbers
  API_CAT_BROADCAST = 5,  // the text is a broadcast trigger; "to" is not used
  API_CAT_ACTION = 6,     // the text is an action trigger; "to" is not used
};

// What the send checks need from the settings and the board.
struct api_send_limits {
  int spanned_parts = 1;  // parts a message may span ("spanned-sms", at least 1)
  int modem_count = 1;    // modems of the model
};

// A checked send request.
struct api_send_request {
  std::string user, passwd;
  int category = 0;
  int encoding = 0;
  int priority = 2;
  int modem_index = 0;
  std::vector<std::string> recipients;  // numbers, names or groups as given
  std::string text;                     // final form (hex digits for encodings 2 and above)
};

// The parameters of "/sendmsg".
extern const char *const api_send_params[];

// Largest request file gatewayd reads whole.
enum { API_REQUEST_FILE_MAX = 5300 };

// Checks every parameter but the credentials (the caller checks them first) in this order and fills out: category (603),
// encoding (615), priority (602), modem (613), text (602 when missing, empty,
// badly formed for its encoding or holding a zero byte, a control byte other
// than the line feed or a separator of the appliance's formats; 604 when longer than the parts allowed), recipients
// (607 none, 606 one that is no number or no possible name, 605 when the
// request file would outgrow what gatewayd reads). 0 or the code (out
// unchanged on a refusal).
int api_send_check(const std::vector<api_param> &params, const api_send_limits &limits, api_send_request &out);

// The request file's fields for a checked request: the owner, the encoding,
// the text and the one list its category uses.
request_fields api_send_fields(const api_send_request &req);

// The items of a "to" value: split at ',', each item trimmed of blanks and,
// when it is enclosed in double quotes, of them (a quoted item may hold
// commas); empty items are left out.
std::vector<std::string> api_split_recipients(const std::string &to);

// The text in the form of the request file: for encodings 0 and 1 the bytes
// without carriage returns; for 2 and above hexadecimal character codes
// separated by ';' (each of 1 to 4 digits, or a run of four-digit groups),
// each written as four lowercase digits. 0, or -1 for a code that is not
// hexadecimal (out unchanged).
int api_convert_text(const std::string &text, int encoding, std::string &out);
