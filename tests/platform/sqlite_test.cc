#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"

namespace gv {
namespace {

TEST(Sqlite, RowsComeBackWithTheirTypesAndBytes) {
  const TempDir dir("gv-sqlite");
  SqliteDb db(dir / "t.db", SqliteDb::Mode::read_write_create);
  db.exec("CREATE TABLE t (id INTEGER, v);"
          "INSERT INTO t VALUES (1, 42), (2, 2.5), (3, 'caf\xc3\xa9'), (4, x'00ff41'), (5, NULL);");
  struct Want {
    SqliteType type;
    std::string bytes;
  };
  const std::vector<Want> want = {{SqliteType::integer, "42"},
                                  {SqliteType::real, "2.5"},
                                  {SqliteType::text, "caf\xc3\xa9"},
                                  {SqliteType::blob, std::string("\0\xff" "A", 3)},
                                  {SqliteType::null, ""}};
  SqliteStatement st = db.prepare("SELECT id, v FROM t ORDER BY id");
  ASSERT_EQ(st.column_count(), 2);
  EXPECT_EQ(st.column_name(0), "id");
  EXPECT_EQ(st.column_name(1), "v");
  size_t n = 0;
  while (st.step()) {
    ASSERT_LT(n, want.size());
    SCOPED_TRACE(n);
    EXPECT_EQ(st.column_int(0), static_cast<long long>(n + 1));
    EXPECT_EQ(st.column_type(1), want[n].type);
    EXPECT_EQ(st.column_bytes(1), want[n].bytes);
    ++n;
  }
  EXPECT_EQ(n, want.size());

  SqliteStatement one = db.prepare("SELECT v FROM t WHERE id = ?");
  one.bind(1, 2);
  ASSERT_TRUE(one.step());
  EXPECT_DOUBLE_EQ(one.column_double(0), 2.5);
  EXPECT_FALSE(one.step());
}

TEST(Sqlite, FailuresCarrySqlitesMessage) {
  const TempDir dir("gv-sqlite");
  {
    SqliteDb db(dir / "t.db", SqliteDb::Mode::read_write_create);
    db.exec("CREATE TABLE t (id INTEGER)");
    try {
      (void)db.prepare("SELEC id FROM t");
      ADD_FAILURE() << "a bad statement prepared";
    } catch (const SqliteError& e) {
      EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
    }
    try {
      db.exec("INSERT INTO nowhere VALUES (1)");
      ADD_FAILURE() << "an insert into a missing table ran";
    } catch (const SqliteError& e) {
      EXPECT_NE(std::string(e.what()).find("no such table: nowhere"), std::string::npos) << e.what();
    }
  }
  // Read-only opens neither create nor write.
  EXPECT_THROW(SqliteDb(dir / "missing.db", SqliteDb::Mode::read_only), SqliteError);
  SqliteDb ro(dir / "t.db", SqliteDb::Mode::read_only);
  try {
    ro.exec("INSERT INTO t VALUES (1)");
    ADD_FAILURE() << "a read-only database took a row";
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("readonly"), std::string::npos) << e.what();
  }
  // Not a database at all: the first statement says so.
  write_file(dir / "junk.db", std::string(4096, 'x'));
  SqliteDb junk(dir / "junk.db", SqliteDb::Mode::read_only);
  EXPECT_THROW((void)junk.prepare("SELECT * FROM t"), SqliteError);
}

TEST(Sqlite, AStatementLetsGoOfTheDatabaseWhenItGoesAway) {
  // A statement stopped on a row holds a read lock on the file; a second
  // connection cannot write until the statement is finalised.
  const TempDir dir("gv-sqlite");
  SqliteDb reader(dir / "t.db", SqliteDb::Mode::read_write_create);
  reader.exec("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1), (2);");
  SqliteDb writer(dir / "t.db", SqliteDb::Mode::read_write_create);
  {
    SqliteStatement st = reader.prepare("SELECT id FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_THROW(writer.exec("INSERT INTO t VALUES (3)"), SqliteError);
    SqliteStatement moved(std::move(st));
    ASSERT_TRUE(moved.step());
    EXPECT_THROW(writer.exec("INSERT INTO t VALUES (3)"), SqliteError);
  }
  EXPECT_NO_THROW(writer.exec("INSERT INTO t VALUES (3)"));
}

}  // namespace
}  // namespace gv
