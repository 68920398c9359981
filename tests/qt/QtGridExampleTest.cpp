// The qt-grid example as a separate process against the test server: its
// --screenshot writes a PNG of the grid showing the table, and a missing
// table is refused with the server's message and a failing exit code.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>
#include "support/TestServer.h"

#ifdef LUMO_QT_GRID_PATH

namespace lumo {
namespace {

using test::TestServer;

// Runs the example with the offscreen platform and connection arguments, followed by the test's
// arguments. The password travels in MYSQL_PWD, not on the command line. Returns the exit code, or
// -1 when the example does not finish within 60 s or crashes. errors is filled only when it
// finishes.
int RunGrid(const QStringList& args, QString& errors) {
  QProcess grid;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("MYSQL_PWD", QString::fromStdString(TestServer().password));
  grid.setProcessEnvironment(env);
  QStringList all{"--server", QString::fromStdString(TestServer().host), "--port",
                  QString::number(TestServer().port), "--user", QString::fromStdString(TestServer().user),
                  "--database", QString::fromStdString(TestServer().scratchDatabase)};
  all += args;
  grid.start(LUMO_QT_GRID_PATH, all);
  if (!grid.waitForFinished(60000)) return -1;
  errors = QString::fromUtf8(grid.readAllStandardError());
  return grid.exitStatus() == QProcess::NormalExit ? grid.exitCode() : -1;
}

TEST(QtGridExample, ScreenshotShowsTheTableAndAMissingTableFails) {
  // Creating the table fresh on each run means the screenshot shows exactly these two rows.
  LUMO_REQUIRE_SERVER();
  RegisterMySQLProvider();
  {
    // The connection is scoped so it closes before the example starts.
    TLumoConnection conn;
    conn.SetProviderName("MySQL");
    conn.SetServer(TestServer().host);
    conn.SetPort(TestServer().port);
    conn.SetUsername(TestServer().user);
    conn.SetPassword(TestServer().password);
    conn.SetDatabase(TestServer().scratchDatabase);
    conn.SetLoginPrompt(false);
    conn.Connect();
    conn.ExecSQL("DROP TABLE IF EXISTS lumo_qt_example");
    conn.ExecSQL("CREATE TABLE lumo_qt_example (id INT PRIMARY KEY, item VARCHAR(20))");
    conn.ExecSQL("INSERT INTO lumo_qt_example VALUES (1, 'apple'), (2, 'pear')");
  }
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString png = dir.filePath("grid.png");
  QString errors;
  ASSERT_EQ(RunGrid({"--screenshot", png, "lumo_qt_example"}, errors), 0) << errors.toStdString();
  const QImage image(png);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 800);
  // More than one colour: headers, grid lines and text were drawn.
  const QRgb corner = image.pixel(image.width() / 2, image.height() / 2);
  bool drawn = false;
  for (int y = 0; y < 60 && !drawn; ++y)
    for (int x = 0; x < image.width() && !drawn; ++x) drawn = image.pixel(x, y) != corner;
  EXPECT_TRUE(drawn);

  // A missing table gives exit code 1 with the table's name on stderr. No arguments give exit code
  // 2.
  EXPECT_EQ(RunGrid({"--screenshot", dir.filePath("none.png"), "lumo_qt_missing"}, errors), 1);
  EXPECT_TRUE(errors.contains("lumo_qt_missing")) << errors.toStdString();
  EXPECT_EQ(RunGrid({}, errors), 2);
  EXPECT_TRUE(errors.contains("No table given"));
}

}  // namespace
}  // namespace lumo

#endif
