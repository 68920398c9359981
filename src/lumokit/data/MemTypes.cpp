/*
 * Supplies shared helpers for the in-memory data layer: storage sizes and classes of field data
 * types, GUID text parsing and formatting, and conversion between a stored date-time and several
 * exchange forms. It also implements object types that own named attributes, and an ordered list
 * of field descriptors that can be searched by name. On the buffer side, GetDateFromBuf and
 * PutDateToBuf always read or write one 64-bit microsecond count, and DateFormatOf picks the
 * exchange form for a data type. An object type owns its attributes, and each attribute holds a
 * counted reference to its object type unless that type is the attribute's owner. Attribute
 * lookups compare uppercased UTF-8, while field lookups compare case-folded code points through
 * ICU.
 */
#include <lumokit/data/MemTypes.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/Format.h>
#include <lumokit/core/SysUtils.h>

namespace lumo {

namespace {

// Maps each code point of UTF-8 text through `map`; bytes that are not
// valid UTF-8 are kept as they are (as negative values, so that they never
// equal a code point).
template <typename Map>
std::vector<std::int32_t> MapCodePoints(std::string_view s, Map map) {
  // Reserving s.size() is enough because each code point or raw byte takes at least one input
  // byte, so the output never has more entries than the input has bytes.
  std::vector<std::int32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::int32_t len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    // U8_NEXT has already moved i past the bad input, and only the byte at start is recorded; for
    // example, a lone 0xC3 becomes -1 - 195 = -196, so the values -1..-256 keep each raw byte
    // distinct.
    if (c < 0)
      out.push_back(-1 - static_cast<std::int32_t>(p[start]));
    else
      out.push_back(map(c));
  }
  return out;
}

// Uppercases each decoded code point with ICU's one-to-one simple mapping and re-encodes it; the
// byte at start of an undecodable sequence is copied unchanged.
std::string UpperUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::int32_t len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.push_back(static_cast<char>(p[start]));
      continue;
    }
    c = u_toupper(c);
    std::uint8_t buf[4];
    std::int32_t n = 0;
    UBool error = false;
    // Any code point fits in at most four UTF-8 bytes, so buf is always large enough.
    U8_APPEND(buf, n, 4, c, error);
    if (error) continue;  // not reachable for a decoded code point
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// Returns 0..15, or -1 for any other character, so callers need to test only the sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void IndexError(int index) {
  throw EArgumentError(Format("List index out of bounds (%d)", {index}));
}

// These are the data types through which FindAttribute may descend into a nested object type.
bool IsStructured(std::uint16_t dataType) {
  return dataType == dtObject || dataType == dtReference || dataType == dtArray || dataType == dtTable;
}

}  // namespace

// --- Data types -------------------------------------------------------------------

bool IsBlobFieldType(std::uint16_t dataType) noexcept {
  return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo;
}

// A complex type is either a blob type or one of the variant or ext types.
bool IsComplexFieldType(std::uint16_t dataType) noexcept {
  return dataType == dtVariant || dataType == dtExtString || dataType == dtExtVarBytes ||
         dataType == dtExtWideString || IsBlobFieldType(dataType);
}

// Returns the bytes a value needs in a record: for example, a dtString of length 10 needs 11,
// dtVarBytes of length 10 needs 12, and dtWideString of length 10 needs 22; any type not listed
// gives 0.
int FieldTypeMinSize(std::uint16_t dataType, int length) noexcept {
  switch (dataType) {
    case dtString:
    case dtGuid:
      return length + 1;
    case dtInt8:
    case dtUInt8:
      return 1;
    case dtInt16:
    case dtUInt16:
    case dtBoolean:
      return 2;
    case dtInt32:
    case dtUInt32:
    case dtSingle:
      return 4;
    case dtFloat:
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtInt64:
    case dtUInt64:
    case dtCurrency:
    case dtBCD:
      return 8;
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtObject:
    case dtReference:
    case dtArray:
    case dtTable:
    case dtVariant:
    case dtExtString:
    case dtExtVarBytes:
    case dtExtWideString:
    case dtCursor:
      return SizeOfHandle;
    case dtBytes:
      return length;
    case dtVarBytes:
      return length + 2;
    case dtWideString:
      return 2 * length + 2;
    case dtFMTBCD:
      return SizeOfTBcd;
    case dtSQLTimeStamp:
      return static_cast<int>(sizeof(TSQLTimeStamp));
    default:
      return 0;
  }
}

// --- GUIDs ------------------------------------------------------------------------

bool TryStrToGUID(std::string_view text, TGUID& guid) noexcept {
  // Accepts only the braced 38-character form, and guid is written only after every digit has been
  // checked.
  if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
  const std::string_view body = text.substr(1, 36);
  std::uint8_t bytes[16];
  int n = 0;
  for (size_t i = 0; i < body.size();) {
    // Positions 8, 13, 18 and 23 of the body must be dashes; every group between them has an even
    // length, so body[i + 1] never lands on a dash.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (body[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = HexValue(body[i]), lo = HexValue(body[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  TGUID g;
  // The first eight bytes are read big-endian: "{00112233-4455-6677-8899-AABBCCDDEEFF}" gives D1
  // 0x00112233, D2 0x4455, D3 0x6677, and D4 bytes 88 99 AA BB CC DD EE FF.
  g.D1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  g.D2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  g.D3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.D4, bytes + 8, 8);
  guid = g;
  return true;
}

std::string GUIDToString(const TGUID& g) {
  char buf[40];
  // Produces the same 38-character braced form that TryStrToGUID accepts, with uppercase hex
  // digits; 40 bytes hold it plus the terminator.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3, g.D4[0],
                g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

// --- Date exchange forms -----------------------------------------------------------------

TDateFormat DateFormatOf(std::uint16_t dataType) noexcept {
  // Date columns use whole day numbers, time and date-time columns keep the raw microseconds, and
  // every other type exchanges a floating date-time.
  switch (dataType) {
    case dtDate:
      return dfDate;
    case dtTime:
    case dtDateTime:
      return dfDateTimeMicros;
    default:
      return dfDateTime;
  }
}

// Both limits are exclusive, so a value of exactly MaxTimeSpanDays is not a span.
bool IsTimeSpan(TDateTime value) noexcept { return std::fabs(value) < MaxTimeSpanDays; }

bool IsTimeSpanMicros(std::int64_t micros) noexcept {
  constexpr auto limit = static_cast<std::int64_t>(MaxTimeSpanDays) * USecsPerDay;
  return micros > -limit && micros < limit;
}

namespace {

// The day number of micros, checked to lie in the years 1..9999.
std::int64_t CheckedDayNumber(std::int64_t micros) {
  TDateTimeParts parts;
  if (!TryDecodeMicros(micros, parts)) throw EConvertError("Invalid date-time value");
  // The division truncates toward zero, so any part of a day is dropped from the day number.
  return DateDelta + micros / USecsPerDay;
}

}  // namespace

void GetDateFromBuf(const void* buf, void* date, TDateFormat format) {
  std::int64_t micros = 0;
  // The buffer always holds one 64-bit microsecond count; a format not handled by the switch
  // leaves date unwritten.
  std::memcpy(&micros, buf, sizeof micros);
  switch (format) {
    case dfDateTime: {
      const double dt = MicrosToDateTime(micros);
      std::memcpy(date, &dt, sizeof dt);
      break;
    }
    // The count is the day number times MSecsPerDay plus the time of day in milliseconds, and it
    // goes through CheckedDayNumber, so an undecodable stamp throws EConvertError.
    case dfMSecs: {
      // The flat count of the stamp, the fraction of a millisecond kept.
      const double ms = static_cast<double>(CheckedDayNumber(micros)) * MSecsPerDay +
                        static_cast<double>(TimeOfMicros(micros)) / USecsPerMSec;
      std::memcpy(date, &ms, sizeof ms);
      break;
    }
    case dfTime: {
      // A signed span (a time column): whole days and sign stay in the count.
      const std::int64_t span = IsTimeSpanMicros(micros) ? micros : TimeOfMicros(micros);
      // Rounds half away from zero: 1500 µs gives (1500 + 500) / 1000 = 2 ms, and -1500 µs gives
      // -2 ms; a value outside the span range keeps only its time of day.
      const std::int64_t ms = (span + (span < 0 ? -USecsPerMSec / 2 : USecsPerMSec / 2)) / USecsPerMSec;
      // The range is kept symmetric, so INT32_MIN itself is also rejected.
      if (ms > std::numeric_limits<std::int32_t>::max() || ms < -std::numeric_limits<std::int32_t>::max())
        throw EConvertError("Time span is too large for milliseconds in 32 bits");
      const auto t = static_cast<std::int32_t>(ms);
      std::memcpy(date, &t, sizeof t);
      break;
    }
    case dfDate: {
      // Stores the day number as a 32-bit int after CheckedDayNumber has validated the stamp.
      const auto d = static_cast<std::int32_t>(CheckedDayNumber(micros));
      std::memcpy(date, &d, sizeof d);
      break;
    }
    case dfDateTimeMicros:
      // Copied as is, without the range check that PutDateToBuf applies.
      std::memcpy(date, &micros, sizeof micros);
      break;
  }
}

void PutDateToBuf(void* buf, const void* date, TDateFormat format) {
  std::int64_t micros = 0;
  switch (format) {
    case dfDateTime: {
      double dt = 0;
      std::memcpy(&dt, date, sizeof dt);
      micros = DateTimeToMicros(dt);
      break;
    }
    case dfMSecs: {
      double ms = 0;
      std::memcpy(&ms, date, sizeof ms);
      const TTimeStamp st = MSecsToTimeStamp(ms);
      // For a day number below DateDelta, the time of day is subtracted instead of added, so it
      // moves away from the zero day just as the date does.
      micros = DateTimeToMicros(static_cast<double>(st.Date - DateDelta)) +
               (st.Date >= DateDelta ? 1 : -1) * std::int64_t{st.Time} * USecsPerMSec;
      break;
    }
    case dfTime: {
      std::int32_t t = 0;
      std::memcpy(&t, date, sizeof t);
      micros = std::int64_t{t} * USecsPerMSec;  // a signed span, days included
      break;
    }
    case dfDate: {
      std::int32_t d = 0;
      std::memcpy(&d, date, sizeof d);
      // The day number is converted with a time of zero, so the stored value falls at midnight.
      micros = DateTimeToMicros(TimeStampToDateTime(TTimeStamp{d, 0}));
      break;
    }
    case dfDateTimeMicros:
      std::memcpy(&micros, date, sizeof micros);
      // The result is discarded; the call only validates the value, throwing EConvertError for a
      // count that does not decode, before anything is written to buf.
      CheckedDayNumber(micros);
      break;
  }
  // A format not handled by the switch stores zero microseconds.
  std::memcpy(buf, &micros, sizeof micros);
}

// --- Structured types -----------------------------------------------------------------------

TAttribute::~TAttribute() {
  // Only a reference that SetObjectType counted is released, so an attribute that points at its
  // owner never drops the owner's count.
  if (FObjectTypeCounted && FObjectType) FObjectType->Release();
}

void TAttribute::SetObjectType(TObjectType* value) {
  if (value == FObjectType) return;
  TObjectType* old = FObjectType;
  const bool oldCounted = FObjectTypeCounted;
  FObjectType = value;
  // A type that refers to itself through its own attribute must not keep
  // itself alive: the owner is never counted.
  FObjectTypeCounted = value != nullptr && value != FOwner;
  // The new reference is taken before the old one is dropped, so releasing old cannot end the life
  // of value while it is being installed.
  if (FObjectTypeCounted) value->AddRef();
  if (oldCounted && old) old->Release();
}

TObjectType::~TObjectType() { ClearAttributes(); }

TAttribute& TObjectType::Attributes(int index) const {
  // An index out of range throws EArgumentError through IndexError.
  if (index < 0 || index >= AttributeCount()) IndexError(index);
  return *FAttributes[static_cast<size_t>(index)];
}

TAttribute& TObjectType::AddAttribute() { return AddAttribute(std::make_unique<TAttribute>(this)); }

TAttribute& TObjectType::AddAttribute(std::unique_ptr<TAttribute> attribute) {
  LUMO_ASSERT(attribute && attribute->Owner() == this);
  // Attribute numbers are 1-based and follow insertion order: the first attribute added gets 1.
  attribute->SetAttributeNo(static_cast<std::uint16_t>(FAttributes.size() + 1));
  FAttributes.push_back(std::move(attribute));
  return *FAttributes.back();
}

void TObjectType::ClearAttributes() {
  // Attributes may release other types whose destruction must not see a
  // half-cleared list of ours.
  std::vector<std::unique_ptr<TAttribute>> items;
  // After the swap, FAttributes is already empty when each attribute's destructor runs.
  items.swap(FAttributes);
  items.clear();
}

TAttribute* TObjectType::FindAttribute(std::string_view name) const {
  // The whole path is uppercased once; each step is then compared with an uppercased attribute
  // name, so the lookup ignores case.
  const std::string path = UpperUtf8(name);
  std::string_view s = path;
  const TObjectType* type = this;
  while (true) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    std::string step;
    // Any bracketed index becomes the single step "ELEMENT" whatever it contains, for example
    // "Lines[3]" looks up LINES and then ELEMENT.
    if (!s.empty() && s.front() == '[') {
      const size_t close = s.find(']');
      if (close == std::string_view::npos) return nullptr;
      step = "ELEMENT";
      s.remove_prefix(close + 1);
      if (!s.empty() && s.front() == '.') s.remove_prefix(1);
    } else {
      const size_t dot = s.find('.');
      const size_t bracket = s.find('[');
      // A bracket before the next dot ends the step without consuming it: "ADDR.LINES[3].TEXT"
      // yields the steps ADDR, LINES, ELEMENT and TEXT in turn.
      if (bracket != std::string_view::npos && (dot == std::string_view::npos || bracket < dot)) {
        step = std::string(s.substr(0, bracket));
        s.remove_prefix(bracket);
      } else if (dot != std::string_view::npos) {
        step = std::string(s.substr(0, dot));
        s.remove_prefix(dot + 1);
        if (s.empty()) return nullptr;  // a path may not end with "."
      } else {
        step = std::string(s);
        s = {};
      }
    }
    TAttribute* found = nullptr;
    // The first attribute whose uppercased name matches wins.
    for (const auto& attr : type->FAttributes)
      if (UpperUtf8(attr->Name()) == step) {
        found = attr.get();
        break;
      }
    if (!found) return nullptr;
    if (s.empty()) return found;
    // Only an attribute of a structured type that has an object type can continue the path;
    // anything else ends the search with nullptr.
    if (!IsStructured(found->DataType()) || !found->ObjectType()) return nullptr;
    type = found->ObjectType();
  }
}

TAttribute& TObjectType::AttributeByName(std::string_view name) const {
  TAttribute* a = FindAttribute(name);
  // Unlike FindAttribute, a miss throws rather than returning nullptr.
  if (!a) throw Exception(Format("Attribute %s not found", {name}));
  return *a;
}

TDBObject::~TDBObject() = default;

// On the base object, every attribute read, write and null test throws ENotSupportedError.
Variant TDBObject::GetAttributeValue(const std::string& name) {
  throw ENotSupportedError(Format("Attribute %s: object values are not supported", {name}));
}

void TDBObject::SetAttributeValue(const std::string& name, const Variant&) {
  throw ENotSupportedError(Format("Attribute %s: object values are not supported", {name}));
}

bool TDBObject::GetAttrIsNull(const std::string& name) {
  throw ENotSupportedError(Format("Attribute %s: object values are not supported", {name}));
}

// --- Field descriptors --------------------------------------------------------------------

TFieldDesc::~TFieldDesc() = default;

// Copies the description and layout fields one by one and leaves every other member of this object
// as it was.
void TFieldDesc::Assign(const TFieldDesc& source) {
  FName = source.FName;
  FActualName = source.FActualName;
  FDataType = source.FDataType;
  FSubDataType = source.FSubDataType;
  FLength = source.FLength;
  FScale = source.FScale;
  FSize = source.FSize;
  FOffset = source.FOffset;
  FRequired = source.FRequired;
  FFieldNo = source.FFieldNo;
}

bool SameFieldName(std::string_view a, std::string_view b) {
  // Simple Unicode case folding per code point. Locale-aware collation (an
  // ICU collator at secondary strength) replaces this comparison once the
  // shared collation service is in place.
  // The common ASCII prefix folds byte by byte (only A-Z fold there): an
  // ASCII byte is one code point, so a difference in it decides. The first
  // non-ASCII byte hands the rest to the general path (a non-ASCII code point
  // may fold to ASCII: the Kelvin sign to "k").
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // The first non-ASCII byte in either name stops the fast path at the same index in both names.
    if ((x | y) >= 0x80) break;
    if (x != y && AsciiUpper(static_cast<char>(x)) != AsciiUpper(static_cast<char>(y))) return false;
  }
  // One name used up: equal only if the other one is too (every code point
  // folds to exactly one).
  if (i == n) return a.size() == b.size();
  auto fold = [](UChar32 c) { return static_cast<std::int32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)); };
  // Simple folding maps one code point to one, so "Straße" and "STRASSE" compare unequal, while
  // undecodable bytes compare only with the same raw bytes.
  return MapCodePoints(a.substr(i), fold) == MapCodePoints(b.substr(i), fold);
}

// With allowEnd, Count() itself is valid: for three items, Insert accepts 0..3 while Delete and
// Extract accept 0..2.
void TFieldDescs::CheckIndex(int index, bool allowEnd) const {
  if (index < 0 || index > Count() || (index == Count() && !allowEnd)) IndexError(index);
}

void TFieldDescs::ItemsIndexError(int index) { IndexError(index); }

int TFieldDescs::Add(std::unique_ptr<TFieldDesc> desc) {
  FItems.push_back(std::move(desc));
  // Returns the new item's index, which is always the last one.
  return Count() - 1;
}

void TFieldDescs::Insert(int index, std::unique_ptr<TFieldDesc> desc) {
  CheckIndex(index, true);
  FItems.insert(FItems.begin() + index, std::move(desc));
}

void TFieldDescs::Delete(int index) {
  CheckIndex(index, false);
  FItems.erase(FItems.begin() + index);
}

// Hands ownership of the item to the caller and closes the gap in the list.
std::unique_ptr<TFieldDesc> TFieldDescs::Extract(int index) {
  CheckIndex(index, false);
  std::unique_ptr<TFieldDesc> item = std::move(FItems[static_cast<size_t>(index)]);
  FItems.erase(FItems.begin() + index);
  return item;
}

// Compares pointers rather than names, and returns -1 when desc is not in the list.
int TFieldDescs::IndexOf(const TFieldDesc* desc) const noexcept {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == desc) return static_cast<int>(i);
  return -1;
}

// Top-level fields matched by Name come first, so one of them wins over an earlier child field
// with the same name; null entries are skipped in both passes.
TFieldDesc* TFieldDescs::FindField(std::string_view name) const {
  for (const auto& d : FItems)
    if (d && !d->HasParent() && SameFieldName(d->Name(), name)) return d.get();
  // The second pass accepts a child field by Name, or any field by its ActualName.
  for (const auto& d : FItems)
    if (d && ((d->HasParent() && SameFieldName(d->Name(), name)) || SameFieldName(d->ActualName(), name)))
      return d.get();
  return nullptr;
}

TFieldDesc& TFieldDescs::FieldByName(std::string_view name) const {
  TFieldDesc* d = FindField(name);
  // Unlike FindField, a miss throws rather than returning nullptr.
  if (!d) throw Exception(Format("Field %s not found", {name}));
  return *d;
}

}  // namespace lumo
