// address_book_csv: import of an uploaded comma-separated address book through
// its column map, and export of the book as a comma-separated file with the
// web time-out files around it. The row parser is separate so that it can be
// exercised on its own. The book's own rules stay in address_book.
#pragma once

#include <stddef.h>

#include <string>

#include "address_book.h"
#include "command.h"

// Where import and export read and write; the defaults are the appliance's.
struct csv_paths {
  std::string upload = "/var/run/AddressBook.csv";
  std::string column_map = "/var/run/csv_frmt.dat";
  std::string empty_marker = "/var/tmp/csv_empty_err";
  std::string space_marker = "/var/tmp/csv_lsp_err";
  std::string export_file = "/var/run/TG_Address_Book.csv";
  std::string http_timeout = "/var/config/httptimeout";
  std::string saved_http_timeout = "/var/config/tmp_httptimeout";
  std::string location_file = "/var/run/csv_export_file_location_file";
  std::string tar_script = "/sbin/create_address_book_tar";
};

// Longest line read from an upload, and the field sizes of a row.
constexpr size_t CSV_LINE_MAX = 1999;
constexpr size_t CSV_NAME_MAX = 50;
constexpr size_t CSV_NUMBER_MAX = 50;
constexpr size_t CSV_DESCRIPTION_MAX = 200;

// 1-based column numbers of first name, last name, number and description;
// 0 leaves the field empty.
struct csv_column_map {
  int column[4] = {0, 0, 0, 0};
};

struct csv_row {
  std::string first_name;
  std::string last_name;
  std::string number;
  std::string description;
};

// Reads up to four lines of the map (the first 9 characters of each). 1, or
// 0 when the file cannot be opened (map unchanged).
int csv_read_column_map(const char *path, csv_column_map &map);

// Parses one line (its line end already removed) of len bytes into row:
// fields separated by commas, a field enclosed in double quotes may hold
// commas and loses the enclosing quotes; each field is cut to its size.
// Parsing stops after the highest mapped column.
void csv_parse_line(const char *line, size_t len, const csv_column_map &map, csv_row &row);

// Outcome of csv_import.
enum csv_import_result {
  CSV_IMPORT_NO_MAP,         // the column map cannot be opened: nothing done
  CSV_IMPORT_EMPTY_FIELD,    // a row lacks its first name or number: marker made, upload emptied
  CSV_IMPORT_LEADING_BLANK,  // such a field begins with a blank: marker made, upload emptied
  CSV_IMPORT_DONE,           // rows added (duplicates and rows beyond the limit skipped)
};

// Validates every row of the upload, then adds each row whose number holds
// a digit as the entry "first last" / number / description. *added (when
// given) receives the number of entries added.
csv_import_result csv_import(address_book &ab, const csv_paths &paths, int *added = nullptr);

// After "CSVFILE": empties the upload and removes the column map. An upload
// that is not a regular file (a symbolic link, say) is left alone, so the
// file behind it is never truncated.
void csv_finish_import(const csv_paths &paths);

// Writes the export file: the header line and one CRLF line per entry in
// listing order, as a new file renamed over path (a symbolic link there is
// replaced, not written through). 0, or -1 when it cannot be written.
int csv_write_export(const address_book &ab, const char *path);

// Outcome of csv_export.
enum csv_export_result {
  CSV_EXPORT_DONE,      // reply with the export path
  CSV_EXPORT_NO_REPLY,  // the location file cannot be created: send nothing
  CSV_EXPORT_FATAL,     // the saved web time-out cannot be created: the loop ends
};

// "CSVEXPORT": saves the web time-out and sets it to 3600, writes the
// location file and the export file (each replaced, as csv_write_export
// does), then runs the archive script through
// run_shell (the script's path is a constant line).
csv_export_result csv_export(const address_book &ab, const csv_paths &paths,
                             int (*run_shell)(const char *line) = gw_run_shell);
