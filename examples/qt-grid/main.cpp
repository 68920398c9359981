// qt-grid: shows one table of a MySQL-protocol server in an editable
// QTableView through LumoKit's item model. Edits are posted when the
// current row changes; rows are fetched in blocks as the view scrolls;
// a click on a header sorts the rows held (or, with --server-sort, asks
// the server for them in that order).
//
//   qt-grid [--server HOST] [--port PORT] [--user USER] [--database DB]
//           [--fetch-rows N] [--server-sort] [--screenshot FILE] TABLE
//
// The password comes from the environment (MYSQL_PWD), never from the
// command line, where other users could read it. --screenshot FILE saves a
// PNG of the window and quits (offscreen when there is no display).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <QApplication>
#include <QHeaderView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QSaveFile>
#include <QStatusBar>
#include <QStringList>
#include <QTableView>

#include <lumokit/access/KxAccessSQLInfo.h>
#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>
#include <lumokit/qt/DataSetModel.h>

namespace {

const char* const kUsage =
    "Usage: qt-grid [--server HOST] [--port PORT] [--user USER] [--database DB]\n"
    "               [--fetch-rows N] [--server-sort] [--screenshot FILE] TABLE\n"
    "  The password is read from MYSQL_PWD.\n";

struct TOptions {
  std::string Server = "localhost";
  int Port = 3306;
  std::string User = "root";
  std::string Database;
  int FetchRows = 100;
  bool ServerSort = false;
  QString Screenshot;
  std::string Table;
};

bool ParseNumber(const QString& text, int low, int high, int& value) {
  bool ok = false;
  const int n = text.toInt(&ok);
  if (!ok || n < low || n > high) return false;
  value = n;
  return true;
}

// An empty string on success, else the complaint.
std::string Parse(const QStringList& args, TOptions& options) {
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    auto value = [&](QString& out) {
      if (i + 1 >= args.size() || args[i + 1].isEmpty()) return false;
      out = args[++i];
      return true;
    };
    QString v;
    if (arg == "--server-sort") {
      options.ServerSort = true;
    } else if (arg == "--server" || arg == "--user" || arg == "--database" || arg == "--screenshot") {
      if (!value(v)) return "Option " + arg.toStdString() + " needs a value";
      if (arg == "--server") options.Server = v.toStdString();
      if (arg == "--user") options.User = v.toStdString();
      if (arg == "--database") options.Database = v.toStdString();
      if (arg == "--screenshot") options.Screenshot = v;
    } else if (arg == "--port") {
      if (!value(v) || !ParseNumber(v, 1, 65535, options.Port)) return "Invalid port";
    } else if (arg == "--fetch-rows") {
      if (!value(v) || !ParseNumber(v, 1, 1000000, options.FetchRows)) return "Invalid --fetch-rows";
    } else if (arg.startsWith("--")) {
      return "Unknown option " + arg.toStdString();
    } else if (options.Table.empty()) {
      options.Table = arg.toStdString();
    } else {
      return "Only one table can be shown";
    }
  }
  if (options.Table.empty()) return "No table given";
  return {};
}

bool SaveScreenshot(QWidget& window, const QString& path) {
  const QPixmap image = window.grab();
  QSaveFile file(path);
  if (file.open(QIODevice::WriteOnly) && image.save(&file, "PNG") && file.commit()) return true;
  std::cerr << "Cannot write screenshot \"" << path.toStdString() << "\": " << file.errorString().toStdString()
            << '\n';
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // A screenshot needs no screen.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--screenshot") == 0 && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
        !std::getenv("QT_QPA_PLATFORM"))
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  TOptions options;
  if (const std::string complaint = Parse(QCoreApplication::arguments(), options); !complaint.empty()) {
    std::cerr << complaint << '\n' << kUsage;
    return 2;
  }

  lumo::RegisterMySQLProvider();
  // Unregistered once the connection and the query are gone.
  struct TUnregister {
    ~TUnregister() { lumo::UnRegisterMySQLProvider(); }
  } unregister;
  try {
    lumo::TLumoConnection connection;
    connection.SetProviderName("MySQL");
    connection.SetServer(options.Server);
    connection.SetPort(options.Port);
    connection.SetUsername(options.User);
    if (const char* password = std::getenv("MYSQL_PWD")) connection.SetPassword(password);
    connection.SetDatabase(options.Database);
    connection.SetLoginPrompt(false);
    connection.SpecificOptions().Add("MySQL.UseUnicode=True");
    connection.Connect();

    lumo::TLumoQuery query;
    query.SetConnection(&connection);
    query.SpecificOptions().Add("MySQL.FetchAll=False");
    query.SetFetchRows(options.FetchRows);
    // The name is one identifier, quoted when it needs it.
    const std::string table = query.SQLInfo()->IdentifierOf(options.Table, true);
    query.SetSQLText("SELECT * FROM " + table);
    query.Open();

    lumo::qt::TDataSetModel model(query);
    model.setServerSort(options.ServerSort);

    QMainWindow window;
    window.setWindowTitle(QString::fromStdString(options.Table) + " - qt-grid");
    QTableView view;
    view.setModel(&model);
    view.setSortingEnabled(true);
    view.horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    window.setCentralWidget(&view);
    QObject::connect(&model, &lumo::qt::TDataSetModel::errorOccurred, &window,
                     [&](const QString& message) { window.statusBar()->showMessage(message); });
    window.statusBar()->showMessage(QString("%1 rows held").arg(model.rowCount()));
    window.resize(800, 500);

    if (!options.Screenshot.isEmpty()) {
      window.setAttribute(Qt::WA_DontShowOnScreen, true);
      window.show();
      QCoreApplication::processEvents();
      return SaveScreenshot(window, options.Screenshot) ? 0 : 1;
    }
    window.show();
    const int result = QApplication::exec();
    if (!model.submitAll()) std::cerr << "qt-grid: " << model.lastError().toStdString() << '\n';
    return result;
  } catch (const std::exception& e) {
    std::cerr << "qt-grid: " << e.what() << '\n';
    return 1;
  }
}
