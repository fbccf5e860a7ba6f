// book_bench: the address book's operations in process, each beside the same
// operation on an indexed SQLite table holding the same entries, at 2,000,
// 20,000 and 200,000 entries (the entry limit lifted for the last). Every
// operation is timed one by one, in CPU time of the thread (so that a busy
// machine's scheduling does not show as the operation's cost); the counters
// p50_us and p99_us are the median and the 99th percentile of those times in
// microseconds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "address_book.h"
#include "address_book_pages.h"
#include "address_book_csv.h"

namespace {

// ---------------------------------------------------------------------------
// Entries, timing and the scratch directory
// ---------------------------------------------------------------------------

// Full-length entries: 50-byte name and number, 200-byte description. Names
// start with three letters so that a three-letter prefix finds a few dozen.
struct sample_entry {
  std::string name, number, description;
};

std::string padded(std::string text, size_t len, char fill) {
  if (text.size() < len) text.append(len - text.size(), fill);
  return text.substr(0, len);
}

const std::vector<sample_entry> &entries(size_t n) {
  static std::vector<sample_entry> all;
  if (all.size() < n) {
    std::mt19937 rng(17);
    all.clear();
    for (size_t i = 0; i < 200000; i++) {
      std::string name;
      for (int k = 0; k < 3; k++) name += static_cast<char>((k == 0 ? 'A' : 'a') + rng() % 26);
      name += " " + std::to_string(i);
      all.push_back({padded(name + " ", 50, 'x'), padded("+49" + std::to_string(1700000000 + i * 7), 50, '0'),
                     padded("description of entry " + std::to_string(i) + " ", 200, 'd')});
    }
    std::shuffle(all.begin(), all.end(), rng);
  }
  return all;
}

double now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Collects the time of each operation and reports its median and 99th
// percentile as counters.
struct op_times {
  std::vector<double> us;
  template <typename F>
  void time(F op) {
    double t0 = now_us();
    op();
    us.push_back(now_us() - t0);
  }
  void report(benchmark::State &state) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

// A fresh directory on tmpfs where there is one (as /var is on the board).
struct scratch {
  std::string dir;
  scratch() {
    char pattern[] = "/dev/shm/book_bench.XXXXXX";
    char fallback[] = "/tmp/book_bench.XXXXXX";
    char *made = mkdtemp(pattern);
    if (!made) made = mkdtemp(fallback);
    dir = made ? made : "/tmp";
  }
  ~scratch() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "book_bench: cannot remove %s\n", dir.c_str());
  }
  std::string file(const char *name) const { return dir + "/" + name; }
};

constexpr int GROUPS = 50;

// A book of the first n sample entries in 50 groups (each entry in one).
void fill_book(address_book &ab, const scratch &s, size_t n) {
  ab.paths.dir = s.dir;
  ab.paths.init_marker = s.file("init_address_book");
  ab.max_entries = static_cast<int>(n) + 1;
  std::string msg;
  char name[16];
  for (int g = 0; g < GROUPS; g++) {
    snprintf(name, sizeof name, "group%02d", g);
    ab_create_group(ab, name, msg);
  }
  const auto &all = entries(n);
  for (size_t i = 0; i < n; i++) {
    ab_entry *e = ab_add_entry(ab, all[i].name, all[i].number, all[i].description, msg);
    snprintf(name, sizeof name, "group%02d", static_cast<int>(i % GROUPS));
    ab_add_member_by_name(ab, name, e, msg);
  }
}

// The same book as gatewayd holds it after a start-up load (how the
// appliance's book comes to be at every boot, and after a sort change): the
// book of fill_book saved and read back, its entries laid out in memory in
// the order of the file. fill_book's own book has them in the shuffled order
// they were added in.
void load_book(address_book &ab, const scratch &s, size_t n) {
  {
    address_book added;
    fill_book(added, s, n);
    ab_write_out(added);
  }
  ab.paths.dir = s.dir;
  ab.paths.init_marker = s.file("init_address_book");
  ab.max_entries = static_cast<int>(n) + 1;
  ab_load_at_startup(ab);
}

// The same entries in an SQLite table with the indexes the queries need.
struct sql_book {
  sqlite3 *db = nullptr;
  explicit sql_book(size_t n) {
    sqlite3_open(":memory:", &db);
    exec("CREATE TABLE book(name TEXT COLLATE NOCASE, number TEXT, description TEXT, grp INTEGER)");
    insert(n);
    exec("CREATE INDEX book_name ON book(name, number)");
    exec("CREATE INDEX book_number ON book(number)");
  }
  ~sql_book() { sqlite3_close(db); }
  void exec(const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      fprintf(stderr, "book_bench: %s: %s\n", sql, err);
      sqlite3_free(err);
    }
  }
  void insert(size_t n) {
    const auto &all = entries(n);
    exec("BEGIN");
    sqlite3_stmt *st;
    sqlite3_prepare_v2(db, "INSERT INTO book VALUES(?,?,?,?)", -1, &st, nullptr);
    for (size_t i = 0; i < n; i++) {
      sqlite3_bind_text(st, 1, all[i].name.data(), static_cast<int>(all[i].name.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, all[i].number.data(), static_cast<int>(all[i].number.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, all[i].description.data(), static_cast<int>(all[i].description.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(st, 4, static_cast<int>(i % GROUPS) + 1);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("COMMIT");
  }
};

// Runs a prepared query with its text parameters and writes every row as the
// book's page writer would: the length-prefixed record.
void run_query(sqlite3_stmt *st, FILE *out, const std::vector<std::string> &params, int int_param = -1) {
  int k = 1;
  for (const std::string &p : params) sqlite3_bind_text(st, k++, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
  if (int_param >= 0) sqlite3_bind_int(st, k, int_param);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string text = "^|^";
    for (int c = 0; c < 3; c++) {
      text += reinterpret_cast<const char *>(sqlite3_column_text(st, c));
      text += "^|^";
    }
    fprintf(out, "%zu%s", text.size(), text.c_str());
  }
  sqlite3_reset(st);
}

size_t arg_n(const benchmark::State &state) { return static_cast<size_t>(state.range(0)); }

// ---------------------------------------------------------------------------
// Page, prefix search, number lookup
// ---------------------------------------------------------------------------

void book_page(benchmark::State &state) {
  scratch s;
  address_book ab;
  fill_book(ab, s, arg_n(state));
  FILE *out = fopen(s.file("RESPONSE_FILE").c_str(), "w");
  std::mt19937 rng(1);
  op_times t;
  for (auto _ : state) {
    int start = static_cast<int>(rng() % arg_n(state)) + 1;
    t.time([&] {
      rewind(out);
      ab_page_book(ab, out, start);
      fflush(out);
    });
  }
  fclose(out);
  t.report(state);
}

void sqlite_page(benchmark::State &state) {
  scratch s;
  sql_book db(arg_n(state));
  sqlite3_stmt *st;
  sqlite3_prepare_v2(db.db, "SELECT name, number, description FROM book ORDER BY name, number "
                     "LIMIT 10 OFFSET ?", -1, &st, nullptr);
  FILE *out = fopen(s.file("RESPONSE_FILE").c_str(), "w");
  std::mt19937 rng(1);
  op_times t;
  for (auto _ : state) {
    int start = static_cast<int>(rng() % arg_n(state));
    t.time([&] {
      rewind(out);
      run_query(st, out, {}, start);
      fprintf(out, "18^|^MAX_ELEMENTS=%zu", arg_n(state));
      fflush(out);
    });
  }
  sqlite3_finalize(st);
  fclose(out);
  t.report(state);
}

void book_search(benchmark::State &state) {
  scratch s;
  address_book ab;
  fill_book(ab, s, arg_n(state));
  FILE *out = fopen(s.file("RESPONSE_FILE").c_str(), "w");
  const auto &all = entries(arg_n(state));
  std::mt19937 rng(2);
  op_times t;
  for (auto _ : state) {
    std::string prefix = all[rng() % arg_n(state)].name.substr(0, 3);
    t.time([&] {
      rewind(out);
      ab_page_search(ab, out, prefix, 1);
      fflush(out);
    });
  }
  fclose(out);
  t.report(state);
}

void sqlite_search(benchmark::State &state) {
  scratch s;
  sql_book db(arg_n(state));
  db.exec("PRAGMA case_sensitive_like = OFF");
  sqlite3_stmt *page, *count;
  sqlite3_prepare_v2(db.db, "SELECT name, number, description FROM book WHERE name LIKE ?1 || '%' "
                     "ORDER BY name, number LIMIT 10", -1, &page, nullptr);
  sqlite3_prepare_v2(db.db, "SELECT count(*) FROM book WHERE name LIKE ?1 || '%'", -1, &count, nullptr);
  FILE *out = fopen(s.file("RESPONSE_FILE").c_str(), "w");
  const auto &all = entries(arg_n(state));
  std::mt19937 rng(2);
  op_times t;
  for (auto _ : state) {
    std::string prefix = all[rng() % arg_n(state)].name.substr(0, 3);
    t.time([&] {
      rewind(out);
      run_query(page, out, {prefix});
      sqlite3_bind_text(count, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_STATIC);
      sqlite3_step(count);
      fprintf(out, "18^|^MAX_ELEMENTS=%d", sqlite3_column_int(count, 0));
      sqlite3_reset(count);
      fflush(out);
    });
  }
  sqlite3_finalize(page);
  sqlite3_finalize(count);
  fclose(out);
  t.report(state);
}

void book_lookup(benchmark::State &state) {
  scratch s;
  address_book ab;
  fill_book(ab, s, arg_n(state));
  FILE *out = fopen(s.file("RESPONSE_FILE").c_str(), "w");
  const auto &all = entries(arg_n(state));
  std::mt19937 rng(3);
  op_times t;
  for (auto _ : state) {
    const std::string &number = all[rng() % arg_n(state)].number;
    t.time([&] {
      rewind(out);
      ab_write_number_lookup(ab, out, number);
      fflush(out);
    });
  }
  fclose(out);
  t.report(state);
}

void sqlite_lookup(benchmark::State &state) {
  scratch s;
  sql_book db(arg_n(state));
  sqlite3_stmt *st;
  sqlite3_prepare_v2(db.db, "SELECT name, number, description FROM book WHERE number = ? "
                     "ORDER BY name", -1, &st, nullptr);
  FILE *out = fopen(s.file("RESPONSE_FILE").c_str(), "w");
  const auto &all = entries(arg_n(state));
  std::mt19937 rng(3);
  op_times t;
  for (auto _ : state) {
    const std::string &number = all[rng() % arg_n(state)].number;
    t.time([&] {
      rewind(out);
      run_query(st, out, {number});
      fflush(out);
    });
  }
  sqlite3_finalize(st);
  fclose(out);
  t.report(state);
}

// ---------------------------------------------------------------------------
// Whole-book operations
// ---------------------------------------------------------------------------

// Each whole-book operation of the book is an object set up once on a book of
// n entries; run_us prepares what one run needs untimed and returns the time
// of the operation itself.
struct whole_book_op {
  virtual ~whole_book_op() = default;
  virtual double run_us() = 0;
};

template <typename F>
double timed_us(F op) {
  double t0 = now_us();
  op();
  return now_us() - t0;
}

// The operations timed one by one at the benchmark's size.
template <typename Op>
void whole_book(benchmark::State &state) {
  Op op(arg_n(state));
  op_times t;
  for (auto _ : state) t.us.push_back(op.run_us());
  t.report(state);
}

struct sort_change_op : whole_book_op {
  scratch s;
  address_book ab;
  explicit sort_change_op(size_t n) {
    load_book(ab, s, n);
    FILE *f = fopen(s.file("sort_status").c_str(), "w");
    fputs("0\n", f);
    fclose(f);
  }
  double run_us() override { return timed_us([&] { ab_change_sort_mode(ab, ab.sort_mode == 0 ? "1" : "0"); }); }
};
void book_sort_change(benchmark::State &state) { whole_book<sort_change_op>(state); }

// SQLite's counterpart: the table keyed by the other field (a new index).
void sqlite_sort_change(benchmark::State &state) {
  sql_book db(arg_n(state));
  bool by_number = false;
  op_times t;
  for (auto _ : state) {
    t.time([&] {
      db.exec("DROP INDEX IF EXISTS book_key");
      db.exec(by_number ? "CREATE INDEX book_key ON book(name, number)"
                        : "CREATE INDEX book_key ON book(number, name)");
    });
    by_number = !by_number;
  }
  t.report(state);
}

template <bool loaded>
struct save_op : whole_book_op {
  scratch s;
  address_book ab;
  explicit save_op(size_t n) { loaded ? load_book(ab, s, n) : fill_book(ab, s, n); }
  double run_us() override { return timed_us([&] { ab_write_out(ab); }); }
};
void book_save(benchmark::State &state) { whole_book<save_op<true>>(state); }
// The same save of the book as it stands after its entries were added one
// by one in shuffled order.
void book_save_added(benchmark::State &state) { whole_book<save_op<false>>(state); }

// The baseline of the save's growth: the very bytes of its book file written
// alone, 64 kB at a time, to a file truncated as the save truncates its own,
// on the same file system (the kernel's share of a save, which grows with the
// bytes and the caches they no longer fit).
struct write_bytes_op : whole_book_op {
  scratch s;
  std::string bytes;
  explicit write_bytes_op(size_t n) {
    {
      address_book ab;
      fill_book(ab, s, n);
      ab_write_out(ab);
    }
    FILE *f = fopen(s.file("Address_Book").c_str(), "r");
    char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, got);
    fclose(f);
  }
  double run_us() override {
    return timed_us([&] {
      FILE *out = fopen(s.file("Address_Book").c_str(), "w");
      for (size_t at = 0; at < bytes.size(); at += 1 << 16)
        fwrite(bytes.data() + at, 1, std::min<size_t>(1 << 16, bytes.size() - at), out);
      fclose(out);
    });
  }
};

// Every row in key order written to a file, as the book's save does.
void sqlite_dump(sql_book &db, const std::string &path, const char *order) {
  std::string sql = std::string("SELECT name, number, description, grp FROM book ORDER BY ") + order;
  sqlite3_stmt *st;
  sqlite3_prepare_v2(db.db, sql.c_str(), -1, &st, nullptr);
  FILE *out = fopen(path.c_str(), "w");
  while (sqlite3_step(st) == SQLITE_ROW)
    fprintf(out, "%s^|^%s^|^%s^|^%d,^|^\n", sqlite3_column_text(st, 0), sqlite3_column_text(st, 1),
            sqlite3_column_text(st, 2), sqlite3_column_int(st, 3));
  fclose(out);
  sqlite3_finalize(st);
}

void sqlite_save(benchmark::State &state) {
  scratch s;
  sql_book db(arg_n(state));
  op_times t;
  for (auto _ : state) t.time([&] { sqlite_dump(db, s.file("Address_Book"), "name, number"); });
  t.report(state);
}

void book_write_bytes(benchmark::State &state) { whole_book<write_bytes_op>(state); }

struct load_op : whole_book_op {
  scratch s;
  size_t n;
  std::string book = s.file("Address_Book"), groups = s.file("groups"), keep = s.file("keep"),
              keep_groups = s.file("keep_groups");
  explicit load_op(size_t entries) : n(entries) {
    {
      address_book ab;
      fill_book(ab, s, n);
      ab_write_out(ab);
    }
    rename(book.c_str(), keep.c_str());
    rename(groups.c_str(), keep_groups.c_str());
  }
  double run_us() override {
    link(keep.c_str(), book.c_str());
    link(keep_groups.c_str(), groups.c_str());
    auto ab = std::make_unique<address_book>();
    ab->paths.dir = s.dir;
    ab->paths.init_marker = s.file("init_address_book");
    ab->max_entries = static_cast<int>(n) + 1;
    return timed_us([&] { ab_load_at_startup(*ab); });
  }
};
void book_load(benchmark::State &state) { whole_book<load_op>(state); }

// SQLite's counterpart of a start-up load: the saved file read line by line
// into a fresh indexed table in one transaction.
void sqlite_load_file(const std::string &path, const char *separator, bool csv) {
  sqlite3 *db;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE book(name TEXT COLLATE NOCASE, number TEXT, description TEXT, grp INTEGER);"
                   "CREATE INDEX book_name ON book(name, number);"
                   "CREATE INDEX book_number ON book(number); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *st;
  sqlite3_prepare_v2(db, "INSERT INTO book VALUES(?,?,?,?)", -1, &st, nullptr);
  FILE *in = fopen(path.c_str(), "r");
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  size_t sep_len = strlen(separator);
  while ((len = getline(&line, &cap, in)) > 0) {
    std::string text(line, static_cast<size_t>(len));
    std::vector<std::string> f;
    size_t pos = 0, hit;
    while (f.size() < 4 && (hit = text.find(separator, pos)) != std::string::npos) {
      f.push_back(text.substr(pos, hit - pos));
      pos = hit + sep_len;
    }
    if (f.size() < 3) continue;
    if (csv) f = {f[0] + " " + f[1], f[3].substr(0, f[3].find('\r')), f[2]};
    for (int k = 0; k < 3; k++) sqlite3_bind_text(st, k + 1, f[k].data(), static_cast<int>(f[k].size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 4, atoi(f.size() > 3 ? f[3].c_str() : "0"));
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  free(line);
  fclose(in);
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void sqlite_load(benchmark::State &state) {
  scratch s;
  {
    sql_book db(arg_n(state));
    sqlite_dump(db, s.file("Address_Book"), "name, number");
  }
  op_times t;
  for (auto _ : state) t.time([&] { sqlite_load_file(s.file("Address_Book"), "^|^", false); });
  t.report(state);
}

// The upload as the form-post program stores it: first name, last name,
// description, number (the export's columns), with its column map.
void write_upload(const scratch &s, size_t n) {
  FILE *f = fopen(s.file("upload.csv").c_str(), "w");
  fputs("Firstname,Lastname,Description,Phone-Number\r\n", f);
  const auto &all = entries(n);
  for (size_t i = 0; i < n; i++) {
    size_t blank = all[i].name.find(' ');
    fprintf(f, "%s,%s,%s,%s\r\n", all[i].name.substr(0, blank).c_str(), all[i].name.substr(blank + 1).c_str(),
            all[i].description.c_str(), all[i].number.c_str());
  }
  fclose(f);
  f = fopen(s.file("csv_frmt.dat").c_str(), "w");
  fputs("1\n2\n4\n3\n", f);
  fclose(f);
}

csv_paths bench_csv_paths(const scratch &s) {
  csv_paths p;
  p.upload = s.file("upload.csv");
  p.column_map = s.file("csv_frmt.dat");
  p.empty_marker = s.file("csv_empty_err");
  p.space_marker = s.file("csv_lsp_err");
  p.export_file = s.file("export.csv");
  return p;
}

struct csv_import_op : whole_book_op {
  scratch s;
  size_t n;
  csv_paths paths;
  explicit csv_import_op(size_t entries) : n(entries) {
    write_upload(s, n);
    paths = bench_csv_paths(s);
  }
  double run_us() override {
    auto ab = std::make_unique<address_book>();
    ab->paths.dir = s.dir;
    ab->max_entries = static_cast<int>(n) + 1;
    return timed_us([&] { csv_import(*ab, paths); });
  }
};
void book_csv_import(benchmark::State &state) { whole_book<csv_import_op>(state); }

void sqlite_csv_import(benchmark::State &state) {
  scratch s;
  write_upload(s, arg_n(state));
  op_times t;
  for (auto _ : state) t.time([&] { sqlite_load_file(s.file("upload.csv"), ",", true); });
  t.report(state);
}

struct csv_export_op : whole_book_op {
  scratch s;
  address_book ab;
  explicit csv_export_op(size_t n) { load_book(ab, s, n); }
  double run_us() override { return timed_us([&] { csv_write_export(ab, s.file("export.csv").c_str()); }); }
};
void book_csv_export(benchmark::State &state) { whole_book<csv_export_op>(state); }

void sqlite_csv_export(benchmark::State &state) {
  scratch s;
  sql_book db(arg_n(state));
  sqlite3_stmt *st;
  sqlite3_prepare_v2(db.db, "SELECT name, number, description FROM book ORDER BY name, number", -1,
                     &st, nullptr);
  op_times t;
  for (auto _ : state) {
    t.time([&] {
      FILE *out = fopen(s.file("export.csv").c_str(), "w");
      fputs("Firstname,Lastname,Description,Phone-Number\r\n", out);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        size_t blank = name.find(' ');
        fprintf(out, "%s,%s,%s,%s\r\n", name.substr(0, blank).c_str(),
                blank == std::string::npos ? "" : name.substr(blank + 1).c_str(), sqlite3_column_text(st, 2),
                sqlite3_column_text(st, 1));
      }
      sqlite3_reset(st);
      fclose(out);
    });
  }
  sqlite3_finalize(st);
  t.report(state);
}

// Sizes: 2,000, 20,000 (the limit) and 200,000 entries. Queries repeat many
// times; whole-book operations 200 times at 2,000 entries (a run takes about
// a millisecond there, and the median of a few such runs, or of runs within
// a tenth of a second, would follow the machine's moment), 10 times at
// 20,000 and 11 times at 200,000.
void query_sizes(benchmark::internal::Benchmark *b) {
  b->Arg(2000)->Arg(20000)->Arg(200000)->Iterations(2000)->Unit(benchmark::kMicrosecond);
}
#define WHOLE_BOOK(fn)                                                   \
  BENCHMARK(fn)->Arg(2000)->Iterations(200)->Unit(benchmark::kMillisecond);  \
  BENCHMARK(fn)->Arg(20000)->Iterations(10)->Unit(benchmark::kMillisecond); \
  BENCHMARK(fn)->Arg(200000)->Iterations(11)->Unit(benchmark::kMillisecond)

}  // namespace

BENCHMARK(book_page)->Apply(query_sizes);
BENCHMARK(sqlite_page)->Apply(query_sizes);
BENCHMARK(book_search)->Apply(query_sizes);
BENCHMARK(sqlite_search)->Apply(query_sizes);
BENCHMARK(book_lookup)->Apply(query_sizes);
BENCHMARK(sqlite_lookup)->Apply(query_sizes);
WHOLE_BOOK(book_sort_change);
WHOLE_BOOK(sqlite_sort_change);
WHOLE_BOOK(book_save);
WHOLE_BOOK(sqlite_save);
WHOLE_BOOK(book_save_added);
WHOLE_BOOK(book_write_bytes);
WHOLE_BOOK(book_load);
WHOLE_BOOK(sqlite_load);
WHOLE_BOOK(book_csv_import);
WHOLE_BOOK(sqlite_csv_import);
WHOLE_BOOK(book_csv_export);
WHOLE_BOOK(sqlite_csv_export);

BENCHMARK_MAIN();
