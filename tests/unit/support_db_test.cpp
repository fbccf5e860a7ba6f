// The database helper: classification of results, the busy time-out against
// a second connection that holds a lock, and the opening of missing, sound,
// damaged and unreadable files (moved aside under a dated name, replaced by a
// fresh file with its table).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "gw_db.h"
#include "test_files.h"

namespace {

const char kCreate[] = "create table t (a varchar(10), b INTEGER)";

TEST(Db, ClassifiesResultCodes) {
  struct {
    int rc;
    gw_db_status status;
    bool retry;
  } cases[] = {
      {SQLITE_OK, GW_DB_OK, false},
      {SQLITE_DONE, GW_DB_OK, false},
      {SQLITE_ROW, GW_DB_OK, false},
      {SQLITE_BUSY, GW_DB_BUSY, true},
      {SQLITE_BUSY_SNAPSHOT, GW_DB_BUSY, true},
      {SQLITE_LOCKED, GW_DB_BUSY, true},
      {SQLITE_FULL, GW_DB_FULL, true},
      {SQLITE_READONLY, GW_DB_READONLY, false},
      {SQLITE_READONLY_DBMOVED, GW_DB_READONLY, false},
      {SQLITE_PERM, GW_DB_READONLY, false},
      {SQLITE_CORRUPT, GW_DB_CORRUPT, false},
      {SQLITE_NOTADB, GW_DB_CORRUPT, false},
      {SQLITE_IOERR_WRITE, GW_DB_ERROR, true},
      {SQLITE_NOMEM, GW_DB_ERROR, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rc);
    EXPECT_EQ(c.status, gw_db_classify(c.rc));
    EXPECT_EQ(c.retry, gw_db_retry_later(gw_db_classify(c.rc)));
  }
  EXPECT_STREQ("busy", gw_db_status_text(GW_DB_BUSY));
  EXPECT_STREQ("read-only", gw_db_status_text(GW_DB_READONLY));
  EXPECT_STREQ("corrupt", gw_db_status_text(GW_DB_CORRUPT));
}

int exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int64_t count_rows(sqlite3 *db) {
  sqlite3_stmt *s = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, "select count(*) from t", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

// A reader in another connection that holds its read lock (an open read
// transaction) or a writer that holds the whole file: a write returns busy
// after the short time-out instead of waiting, and succeeds once the lock is
// gone.
TEST(Db, LockedDatabaseReturnsBusyThenWrites) {
  scratch_dir dir;
  std::string path = dir.file("jobs.db");
  gw_db db;
  gw_db_open_report report;
  ASSERT_EQ(GW_DB_OK, gw_db_open_checked(db, path.c_str(), "t", kCreate, 0, &report));
  ASSERT_TRUE(report.created);

  const char *holders[] = {"begin; select count(*) from t;", "begin exclusive;"};
  for (const char *hold : holders) {
    SCOPED_TRACE(hold);
    sqlite3 *other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &other));
    ASSERT_EQ(SQLITE_OK, exec(other, hold));
    EXPECT_EQ(GW_DB_BUSY, gw_db_classify(exec(db.get(), "insert into t values ('x', 1)")));
    ASSERT_EQ(SQLITE_OK, exec(other, "commit"));
    EXPECT_EQ(GW_DB_OK, gw_db_classify(exec(db.get(), "insert into t values ('y', 2)")));
    sqlite3_close(other);
  }
  EXPECT_EQ(2, count_rows(db.get()));
}

struct open_case {
  const char *name;
  std::function<void(const std::string &path)> make;  // what lies at the path before
  bool moved;
  int64_t rows;  // rows found after opening
};

void make_sound(const std::string &path) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, kCreate);
  exec(db, "insert into t values ('a', 1); insert into t values ('b', 2)");
  sqlite3_close(db);
}

// A sound file whose every page after the first is overwritten: the schema
// survives in page 1, the table's pages do not.
void make_damaged(const std::string &path) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "create table t (a varchar(10), b INTEGER); create index ti on t(a)");
  exec(db, "begin");
  for (int i = 0; i < 400; i++) exec(db, "insert into t values (hex(randomblob(8)), 1)");
  exec(db, "commit");
  sqlite3_close(db);
  std::string bytes = read_text(path);
  for (size_t i = 4096; i < bytes.size(); i++) bytes[i] = static_cast<char>(0x5a ^ (i & 0x7f));
  write_text(path, bytes);
}

TEST(Db, OpenCheckedCreatesKeepsOrReplaces) {
  const open_case cases[] = {
      {"missing", [](const std::string &) {}, false, 0},
      {"sound", make_sound, false, 2},
      {"empty file", [](const std::string &p) { write_text(p, ""); }, false, 0},
      {"sound without the table",
       [](const std::string &p) {
         sqlite3 *db = nullptr;
         sqlite3_open(p.c_str(), &db);
         exec(db, "create table other (x)");
         sqlite3_close(db);
       },
       false, 0},
      {"not a database", [](const std::string &p) { write_text(p, std::string(3000, 'J')); }, true, 0},
      {"damaged pages", make_damaged, true, 0},
      {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, true, 0},
  };
  for (const open_case &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    std::string path = dir.file("PendingJobs.db");
    c.make(path);
    time_t when = 1766273820;  // a fixed moment; the name carries its local time
    gw_db db;
    gw_db_open_report report;
    ASSERT_EQ(GW_DB_OK, gw_db_open_checked(db, path.c_str(), "t", kCreate, when, &report)) << report.problem;
    EXPECT_FALSE(report.read_only);
    EXPECT_EQ(c.rows, count_rows(db.get()));
    struct stat sb;
    if (c.moved) {
      EXPECT_EQ(gw_db_aside_name(path.c_str(), when), report.moved_to);
      EXPECT_EQ(0, lstat(report.moved_to.c_str(), &sb));
      EXPECT_FALSE(report.problem.empty());
      EXPECT_TRUE(report.created);
    } else {
      EXPECT_EQ("", report.moved_to);
    }
    // The fresh or kept file takes rows.
    EXPECT_EQ(SQLITE_OK, exec(db.get(), "insert into t values ('n', 9)"));
    EXPECT_EQ(c.rows + 1, count_rows(db.get()));
  }
}

TEST(Db, AsideNameIsDatedAndNeverOverwrites) {
  scratch_dir dir;
  std::string path = dir.file("Inbox.db");
  time_t when = 1766273820;
  struct tm tm;
  localtime_r(&when, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  EXPECT_EQ(path + ".corrupt-" + stamp, gw_db_aside_name(path.c_str(), when));

  std::string first, second;
  write_text(path, "one");
  write_text(path + "-journal", "journal of one");
  ASSERT_EQ(0, gw_db_move_aside(path.c_str(), when, &first));
  write_text(path, "two");
  ASSERT_EQ(0, gw_db_move_aside(path.c_str(), when, &second));
  EXPECT_EQ(path + ".corrupt-" + stamp, first);
  EXPECT_EQ(path + ".corrupt-" + stamp + "-2", second);
  EXPECT_EQ("one", read_text(first));
  EXPECT_EQ("journal of one", read_text(first + "-journal"));
  EXPECT_EQ("two", read_text(second));
  struct stat sb;
  EXPECT_NE(0, lstat(path.c_str(), &sb));
  EXPECT_NE(0, lstat((path + "-journal").c_str(), &sb));
  EXPECT_EQ(-1, gw_db_move_aside(path.c_str(), when, &first));  // nothing left to move
}

TEST(Db, CheckFindsDamageInAnOpenConnection) {
  scratch_dir dir;
  std::string path = dir.file("x.db");
  make_sound(path);
  gw_db db;
  std::string detail;
  ASSERT_EQ(GW_DB_OK, db.open(path.c_str(), &detail));
  EXPECT_EQ(GW_DB_OK, gw_db_check(db.get(), &detail));
  db.close();
  make_damaged(path);
  ASSERT_EQ(GW_DB_OK, db.open(path.c_str(), &detail));
  EXPECT_EQ(GW_DB_CORRUPT, gw_db_check(db.get(), &detail));
  EXPECT_FALSE(detail.empty());
}

}  // namespace
