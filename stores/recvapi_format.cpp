// recvapi_format: XML and plain reply texts of the receive interface.
#include "recvapi_format.h"

#include <stdio.h>
#include <string.h>

#include "sms_encoding.h"

std::string recvapi_percent_encode(const std::string &text) {
  static const char reserved[] = "\"$&+,/:;=?@ <>#%{}|[]\\^~`";
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Tab, newline and the other control blanks are tested here because the reserved list holds
    // only the plain space.
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    // strchr also finds the terminator of the list, so without the test of c a zero byte would
    // count as reserved. Bytes outside both sets, including those from 0x80 up, pass unchanged.
    if (space || (c && strchr(reserved, c))) {
      out += '%';
      // The high half comes first: "&" is 0x26 and becomes %26. As c is unsigned, both indexes
      // stay within 0 to 15.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char *recvapi_encoding_name(int encoding) {
  switch (encoding) {
    case SMS_ENC_EXTENDED:
      return "Extended ASCII";
    case SMS_ENC_UNICODE:
      return "Unicode";
    default:
      return "ASCII";
  }
}

std::string recvapi_header(recvapi_format format, int response_end, int unread, int count) {
  // Three numbers of 11 characters each make an XML header of 128 characters, so the buffer holds
  // the longest one. The count is padded to two digits: 5 prints as 05, while 100 keeps all three.
  char buf[160];
  if (format == RECVAPI_XML)
    snprintf(buf, sizeof buf,
             "<Response_End>%d</Response_End>\r\n<Unread_Available>%d</Unread_Available>\r\n"
             "<Msg_Count>%02d</Msg_Count>\r\n",
             response_end, unread, count);
  else
    snprintf(buf, sizeof buf, "From: Tessera Hub/1.41\r\n%d\r\n%d\r\n%02d\r\n", response_end, unread, count);
  return buf;
}

std::string recvapi_entry(recvapi_format format, int index, const recvapi_row &row) {
  const std::string nl = "\r\n";
  const std::string number = std::to_string(index);
  const char *enc = recvapi_encoding_name(row.encoding);
  // The plain form is positional, one value per line without names, and carries the text unencoded
  // and no modem or sim.
  if (format == RECVAPI_PLAIN)
    return "Msg_index_" + number + nl + row.sender + nl + row.date + nl + row.time + nl + enc + nl + row.text + nl;
  // Percent-encoding turns a "<" in the message into %3C, so the text cannot close its own
  // element. Modem 2 with sim "1" is written as 2:1.
  return "<MessageNotification>" + nl +                                                          //
         "<Message_Index>" + number + "</Message_Index>" + nl +                                  //
         "<ModemNumber>" + std::to_string(row.modem) + ":" + row.sim + "</ModemNumber>" + nl +  //
         "<SenderNumber>" + row.sender + "</SenderNumber>" + nl +                                //
         "<Date>" + row.date + "</Date>" + nl +                                                  //
         "<Time>" + row.time + "</Time>" + nl +                                                  //
         "<EncodingFlag>" + enc + "</EncodingFlag>" + nl +                                       //
         "<Message>" + recvapi_percent_encode(row.text) + "</Message>" + nl +                    //
         "</MessageNotification>" + nl;
}
