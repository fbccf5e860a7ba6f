// pg_common: what the generator families share: the session number of the
// links, the request identity, the modem count and date format, argument
// words as numbers, the row colour, the stored-text converters and the four
// paging-link writers of the list pages.
#pragma once

#include <string>
#include <vector>

// The session number for links: key "id" of /var/run/user_id; 0 when missing.
int pg_session_number(void);

// The user name of the current request (key "username" of
// /var/run/tmp_ses_file); "" when missing.
std::string pg_request_user(void);

// 8 for a "TG080-G" model, 4 for "TG040-G", otherwise 1.
int pg_modem_count(void);

// The first line of /var/config/date_format without its line end; "" when
// the file is missing.
std::string pg_date_format(bool *present);

// Word i of a call (words[0] is "webscript"), or "" when the call has fewer.
const char *pg_word(int wordc, char **words, int i);

// A start entry or other count from outside: the leading decimal digits of
// text clamped to 0..limit (a sign, junk or nothing gives fallback; more
// digits than fit give limit).
long pg_number(const char *text, long fallback, long limit);

// Writes the start of a table row: "<tr bgcolor=\"#EEEEEE\">" for an odd
// index, "<tr bgcolor=\"#FFFFFF\">" for an even one, each with a newline.
void pg_row_start(int index);

// "*^*" in text turned into spaces (page arguments carry spaces so).
std::string pg_unstar(const std::string &text);

// Stored Unicode texts (four hexadecimal digits per character) shown as a
// ";"-joined list of lowercase hexadecimal codes, of decimal codes, or as
// character references "&#xHHHH;" (the digits as stored, so safe as HTML).
std::string pg_to_hex_list(const std::string &stored);
std::string pg_to_dec_list(const std::string &stored);
std::string pg_to_char_refs(const std::string &stored);
// A stored text as the page shows it for its encoding: 0 and 1 as stored
// (escaped), 2 hexadecimal list, 3 decimal list, 4 and above character
// references. The result is ready for HTML text.
std::string pg_shown_text(const std::string &stored, int encoding);

// Encoding names 0 "ASCII" to 6 "Unicode Any"; "" for other numbers.
const char *pg_encoding_name(int encoding);

// The fields of a sample CSV row: a comma outside quotes ends a field; a
// double quote opens or closes a quoted part and is not kept; two in a row
// inside a quoted part give one; the line end is not part of the last field;
// a field keeps at most 99 characters.
std::vector<std::string> pg_csv_fields(const std::string &line);

// A stored inbox date yy/mm/dd shown by the date format with year in place
// of the stored one ("" for any other or no format); a stored sent date
// yyyy/mm/dd shown by the format ("dd/mm/yyyy", "mm/dd/yyyy", else
// "yyyy-mm-dd").
std::string pg_inbox_date(const std::string &stored, const std::string &format, const std::string &year);
std::string pg_sent_date(const std::string &stored, const std::string &format);

// SMS parts of a message of typed characters: one part up to 160 (encoding
// 0), 140 (1) or 70 (2 and above) characters, otherwise parts of 154, 134 or 64.
long pg_spanned(long typed, int encoding);

// ---------------------------------------------------------------------------
// Paging links
// ---------------------------------------------------------------------------

// The page-of-pages writer: pages P, search text or group name W, page U,
// start entry A, total T, session N.
void pg_pages_of(int pages, const std::string &what, const char *page, long start, long total, int session);

// The inbox writer (links U?N&start&F).
void pg_pages_inbox(int pages, const char *page, long start, long total, int session, int filter);

// The "Pages:" writers of ten and of five (links U?N&start).
void pg_pages_plain(int per_page, int pages, const char *page, long start, long total, int session);

// Pages for a total at per_page entries a page (rounded up).
int pg_page_count(long total, int per_page);
