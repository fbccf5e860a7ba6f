// formpost_core: the form-post CGI program without its main(): the form
// decoder, the four text converters, the send-request file, the response
// writer and the run of every stage in its order. The web server links the
// decoder too, so that it reads a form exactly as formpost will.
#pragma once

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

enum {
  FORM_MAX_PAIRS = 75,
  FORM_FILENAME_MAX = 1023,
  FORM_SHORT_MAX = 39,  // ipAddress, httpPort, userName, password
  FORM_CSV_COLUMN_MAX = 5,
  FORM_MESSAGE_MAX = 1023,
};

// Message-text encodings of the web and API requests.
enum form_encoding {
  ENC_ASCII = 0,
  ENC_EXT_ASCII = 1,
  ENC_UNICODE_HEX = 2,
  ENC_UNICODE_DEC = 3,
  ENC_UNICODE_ARABIC = 4,
  ENC_UNICODE_HINDI = 5,
  ENC_UNICODE_ANY = 6,
};

struct form_pair {
  std::string name;
  std::string value;
};

// ---------------------------------------------------------------- decoder

// "+" to space, in place.
void plustospace(std::string &s);
// "%" and two hexadecimal digits (either case) to that byte; a "%" not
// followed by two hexadecimal digits stays as it is.
void unescape_url(std::string &s);
// The value of two hexadecimal digits.
char x2c(const char *what);
// Cuts a decoded pair at its first "=" into name and value; each is cut at
// its first NUL byte (the C text it stands for).
form_pair makeword(const std::string &pair);

// Decodes a form body: pairs up to "&" within the first content_length
// bytes, each pair decoded whole before it is cut. At most FORM_MAX_PAIRS
// pairs; the rest is read and ignored.
std::vector<form_pair> form_decode(const std::string &body, size_t content_length);
// The same from a stream: reads up to content_length bytes.
std::vector<form_pair> form_decode_stream(FILE *in, size_t content_length);

// The session number a form carries: the last "userid" (decimal, as atoi
// reads it), 0 when absent.
int form_session(const std::vector<form_pair> &pairs);
// The next page: the last "fileName", cut to FORM_FILENAME_MAX; "" when absent.
std::string form_page(const std::vector<form_pair> &pairs);
// Whether the form is a login (its page names the start page).
bool form_is_login(const std::vector<form_pair> &pairs);

// ---------------------------------------------------------------- converters

// Removes every carriage return.
std::string strip_carriage_returns(const std::string &text);
// ";"-separated hexadecimal codes to four (or more) lowercase digits each; a
// code stops at its first non-hexadecimal character.
std::string converthexstr_tohex(const std::string &text);
// ";"-separated decimal codes to four (or more) lowercase hexadecimal digits each.
std::string convertdecstr_tohex(const std::string &text);
// Plain bytes and "&#" digits ";" references to four (or more) digits each.
std::string convertunicodestr_tohex(const std::string &text);
// The text of a send request in the encoding seen before it.
std::string convert_message_text(const std::string &text, int encoding);

// The send-request file's content: the owner, then one segment per
// encType, smsText, smsNumbers, smsNames and smsGroups field, in form order.
std::string send_request_content(const std::string &owner, const std::vector<form_pair> &pairs);

// Whether every text of a send request can go to a modem as it is: after
// its conversion it holds no control byte other than the line feed (Ctrl-Z
// would end the text at the modem and pass the rest to its command line, ESC
// would cancel it).
bool send_texts_sendable(const std::vector<form_pair> &pairs);
extern const char SEND_TEXT_REFUSED[];

// ---------------------------------------------------------------- response

// Text escaped for a single-quoted script string.
std::string script_escape(const std::string &text);

// The message of a run: texts joined by the two characters "\n" after
// escaping, so that the joiner still breaks the line in the alert.
struct form_message {
  std::vector<std::string> parts;  // empty: no message
  void set(const std::string &text) { parts.assign(1, text); }
  void clear() { parts.clear(); }
  bool empty() const { return parts.empty(); }
  std::string joined() const;  // parts joined by a newline (for comparisons)
};

// Writes one response page and flushes out.
void redirect_page(FILE *out, const std::string &page, const form_message &message, const std::string &address,
                   const std::string &port, int session);

// ---------------------------------------------------------------- the run

// Files and peers of a run, replaceable by the unit tests.
struct formpost_env {
  std::string remote_addr;
  std::string login_secret;  // from the web server; empty: none
  const char *mail_script = "/sbin/mail_script";
};

// One run: reads the form (content_length bytes) from in, writes the
// responses to out. Always 0.
int formpost_run(FILE *in, FILE *out, const char *content_length, const formpost_env &env);
