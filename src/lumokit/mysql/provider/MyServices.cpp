/*
 * Carries out the MySQL data set service and its SQL generator. The generator writes lock,
 * quick-refresh, table and HANDLER statements and the WHERE conditions of updates, deletes and
 * refreshes, using a TIMESTAMP column or all data fields when row versions are checked. The
 * service sets field ranges from MySQL column types, picks key and identity fields, reads column
 * defaults from information_schema, counts records with a COUNT query built by MyRecCountSQL, and
 * opens the following result sets. The generator reaches its service through MyService and the
 * service its generator through MySQLGenerator. GetRecCount publishes its running count query
 * under FCountLock, so BreakExec can cancel it while it runs.
 */
#include <lumokit/mysql/provider/MyServices.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <lumokit/components/DADataSet.h>
#include <lumokit/components/DAMetaData.h>
#include <lumokit/core/Ascii.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/core/SysUtils.h>
#include <lumokit/data/KxXml.h>
#include <lumokit/dataset/FieldTypes.h>
#include <lumokit/mysql/provider/MyClasses.h>
#include <lumokit/mysql/provider/MyClassesCommand.h>
#include <lumokit/mysql/provider/MyClassesRecordset.h>
#include <lumokit/mysql/provider/MyUpdater.h>
#include <lumokit/mysql/wire/MyClassesLiterals.h>
#include <lumokit/mysql/wire/MyParser.h>
#include <lumokit/mysql/wire/MySqlResultSet.h>

namespace lumo {

namespace {

// The namespace of the rs attributes that WriteFieldXMLAttributeType adds to a field's XML schema.
constexpr char kRowsetNs[] = "urn:schemas-microsoft-com:rowset";

// Handed to the params-info list, so each parameter info made during generation is a TMyParamInfo,
// which AddParam and GetParamOffset can cast to.
std::unique_ptr<TDAParamInfo> NewMyParamInfo() { return std::make_unique<TMyParamInfo>(); }

// Yields null for a null descriptor and for one that is not a MySQL descriptor.
const TMySQLFieldDesc* AsMy(const TFieldDesc* desc) { return dynamic_cast<const TMySQLFieldDesc*>(desc); }

// Only the MySQL TIMESTAMP type counts; DATETIME columns do not.
bool IsTimestamp(const TFieldDesc* desc) {
  const TMySQLFieldDesc* my = AsMy(desc);
  return my && my->MySQLType() == MYSQL_TYPE_TIMESTAMP;
}

// The data fields of a data set (not calculated or lookup).
std::vector<TField*> DataFieldsOf(TCustomDADataSet& ds) {
  std::vector<TField*> fields;
  for (const auto& field : ds.Fields())
    if (field->FieldKind() == fkData) fields.push_back(field.get());
  return fields;
}

// Null when the data set has no connection or its inner connection is not a MySQL one.
TMySQLConnection* MyConnectionOf(TCustomDADataSet& ds) {
  TCustomDAConnection* connection = ds.UsedConnection();
  return connection ? dynamic_cast<TMySQLConnection*>(connection->IConnection()) : nullptr;
}

bool HasLineBreak(const std::string& value) { return value.find_first_of("\r\n") != std::string::npos; }

// Whether the text is a MySQL date, date-time or time literal (a zero
// date is not: the client cannot hold it as a value).
bool IsMySQLDateOrTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
  const char* c = text.c_str();
  auto whole = [&](int consumed) { return consumed == static_cast<int>(text.size()); };
  // A date-time must match all six numbers, and the seconds must be followed by the end or a '.'
  // for a fraction. Text with anything else after the seconds fails here and also fails the two
  // shorter forms below.
  if (std::sscanf(c, "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) == 6 &&
      (whole(n) || (text[static_cast<std::size_t>(n)] == '.')))
    return y > 0 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 60;
  n = 0;
  if (std::sscanf(c, "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 && whole(n))
    return y > 0 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31;
  n = 0;
  // %3d lets the hours take three digits and they are not checked, so "838:59:59" passes while
  // "12:60:00" fails on the minutes.
  if (std::sscanf(c, "%3d:%2d:%2d%n", &h, &mi, &s, &n) == 3 && (whole(n) || text[static_cast<std::size_t>(n)] == '.'))
    return mi < 60 && s < 60;
  return false;
}

// A column default as the metadata reports it, made a plain value.
// Servers that write defaults as expressions ('text', NULL,
// current_timestamp()) give them back here as the value, "CURRENT_TIMESTAMP"
// or nothing (false) for NULL and other expressions.
bool PlainDefault(std::string& value, bool expressions) {
  const std::string upper = AsciiUpperCase(value);
  // The prefix test catches the keyword with a precision, as in CURRENT_TIMESTAMP(3) or
  // current_timestamp(). Both kinds of server get the bare keyword back.
  if (upper == "CURRENT_TIMESTAMP" || upper.rfind("CURRENT_TIMESTAMP(", 0) == 0) {
    value = "CURRENT_TIMESTAMP";
    return true;
  }
  // Without expressions the text is taken as it stands, even when it is empty.
  if (!expressions) return true;
  // A NULL default gives the field no default at all.
  if (upper == "NULL") return false;
  // A quoted literal is unquoted and each doubled quote becomes one: 'it''s' yields it's, because
  // the second quote of the pair is skipped by the extra ++i.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    std::string plain;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      plain += value[i];
      if (value[i] == '\'' && value[i + 1] == '\'') ++i;
    }
    value = plain;
    return true;
  }
  // A number stays as it is; anything else is an expression.
  const bool number = !value.empty() && value.find_first_not_of("+-.0123456789eE") == std::string::npos;
  return number;
}

bool IsDateTimeField(const TField& field) { return dynamic_cast<const TDateTimeField*>(&field) != nullptr; }

}  // namespace

// ---- COUNT rewrite --------------------------------------------------------------------------

std::string MyRecCountSQL(const std::string& sql) {
  TMyParser parser(sql);
  // Blanks and comments are skipped, so the first token after SELECT is its first real word and no
  // comment can hide a FROM or LIMIT.
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  int code = 0;
  do {
    code = parser.GetNextToken();
  } while (code != lcEnd && code != lxSELECT);
  // No SELECT gives an empty string, which GetRecCount turns into a count of 0.
  if (code != lxSELECT) return {};
  // head is everything up to and including this first SELECT, and it is kept unchanged in every
  // result.
  const auto selectEnd = static_cast<std::size_t>(parser.LexemPos() + parser.LexemLength());

  bool distinct = false, asBeforeFrom = false, limit = false;
  std::size_t fromPos = std::string::npos, semicolon = std::string::npos;
  int depth = 0;
  bool first = true;
  // depth counts open parentheses, so a FROM, LIMIT or semicolon inside a subquery or function
  // call is ignored.
  while ((code = parser.GetNextToken()) != lcEnd) {
    const std::string_view lexem = parser.LexemView();
    if (first) {
      first = false;
      // DISTINCT or DISTINCTROW counts only as the first word after SELECT and is left out of the
      // select-list scan.
      if (code == lxDISTINCT || code == lxDISTINCTROW) {
        distinct = true;
        continue;
      }
    }
    if (lexem == "(") {
      ++depth;
    } else if (lexem == ")") {
      if (depth > 0) --depth;
    } else if (lexem == ";" && depth == 0) {
      semicolon = static_cast<std::size_t>(parser.LexemPos());
      break;
    } else if (fromPos == std::string::npos) {
      // Any AS before the top-level FROM, at any depth, marks the select list as having aliases.
      if (code == lxAS) asBeforeFrom = true;
      if (code == lxFROM && depth == 0) fromPos = static_cast<std::size_t>(parser.LexemPos());
    } else if (code == lxLIMIT && depth == 0) {
      limit = true;
    }
  }
  // Without a top-level FROM there is nothing to count from, and the empty result again means 0.
  if (fromPos == std::string::npos) return {};
  const std::string head = sql.substr(0, selectEnd);
  // The text from the blanks before FROM on.
  std::size_t fromStart = fromPos;
  // The blanks before FROM are dropped so the from part follows COUNT(...) directly; when FROM had
  // no blank before it, as in ")FROM", one space is added below.
  while (fromStart > selectEnd && std::string_view(" \t\r\n").find(sql[fromStart - 1]) != std::string_view::npos)
    --fromStart;
  const std::size_t end = semicolon == std::string::npos ? sql.size() : semicolon;
  const std::string fromPart = (fromStart == fromPos ? " " : "") + sql.substr(fromStart, end - fromStart);
  // The tail keeps the first top-level semicolon and all text after it.
  const std::string tail = semicolon == std::string::npos ? std::string() : sql.substr(semicolon);
  // A LIMIT, or DISTINCT with aliases, cannot go inside COUNT, so the whole select is wrapped:
  // "SELECT DISTINCT a AS x FROM t" becomes "SELECT COUNT(*) FROM (SELECT DISTINCT a AS x FROM t)
  // q".
  if ((distinct && asBeforeFrom) || limit) {
    std::string rest = sql.substr(selectEnd, end - selectEnd);
    const std::size_t lead = rest.find_first_not_of(" \t\r\n");
    rest = lead == std::string::npos ? std::string() : rest.substr(lead);
    return head + " COUNT(*) FROM (SELECT " + rest + ") q" + tail;
  }
  // "SELECT DISTINCT a, b FROM t" becomes "SELECT COUNT( DISTINCT a, b) FROM t"; the select list
  // moves into COUNT with the DISTINCT it starts with.
  if (distinct) return head + " COUNT(" + sql.substr(selectEnd, fromStart - selectEnd) + ")" + fromPart + tail;
  // "SELECT a FROM t WHERE x=1;" becomes "SELECT COUNT(*) FROM t WHERE x=1;".
  return head + " COUNT(*)" + fromPart + tail;
}

// ---- TCustomMySQLGenerator ------------------------------------------------------------------

TCustomMySQLGenerator::TCustomMySQLGenerator(TDADataSetService& owner) : TDASQLGenerator(owner) {
  FParamsInfo->SetFactory(&NewMyParamInfo);
}

void TCustomMySQLGenerator::AddParam(std::string& sb, const TKxFieldDesc& fieldDesc, TStatementType statementType,
                                     TParamType paramType, int index, bool old) {
  // The offset where the base will start the marker, taken before it appends it.
  const auto position = static_cast<std::int32_t>(sb.size());
  const int before = FParamsInfo->Count();
  TDASQLGenerator::AddParam(sb, fieldDesc, statementType, paramType, index, old);
  // The base may add no parameter info, and then there is no position to record.
  if (FParamsInfo->Count() == before) return;
  auto* info = dynamic_cast<TMyParamInfo*>(&FParamsInfo->Items(FParamsInfo->Count() - 1));
  if (!info) return;
  // Which builder the marker went into; -1 for a text outside them.
  info->SetParamPosition(-1);
  for (TSQLBuilderKind kind : {sbHeader, sbFld, sbMiddle, sbFldParam, sbCond, sbFooter}) {
    if (Builder(kind) == &sb) {
      info->SetSB(kind);
      info->SetParamPosition(position);
    }
  }
}

// The marker's offset in the joined text: the sizes of all builders whose kinds lie from sbHeader
// up to the info's kind are added to the recorded position, plus one. With a header of 20
// characters, a field list of 10 and a marker at 5 in the next builder, the result is 20 + 10 + 5
// + 1 = 36.
std::int32_t TCustomMySQLGenerator::GetParamOffset(int index) {
  auto* info = dynamic_cast<TMyParamInfo*>(&FParamsInfo->Items(index));
  if (!info || info->ParamPosition() < 0) return -1;
  std::int64_t offset = 0;
  for (int kind = sbHeader; kind < info->SB(); ++kind)
    offset += static_cast<std::int64_t>(Builder(static_cast<TSQLBuilderKind>(kind))->size());
  return static_cast<std::int32_t>(offset + info->ParamPosition() + 1);
}

void TCustomMySQLGenerator::AddFieldToCondition(std::string& sb, const TKxFieldDesc& fieldDesc,
                                                TStatementType statementType, bool modifiedFieldsOnly, int index) {
  // A field that belongs to no table adds no condition.
  if (!fieldDesc.TableInfo()) return;
  // When only modified fields are refreshed, a NULL TIMESTAMP is compared with a fixed constant
  // here, and the base comparison is not made.
  if (statementType == stRefresh && modifiedFieldsOnly && IsTimestamp(&fieldDesc) && FieldIsNull(fieldDesc, true)) {
    if (!sb.empty()) sb += " AND ";
    sb += GetActualFieldName(fieldDesc, true) + " = '00000000'";
    return;
  }
  TDASQLGenerator::AddFieldToCondition(sb, fieldDesc, statementType, modifiedFieldsOnly, index);
}

void TCustomMySQLGenerator::GenerateLockSQL(const TKeyAndDataFields& keyAndDataFields, int index) {
  FHeaderSB = "SELECT * FROM " + TableName() + "\r\nWHERE\r\n  ";
  GenerateConditions(FCondSB, stLock, false, keyAndDataFields, index);
  // A delayed lock type takes a shared row lock; any other type takes an exclusive one with FOR
  // UPDATE.
  FFooterSB = MyService().LockType() == ilrDelayed ? "\r\nLOCK IN SHARE MODE" : "\r\nFOR UPDATE";
}

// Returns the last TIMESTAMP data field flagged as current timestamp, or else the first TIMESTAMP
// one, or null when there is none.
TMySQLFieldDesc* TCustomMySQLGenerator::TableTimestampField(const TKeyAndDataFields& keyAndDataFields) {
  TMySQLFieldDesc* current = nullptr;
  TMySQLFieldDesc* firstTimestamp = nullptr;
  for (TKxFieldDesc* desc : keyAndDataFields.DataFieldDescs) {
    auto* my = dynamic_cast<TMySQLFieldDesc*>(desc);
    if (!my || my->MySQLType() != MYSQL_TYPE_TIMESTAMP) continue;
    if (!firstTimestamp) firstTimestamp = my;
    if (my->IsCurrentTimestamp()) current = my;
  }
  return current ? current : firstTimestamp;
}

void TCustomMySQLGenerator::GenerateConditions(std::string& sb, TStatementType statementType, bool modifiedFieldsOnly,
                                               const TKeyAndDataFields& keyAndDataFields, int index) {
  // Quick refresh selects the rows whose TIMESTAMP is at or after the table's MaxTimestamp. It
  // throws when there is no timestamp field, the field has no data set field or the table info is
  // not a MySQL one. The literal is written for server version 5 when the connection is not a
  // MySQL one.
  if (statementType == stRefreshQuick) {
    TMySQLFieldDesc* timestamp = TableTimestampField(keyAndDataFields);
    auto* table = dynamic_cast<TMyTableInfo*>(FTableInfo);
    if (!timestamp || !FieldOf(*timestamp) || !table) throw EDAError("Timestamp field required");
    const TMySQLConnection* connection = MyConnectionOf(*FDataSet);
    sb += ColumnName(*timestamp) + " >= " +
          ValueToSQL(dtDateTime, Variant::FromDate(table->MaxTimestamp()), false, false, false,
                     connection ? connection->ServerPrimaryVer() : 5);
    return;
  }
  // A unique key allows several rows with NULL in it: a row whose key is
  // NULL is found by all its fields instead, never by the NULL key alone.
  if (FDataSet->KeyFields().empty() && !keyAndDataFields.KeyFieldDescs.empty()) {
    bool nullUniqueKey = false;
    for (TKxFieldDesc* key : keyAndDataFields.KeyFieldDescs) {
      const TMySQLFieldDesc* my = AsMy(key);
      if (my && !my->IsPrimaryKey() && FieldIsNull(*key, statementType != stRefresh)) nullUniqueKey = true;
    }
    if (nullUniqueKey) {
      TKeyAndDataFields withoutKey;
      withoutKey.DataFieldDescs = keyAndDataFields.DataFieldDescs;
      GenerateConditions(sb, statementType, modifiedFieldsOnly, withoutKey, index);
      return;
    }
  }
  // With row versions checked, the keys are always added, then the TIMESTAMP field when it holds a
  // value, or else every non-key, non-BLOB data field.
  if ((statementType == stUpdate || statementType == stDelete) && MyService().CheckRowVersion()) {
    const TFieldDescArray& keys = keyAndDataFields.KeyFieldDescs;
    for (TKxFieldDesc* key : keys) AddFieldToCondition(sb, *key, statementType, modifiedFieldsOnly, index);
    TMySQLFieldDesc* timestamp = TableTimestampField(keyAndDataFields);
    if (timestamp && !FieldIsNull(*timestamp, true)) {
      AddFieldToCondition(sb, *timestamp, statementType, modifiedFieldsOnly, index);
    } else {
      for (TKxFieldDesc* desc : keyAndDataFields.DataFieldDescs)
        if (!IsBlobDataType(desc->DataType()) && std::find(keys.begin(), keys.end(), desc) == keys.end())
          AddFieldToCondition(sb, *desc, statementType, modifiedFieldsOnly, index);
    }
    // Fields without table info add nothing, so the conditions may still be empty, and then the
    // statement would touch no particular row.
    if (sb.empty()) throw EDAError("Key fields not found");
    return;
  }
  TDASQLGenerator::GenerateConditions(sb, statementType, modifiedFieldsOnly, keyAndDataFields, index);
}

TDAParamsInfo::TItemFactory TCustomMySQLGenerator::GetParamInfoClass() { return &NewMyParamInfo; }

std::string TCustomMySQLGenerator::GenerateTableSQL(const std::string& tableName, const std::string& orderFields) {
  const std::string name = SQLInfo().NormalizeName(tableName, QuoteNames());
  const std::string order = Trim(orderFields);
  // With no limit but an offset of 10 the text ends with "LIMIT 10, 18446744073709551615". A limit
  // of -1 with offset 0 adds no LIMIT.
  if (!FUseHandler) {
    std::string sql = "SELECT * FROM " + name;
    if (!order.empty()) sql += " ORDER BY " + order;
    // Without a limit an offset needs the largest row count MySQL takes:
    // "LIMIT n, -1" is not SQL.
    if (FLimit != -1 || FOffset != 0)
      sql += " LIMIT " + std::to_string(FOffset) + ", " +
             (FLimit == -1 ? std::string("18446744073709551615") : std::to_string(FLimit));
    return sql;
  }
  const bool is41 = Is41Capable();
  // On a 4.1-capable pair the READ is wrapped in OPEN and CLOSE within the same text; otherwise
  // only the READ is sent.
  std::string sql = is41 ? "HANDLER " + name + " OPEN; " : std::string();
  sql += "HANDLER " + name + " READ";
  const std::string index = Trim(FHandlerIndex);
  if (!index.empty()) {
    sql += " " + index;
    // FIRST is added unless the token read second from the index text starts with =, < or >. That
    // token marks a key lookup, which takes no FIRST.
    TMyParser parser(index);
    parser.GetNextToken();
    parser.GetNextToken();
    const std::string_view next = parser.LexemView();
    const bool comparison = !next.empty() && (next[0] == '=' || next[0] == '<' || next[0] == '>');
    if (!comparison) sql += " FIRST";
  } else {
    sql += " FIRST";
  }
  if (!FDataSet->FilterSQL().empty()) sql += " WHERE " + FDataSet->FilterSQL();
  // With no limit set, 2147483647 is used as the row count.
  sql += " LIMIT " + std::to_string(FOffset) + ", " + std::to_string(FLimit == -1 ? 2147483647 : FLimit);
  if (is41) sql += "; HANDLER " + name + " CLOSE";
  return sql;
}

TCustomMyDataSetService& TCustomMySQLGenerator::MyService() const {
  // Relies on the owning service being a TCustomMyDataSetService.
  return static_cast<TCustomMyDataSetService&>(*FDataSetService);
}

bool TCustomMySQLGenerator::Is41Capable() {
  const TMySQLConnection* connection = MyConnectionOf(*FDataSet);
  // Without a MySQL connection the 4.1 form is assumed.
  if (!connection) return true;
  // The server must be 4.1 or newer and the client must be 4.1 capable: a 4.0 server gives false,
  // any 5.x server gives true when the client allows it.
  const bool server41 = connection->ServerPrimaryVer() > 4 ||
                        (connection->ServerPrimaryVer() == 4 && connection->ServerMinorVer() >= 1);
  return server41 && connection->IsClient41();
}

// ---- TCustomMyDataSetService ----------------------------------------------------------------

TCustomMyDataSetService::TCustomMyDataSetService(TMemDataSet& owner) : TDADataSetService(owner) {}

TCustomMyDataSetService::~TCustomMyDataSetService() = default;

std::unique_ptr<TDataSetUpdater> TCustomMyDataSetService::CreateDataSetUpdater() {
  return std::make_unique<TCustomMyDataSetUpdater>(*this);
}

void TCustomMyDataSetService::SetDataSetUpdater(std::unique_ptr<TDataSetUpdater> value) {
  TDADataSetService::SetDataSetUpdater(std::move(value));
}

void TCustomMyDataSetService::SetNumberRange(TFieldDef& fieldDef) {
  TCustomDADataSet& ds = DADataSet();
  // Runs before the fields are bound: the descriptor comes by field number.
  TField* field = ds.FindField(fieldDef.Name());
  TData& data = ds.Data();
  const int no = fieldDef.FieldNo();
  // A descriptor is taken only when the field exists and its field number lies within the record's
  // field list; otherwise no range is set.
  const TMySQLFieldDesc* desc = field && no >= 1 && no <= data.FieldCount() ? AsMy(data.Fields()[no - 1]) : nullptr;
  if (!desc) return;
  const bool isUnsigned = desc->IsUnsigned();
  auto setInt = [&](std::int64_t min, std::int64_t max) {
    if (auto* f = dynamic_cast<TIntegerField*>(field)) {
      f->SetMinValue(min);
      f->SetMaxValue(max);
    } else if (auto* l = dynamic_cast<TLargeintField*>(field)) {
      l->SetMinValue(min);
      l->SetMaxValue(max);
    }
  };
  auto setFloat = [&](double max, int precision) {
    if (auto* f = dynamic_cast<TFloatField*>(field)) {
      f->SetMinValue(-max);
      f->SetMaxValue(max);
      if (precision > 0) f->SetPrecision(precision);
    }
  };
  switch (desc->MySQLType()) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
      // The column's display length counts the point and the sign.
      const int scale = desc->DBScale();
      // With a display length of 7, scale 2 and a signed column, the precision is 7 - 1 - 1 = 5
      // and the maximum 10^3 - 10^-2 = 999.99. An unsigned column gets 9999.99.
      const int precision = desc->DBLength() - (scale > 0 ? 1 : 0) - (isUnsigned ? 0 : 1);
      // A precision that is not positive or is smaller than the scale gives no range.
      if (precision <= 0 || precision < scale) break;
      const double max = std::pow(10.0, precision - scale) - std::pow(10.0, -scale);
      if (auto* f = dynamic_cast<TFloatField*>(field)) {
        f->SetMinValue(-max);
        f->SetMaxValue(max);
      } else if (auto* b = dynamic_cast<TBCDField*>(field)) {
        // The maximum is clamped before it is scaled into a Currency value.
        const double limit = std::min(max, 922337203685477.0);
        b->SetMinValue(Currency::FromScaled(static_cast<std::int64_t>(-limit * Currency::Factor)));
        b->SetMaxValue(Currency::FromScaled(static_cast<std::int64_t>(limit * Currency::Factor)));
      } else if (auto* m = dynamic_cast<TFMTBCDField*>(field)) {
        // The same limit as text: precision 5, scale 2 gives "999.99" and "-999.99"; a scale equal
        // to the precision gives "0.99".
        std::string nines(static_cast<std::size_t>(precision - scale), '9');
        if (nines.empty()) nines = "0";
        if (scale > 0) nines += "." + std::string(static_cast<std::size_t>(scale), '9');
        m->SetMinValue("-" + nines);
        m->SetMaxValue(nines);
      }
      break;
    }
    case MYSQL_TYPE_TINY:
      isUnsigned ? setInt(0, 255) : setInt(-128, 127);
      break;
    case MYSQL_TYPE_SHORT:
      isUnsigned ? setInt(0, 65535) : setInt(-32768, 32767);
      break;
    case MYSQL_TYPE_INT24:
      isUnsigned ? setInt(0, 16777215) : setInt(-8388608, 8388607);
      break;
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      // Large-int fields of these types get no range here; only a plain integer field does.
      if (dynamic_cast<TIntegerField*>(field) && !dynamic_cast<TLargeintField*>(field))
        isUnsigned ? setInt(0, 0) : setInt(-2147483647, 2147483647);
      break;
    case MYSQL_TYPE_FLOAT:
      // The display length becomes the float precision only when it is positive.
      setFloat(3.402823466E38, desc->DBLength());
      break;
    case MYSQL_TYPE_DOUBLE:
      setFloat(1.7976931348623157E308, desc->DBLength());
      break;
    case MYSQL_TYPE_YEAR:
      // Only a two-digit YEAR gets a range, 0 to 99; other YEAR columns keep none.
      if (desc->DBLength() == 2) setInt(0, 99);
      break;
    default:
      TDADataSetService::SetNumberRange(fieldDef);
  }
}

void TCustomMyDataSetService::WriteFieldXMLDataType(TField& field, TFieldDesc* desc, XmlTextWriter& writer) {
  TDADataSetService::WriteFieldXMLDataType(field, desc, writer);
}

void TCustomMyDataSetService::WriteFieldXMLAttributeType(TField& field, TFieldDesc* desc, XmlTextWriter& writer) {
  TDADataSetService::WriteFieldXMLAttributeType(field, desc, writer);
  // Auto-increment columns are written as never null, and TIMESTAMP columns as row-version
  // columns.
  if (desc && desc->IsAutoIncrement()) writer.WriteAttributeString("rs", "maybenull", kRowsetNs, "false");
  if (IsTimestamp(desc)) writer.WriteAttributeString("rs", "rowver", kRowsetNs, "true");
}

void TCustomMyDataSetService::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prCheckRowVersion:
      FCheckRowVersion = value.AsBoolean();
      break;
    case prLockType:
      // Any value other than ilrDelayed is stored as ilrImmediately.
      FLockType = value.AsInt32() == ilrDelayed ? ilrDelayed : ilrImmediately;
      break;
    case prAutoIncrementReadOnly:
      FAutoIncrementReadOnly = value.AsBoolean();
      break;
    default:
      TDADataSetService::SetProp(prop, value);
  }
}

bool TCustomMyDataSetService::GetProp(int prop, Variant& value) {
  switch (prop) {
    case prCheckRowVersion:
      value = FCheckRowVersion;
      return true;
    case prLockType:
      value = static_cast<std::int32_t>(FLockType);
      return true;
    case prAutoIncrementReadOnly:
      value = FAutoIncrementReadOnly;
      return true;
    default:
      return TDADataSetService::GetProp(prop, value);
  }
}

std::unique_ptr<TDASQLGenerator> TCustomMyDataSetService::CreateSQLGenerator() {
  return std::make_unique<TCustomMySQLGenerator>(*this);
}

void TCustomMyDataSetService::InitCursor() {
  TDADataSetService::InitCursor();
  TCustomDADataSet& ds = DADataSet();
  const std::vector<TField*> fields = DataFieldsOf(ds);
  TMySQLFieldDesc* firstCurrent = nullptr;
  TMySQLFieldDesc* lastTimestamp = nullptr;
  // Walking backwards, lastTimestamp ends as the last TIMESTAMP in field order and firstCurrent as
  // the first current-timestamp one.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    TField& field = **it;
    auto* desc = dynamic_cast<TMySQLFieldDesc*>(ds.GetFieldDesc(field));
    if (!desc) continue;
    if (desc->IsAutoIncrement()) {
      // An auto-increment field is made read-only only when both the data set option and
      // prAutoIncrementReadOnly allow it; it is marked auto-incremented either way.
      if (ds.Options().SetFieldsReadOnly() && FAutoIncrementReadOnly) field.SetReadOnly(true);
      field.SetAutoGenerateValue(arAutoInc);
    }
    if (desc->MySQLType() == MYSQL_TYPE_TIMESTAMP) {
      if (!lastTimestamp) lastTimestamp = desc;
      if (desc->IsCurrentTimestamp()) firstCurrent = desc;  // walking backwards: the first one wins
    }
  }
  FTimestampField = firstCurrent ? firstCurrent : lastTimestamp;
  // The updating table's TIMESTAMP field is the one quick refresh tests.
  if (auto* table = dynamic_cast<TMyTableInfo*>(UpdatingTableInfo())) {
    TKeyAndDataFields fields2;
    // A failure to list the data fields is swallowed; the empty list then gives a null TIMESTAMP
    // field to the table, and opening goes on.
    try {
      GetDataFieldDescs(fields2.DataFieldDescs);
    } catch (const EDAError&) {
    }
    table->SetTimestampField(MySQLGenerator().TableTimestampField(fields2));
  }
}

void TCustomMyDataSetService::CloseCursor() { FTimestampField = nullptr; }

void TCustomMyDataSetService::SetFieldOrigin(TField& field, TKxFieldDesc& fieldDesc) {
  if (TKxTableInfo* table = fieldDesc.TableInfo()) {
    // The alias wins over the table name, so a table opened with alias o gives an origin of
    // o.<column>.
    const std::string& name = table->TableAlias().empty() ? table->TableName() : table->TableAlias();
    field.SetOrigin(DADataSet().SQLInfo()->NormalizeName(name, false, true) + "." + fieldDesc.ActualName());
  } else {
    field.SetOrigin(fieldDesc.ActualName());
  }
}

void TCustomMyDataSetService::FillFieldsDefaultValues() {
  TCustomDADataSet& ds = DADataSet();
  TKxTableInfo* table = UpdatingTableInfo();
  // Nothing is filled when the DefaultValues option is off, there is no updating table or there is
  // no connection.
  if (!ds.Options().DefaultValues() || !table || !ds.UsedConnection()) return;
  TSQLInfo& info = *ds.SQLInfo();
  TExtTableInfo parts;
  info.SplitObjectName(table->TableNameFull(), parts);
  std::string database = info.UnQuote(parts.Schema);
  const std::string tableName = info.UnQuote(parts.Table);
  if (database.empty()) database = GetCurrentSchema();
  // One restriction a line: a line break inside a name would add others.
  if (HasLineBreak(database) || HasLineBreak(tableName) || tableName.empty()) return;

  // Newer servers report defaults as expressions ('text', NULL).
  bool expressions = false;
  // expressions is true only for a server whose full version contains MARIADB and is 10.2.7 or
  // newer: 10.2.6 gives false, 10.3.0 gives true.
  if (TMySQLConnection* mine = MyConnectionOf(ds)) {
    TMySQLConnection* connection = mine;
    const std::string version = connection->GetServerVersionFull();
    int major = 0, minor = 0, release = 0;
    TMySQLConnection::ParseServerVersion(connection->GetServerVersion(), major, minor, release);
    expressions = AsciiUpperCase(version).find("MARIADB") != std::string::npos &&
                  (major > 10 || (major == 10 && (minor > 2 || (minor == 2 && release >= 7))));
  }

  // The columns' defaults from information_schema, the names passed as
  // parameters (written by the literal writer).
  TMySQLConnection* connection = MyConnectionOf(ds);
  // Servers older than version 5 get no defaults, and neither does a connection that is not a
  // MySQL one.
  if (!connection || connection->ServerPrimaryVer() < 5) return;
  std::unique_ptr<TCustomDADataSet> query = ds.UsedConnection()->CreateDataSet();
  query->SetTransaction(ds.UsedTransaction());
  query->SetSQLText(
      "SELECT COLUMN_NAME, COLUMN_DEFAULT AS DEFAULT_VALUE FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = :s AND TABLE_NAME = :t ORDER BY ORDINAL_POSITION");
  query->ParamByName("s").SetAsString(database);
  query->ParamByName("t").SetAsString(tableName);
  query->Open();
  TCustomDADataSet& metaData = *query;
  const std::vector<TField*> fields = DataFieldsOf(ds);
  // Each column with a non-null default is given to every data field of the updating table whose
  // actual name matches it.
  for (; !metaData.Eof(); metaData.Next()) {
    TField& defaultField = metaData.FieldByName("DEFAULT_VALUE");
    if (defaultField.IsNull()) continue;
    const std::string column = metaData.FieldByName("COLUMN_NAME").AsString();
    for (TField* field : fields) {
      auto* desc = KxDescOf(ds.GetFieldDesc(*field));
      if (!desc || desc->TableInfo() != table || !SameFieldName(desc->ActualName(), column)) continue;
      std::string value = defaultField.AsString();
      // NULL and any default that is not a plain value clear the field's default expression.
      if (!PlainDefault(value, expressions)) {
        field->SetDefaultExpression("");
        continue;
      }
      if (DefaultExpressionOldBehavior) {
        if (dynamic_cast<TBooleanField*>(field)) {
          // In the old behavior a boolean default "0" becomes False and any other value True, and
          // decimal fields get the locale's decimal separator in place of the point.
          value = value == "0" ? "False" : "True";
        } else if (dynamic_cast<TFloatField*>(field) || dynamic_cast<TBCDField*>(field) ||
                   dynamic_cast<TFMTBCDField*>(field)) {
          std::replace(value.begin(), value.end(), '.', FormatSettings().DecimalSeparator);
        }
        field->SetDefaultExpression(value);
      } else if (value == "CURRENT_TIMESTAMP") {
        field->SetDefaultExpression(value);
      } else if (!IsDateTimeField(*field) || IsMySQLDateOrTime(value)) {
        field->SetDefaultExpression(info.TSQLInfo::ToStringConst(value));
      } else {
        field->SetDefaultExpression("");
      }
    }
  }
}

bool TCustomMyDataSetService::IsConsideredField(const TKxFieldDesc& desc) const {
  // Updating-table fields count; without an updating table, only fields with no table info count,
  // and only while SetFieldsReadOnly is off.
  if (desc.FieldDescKind() != fdkData) return false;
  if (IsUpdatingTableField(desc)) return true;
  return !UpdatingTableInfo() && !desc.TableInfo() && !DADataSet().Options().SetFieldsReadOnly();
}

TKxFieldDesc* TCustomMyDataSetService::DetectIdentityField() {
  // Runs before the fields exist: the record set's descriptors are read.
  TCustomDADataSet& ds = DADataSet();
  TKxTableInfo* table = UpdatingTableInfo();
  // Returns the first top-level auto-increment data descriptor of the updating table, or null when
  // there is no updating table, no record set or no such column.
  if (!table || !ds.IRecordSet()) return nullptr;
  TFieldDescs& descs = ds.IRecordSet()->Fields();
  for (int i = 0; i < descs.Count(); ++i) {
    auto* desc = KxDescOf(descs[i]);
    if (desc && desc->FieldDescKind() == fdkData && !desc->HasParent() && desc->IsAutoIncrement() &&
        desc->TableInfo() == table)
      return desc;
  }
  return nullptr;
}

bool TCustomMyDataSetService::DetectCanModify() {
  if (TDADataSetService::DetectCanModify()) return true;
  TCustomDADataSet& ds = DADataSet();
  // When the base says no, a read-only or unidirectional data set stays unmodifiable; otherwise a
  // modifiable field or any user insert, update or delete SQL is enough.
  if (ds.ReadOnly() || ds.UniDirectional()) return false;
  return FIsAnyFieldCanBeModified || !ds.SQLInsert().Text().empty() || !ds.SQLUpdate().Text().empty() ||
         !ds.SQLDelete().Text().empty();
}

bool TCustomMyDataSetService::CanUseAllKeyFields() {
  return !UpdatingTableInfo() || DADataSet().Options().FullRefresh();
}

void TCustomMyDataSetService::FillKeyFieldDescs(TFieldDescArray& keyFieldDescs, bool forceUseAllKeyFields) {
  keyFieldDescs.clear();
  TCustomDADataSet& ds = DADataSet();
  // KeyFields set by the user always take precedence over the keys found here.
  if (!ds.KeyFields().empty()) {
    TDADataSetService::FillKeyFieldDescs(keyFieldDescs, forceUseAllKeyFields);
    return;
  }
  TFieldDescArray primary, unique;
  for (TField* field : DataFieldsOf(ds)) {
    auto* desc = dynamic_cast<TMySQLFieldDesc*>(ds.GetFieldDesc(*field));
    if (!desc) continue;
    if (!(forceUseAllKeyFields ? desc->FieldDescKind() == fdkData && desc->TableInfo() : IsConsideredField(*desc)))
      continue;
    if (desc->IsPrimaryKey()) primary.push_back(desc);
    // A column flagged as a key only through a non-unique ("multiple")
    // index or as part of an index is no key: its value may be shared.
    else if (desc->IsUniqueKey()) unique.push_back(desc);
  }
  // Primary-key columns win; flagged unique columns are used only when there is no primary key.
  if (!primary.empty()) {
    keyFieldDescs = std::move(primary);
  } else if (!unique.empty()) {
    keyFieldDescs = std::move(unique);
  } else if (TKxTableInfo* table = UpdatingTableInfo(); table && !FUpdTableIsArtificial && !forceUseAllKeyFields) {
    // A composite unique key carries no per-column flag: the server's index
    // list says which columns form it.
    TDADataSetService::FillKeyFieldDescs(keyFieldDescs, GetDBKeyList(table->TableNameFull(), ""), false);
  }
}

void TCustomMyDataSetService::FillDataFieldDescs(TFieldDescArray& dataFieldDescs, bool forceUseAllKeyFields) {
  dataFieldDescs.clear();
  TCustomDADataSet& ds = DADataSet();
  for (TField* field : DataFieldsOf(ds)) {
    auto* desc = KxDescOf(ds.GetFieldDesc(*field));
    // Read-only descriptors never take part in generated statements.
    if (!desc || desc->ReadOnly()) continue;
    if (forceUseAllKeyFields ? desc->FieldDescKind() == fdkData && desc->TableInfo() : IsConsideredField(*desc))
      dataFieldDescs.push_back(desc);
  }
}

std::int64_t TCustomMyDataSetService::GetRecCount() {
  TCustomDADataSet& ds = DADataSet();
  if (ds.FetchAll() || !ds.Options().QueryRecCount()) return TDADataSetService::GetRecCount();
  // A data set whose first parameter is a result is counted by the base way.
  if (ds.ParamCount() > 0 && ds.Params()[0].ParamType() == ptResult) return TDADataSetService::GetRecCount();
  TCustomDAConnection* connection = ds.UsedConnection();
  if (!connection) return 0;
  // ORDER BY is removed before the rewrite; an empty rewrite, for text MyRecCountSQL cannot count,
  // gives 0.
  const std::string sql = MyRecCountSQL(ds.SQLSetOrderBy(ds.GetFinalSQL(), ""));
  if (sql.empty()) return 0;

  // Its destructor clears the published query and the running flag under the lock on every exit,
  // including an exception from Open.
  struct TRunning {
    std::atomic<bool>& Flag;
    std::mutex& Lock;
    TCustomDADataSet*& Slot;
    ~TRunning() {
      std::lock_guard<std::mutex> guard(Lock);
      Slot = nullptr;
      Flag = false;
    }
  };
  std::unique_ptr<TCustomDADataSet> query = connection->CreateDataSet();
  query->SetTransaction(ds.UsedTransaction());
  query->SetSQLText(sql);
  query->Macros().Assign(ds.Macros());
  // Parameters are copied by name, so those not used in the count text are skipped.
  for (int i = 0; i < ds.ParamCount(); ++i)
    if (TDAParam* param = query->FindParam(ds.Params()[i].Name())) param->Assign(ds.Params()[i]);
  {
    // The query is published under the lock before it runs so BreakExec can reach it. running is
    // declared after query, so it is destroyed first and the slot is cleared before the query is
    // freed.
    std::lock_guard<std::mutex> guard(FCountLock);
    FCountDataSet = query.get();
    FInGetRecCount = true;
  }
  TRunning running{FInGetRecCount, FCountLock, FCountDataSet};
  // Reported as the data set's count, not as a query of its own.
  query->SetLockDebug(true);
  const bool monitored = ds.MonitorReports();
  std::uint32_t monitorID = 0;
  // The monitor is called before and after the open with the same monitorID, so both reports
  // belong to one event.
  if (monitored) ds.MonitorClass().SQLExecute(query.get(), sql, &query->Params(), "Get RecCount", monitorID, true);
  query->Open();
  if (monitored) ds.MonitorClass().SQLExecute(query.get(), sql, &query->Params(), "Get RecCount", monitorID, false);
  // The count is the first column of the first row, or 0 when the result has no columns.
  const std::int64_t count = query->Fields().Count() > 0 ? query->Fields()[0].AsLargeInt() : 0;
  query->Close();
  return count;
}

void TCustomMyDataSetService::BreakExec() {
  std::lock_guard<std::mutex> guard(FCountLock);
  // Only a count query that is running can be broken here.
  if (FCountDataSet) FCountDataSet->BreakExec();
}

bool TCustomMyDataSetService::Executing() { return FInGetRecCount; }

bool TCustomMyDataSetService::OpenNext() {
  TCustomDADataSet& ds = DADataSet();
  // An inactive data set just opens its first result.
  if (!ds.Active()) {
    ds.Open();
    return true;
  }
  if (ds.Prepared()) throw EDAError("Cannot OpenNext if statement is Prepared");
  if (ds.FetchAll()) throw EDAError("OpenNext is not compatible with FetchAll = True");
  TKxRecordSet* rs = ds.IRecordSet();
  Variant more;
  // Whether another result exists is asked before closing. The data set is closed either way, so
  // with no more results it ends closed and false is returned.
  const bool canOpenNext = rs && rs->GetProp(prIsCanOpenNext, more) && more.AsBoolean();
  ds.Close();
  ds.UnPrepare();
  if (!canOpenNext) return false;
  // The flag makes Open read the next result rather than run the statement again; it is cleared on
  // success and on failure.
  rs->SetProp(prOpenNext, true);
  try {
    // The next result may have other columns, so the field definitions are marked stale.
    ds.FieldDefs().SetUpdated(false);
    ds.Open();
  } catch (...) {
    rs->SetProp(prOpenNext, false);
    throw;
  }
  rs->SetProp(prOpenNext, false);
  return true;
}

std::string TCustomMyDataSetService::GetCurrentSchema() {
  // The schema the session is in, which a USE statement may have changed.
  if (TMySQLConnection* connection = MyConnectionOf(DADataSet())) return connection->CurrentDatabase();
  TCustomDAConnection* connection = DADataSet().UsedConnection();
  // Without a MySQL connection the connection's database property is used, and an empty string
  // comes back when it is unset.
  if (!connection || !connection->IConnection()) return {};
  Variant database;
  if (!connection->IConnection()->GetProp(prDatabase, database) || database.IsNull() || database.IsEmpty()) return {};
  return database.AsString();
}

TCustomMySQLGenerator& TCustomMyDataSetService::MySQLGenerator() {
  // Relies on the generator being the TCustomMySQLGenerator that CreateSQLGenerator builds.
  return static_cast<TCustomMySQLGenerator&>(SQLGenerator());
}

}  // namespace lumo
