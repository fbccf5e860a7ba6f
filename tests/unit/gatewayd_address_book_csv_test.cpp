// CSV import and export of the address book: the column map, the row parser
// (quoted fields, unmapped and surplus columns, field sizes), the validation
// markers, the import pass and the bytes of the export with its web time-out
// files and archive script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "address_book.h"
#include "address_book_csv.h"
#include "test_files.h"

namespace {

csv_column_map map_of(int first, int last, int number, int description) {
  csv_column_map m;
  m.column[0] = first;
  m.column[1] = last;
  m.column[2] = number;
  m.column[3] = description;
  return m;
}

csv_row parse(const std::string &line, const csv_column_map &m) {
  csv_row row;
  row.first_name = "stale";
  csv_parse_line(line.data(), line.size(), m, row);
  return row;
}

TEST(CsvParse, FieldsQuotesAndColumns) {
  struct {
    const char *line;
    csv_column_map map;
    const char *first, *last, *number, *description;
  } cases[] = {
      {"John,Smith,555", map_of(1, 2, 3, 0), "John", "Smith", "555", ""},
      {"\"John\",\"Smith\",\"555 123\"", map_of(1, 2, 3, 0), "John", "Smith", "555 123", ""},
      {"Ann,1,\"tall, dark\",x", map_of(1, 0, 2, 3), "Ann", "", "1", "tall, dark"},
      // Columns in another order, unmapped ones dropped.
      {"skip,555,Lee,notes,more", map_of(3, 0, 2, 4), "Lee", "", "555", "notes"},
      // A quote inside a field stays; only the enclosing ones go.
      {"\"say \"hi\" now\",2", map_of(1, 0, 2, 0), "say \"hi\" now", "", "2", ""},
      {"O\"Neil,3", map_of(1, 0, 2, 0), "O\"Neil", "", "3", ""},
      // Missing columns are empty; a trailing comma makes an empty column.
      {"Solo", map_of(1, 2, 3, 4), "Solo", "", "", ""},
      {"a,b,", map_of(1, 2, 3, 0), "a", "b", "", ""},
      // The carriage return of a CRLF line stays with the last field.
      {"\"Kim\",\"77\"\r", map_of(1, 0, 2, 0), "Kim", "", "77\r", ""},
      // One column may fill two fields.
      {"same", map_of(1, 1, 0, 0), "same", "same", "", ""},
      {"x,y", map_of(0, 0, 0, 0), "", "", "", ""},
  };
  for (auto &c : cases) {
    csv_row row = parse(c.line, c.map);
    EXPECT_EQ(c.first, row.first_name) << c.line;
    EXPECT_EQ(c.last, row.last_name) << c.line;
    EXPECT_EQ(c.number, row.number) << c.line;
    EXPECT_EQ(c.description, row.description) << c.line;
  }
}

TEST(CsvParse, FieldsAreCutToTheirSizes) {
  std::string line = std::string(60, 'f') + "," + std::string(60, 'l') + "," + std::string(60, '5') + "," +
                     std::string(250, 'd');
  csv_row row = parse(line, map_of(1, 2, 3, 4));
  EXPECT_EQ(std::string(50, 'f'), row.first_name);
  EXPECT_EQ(std::string(50, 'l'), row.last_name);
  EXPECT_EQ(std::string(50, '5'), row.number);
  EXPECT_EQ(std::string(200, 'd'), row.description);
}

TEST(CsvColumnMap, Lines) {
  scratch_dir dir;
  csv_column_map m = map_of(9, 9, 9, 9);
  EXPECT_EQ(0, csv_read_column_map(dir.file("none").c_str(), m));
  EXPECT_EQ(9, m.column[0]);
  write_text(dir.file("map"), "2\n1\n");
  EXPECT_EQ(1, csv_read_column_map(dir.file("map").c_str(), m));
  EXPECT_EQ(2, m.column[0]);
  EXPECT_EQ(1, m.column[1]);
  EXPECT_EQ(0, m.column[2]);
  EXPECT_EQ(0, m.column[3]);
  // Only the first nine characters of a line count.
  write_text(dir.file("map"), "0000000034\n3\n4\n5\n6\n");
  csv_read_column_map(dir.file("map").c_str(), m);
  EXPECT_EQ(3, m.column[0]);
  EXPECT_EQ(3, m.column[1]);
  EXPECT_EQ(4, m.column[2]);
  EXPECT_EQ(5, m.column[3]);
}

// ---------------------------------------------------------------------------
// Import and export against a book in a scratch directory
// ---------------------------------------------------------------------------

struct csv_fixture : testing::Test {
  scratch_dir dir;
  address_book ab;
  csv_paths paths;
  std::string msg;

  void SetUp() override {
    ab.paths.dir = dir.path();
    paths.upload = dir.file("AddressBook.csv");
    paths.column_map = dir.file("csv_frmt.dat");
    paths.empty_marker = dir.file("csv_empty_err");
    paths.space_marker = dir.file("csv_lsp_err");
    paths.export_file = dir.file("TG_Address_Book.csv");
    paths.http_timeout = dir.file("httptimeout");
    paths.saved_http_timeout = dir.file("tmp_httptimeout");
    paths.location_file = dir.file("csv_export_file_location_file");
    paths.tar_script = dir.file("create_address_book_tar");
    write_text(paths.tar_script, "#!/bin/sh\ncp " + paths.location_file + " " + dir.file("script_ran") + "\n");
    chmod(paths.tar_script.c_str(), 0755);
  }

  std::vector<std::string> listing() {
    std::vector<std::string> out;
    ab_for_each(ab, [&](const ab_entry *e) {
      out.push_back(ab_entry_name(ab, e) + "|" + ab_entry_number(ab, e) + "|" + e->description());
    });
    return out;
  }
};

TEST_F(csv_fixture, ImportRows) {
  write_text(paths.column_map, "1\n2\n3\n4\n");
  write_text(paths.upload,
             "First,Last,Phone,Notes\n"
             "\"John\",\"Smith\",\"555 123\",\"likes tea, not coffee\"\n"
             "Ann,,12,say \"hi\"\r\n"
             "Bob,Brown,no digits,x\n"
             "John,Smith,555 123,again\n"
             "Cy,Dee,777,last line without end");
  int added = -1;
  EXPECT_EQ(CSV_IMPORT_DONE, csv_import(ab, paths, &added));
  EXPECT_EQ(3, added);
  EXPECT_EQ((std::vector<std::string>{"Ann |12|say  hi ", "Cy Dee|777|last line without end",
                                      "John Smith|555 123|likes tea, not coffee"}),
            listing());
  EXPECT_FALSE(file_exists(paths.empty_marker));
  EXPECT_FALSE(file_exists(paths.space_marker));
}

// A file with CRLF line ends imports exactly what the same file with LF line
// ends imports: the carriage return is part of the line end, not of the last
// field (the number here).
TEST_F(csv_fixture, CrlfLinesImportAsLfLines) {
  const char *rows[] = {"Firstname,Lastname,Description,Phone-Number", "John,Smith,desk,5551234",
                        "Ann,Lee,\"a, b\",\"5550000\"", "Cy,Dee,,777"};
  std::vector<std::string> seen[2];
  for (int crlf = 0; crlf < 2; crlf++) {
    address_book book;
    book.paths.dir = dir.path() + (crlf ? "/crlf" : "/lf");
    mkdir(book.paths.dir.c_str(), 0755);
    std::string text;
    for (const char *r : rows) text += std::string(r) + (crlf ? "\r\n" : "\n");
    write_text(paths.column_map, "1\n2\n4\n3\n");
    write_text(paths.upload, text);
    int added = -1;
    EXPECT_EQ(CSV_IMPORT_DONE, csv_import(book, paths, &added));
    EXPECT_EQ(3, added);
    ab_for_each(book, [&](const ab_entry *e) {
      seen[crlf].push_back(ab_entry_name(book, e) + "|" + ab_entry_number(book, e) + "|" + e->description());
    });
  }
  EXPECT_EQ((std::vector<std::string>{"Ann Lee|5550000|a, b", "Cy Dee|777|", "John Smith|5551234|desk"}), seen[1]);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(csv_fixture, ImportKeyedByNumber) {
  ab.sort_mode = 1;
  ab.keys = ab_key_map(ab_key_less{1});
  write_text(paths.column_map, "2\n3\n1\n");
  write_text(paths.upload, "9,Zoe,Ray\n1,Al,Bo\n");
  EXPECT_EQ(CSV_IMPORT_DONE, csv_import(ab, paths));
  EXPECT_EQ((std::vector<std::string>{"Al Bo|1|", "Zoe Ray|9|"}), listing());
}

TEST_F(csv_fixture, InvalidRowsImportNothing) {
  struct {
    const char *upload;
    csv_import_result result;
    bool empty_marker;
  } cases[] = {
      {"Ann,1\n,2\n", CSV_IMPORT_EMPTY_FIELD, true},
      {"Ann,1\nBob,\n", CSV_IMPORT_EMPTY_FIELD, true},
      {"Ann,1\n Bob,2\n", CSV_IMPORT_LEADING_BLANK, false},
      {"Ann, 1\n", CSV_IMPORT_LEADING_BLANK, false},
      {"Ann,1\n\n", CSV_IMPORT_EMPTY_FIELD, true},
  };
  for (auto &c : cases) {
    unlink(paths.empty_marker.c_str());
    unlink(paths.space_marker.c_str());
    write_text(paths.column_map, "1\n0\n2\n");
    write_text(paths.upload, c.upload);
    EXPECT_EQ(c.result, csv_import(ab, paths)) << c.upload;
    EXPECT_EQ(c.empty_marker, file_exists(paths.empty_marker)) << c.upload;
    EXPECT_EQ(!c.empty_marker, file_exists(paths.space_marker)) << c.upload;
    EXPECT_EQ("", read_text(paths.upload)) << c.upload;
    EXPECT_EQ(0, ab.entry_count) << c.upload;
  }
}

TEST_F(csv_fixture, ImportWithoutMapDoesNothing) {
  write_text(paths.upload, "Ann,1\n");
  EXPECT_EQ(CSV_IMPORT_NO_MAP, csv_import(ab, paths));
  EXPECT_EQ(0, ab.entry_count);
  EXPECT_EQ("Ann,1\n", read_text(paths.upload));
}

TEST_F(csv_fixture, ImportStopsAtTheEntryLimit) {
  for (int i = 0; i < AB_MAX_ENTRIES - 1; i++) ab_add_entry(ab, "n" + std::to_string(i), "1", "", msg);
  write_text(paths.column_map, "1\n0\n2\n");
  write_text(paths.upload, "a,1\nb,2\nc,3\n");
  int added = 0;
  EXPECT_EQ(CSV_IMPORT_DONE, csv_import(ab, paths, &added));
  EXPECT_EQ(1, added);
  EXPECT_EQ(AB_MAX_ENTRIES, ab.entry_count);
}

// An import into an empty book puts its rows in together; the book it makes
// is the one adding them one by one makes, in both keyings: rows repeating a
// name and number (in another case too), names differing only in case (the
// first row gives the text), a row that may not be stored (a separator),
// and the entry limit reached part way (repeats do not count).
TEST_F(csv_fixture, ImportIntoAnEmptyBookMatchesAddingRowsOneByOne) {
  const char *rows[][3] = {
      {"bob", "2", "x"}, {"Bob", "1", "y"},  {"BOB", "2", "repeat"}, {"al", "9", ""},  {"Al", "9", "repeat"},
      {"zed", "5", "z"}, {"b^|^o", "7", ""}, {"ZED", "4", "w"},      {"carl", "3", ""}, {"dora", "8", ""},
      {"Eve", "6", ""},
  };
  std::string upload;
  for (auto &r : rows) {
    upload += std::string(r[0]) + ",," + r[1] + "," + r[2] + "\n";
  }
  auto dump = [](const address_book &b) {
    std::string out;
    ab_for_each(b, [&](const ab_entry *e) { out += e->key() + "/" + e->second() + "/" + e->description() + "\n"; });
    return out + std::to_string(b.entry_count);
  };
  for (int mode = 0; mode < 2; mode++) {
    for (int limit : {100, 6, 0}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", limit " + std::to_string(limit));
      address_book imported;
      imported.paths.dir = dir.path();
      imported.sort_mode = mode;
      imported.keys = ab_key_map(ab_key_less{mode});
      imported.max_entries = limit;
      write_text(paths.column_map, "1\n2\n3\n4\n");
      write_text(paths.upload, upload);
      int added = -1;
      EXPECT_EQ(CSV_IMPORT_DONE, csv_import(imported, paths, &added));

      address_book expected;
      expected.sort_mode = mode;
      expected.keys = ab_key_map(ab_key_less{mode});
      expected.max_entries = limit;
      int count = 0;
      for (auto &r : rows) {
        if (ab_add_entry(expected, std::string(r[0]) + " ", r[1], r[2], msg)) count++;
      }
      EXPECT_EQ(dump(expected), dump(imported));
      EXPECT_EQ(count, added);
      EXPECT_EQ(limit == 0 ? 0 : limit == 6 ? 6 : mode == 0 ? 8 : 10, added);
    }
  }
}

TEST_F(csv_fixture, ExportBytesAndTimeoutFiles) {
  ab_add_entry(ab, "Mary Ann Lee", "555", "two\r\nlines", msg);
  ab_add_entry(ab, "bob", "12", "", msg);
  ab_add_entry(ab, "Zed ", "9", "d", msg);
  write_text(paths.http_timeout, "600\nrest");
  EXPECT_EQ(CSV_EXPORT_DONE, csv_export(ab, paths));
  EXPECT_EQ("Firstname,Lastname,Description,Phone-Number\r\n"
            "bob,,,12\r\n"
            "Mary,Ann Lee,two  lines,555\r\n"
            "Zed,,d,9\r\n",
            read_text(paths.export_file));
  EXPECT_EQ("600", read_text(paths.saved_http_timeout));
  EXPECT_EQ("3600", read_text(paths.http_timeout));
  EXPECT_EQ(paths.export_file + "\n", read_text(paths.location_file));
  EXPECT_EQ(paths.export_file + "\n", read_text(dir.file("script_ran")));
}

// An export larger than one write (about 200 kB), against its lines built
// one by one from the listing.
TEST_F(csv_fixture, LargeExportMatchesTheListingLineByLine) {
  std::string expected = "Firstname,Lastname,Description,Phone-Number\r\n";
  for (int i = 0; i < 2000; i++) {
    std::string description = "note " + std::to_string(i) + (i % 3 ? " with\r\na break" : "") + std::string(40, 'd');
    std::string name = (i % 2 ? "First" : "last") + std::to_string(i * 7919 % 2000) + (i % 4 ? " Middle Last" : "");
    ASSERT_NE(nullptr, ab_add_entry(ab, name, "+49" + std::to_string(i), description, msg));
  }
  ab_for_each(ab, [&](const ab_entry *e) {
    std::string name = ab_entry_name(ab, e), description = e->description();
    for (char &c : description)
      if (c == '\r' || c == '\n') c = ' ';
    size_t blank = name.find(' ');
    expected += name.substr(0, blank) + "," + (blank == std::string::npos ? "" : name.substr(blank + 1)) + "," +
                description + "," + ab_entry_number(ab, e) + "\r\n";
  });
  ASSERT_GT(expected.size(), 150000u);
  EXPECT_EQ(CSV_EXPORT_DONE, csv_export(ab, paths));
  EXPECT_EQ(expected, read_text(paths.export_file));
}

TEST_F(csv_fixture, ExportInNumberModeListsByNumber) {
  ab.sort_mode = 1;
  ab.keys = ab_key_map(ab_key_less{1});
  ab_add_entry(ab, "A B", "2", "", msg);
  ab_add_entry(ab, "C", "10", "", msg);
  EXPECT_EQ(CSV_EXPORT_DONE, csv_export(ab, paths));
  EXPECT_FALSE(file_exists(paths.saved_http_timeout));
  EXPECT_EQ("Firstname,Lastname,Description,Phone-Number\r\nC,,,10\r\nA,B,,2\r\n", read_text(paths.export_file));
}

TEST_F(csv_fixture, ExportFailures) {
  csv_paths p = paths;
  p.location_file = dir.file("missing/location");
  EXPECT_EQ(CSV_EXPORT_NO_REPLY, csv_export(ab, p));
  EXPECT_FALSE(file_exists(p.export_file));
  p = paths;
  write_text(p.http_timeout, "600");
  p.saved_http_timeout = dir.file("missing/tmp_httptimeout");
  EXPECT_EQ(CSV_EXPORT_FATAL, csv_export(ab, p));
  EXPECT_EQ("600", read_text(p.http_timeout));
  // An export file that cannot be created still gives the reply.
  p = paths;
  p.export_file = dir.file("missing/export.csv");
  EXPECT_EQ(CSV_EXPORT_DONE, csv_export(ab, p));
}

// The upload, the map, the markers and the export sit where the web front
// end writes: a symbolic link planted at any of them must not let the server
// read, truncate, create or overwrite the file it points at.
TEST_F(csv_fixture, LinksAreNeitherFollowedNorWrittenThrough) {
  scratch_dir elsewhere;
  std::string victim = elsewhere.file("victim");
  const std::string victim_text = "Eve,Intruder,999\n";
  write_text(victim, victim_text);
  write_text(paths.column_map, "1\n2\n3\n");

  // An upload that is a link: nothing imported; after the import the link is
  // left as it is and its target keeps every byte.
  ASSERT_EQ(0, symlink(victim.c_str(), paths.upload.c_str()));
  int added = -1;
  EXPECT_EQ(CSV_IMPORT_DONE, csv_import(ab, paths, &added));
  EXPECT_EQ(0, added);
  csv_finish_import(paths);
  EXPECT_EQ(victim_text, read_text(victim));
  EXPECT_TRUE(listing().empty());

  // A column map that is a link is not read.
  unlink(paths.upload.c_str());
  write_text(paths.upload, "Ann,Lee,12\n");
  std::string map_elsewhere = elsewhere.file("map");
  write_text(map_elsewhere, "1\n2\n3\n");
  unlink(paths.column_map.c_str());
  ASSERT_EQ(0, symlink(map_elsewhere.c_str(), paths.column_map.c_str()));
  EXPECT_EQ(CSV_IMPORT_NO_MAP, csv_import(ab, paths));
  EXPECT_EQ("1\n2\n3\n", read_text(map_elsewhere));
  unlink(paths.column_map.c_str());

  // A marker that is a dangling link does not create its target, and an
  // invalid upload behind a link is not emptied.
  write_text(paths.column_map, "1\n2\n3\n");
  std::string invalid = elsewhere.file("invalid");
  write_text(invalid, ",,\n");
  unlink(paths.upload.c_str());
  ASSERT_EQ(0, symlink(invalid.c_str(), paths.upload.c_str()));
  EXPECT_EQ(CSV_IMPORT_DONE, csv_import(ab, paths));
  EXPECT_EQ(",,\n", read_text(invalid));
  unlink(paths.upload.c_str());
  write_text(paths.upload, ",,\n");
  ASSERT_EQ(0, symlink(elsewhere.file("made").c_str(), paths.empty_marker.c_str()));
  EXPECT_EQ(CSV_IMPORT_EMPTY_FIELD, csv_import(ab, paths));
  EXPECT_FALSE(file_exists(elsewhere.file("made")));
  EXPECT_EQ("", read_text(paths.upload));  // a plain upload is still emptied

  // The export replaces links at the export and location paths by its own
  // files; the targets stay as they were.
  std::string msg;
  ab_add_entry(ab, "Bo Ek", "5", "", msg);
  ASSERT_EQ(0, symlink(victim.c_str(), paths.export_file.c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), paths.location_file.c_str()));
  EXPECT_EQ(CSV_EXPORT_DONE, csv_export(ab, paths));
  EXPECT_EQ(victim_text, read_text(victim));
  struct stat st;
  ASSERT_EQ(0, lstat(paths.export_file.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ("Firstname,Lastname,Description,Phone-Number\r\nBo,Ek,,5\r\n", read_text(paths.export_file));
  EXPECT_EQ(paths.export_file + "\n", read_text(paths.location_file));
}

}  // namespace
