// address_book_csv: the row parser and column map (section 1), the two-pass
// import of an upload (section 2) and the export with its web time-out files
// (section 3). Entries go in and come out through address_book only.
#include "address_book_csv.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "command.h"
#include "fd.h"

// ---------------------------------------------------------------------------
// 1. Column map and row parser
// ---------------------------------------------------------------------------

namespace {

// The upload, its column map and the markers lie in directories that the web
// front end writes too: none of them is read, emptied or made through a
// symbolic link (which could point at any file of the system), and a FIFO
// planted there does not block the server.
FILE *open_plain_for_reading(const char *path) {
  int fd = gw_open_regular(path, O_RDONLY, 0);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "r");
  if (!f) close(fd);
  return f;
}

}  // namespace

int csv_read_column_map(const char *path, csv_column_map &map) {
  gw_unique_file in(open_plain_for_reading(path));
  if (!in) return 0;
  csv_column_map read;
  char line[256];
  for (int i = 0; i < 4 && fgets(line, sizeof line, in.get()); i++) {
    size_t len = strlen(line);
    // A line longer than the buffer is read to its end and dropped.
    while (len > 0 && line[len - 1] != '\n' && !feof(in.get())) {
      char rest[256];
      if (!fgets(rest, sizeof rest, in.get())) break;
      if (strchr(rest, '\n')) break;
    }
    line[9] = '\0';
    read.column[i] = atoi(line);
  }
  map = read;
  return 1;
}

namespace {

const size_t field_max[4] = {CSV_NAME_MAX, CSV_NAME_MAX, CSV_NUMBER_MAX, CSV_DESCRIPTION_MAX};

std::string &row_field(csv_row &row, int i) {
  switch (i) {
    case 0: return row.first_name;
    case 1: return row.last_name;
    case 2: return row.number;
    default: return row.description;
  }
}

// A quote closes a quoted field when a comma or the end of the line follows
// it (a carriage return of a CRLF line counts as the end).
bool closing_quote(const char *line, size_t len, size_t i) {
  if (i + 1 == len || line[i + 1] == ',') return true;
  return line[i + 1] == '\r' && i + 2 == len;
}

}  // namespace

void csv_parse_line(const char *line, size_t len, const csv_column_map &map, csv_row &row) {
  row = csv_row();
  int highest = *std::max_element(map.column, map.column + 4);
  size_t i = 0;
  for (int col = 1; col <= highest; col++) {
    std::string field;
    if (i < len && line[i] == '"') {
      for (i++; i < len; i++) {
        if (line[i] == '"' && closing_quote(line, len, i)) {
          i++;
          break;
        }
        field += line[i];
      }
    }
    while (i < len && line[i] != ',') field += line[i++];
    for (int f = 0; f < 4; f++)
      if (map.column[f] == col) row_field(row, f) = field.substr(0, field_max[f]);
    if (i >= len) break;
    i++;  // the comma
  }
}

// ---------------------------------------------------------------------------
// 2. Import
// ---------------------------------------------------------------------------

namespace {

// Reads the next line of at most CSV_LINE_MAX bytes without its line end:
// "\n", or "\r\n" as files written on other systems end their lines.
bool next_line(FILE *in, char *buf, size_t &len) {
  if (!fgets(buf, CSV_LINE_MAX + 1, in)) return false;
  len = strlen(buf);
  if (len > 0 && buf[len - 1] == '\n') {
    len--;
    if (len > 0 && buf[len - 1] == '\r') len--;
  }
  return true;
}

void touch(const std::string &path) {
  int fd = gw_open_regular(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
}

void empty_file(const std::string &path) {
  int fd = gw_open_regular(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
}

bool has_digit(const std::string &text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); });
}

std::string blanked(std::string text) {
  for (char &c : text)
    if (c == '\n' || c == '\r' || c == '"') c = ' ';
  return text;
}

}  // namespace

csv_import_result csv_import(address_book &ab, const csv_paths &paths, int *added) {
  csv_column_map map;
  if (!csv_read_column_map(paths.column_map.c_str(), map)) return CSV_IMPORT_NO_MAP;
  int count = 0;
  gw_unique_file in(open_plain_for_reading(paths.upload.c_str()));
  if (in) {
    char buf[CSV_LINE_MAX + 1];
    size_t len;
    csv_row row;
    while (next_line(in.get(), buf, len)) {
      csv_parse_line(buf, len, map, row);
      csv_import_result bad = CSV_IMPORT_DONE;
      if (row.first_name.empty() || row.number.empty())
        bad = CSV_IMPORT_EMPTY_FIELD;
      else if (row.first_name[0] == ' ' || row.number[0] == ' ')
        bad = CSV_IMPORT_LEADING_BLANK;
      if (bad != CSV_IMPORT_DONE) {
        touch(bad == CSV_IMPORT_EMPTY_FIELD ? paths.empty_marker : paths.space_marker);
        in.reset();
        empty_file(paths.upload);
        if (added) *added = 0;
        return bad;
      }
    }
    rewind(in.get());
    ab_bulk_begin(ab);
    ab_batch batch(ab);
    while (next_line(in.get(), buf, len)) {
      csv_parse_line(buf, len, map, row);
      if (!has_digit(row.number)) continue;
      batch.add(blanked(row.first_name + " " + row.last_name), blanked(row.number), blanked(row.description));
    }
    count = batch.finish();
    ab_bulk_end(ab);
  }
  if (added) *added = count;
  return CSV_IMPORT_DONE;
}

void csv_finish_import(const csv_paths &paths) {
  empty_file(paths.upload);
  unlink(paths.column_map.c_str());
}

// ---------------------------------------------------------------------------
// 3. Export
// ---------------------------------------------------------------------------

namespace {

void put(FILE *f, std::string_view text) {
  if (!text.empty()) fwrite(text.data(), 1, text.size(), f);
}

// The export file's lines, streamed: the book is never copied whole. The
// lines are gathered into large writes, and the entries some lines ahead
// are fetched while one is written.
bool write_export(FILE *f, void *ctx) {
  const address_book &ab = *static_cast<const address_book *>(ctx);
  std::string text = "Firstname,Lastname,Description,Phone-Number\r\n";
  constexpr size_t CAPACITY = 1 << 16;
  text.reserve(CAPACITY + 4096);
  std::vector<const ab_entry *> listing = ab_listing(ab);
  constexpr size_t AHEAD = 8;
  for (size_t i = 0; i < listing.size(); i++) {
    if (i + 2 * AHEAD < listing.size()) ab_prefetch_head(listing[i + 2 * AHEAD]);
    if (i + AHEAD < listing.size()) ab_prefetch_rest(listing[i + AHEAD]);
    const ab_entry *e = listing[i];
    std::string_view name = ab_name_view(ab, e);
    size_t blank = name.find(' ');
    text.append(name.substr(0, blank));
    text += ',';
    if (blank != std::string_view::npos) text.append(name.substr(blank + 1));
    text += ',';
    size_t from = text.size();
    text.append(e->description_view());
    for (size_t k = from; k < text.size(); k++)
      if (text[k] == '\r' || text[k] == '\n') text[k] = ' ';
    text += ',';
    text.append(ab_number_view(ab, e));
    text += "\r\n";
    if (text.size() >= CAPACITY) {
      put(f, text);
      text.clear();
    }
  }
  put(f, text);
  return true;
}

}  // namespace

int csv_write_export(const address_book &ab, const char *path) {
  return gw_replace_file_by(path, 0644, write_export, const_cast<address_book *>(&ab));
}

csv_export_result csv_export(const address_book &ab, const csv_paths &paths, int (*run_shell)(const char *line)) {
  std::string timeout;
  if (gw_read_file(paths.http_timeout.c_str(), timeout) == 0) {
    std::string first = timeout.substr(0, timeout.find('\n'));
    if (gw_write_file(paths.saved_http_timeout.c_str(), first.data(), first.size()) != 0) return CSV_EXPORT_FATAL;
    gw_write_file(paths.http_timeout.c_str(), "3600", 4);
  }
  std::string location = paths.export_file + "\n";
  if (gw_replace_file(paths.location_file.c_str(), location.data(), location.size(), 0644) != 0)
    return CSV_EXPORT_NO_REPLY;
  csv_write_export(ab, paths.export_file.c_str());
  run_shell(paths.tar_script.c_str());
  return CSV_EXPORT_DONE;
}
