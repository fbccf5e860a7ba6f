// boa_request: the pure parts of serving one request: the raw request target
// split and checked, a file of the web root found without leaving it, the
// arguments of a dynamic page, the cookie of a login, the request identity
// file and the sample row of an uploaded address book.
#pragma once

#include <string>
#include <vector>

enum boa_path_result {
  BOA_PATH_OK = 0,
  BOA_PATH_BAD = -1,        // not a path of this server (encoded "/", NUL, "\", no leading "/")
  BOA_PATH_FORBIDDEN = -2,  // a ".." segment, or a file outside the web root
  BOA_PATH_MISSING = -3,    // nothing there (or not a regular file)
};

struct boa_target {
  std::string path;   // percent-decoded path, beginning with "/"
  std::string query;  // raw text after the first "?" (empty when none)
  bool has_query = false;
};

// Splits a raw request target. BOA_PATH_BAD for a target that does not begin
// with "/", holds an encoded "/" or "\", or decodes to a NUL or control byte.
int boa_split_target(const std::string &raw, boa_target *out);

// Whether any segment of path is "..".
bool boa_has_dot_segment(const std::string &path);

// The file of the web root for path ("/" is the directory index): its
// resolved path in *file. A symbolic link may lead elsewhere inside the root,
// never out of it.
int boa_resolve_file(const std::string &root, const std::string &path, const std::string &index, std::string *file);

// The content type by the file name's ending.
const char *boa_content_type(const std::string &path);

// Whether the path names a page that goes through the page generator.
bool boa_is_dynamic_page(const std::string &path);

// The query arguments of a page split at "&"; the first (the session
// number) is left out of the generator's arguments. Each argument is
// percent-decoded after the split, so an encoded "&" stays inside its
// argument; "+" stays "+" (phone numbers begin with it) and a "%" without two
// hexadecimal digits after it stays as it is. False (and no arguments) when
// an argument decodes to a NUL or another control byte: such a page address
// is refused, since the page generator's words end at a line end and a NUL
// would cut the argument short.
bool boa_query_arguments(const std::string &query, std::vector<std::string> *args);
// The session number of a page address: the first argument, up to a "?"
// (formpost's return addresses repeat "?N" after it), read as a decimal
// number; 0 when it is none.
int boa_query_session(const std::string &query);
// Whether text is a session number as pages carry it: 1 to 10 digits.
bool boa_session_text_valid(const std::string &text);

// The value of the cookie name in a Cookie header; "" when absent.
std::string boa_cookie_value(const std::string &header, const std::string &name);
extern const char BOA_SESSION_COOKIE[];  // "gw_session"

// The identity file's text for one request.
std::string boa_identity_text(const std::string &address, const std::string &user);

// The sample row of an uploaded address book: the first line with the most
// non-empty comma-separated fields (quotes respected), cut to 1999 bytes,
// with its line end. "" when no line has a field.
std::string boa_max_filled_row(const std::string &csv);
// Whether an upload is text an address book can be: no NUL bytes and no
// other control bytes than tab, carriage return and line feed.
bool boa_csv_plausible(const std::string &csv);
