/*
 * Implements parameters that can carry large objects and shared objects beside the framework
 * value, their typed list, and SQL macros. A TDAParam of a blob type keeps its content in a TBlob
 * held in FParamObject, and its getters and setters route through that blob instead of the
 * framework value. TMacros finds macro references with the SQL parser, skipping strings, comments
 * and blanks. It rebuilds its list from them in Scan, substitutes values in Expand, and reads and
 * writes a length-prefixed binary form. Each TMacro reports changes to its collection, which
 * forwards them to the owner unless it is updating.
 */
#include <lumokit/components/DAParams.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <lumokit/access/KxAccessSQLInfo.h>
#include <lumokit/core/CodePages.h>
#include <lumokit/core/Collation.h>
#include <lumokit/core/DateTimeUtils.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/Streams.h>
#include <lumokit/dataset/Field.h>
#include <lumokit/dataset/FieldTypes.h>

namespace lumo {

// MacroChar marks a macro reference in SQL text. BoundParams is the Bound state every new
// parameter starts with. ParamStringAsAnsiString makes SetAsString store narrow text instead of
// converting it to wide.
char MacroChar = '&';
bool BoundParams = true;
bool ParamStringAsAnsiString = false;

// ---- TDAParam ------------------------------------------------------------------------------

TDAParam::TDAParam() { SetBound(BoundParams); }

TDAParam::~TDAParam() = default;

bool TDAParam::IsBlobDataType(TFieldType type) noexcept {
  switch (type) {
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftOraBlob:
    case ftOraClob:
    case ftWideMemo:
      return true;
    default:
      return false;
  }
}

// Binary blob types take a wide string as UTF-8 in SetValue; the text blob types take it in the
// ANSI code page.
bool TDAParam::IsBinaryBlobDataType(TFieldType type) noexcept {
  return type == ftBlob || type == ftGraphic || type == ftOraBlob;
}

bool TDAParam::IsObjectDataType() const noexcept {
  switch (DataType()) {
    case ftCursor:
    case ftADT:
    case ftArray:
    case ftReference:
    case ftDataSet:
      return true;
    default:
      // Blob types count as object types too.
      return IsBlobDataType();
  }
}

TBlob* TDAParam::Blob() const noexcept {
  return IsBlobDataType() ? dynamic_cast<TBlob*>(FParamObject.Get()) : nullptr;
}

// Valid only for blob data types: CreateObject returns nothing for any other type, and the
// assertion then fails.
TBlob& TDAParam::CheckBlob() {
  if (!Blob()) FParamObject = CreateObject();
  TBlob* blob = Blob();
  if (!blob) AssertionFailure(__FILE__, __LINE__, "A large-object parameter has no blob");
  return *blob;
}

TSharedRef<TSharedObject> TDAParam::CreateObject() {
  if (!IsBlobDataType()) return {};
  // Only blob types get an object here. ftWideMemo makes a Unicode blob and the other blob types a
  // narrow one; cursor, ADT and the other object types start with none.
  return TSharedRef<TSharedObject>::Adopt(new TBlob(DataType() == ftWideMemo));
}

void TDAParam::FreeObject() { FParamObject.Reset(); }

void TDAParam::SetDataType(TFieldType value) {
  // Setting the same type keeps the object and the value. A new type drops the old object and the
  // sub-type before the framework type changes.
  if (value == DataType()) return;
  FreeObject();
  FSubDataType = 0;
  TParam::SetDataType(value);
  if (IsObjectDataType()) FParamObject = CreateObject();
}

void TDAParam::SetParamObject(TSharedObject* value) {
  // Passing the same object again returns early, without marking the parameter bound.
  if (value == FParamObject.Get()) return;
  FreeObject();
  FParamObject = TSharedRef<TSharedObject>::Share(value);
  // The framework value only says that an object is there.
  if (!IsBlobDataType()) TParam::SetValue(Variant("Object"));
  SetBound(true);
}

void TDAParam::Assign(const TParam& source) {
  if (&source == this) return;
  const auto* da = dynamic_cast<const TDAParam*>(&source);
  if (!da) {
    // From a framework parameter, this parameter's own direction is kept unless it is still
    // unknown.
    const TParamType direction = ParamType();
    SetName(source.Name());
    SetDataType(source.DataType());
    if (direction == ptUnknown) SetParamType(source.ParamType());
    if (source.IsNull())
      Clear();
    else
      SetValue(source.Value());
    SetBound(source.Bound());
    return;
  }
  SetName(da->Name());
  SetDataType(da->DataType());
  SetParamType(da->ParamType());
  // An object-typed source that holds an object hands over the same object reference. Otherwise
  // the framework value is copied, and a blob type gets a fresh empty blob.
  if (da->IsObjectDataType() && da->FParamObject) {
    FParamObject = da->FParamObject;
  } else {
    FreeObject();
    if (IsBlobDataType()) FParamObject = CreateObject();
    if (da->IsNull())
      TParam::Clear();
    else
      TParam::SetValue(da->TParam::Value());
  }
  SetSize(da->Size());
  SetPrecision(da->Precision());
  SetNumericScale(da->NumericScale());
  FSubDataType = da->FSubDataType;
  FNational = da->FNational;
  FEncryptor = da->FEncryptor;
  SetBound(da->Bound());
}

void TDAParam::AssignField(const TField& field) {
  AssignFieldValue(field, field.Value());
  SetName(field.FieldName());
}

void TDAParam::AssignFieldValue(const TField& field, const Variant& value) {
  TFieldType type = field.DataType();
  const auto* text = dynamic_cast<const TStringField*>(&field);
  const bool fixed = text && text->FixedChar();
  // Fixed-width string fields map to the fixed-char types, and memo fields declared larger than
  // 255 are sent as plain strings. An ftMemo field of size 300 becomes ftString, while one of size
  // 100 stays ftMemo.
  if (type == ftString && fixed)
    type = ftFixedChar;
  else if (type == ftWideString && fixed)
    type = ftFixedWideChar;
  else if (type == ftMemo && field.Size() > 255)
    type = ftString;
  else if (type == ftWideMemo && field.Size() > 255)
    type = ftWideString;
  SetDataType(type);
  // Null and empty values clear the parameter instead of storing an empty value.
  if (value.IsNullOrEmpty())
    Clear();
  else
    SetValue(value);
}

void TDAParam::Clear() {
  // A blob parameter is cleared by emptying its content; the blob object stays attached.
  if (TBlob* blob = Blob()) {
    blob->Clear();
    return;
  }
  TParam::Clear();
}

Variant TDAParam::Value() const {
  if (IsBlobDataType()) {
    TBlob* blob = Blob();
    // An empty blob reads as Null, so zero-length content and no content look the same to callers;
    // IsNull agrees.
    if (!blob || blob->Size() == 0) return Variant::Null();
    if (blob->IsUnicode()) return Variant(blob->AsWideString());
    return Variant(blob->AsAnsiString());
  }
  return TParam::Value();
}

void TDAParam::SetValue(const Variant& value) {
  // Non-blob types, and a type that is still unknown, go through the framework value. When the
  // type is known, a shared object is attached instead.
  if (DataType() == ftUnknown || !IsBlobDataType()) {
    if (value.VarType() == varSharedObject && DataType() != ftUnknown) {
      SetParamObject(value.AsSharedObject().Get());
      return;
    }
    TParam::SetValue(value);
    // If the framework value left a blob type without a blob, one is created here, and the value
    // is also written into it below.
    if (IsBlobDataType() && !Blob()) FParamObject = CreateObject();
    if (!IsBlobDataType()) return;
  }
  TBlob& blob = CheckBlob();
  // Another TBlob passed as a shared object replaces this parameter's blob instead of being copied
  // into it.
  if (value.VarType() == varSharedObject) {
    if (auto* other = dynamic_cast<TBlob*>(value.AsSharedObject().Get())) {
      SetParamObject(other);
      return;
    }
  }
  if (value.IsNullOrEmpty()) {
    blob.Clear();
  } else if (value.IsByteArray()) {
    blob.SetAsBytes(value.AsBytes());
  } else if (const std::u16string* wide = value.WideStringPtr()) {
    if (blob.IsUnicode())
      blob.SetAsWideString(*wide);
    else
      blob.SetAsAnsiString(IsBinaryBlobDataType(DataType()) ? Utf16ToUtf8(*wide) : UnicodeToAnsi(*wide));
  } else {
    blob.SetAsAnsiString(value.AsString());
  }
  SetBound(true);
}

bool TDAParam::IsNull() const {
  if (IsBlobDataType()) {
    TBlob* blob = Blob();
    return !blob || blob->Size() == 0;
  }
  // A non-blob object type with an attached object is never null, whatever the framework value
  // says.
  if (IsObjectDataType() && FParamObject) return false;
  return TParam::IsNull();
}

std::string TDAParam::AsString() const {
  if (TBlob* blob = Blob()) return blob->AsAnsiString();
  if (IsNull()) return {};
  // Dates and date-times are formatted by DateToStr. Narrow strings are returned unchanged, and
  // other values go through the wide form to ANSI.
  if (DataType() == ftDate || DataType() == ftDateTime) return DateToStr(TParam::Value().AsDate());
  const Variant value = TParam::Value();
  if (const std::string* s = value.StringPtr()) return *s;
  return UnicodeToAnsi(AsWideString());
}

void TDAParam::SetAsString(const std::string& value) {
  if (IsBlobDataType()) {
    TBlob& blob = CheckBlob();
    if (blob.IsUnicode())
      blob.SetAsWideString(AnsiToUnicode(value));
    else
      blob.SetAsAnsiString(value);
    SetBound(true);
    return;
  }
  // For a non-blob parameter, ParamStringAsAnsiString decides whether the text is stored narrow or
  // converted to a wide string.
  if (ParamStringAsAnsiString)
    SetAsAnsiString(value);
  else
    SetAsWideString(AnsiToUnicode(value));
}

std::string TDAParam::AsAnsiString() const { return AsString(); }

void TDAParam::SetAsAnsiString(const std::string& value) {
  if (IsBlobDataType()) {
    SetValue(Variant(value));
    return;
  }
  // ftFixedChar survives a string assignment and any other type becomes ftString. SetAsWideString
  // and SetAsBytes follow the same rule with ftFixedWideChar and ftBytes.
  SetTypedValue(DataType() == ftFixedChar ? ftFixedChar : ftString, Variant(value));
}

std::u16string TDAParam::AsWideString() const {
  if (TBlob* blob = Blob()) return blob->AsWideString();
  if (IsNull()) return {};
  if (DataType() == ftDate || DataType() == ftDateTime) return AnsiToUnicode(AsString());
  return TParam::Value().AsWideString();
}

void TDAParam::SetAsWideString(const std::u16string& value) {
  if (IsBlobDataType()) {
    SetValue(Variant(value));
    return;
  }
  SetTypedValue(DataType() == ftFixedWideChar ? ftFixedWideChar : ftWideString, Variant(value));
}

Variant::Bytes TDAParam::AsBytes() const {
  if (TBlob* blob = Blob()) return blob->AsBytes();
  return TParam::AsBytes();
}

void TDAParam::SetAsBytes(const Variant::Bytes& value) {
  if (IsBlobDataType()) {
    SetValue(Variant::FromBytes(value));
    return;
  }
  SetTypedValue(DataType() == ftBytes ? ftBytes : ftVarBytes, Variant::FromBytes(value));
}

void TDAParam::SetAsMemo(const std::string& value) {
  // ftMemo creates a narrow blob, so SetAsString stores the text as ANSI.
  SetDataType(ftMemo);
  SetAsString(value);
}

void TDAParam::SetAsWideMemo(const std::u16string& value) {
  SetDataType(ftWideMemo);
  SetValue(Variant(value));
}

void TDAParam::SetAsBlob(const Variant::Bytes& value) {
  SetDataType(ftBlob);
  SetValue(Variant::FromBytes(value));
}

TSQLTimeStamp TDAParam::AsSQLTimeStamp() const {
  if (IsNull()) return {};
  return TParam::Value().AsSQLTimeStamp();
}

void TDAParam::SetAsSQLTimeStamp(const TSQLTimeStamp& value) { SetTypedValue(ftTimeStamp, Variant(value)); }

TBlob* TDAParam::AsBlobRef() const { return Blob(); }

void TDAParam::SetAsBlobRef(TBlob* blob) {
  // The type is set first because SetDataType would drop an attached object. SetParamObject then
  // replaces whatever blob the type change created with the caller's.
  SetDataType(ftBlob);
  SetParamObject(blob);
}

void TDAParam::SetAsMemoRef(TBlob* blob) {
  SetDataType(blob && blob->IsUnicode() ? ftWideMemo : ftMemo);
  SetParamObject(blob);
}

void TDAParam::LoadFromStream(TStream& stream, TFieldType blobType) {
  // The type is checked before anything changes, so an unsupported type leaves the parameter as it
  // was.
  if (!IsBlobDataType(blobType)) DatabaseError("Data type is not supported");
  SetDataType(blobType);
  CheckBlob().LoadFromStream(stream);
  SetBound(true);
}

void TDAParam::LoadFromFile(const std::string& fileName, TFieldType blobType) {
  // The file is opened for reading with writers denied. It is closed when the stream leaves scope,
  // whether the load succeeds or throws.
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream, blobType);
}

void TDAParam::SetBlobData(const void* buffer, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  // The buffer must hold size bytes; they are copied into a byte array before the parameter takes
  // them.
  SetAsBlob(Variant::Bytes(p, p + size));
}

// ---- TDAParams -----------------------------------------------------------------------------

TDAParam& TDAParams::Items(int index) const {
  TParam& p = TParams::Items(index);
  auto* da = dynamic_cast<TDAParam*>(&p);
  // Items and ParamByName require every entry to be a TDAParam and stop with an assertion
  // otherwise. FindParam instead yields nullptr for a missing name or for another parameter class.
  if (!da) AssertionFailure(__FILE__, __LINE__, "A parameter of the list is not a TDAParam");
  return *da;
}

TDAParam* TDAParams::FindParam(std::string_view name) const {
  return dynamic_cast<TDAParam*>(TParams::FindParam(name));
}

TDAParam& TDAParams::ParamByName(std::string_view name) const {
  TParam& p = TParams::ParamByName(name);
  auto* da = dynamic_cast<TDAParam*>(&p);
  if (!da) AssertionFailure(__FILE__, __LINE__, "A parameter of the list is not a TDAParam");
  return *da;
}

TDAParam& TDAParams::CreateParam(TFieldType dataType, const std::string& name, TParamType paramType) {
  // The static cast relies on this list creating TDAParam items.
  return static_cast<TDAParam&>(TParams::CreateParam(dataType, name, paramType));
}

void TDAParams::Disconnect() {
  // Only parameters that hold an object are touched.
  for (int i = 0; i < Count(); ++i)
    if (TSharedObject* obj = Items(i).ParamObject()) obj->Disconnect();
}

// ---- TMacro --------------------------------------------------------------------------------

namespace {

std::string_view Trimmed(std::string_view s) noexcept {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string ShortestDouble(double value) {
  if (!std::isfinite(value)) throw EConvertError("Invalid floating point value for a macro");
  char buf[64];
  // Without a format argument, to_chars gives the shortest text that reads back to the same value,
  // independent of locale, so 0.1 stays 0.1. Infinities and NaN are rejected before this.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) throw EConvertError("Invalid floating point value for a macro");
  return std::string(buf, end);
}

std::string IsoDateTimeLiteral(TDateTime value) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  char buf[48];
  // The literal is quoted and as short as the value allows. It holds the date only when the time
  // is midnight, adds seconds when milliseconds are zero, and adds milliseconds otherwise; exactly
  // 14:30 writes the time as 14:30:00.
  if (h == 0 && mi == 0 && s == 0 && ms == 0)
    std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d'", y, mo, d);
  else if (ms == 0)
    std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d'", y, mo, d, h, mi, s);
  else
    std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d.%03d'", y, mo, d, h, mi, s, ms);
  return buf;
}

bool ParseIsoDateTime(std::string_view text, TDateTime& value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  const std::string t(text);
  char sep = 0;
  // sscanf reports how many fields it filled. 3 is a date alone; 4 to 6 is a cut-off time and
  // fails; 7 or 8 is a full time, without or with milliseconds. The character after the day must
  // be a space or T.
  int n = std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d.%3d", &y, &mo, &d, &sep, &h, &mi, &s, &ms);
  if (n < 3 || (n >= 4 && sep != ' ' && sep != 'T')) return false;
  if (n > 3 && n < 7) return false;
  // TryEncodeDateTime rejects out-of-range parts, such as month 13.
  return TryEncodeDateTime(y, mo, d, h, mi, s, ms, value);
}

}  // namespace

void TMacro::Assign(const TMacro& source) {
  if (&source == this) return;
  FName = source.FName;
  FValue = source.FValue;
  FActive = source.FActive;
  // The collection pointer is not copied, so the target stays in its own collection.
  FStringValue = source.FStringValue;
  FHasStringValue = source.FHasStringValue;
}

bool TMacro::IsEqual(const TMacro& other) const {
  // The name compares case-insensitively, and the string kept by SetAsString takes no part.
  return AnsiSameText(FName, other.FName) && FValue == other.FValue && FActive == other.FActive;
}

void TMacro::Changed() {
  if (FCollection) FCollection->NotifyChanged(*this);
}

void TMacro::SetValue(const std::string& value) {
  // The kept string is dropped even when the value is unchanged, so AsString then unquotes the raw
  // value.
  FHasStringValue = false;
  if (value == FValue) return;
  FValue = value;
  Changed();
}

void TMacro::SetActive(bool value) {
  if (value == FActive) return;
  FActive = value;
  Changed();
}

void TMacro::SetLiteral(std::string literal) {
  // The typed setters use this; it leaves FHasStringValue to the caller.
  if (literal == FValue) return;
  FValue = std::move(literal);
  Changed();
}

std::string TMacro::Unquoted() const {
  std::string_view v = Trimmed(FValue);
  // Text not wrapped in single quotes comes back trimmed. Quoted text loses its quotes and each
  // doubled quote becomes one: 'it''s' gives it's.
  if (v.size() < 2 || v.front() != '\'' || v.back() != '\'') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.push_back(v[i]);
    if (v[i] == '\'' && i + 1 < v.size() && v[i + 1] == '\'') ++i;
  }
  return out;
}

std::string TMacro::AsString() const { return FHasStringValue ? FStringValue : Unquoted(); }

void TMacro::SetAsString(const std::string& value) {
  const TSQLInfo* info = FCollection ? FCollection->SQLInfo() : nullptr;
  std::string literal;
  if (info) {
    literal = info->ToStringConst(value);
  } else {
    // Without a collection or its SQL info, a default TSQLInfo quotes the text; it is built once,
    // on first use.
    static const TSQLInfo standard;
    literal = standard.ToStringConst(value);
  }
  // The literal is stored first, and any change is reported. Then the string itself is kept, so
  // AsString returns it exactly as given instead of unquoting the literal.
  SetLiteral(std::move(literal));
  FStringValue = value;
  FHasStringValue = true;
}

std::int32_t TMacro::AsInteger() const {
  const std::string text = Unquoted();
  std::string_view t = Trimmed(text);
  std::int32_t v = 0;
  // from_chars must consume the whole trimmed text: '42' gives 42. 4x2, an empty value, a leading
  // plus sign or a value outside 32 bits throws EConvertError.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty())
    throw EConvertError(Format("'%s' is not a valid integer value", {std::string(t)}));
  return v;
}

void TMacro::SetAsInteger(std::int32_t value) {
  FHasStringValue = false;
  SetLiteral(std::to_string(value));
}

double TMacro::AsFloat() const {
  const std::string text = Unquoted();
  std::string_view t = Trimmed(text);
  double v = 0;
  // Parsing does not depend on the locale, so the decimal separator is always a dot, which matches
  // what SetAsFloat writes.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty())
    throw EConvertError(Format("'%s' is not a valid floating point value", {std::string(t)}));
  return v;
}

void TMacro::SetAsFloat(double value) {
  FHasStringValue = false;
  SetLiteral(ShortestDouble(value));
}

TDateTime TMacro::AsDateTime() const {
  const std::string text = Unquoted();
  TDateTime v = 0;
  // The ISO form written by SetAsDateTime is tried first, then the general TryStrToDateTime
  // parsing.
  if (ParseIsoDateTime(Trimmed(text), v) || TryStrToDateTime(Trimmed(text), v)) return v;
  throw EConvertError(Format("'%s' is not a valid date and time", {text}));
}

void TMacro::SetAsDateTime(TDateTime value) {
  FHasStringValue = false;
  SetLiteral(IsoDateTimeLiteral(value));
}

// ---- TMacros -------------------------------------------------------------------------------

TMacros::TMacros(IDAMacrosOwner* owner) : FOwner(owner), FParserClass(ParserClassOf<TSQLParser>()) {}

TMacros::~TMacros() = default;

TMacro& TMacros::Items(int index) const {
  // An out-of-range index throws EArgumentError before it reaches the vector.
  if (index < 0 || index >= Count()) throw EArgumentError(Format("List index out of bounds (%d)", {index}));
  return *FItems[static_cast<std::size_t>(index)];
}

// Add neither checks for a duplicate name nor reports a change.
TMacro& TMacros::Add(const std::string& name) {
  auto m = std::make_unique<TMacro>();
  m->FCollection = this;
  m->FName = name;
  FItems.push_back(std::move(m));
  return *FItems.back();
}

void TMacros::Delete(int index) {
  // Items validates the index and throws before the erase.
  Items(index);
  FItems.erase(FItems.begin() + index);
}

void TMacros::Clear() { FItems.clear(); }

TMacro* TMacros::FindMacro(std::string_view name) const {
  // Names match case-insensitively; if Add made duplicates, the first one wins.
  for (const auto& m : FItems)
    if (AnsiSameText(m->FName, name)) return m.get();
  return nullptr;
}

TMacro& TMacros::MacroByName(std::string_view name) const {
  TMacro* m = FindMacro(name);
  if (!m) throw EDatabaseError(Format("Macro %s not found", {name}));
  return *m;
}

void TMacros::NotifyChanged(TMacro& macro) {
  // Changes are not forwarded while the collection is updating.
  if (FOwner && !Updating()) FOwner->MacroChanged(macro);
}

const TSQLInfo* TMacros::SQLInfo() const { return FOwner ? FOwner->MacroSQLInfo() : nullptr; }

bool TMacros::HasMacroChar(std::string_view sql) noexcept { return sql.find(MacroChar) != std::string_view::npos; }

namespace {

// The next lexeme; a byte the lexer does not know is passed over (it is
// never part of a reference).
int NextToken(TSQLParser& parser) {
  for (;;) {
    try {
      return parser.GetNextToken();
    } catch (const EParserError&) {
    }
  }
}

bool IsNameCode(TSQLParser& parser, int code) {
  // A name is an identifier, a keyword code from lxSQLFirst up, or any positive code the parser
  // does not treat as a symbol, so a keyword after the macro character still names a macro.
  return code == lcIdent || code >= lxSQLFirst || (code > 0 && !parser.IsSymbolCode(code));
}

}  // namespace

template <class Fn>
void TMacros::ForEachReference(const std::string& sql, Fn&& found) const {
  if (!HasMacroChar(sql)) return;
  std::unique_ptr<TSQLParser> parser = FParserClass.Create(sql);
  // Blanks and comments are kept so lexeme positions match the text, and case is kept so names
  // come out as written.
  parser->SetOmitBlank(false);
  parser->SetOmitComment(false);
  parser->SetUppered(false);
  const std::string_view macroChar(&MacroChar, 1);
  for (int code = NextToken(*parser); code != lcEnd;) {
    // Only a lexeme that is exactly the macro character starts a reference; one inside a string
    // literal or a comment is plain text.
    if (code == lcString || code == lcComment || code == lcBlank || parser->LexemView() != macroChar) {
      code = NextToken(*parser);
      continue;
    }
    // The reference begins at the macro character itself, so Expand replaces the character
    // together with the name.
    const auto begin = static_cast<std::size_t>(parser->PrevPos());
    code = NextToken(*parser);
    // When the next lexeme may not follow a macro, the loop goes on with that lexeme already read,
    // so it is checked as a possible start too.
    if (code == lcEnd || !parser->IsMacroAllowed(code)) continue;
    std::string name;
    if (IsNameCode(*parser, code)) {
      name = parser->Lexem();
    } else if (code == lcNumber && parser->IsNumericMacroNameAllowed()) {
      name = parser->Lexem();
      const std::int64_t numberEnd = parser->CurrPos();
      const int next = NextToken(*parser);
      // A number joins the following name lexeme only when the two touch: &1abc names 1abc, while
      // &1 abc names 1. A lexeme that does not join is put back and read again.
      if (next != lcEnd && IsNameCode(*parser, next) && parser->PrevPos() == numberEnd)
        name += parser->Lexem();
      else
        parser->Back();
    } else {
      // Not a reference: the lexeme after the macro character is ordinary
      // text (and may itself be a macro character).
      continue;
    }
    // End is the parser's position after the name, so the span covers the macro character and the
    // whole name.
    found(TReference{begin, static_cast<std::size_t>(parser->CurrPos()), std::move(name)});
    code = NextToken(*parser);
  }
}

bool TMacros::Scan(const std::string& sql) {
  std::vector<std::unique_ptr<TMacro>> items;
  ForEachReference(sql, [&](TReference&& ref) {
    // Repeated references to one name, in any case, make a single macro, kept in order of first
    // appearance.
    for (const auto& m : items)
      if (AnsiSameText(m->FName, ref.Name)) return;
    auto m = std::make_unique<TMacro>();
    m->FCollection = this;
    if (TMacro* old = FindMacro(ref.Name)) {
      // An existing macro of that name keeps its value, its active flag and its stored spelling of
      // the name.
      m->Assign(*old);
    } else {
      m->FName = ref.Name;
    }
    items.push_back(std::move(m));
  });
  // The list is replaced only when it differs. An unchanged scan keeps the existing macro objects
  // and returns false; a changed one drops macros that are no longer referenced.
  bool same = items.size() == FItems.size();
  for (std::size_t i = 0; same && i < items.size(); ++i)
    same = items[i]->IsEqual(*FItems[i]) && items[i]->FName == FItems[i]->FName;
  if (same) return false;
  FItems = std::move(items);
  return true;
}

// An inactive macro expands to nothing.
std::string TMacros::GetMacroValue(const TMacro& macro) const { return macro.Active() ? macro.Value() : std::string(); }

void TMacros::Expand(std::string& sql) const {
  if (!HasMacroChar(sql)) return;
  std::string out;
  std::size_t copied = 0;
  ForEachReference(sql, [&](TReference&& ref) {
    // Text between references is copied as it stands.
    out.append(sql, copied, ref.Begin - copied);
    const TMacro* m = FindMacro(ref.Name);
    // A known macro that Replaces puts in its value. A known one that does not, or an unknown one
    // when KeepsUnknown holds, keeps its reference text; any other unknown reference is removed.
    if (m && Replaces(*m))
      out += GetMacroValue(*m);
    else if (m || KeepsUnknown())
      out.append(sql, ref.Begin, ref.End - ref.Begin);
    copied = ref.End;
  });
  // No reference was found, so sql stays as it was.
  if (copied == 0 && out.empty()) return;
  out.append(sql, copied, std::string::npos);
  sql = std::move(out);
}

bool TMacros::IsReferenced(const std::string& sql, std::string_view name) const {
  bool found = false;
  ForEachReference(sql, [&](TReference&& ref) {
    if (AnsiSameText(ref.Name, name)) found = true;
  });
  return found;
}

void TMacros::Assign(const TMacros& source) {
  if (&source == this) return;
  std::vector<std::unique_ptr<TMacro>> items;
  for (const auto& s : source.FItems) {
    auto m = std::make_unique<TMacro>();
    m->Assign(*s);
    // The copies are deep and belong to this collection; no change is reported.
    m->FCollection = this;
    items.push_back(std::move(m));
  }
  FItems = std::move(items);
}

void TMacros::AssignValues(const TMacros& source) {
  // Only macros present in both collections, matched by name in any case, take values, and nothing
  // is reported.
  for (const auto& m : FItems) {
    if (const TMacro* s = source.FindMacro(m->FName)) {
      m->FValue = s->FValue;
      m->FActive = s->FActive;
      m->FStringValue = s->FStringValue;
      m->FHasStringValue = s->FHasStringValue;
    }
  }
}

bool TMacros::IsEqual(const TMacros& other) const {
  if (Count() != other.Count()) return false;
  // Order matters: the same macros in a different order are not equal.
  for (int i = 0; i < Count(); ++i)
    if (!Items(i).IsEqual(other.Items(i))) return false;
  return true;
}

namespace {

constexpr std::uint8_t MacroDataMarkWithActive = 'd';

class TMacroDataReader {
 public:
  explicit TMacroDataReader(std::span<const std::uint8_t> data) : FData(data) {}
  std::uint8_t Byte() {
    Need(1);
    return FData[FPos++];
  }
  std::uint16_t Word() {
    Need(2);
    // The low byte comes first.
    const std::uint16_t v = static_cast<std::uint16_t>(FData[FPos] | (FData[FPos + 1] << 8));
    FPos += 2;
    return v;
  }
  std::string Text(std::size_t n) {
    Need(n);
    std::string s(reinterpret_cast<const char*>(FData.data() + FPos), n);
    FPos += n;
    return s;
  }

 private:
  void Need(std::size_t n) const {
    // FPos never passes the size, so the subtraction cannot wrap, and a short buffer throws before
    // any read past the end.
    if (FData.size() - FPos < n) throw EDatabaseError("Stored macro data is truncated");
  }
  std::span<const std::uint8_t> FData;
  std::size_t FPos = 0;
};

}  // namespace

void TMacros::ReadBinaryData(std::span<const std::uint8_t> data) {
  TMacroDataReader reader(data);
  const std::uint8_t mark = reader.Byte();
  const bool withActive = mark == MacroDataMarkWithActive;
  // The byte after the mark is skipped.
  if (withActive) reader.Byte();
  struct TStored {
    std::string Name, Value;
    bool Active;
  };
  // Everything is read before anything is changed: a damaged form leaves
  // the macros as they were.
  std::vector<TStored> stored;
  // One entry is read for each current macro, so the stored form must hold at least Count()
  // entries; extra bytes are ignored.
  for (int i = 0; i < Count(); ++i) {
    TStored s;
    s.Name = reader.Text(reader.Byte());
    s.Value = reader.Text(reader.Word());
    s.Active = withActive ? reader.Byte() != 0 : true;
    stored.push_back(std::move(s));
  }
  // Every stored name must already exist. MacroByName throws for an unknown one before any macro
  // changes.
  for (const TStored& s : stored) MacroByName(s.Name);
  for (TStored& s : stored) {
    TMacro& m = MacroByName(s.Name);
    // Values are written straight into the macros, so no change is reported.
    m.FValue = std::move(s.Value);
    m.FActive = s.Active;
    m.FHasStringValue = false;
  }
}

std::vector<std::uint8_t> TMacros::WriteBinaryData() const {
  std::vector<std::uint8_t> out{MacroDataMarkWithActive, 0};
  for (const auto& m : FItems) {
    // The name length fits one byte and the value length two, so longer items throw instead of
    // being cut short.
    if (m->FName.size() > 255 || m->FValue.size() > 65535)
      throw EDatabaseError(Format("Macro %s is too long for the stored form", {m->FName}));
    out.push_back(static_cast<std::uint8_t>(m->FName.size()));
    out.insert(out.end(), m->FName.begin(), m->FName.end());
    // A 300-byte value writes 0x2C then 0x01, the order Word reads back.
    out.push_back(static_cast<std::uint8_t>(m->FValue.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(m->FValue.size() >> 8));
    out.insert(out.end(), m->FValue.begin(), m->FValue.end());
    // Every entry ends with its active flag, matching the mark written first.
    out.push_back(m->FActive ? 1 : 0);
  }
  return out;
}

}  // namespace lumo
