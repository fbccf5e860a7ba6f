// request_file_format: the send request file, in the text form that the front
// ends write (web pages, gwctl, the job queue's own copies) and in the
// prepared form that gatewayd writes over it before building the driver job;
// and the broadcast request, in the text form queued while the driver is busy
// and the binary form rebuilt from the queue. One writer and one reader per
// form; what a request means is gatewayd's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum {
  REQUEST_OWNER_SIZE = 50,  // owner field of the prepared form
};

// The three recipient lists, in file order.
enum request_list_index { REQUEST_LIST_NUMBER = 0, REQUEST_LIST_NAME = 1, REQUEST_LIST_GROUP = 2, REQUEST_LISTS = 3 };
extern const char *const request_list_labels[REQUEST_LISTS];  // "NUMBER:", "NAME:", "GROUP:"

struct request_list {
  bool present = false;
  std::string bytes;  // items each followed by "^|^", or "__ALL__" / "__GALL__"
};

// A request as the text form and the prepared form both carry it.
struct request_fields {
  std::string owner;  // at most 50 bytes
  int32_t encoding = 0;
  std::string text;
  request_list lists[REQUEST_LISTS];
};

// The text form: fields closed by ")|(": owner, encoding, text length, text,
// then each present list as label, its length, ":" and its bytes.
std::string request_text_build(const request_fields &req);

// Reads the text form. The text is the declared number of bytes when the
// next separator follows them (so a text may hold ")|("), else the text field
// cut to the declared length. A list is the rest of the first later field
// that begins with its label, after "label length:". The owner ends at its
// first zero byte and is cut to 50 bytes. Returns 0, or -1 for a negative
// text length (out unchanged).
int request_text_parse(const std::string &content, request_fields &out);

// The prepared form: owner (50 bytes, NUL-padded), encoding, text length,
// text, then each present list as label, length and bytes; integers 32-bit
// big-endian. Every length written is the length of the bytes that follow.
std::string request_prepared_build(const request_fields &req);

// Reads the prepared form. Labels are looked for in order; a missing one is
// skipped without consuming bytes; a list shorter than its length takes what
// is there. Returns 0, or -1 when the head is short or the text length is
// negative or runs past the end (out unchanged).
int request_prepared_parse(const std::string &bytes, request_fields &out);

// The ")|("-separated fields of content from offset from on; the piece after
// the last separator is a field too (so there is always at least one).
std::vector<std::string> request_split_fields(const std::string &content, size_t from = 0);

// A broadcast request: a stored message to the members of groups.
struct broadcast_fields {
  uint32_t msgid = 0;
  int modem = 0;  // modem index (one byte in the binary form)
  int32_t encoding = 0;
  std::string sender;      // the triggering phone's number, or "0"
  std::string text;
  std::string recipients;  // group names, each followed by "]|["
};

// The queued text form: message id, modem index, encoding, text length and
// sender, each closed by ")|(", then the text, ")|(" and the recipients.
std::string broadcast_text_build(const broadcast_fields &b);

// Reads the queued text form. The text is the declared number of bytes when
// ")|(" (or the end) follows them, else its field cut to the declared length;
// the recipients are everything after the text's separator. Returns 0, or -1
// when one of the five head fields is not closed or the text length is
// negative (out unchanged).
int broadcast_text_parse(const std::string &content, broadcast_fields &out);

// The binary form: message id (4), modem index (1), encoding (4), text length
// (4), sender (50 bytes, NUL-padded, cut to 49), text, recipients; integers
// big-endian.
std::string broadcast_file_build(const broadcast_fields &b);

// Reads the binary form; the sender ends at its first zero byte and a text
// shorter than its length takes what is there. Returns 0, or -1 when the head
// is short or the text length is negative (out unchanged).
int broadcast_file_parse(const std::string &bytes, broadcast_fields &out);
