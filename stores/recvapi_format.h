// recvapi_format: the reply texts of the receive interface. The XML form for
// the HTTP interface (percent-encoded message text) and the plain line form
// for the TCP interface: the header of each reply and one entry per message.
// Which rows go into which reply is recvapi_query's.
#pragma once

#include <string>

enum recvapi_format { RECVAPI_PLAIN = 0, RECVAPI_XML = 1 };

// One fetched message as the reply shows it.
struct recvapi_row {
  int modem;        // modem number, 1-based
  std::string sim;  // that modem's SIM number, "" when it has none
  std::string sender, date, time, text;
  int encoding;  // -1 when the row has none
};

// Every reserved character of a URL, every white-space character, '%' and the
// other unsafe ones become '%' and two uppercase hexadecimal digits.
std::string recvapi_percent_encode(const std::string &text);

// "ASCII" (0, missing or unknown), "Extended ASCII" (1), "Unicode" (2).
const char *recvapi_encoding_name(int encoding);

// The header: response-end flag, unread-available flag, message count.
std::string recvapi_header(recvapi_format format, int response_end, int unread, int count);

// One entry, numbered index within its reply.
std::string recvapi_entry(recvapi_format format, int index, const recvapi_row &row);
