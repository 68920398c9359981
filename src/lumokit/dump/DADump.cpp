// The dump component and the neutral processor: backup frame, output,
// object lists, plain INSERT statements, and the restore through a script.
#include <lumokit/dump/DADump.h>

#include <optional>

#include <lumokit/access/KxAccessSQLInfo.h>
#include <lumokit/core/Bcd.h>
#include <lumokit/core/DateTimeUtils.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/core/Streams.h>
#include <lumokit/dataset/DB.h>
#include <lumokit/dataset/Field.h>

namespace lumo {

namespace {

constexpr std::size_t OutputBlock = 1 << 20;

// "yyyy-mm-dd", "hh:nn:ss" or both, a non-zero fraction kept.
std::string DateText(TDateTime value, bool date, bool time) {
  TDateTimeParts p;
  if (!TryDecodeMicros(DateTimeToMicros(value), p)) throw EConvertError("Invalid date-time value");
  char buf[48];
  int n = 0;
  if (date) n += std::snprintf(buf + n, sizeof buf - n, "%04d-%02d-%02d", p.Year, p.Month, p.Day);
  if (date && time) buf[n++] = ' ';
  if (time) {
    n += std::snprintf(buf + n, sizeof buf - n, "%02d:%02d:%02d", p.Hour, p.Minute, p.Second);
    if (p.Micro) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%06d", static_cast<int>(p.Micro));
      while (buf[n - 1] == '0') --n;
    }
  }
  return "'" + std::string(buf, static_cast<std::size_t>(n)) + "'";
}

}  // namespace

// ---- TDADumpOptions --------------------------------------------------------------------------

void TDADumpOptions::AssignTo(TDADumpOptions& dest) const {
  dest.FGenerateHeader = FGenerateHeader;
  dest.FAddDrop = FAddDrop;
  dest.FQuoteNames = FQuoteNames;
  dest.FCompleteInsert = FCompleteInsert;
}

// ---- TDADumpProcessor ------------------------------------------------------------------------

TDADumpProcessor::TDADumpProcessor(TDADump& owner) : FOwner(owner) {}

TDADumpProcessor::~TDADumpProcessor() = default;

bool TDADumpProcessor::SetProp(int /*prop*/, const Variant& /*value*/) { AssertionFailure(__FILE__, __LINE__); }
bool TDADumpProcessor::GetProp(int /*prop*/, Variant& /*value*/) { AssertionFailure(__FILE__, __LINE__); }

bool TDADumpProcessor::Streaming() const noexcept { return FOwner.FStream != nullptr; }

bool TDADumpProcessor::WantsProgress() const noexcept { return static_cast<bool>(FOwner.OnBackupProgress); }

void TDADumpProcessor::WriteBytes(std::string_view bytes) {
  FOutput.append(bytes);
  if (FOutput.size() >= OutputBlock) FlushOutput();
}

void TDADumpProcessor::FlushOutput() {
  if (FOutput.empty() || !FOwner.FStream) return;
  // The buffer is emptied first: a failed write is not repeated.
  std::string block;
  block.swap(FOutput);
  FOwner.FStream->WriteBuffer(block);
  block.clear();
  FOutput.swap(block);
}

void TDADumpProcessor::Add(const std::string& line) {
  if (FOwner.FStream) {
    FOutput.append(line);
    FOutput.append("\r\n", 2);
    if (FOutput.size() >= OutputBlock) FlushOutput();
  } else {
    FOwner.FSQL.Add(line);
  }
}

void TDADumpProcessor::Add(const TStrings& lines) {
  for (int i = 0; i < lines.Count(); ++i) Add(lines[i]);
}

void TDADumpProcessor::AddLineToSQL(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      if (start < text.size()) Add(std::string(text.substr(start)));
      return;
    }
    Add(std::string(text.substr(start, end - start)));
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

void TDADumpProcessor::AddHeader() {
  if (FOwner.Options().GenerateHeader()) AddLineToSQL(FOwner.GenerateHeader());
}

void TDADumpProcessor::DoBackupProgress(const std::string& objectName, int objectNum, int objectCount, int percent) {
  if (FOwner.OnBackupProgress) FOwner.OnBackupProgress(FOwner, objectName, objectNum, objectCount, percent);
}

std::unique_ptr<TCustomDADataSet> TDADumpProcessor::CreateQuery() {
  TCustomDAConnection* c = FOwner.Connection();
  if (!c) throw EDatabaseError("Connection is not defined");
  std::unique_ptr<TCustomDADataSet> q = c->CreateDataSet();
  q->SetReadOnly(true);
  return q;
}

std::unique_ptr<TCustomDADataSet> TDADumpProcessor::CreateDataQuery() {
  std::unique_ptr<TCustomDADataSet> q = CreateQuery();
  q->SetUniDirectional(true);
  return q;
}

void TDADumpProcessor::CheckQuery() {
  if (!FQuery) FQuery = CreateQuery();
  if (FQuery->Connection() != FOwner.Connection()) {
    FQuery->Close();
    FQuery->SetConnection(FOwner.Connection());
  }
}

TCustomDADataSet& TDADumpProcessor::Query() {
  CheckQuery();
  return *FQuery;
}

const TSQLInfo& TDADumpProcessor::SQLInfo() {
  TSQLInfo* info = Query().SQLInfo();
  if (!info) throw EDatabaseError("Connection is not defined");
  return *info;
}

std::string TDADumpProcessor::QuoteName(const std::string& name) {
  if (name.empty()) return name;
  const TSQLInfo& info = SQLInfo();
  if (FOwner.Options().QuoteNames() || info.QuotesNeeded(info.UnQuote(name))) return info.Quote(name);
  return name;
}

void TDADumpProcessor::CheckTables(const std::string& query) {
  if (!query.empty() && FOwner.FTables.Count() > 1)
    throw EDAError("To execute BackupQuery TableNames must have not more than one table");
}

void TDADumpProcessor::Backup(const std::string& query) {
  const std::string q(Trim(query));
  CheckTables(q);
  FOwner.FSQL.BeginUpdate();
  FOwner.FSQL.Clear();
  FOwner.FSQL.EndUpdate();
  AddHeader();
  AddSettings();
  BackupObjects(q);
  RestoreSettings();
  FlushOutput();
}

void TDADumpProcessor::ObjectNames(TStrings& list, bool onlyTables) {
  list.Clear();
  const TStrings& tables = FOwner.FTables;
  if (tables.Count() > 0) {
    const TSQLInfo& info = SQLInfo();
    for (int i = 0; i < tables.Count(); ++i) {
      const std::string name(Trim(tables[i]));
      if (!name.empty()) list.Add(QuoteName(info.NormalizeName(name, FOwner.Options().QuoteNames())));
    }
    return;
  }
  TStringList names;
  FOwner.Connection()->GetTableNames(names, false, onlyTables);
  for (int i = 0; i < names.Count(); ++i) list.Add(QuoteName(names[i]));
}

void TDADumpProcessor::BackupObjects(const std::string& query) {
  CheckQuery();
  if (!query.empty()) {
    BackupData({}, query, 1, 1);
    return;
  }
  TStringList names;
  ObjectNames(names, true);
  for (int i = 0; i < names.Count(); ++i) BackupData(names[i], {}, i + 1, names.Count());
}

void TDADumpProcessor::BackupData(const std::string& tableName, const std::string& query, int objNum,
                                  int objCount) {
  std::unique_ptr<TCustomDADataSet> data = CreateDataQuery();
  data->SetSQLText(query.empty() ? "SELECT * FROM " + tableName : query);
  data->Open();
  std::string name = tableName;
  if (!query.empty()) {
    const TKxTablesInfo* tables = data->TablesInfo();
    if (!tables || tables->Count() != 1) throw EDAError("Query must contain one table");
    name = QuoteName(SQLInfo().NormalizeName((*tables)[0].TableName()));
  }
  Add("");
  if (FOwner.Options().AddDrop()) Add("DELETE FROM " + name + ";");
  // Rows are counted for the percentage only when someone listens.
  std::int64_t count = 0;
  if (WantsProgress() && query.empty()) {
    TCustomDADataSet& q = Query();
    q.Close();
    q.SetSQLText("SELECT COUNT(*) FROM " + name);
    q.Open();
    count = q.Fields()[0].AsLargeInt();
    q.Close();
  }
  std::string head = "INSERT INTO " + name;
  if (FOwner.Options().CompleteInsert() || !query.empty()) {
    head += "(";
    for (int i = 0; i < data->FieldCount(); ++i) {
      if (i) head += ", ";
      head += QuoteName(data->Fields()[i].FieldName());
    }
    head += ")";
  }
  head += " VALUES (";
  std::int64_t row = 0;
  std::string line;
  for (; !data->Eof(); data->Next()) {
    line = head;
    for (int i = 0; i < data->FieldCount(); ++i) {
      if (i) line += ", ";
      line += GetFieldValueForDump(data->Fields()[i]);
    }
    line += ");";
    Add(line);
    ++row;
    if (WantsProgress()) {
      const std::int64_t percent = count > 0 ? std::min<std::int64_t>(row * 100 / count, 100) : 0;
      DoBackupProgress(name, objNum, objCount, static_cast<int>(percent));
    }
  }
}

std::string TDADumpProcessor::GetFieldValueForDump(TField& field) {
  if (field.IsNull()) return "NULL";
  const TFormatSettings& invariant = InvariantFormatSettings();
  switch (field.DataType()) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftShortint:
    case ftByte:
    case ftAutoInc:
    case ftLargeint:
    case ftLongWord:
      return field.AsString();
    case ftBoolean:
      return field.AsBoolean() ? "-1" : "0";
    case ftFloat:
    case ftSingle:
    case ftExtended:
      return FloatToStr(field.AsFloat(), invariant);
    case ftBCD:
    case ftCurrency:
      return CurrToStr(field.AsCurrency(), invariant);
    case ftFMTBcd:
      return BcdToStr(field.AsBCD(), invariant);
    case ftDate:
      return DateText(field.AsDateTime(), true, false);
    case ftTime:
      return DateText(field.AsDateTime(), false, true);
    case ftDateTime:
    case ftTimeStamp:
      return DateText(field.AsDateTime(), true, true);
    default: {
      const std::string text = field.AsString();
      std::string out;
      out.reserve(text.size() + 2);
      out += '\'';
      for (char c : text) {
        out += c;
        if (c == '\'') out += c;
      }
      out += '\'';
      return out;
    }
  }
}

// ---- TDADump -----------------------------------------------------------------------------------

TDADump::TDADump() = default;

TDADump::~TDADump() {
  Destroying();
  FProcessor.reset();
  if (FConnection) FConnection->RemoveFreeNotification(*this);
}

void TDADump::SetConnection(TCustomDAConnection* value) {
  if (FConnection && FConnection != value) FConnection->RemoveFreeNotification(*this);
  SetReference(FConnection, value);
}

void TDADump::Notification(TComponent& component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == TOperation::opRemove && &component == FConnection) FConnection = nullptr;
}

TDADumpOptions& TDADump::Options() {
  if (!FOptions) FOptions = CreateOptions();
  return *FOptions;
}

std::unique_ptr<TDADumpOptions> TDADump::CreateOptions() { return std::make_unique<TDADumpOptions>(); }

TDADumpProcessorClass TDADump::GetProcessorClass() { return FProcessorClass; }

void TDADump::SetProcessor(std::unique_ptr<TDADumpProcessor> value) { FProcessor = std::move(value); }

void TDADump::CheckProcessor() {
  const TDADumpProcessorClass cls = GetProcessorClass();
  if (FProcessor && cls.IsClassOf(*FProcessor)) return;
  SetProcessor(cls.Create(*this));
  ProcessorCreated(*FProcessor);
}

TDADumpProcessor& TDADump::Processor() {
  CheckProcessor();
  return *FProcessor;
}

std::string TDADump::GetTableNames() { AssertionFailure(__FILE__, __LINE__); }
void TDADump::SetTableNamesImpl(const std::string& /*value*/) { AssertionFailure(__FILE__, __LINE__); }

std::string TDADump::GenerateHeader() { return {}; }

std::unique_ptr<TDAScript> TDADump::CreateScript() {
  auto script = std::make_unique<TDAScript>();
  if (FScriptProcessorClass) script->SetProcessorClass(FScriptProcessorClass);
  return script;
}

TDAConnectionUse TDADump::BeginConnection() {
  if (!FConnection) throw EDatabaseError("Connection is not defined");
  return TDAConnectionUse(*FConnection);
}

void TDADump::InternalBackup(const std::string& query) {
  TDAConnectionUse use = BeginConnection();
  CheckProcessor();
  FProcessor->ResetOutput();
  FProcessor->Backup(query);
}

void TDADump::Backup() { InternalBackup({}); }

void TDADump::BackupToStream(TStream& stream, const std::string& query) {
  FStream = &stream;
  struct TDetach {
    TStream*& S;
    ~TDetach() { S = nullptr; }
  } detach{FStream};
  InternalBackup(query);
}

void TDADump::BackupToFile(const std::string& fileName, const std::string& query) {
  // The target is replaced only by a complete backup.
  TSafeFileWriter file(fileName);
  BackupToStream(file, query);
  file.Commit();
}

void TDADump::BackupQuery(const std::string& query) {
  if (Trim(query).empty()) throw EDatabaseError("No SQL statement provided");
  TStringList saved;
  saved.Assign(FTables);
  FTables.Clear();
  struct TRestore {
    TStringList& Tables;
    TStringList& Saved;
    ~TRestore() { Tables.Assign(Saved); }
  } restore{FTables, saved};
  InternalBackup(query);
}

void TDADump::RunRestore(TDAScript& script, std::int64_t size) {
  script.SetConnection(FConnection);
  script.SetDebug(FDebug);
  script.OnError = OnError;
  while (script.ExecuteNext()) {
    if (OnRestoreProgress && size > 0) {
      const std::int64_t percent = std::min<std::int64_t>(script.StartPos() * 100 / size, 100);
      OnRestoreProgress(*this, static_cast<int>(percent));
    }
  }
}

void TDADump::Restore() {
  std::unique_ptr<TDAScript> script = CreateScript();
  const std::string text = FSQL.Text();
  script->SetSQLText(text);
  if (!FConnection) throw EDatabaseError("Connection is not defined");
  TDAConnectionUse use(*FConnection);
  RunRestore(*script, static_cast<std::int64_t>(text.size()));
}

void TDADump::RestoreFromStream(TStream& stream) {
  std::unique_ptr<TDAScript> script = CreateScript();
  if (!FConnection) throw EDatabaseError("Connection is not defined");
  TDAConnectionUse use(*FConnection);
  const std::int64_t size = stream.Size();
  TDAScriptUtils::Open(*script, stream);
  struct TDetach {
    TDAScript& S;
    ~TDetach() { TDAScriptUtils::Close(S); }
  } detach{*script};
  RunRestore(*script, size);
}

void TDADump::RestoreFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  RestoreFromStream(file);
}

void TDADump::AssignTo(TDADump& dest) const {
  dest.FTables.Assign(FTables);
  dest.SetConnection(FConnection);
  dest.FSQL.Assign(FSQL);
  dest.FDebug = FDebug;
  if (FOptions) FOptions->AssignTo(dest.Options());
}

}  // namespace lumo
