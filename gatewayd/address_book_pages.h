// address_book_pages: the response-file layouts of the address-book queries
// (entry pages with their length-prefixed records and trailer, the group
// list, the number and name lookups). Callers open and truncate the file;
// these only write to it and keep the remembered trailer counts of the book.
#pragma once

#include <stdio.h>

#include <string>

#include "address_book.h"

// Entries per page.
constexpr int AB_PAGE_SIZE = 10;

// One entry record: its length, then "^|^" name "^|^" number "^|^"
// description "^|^" (name first whatever keys the book).
void ab_write_entry_record(const address_book &ab, FILE *out, const ab_entry *e);

// The trailer record: its length, then "^|^MAX_ELEMENTS=" and count.
void ab_write_trailer(FILE *out, int count);

// Entries at positions start..start+9 of the whole book (start below 1 is 1),
// then the trailer with the number of entries.
void ab_page_book(const address_book &ab, FILE *out, int start);

// Entries whose key begins with search (without regard to case), positions
// start..start+9, then the trailer. For start 0 or 1 every match is counted
// and the count is remembered for the following pages; 0 is returned when
// nothing matched (and nothing is written). Otherwise the trailer carries the
// remembered count and 1 is returned.
int ab_page_search(address_book &ab, FILE *out, const std::string &search, int start);

// Group names at positions start..start+9, never past floor(start/10)*10+10,
// one per line, then the line "MAX_ELEMENTS=" and the number of groups.
void ab_page_groups(const address_book &ab, FILE *out, int start);

// Members of the group at positions start..start+9, then the trailer with
// the member count (remembered as the last count). A missing group writes
// only the trailer with the last count and returns 0; otherwise 1.
// With search_form (the request with an unused middle field) the trailer is
// 0 for start 1 and otherwise the count remembered from the last search.
int ab_page_group(address_book &ab, FILE *out, const std::string &group, int start, bool search_form);

// Lines of name "^|^" number "^|^" description "^|^" for every entry whose
// number equals number byte by byte, in listing order; the count.
int ab_write_number_lookup(const address_book &ab, FILE *out, const std::string &number);

// Lines of number "^|^" name "^|^" description "^|^" for every entry whose
// name equals name byte by byte, in listing order; the count.
int ab_write_name_lookup(const address_book &ab, FILE *out, const std::string &name);
