/*
 * Turns MySQL results into records of the data set. Column descriptions become field descriptors
 * through DescribeMySQLColumn (type, length, size, flags), and the row converter writes each
 * fetched row into a record, either from the text protocol or from the binary rows of a prepared
 * statement. The record set keeps the current result on the command (SQLResult) and any further
 * result of a multi-statement text in FSQLResultNext. FreeResult steps from one result to the next
 * and gives back the optional additional connection when no result is left. A statement whose
 * columns are not yet known is described by running it once with LIMIT 0, and the descriptors can
 * be kept across a close and a reopen of the same text. Fetch fills one block of up to FFetchRows
 * records per call and reads the output parameters of a stored-procedure call at the end of its
 * single-row result.
 */
#include <lumokit/mysql/provider/MyClassesRecordset.h>

#include <typeinfo>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <lumokit/core/Ascii.h>
#include <lumokit/core/Bcd.h>
#include <lumokit/core/CodePages.h>
#include <lumokit/core/Format.h>
#include <lumokit/data/KxBlob.h>
#include <lumokit/mysql/wire/MyClassesLiterals.h>
#include <lumokit/mysql/wire/MyParser.h>
#include <lumokit/mysql/wire/MySqlApiDirect.h>
#include <lumokit/mysql/wire/MySqlStmt.h>

namespace lumo {

// Length given to an external string field whose column reports zero length (not applied to the
// NULL type), so that the field still has a usable length.
std::int32_t SizeForFieldsWithZeroLength = 65530;
// When set, a VAR_STRING column of exactly 65535 bytes that belongs to no table (an expression) is
// described as a memo, or as a blob when it is binary, instead of as a string.
bool __Strings65535ToMemo = true;

namespace {

// MySQL type numbers used here.
enum : std::uint8_t {
  tDecimal = 0,
  tTiny = 1,
  tShort = 2,
  tLong = 3,
  tFloat = 4,
  tDouble = 5,
  tNull = 6,
  tTimestamp = 7,
  tLongLong = 8,
  tInt24 = 9,
  tDate = 10,
  tTime = 11,
  tDateTime = 12,
  tYear = 13,
  tNewDate = 14,
  tVarChar = 15,
  tBit = 16,
  // The codes from tEnum up to tGeometry are the range that GetFieldLengthInChars treats as
  // text-bearing, together with tNull and tVarChar.
  tJson = 245,
  tNewDecimal = 246,
  tEnum = 247,
  tSet = 248,
  tTinyBlob = 249,
  tMediumBlob = 250,
  tLongBlob = 251,
  tBlob = 252,
  tVarString = 253,
  tString = 254,
  tGeometry = 255,
};

// The four blob codes 249 to 252 plus geometry. FieldsAsString leaves these as their own
// large-object types.
bool IsBlobColumn(std::uint8_t t) noexcept { return (t >= tTinyBlob && t <= tBlob) || t == tGeometry; }

// How a value of a binary row is taken into a field of a kind: straight
// from its binary form, by way of its text, or as it stands (values that a
// binary row holds as text).
enum : std::uint8_t { bwAsText, bwInteger, bwFloat, bwDate, bwTime, bwText };

// The zero-date sentinel of the literal writer (1 January 100), in micros.
std::int64_t ZeroDateMicros() { return DateTimeToMicros(ZeroDate); }

// Bytes of `text` that fit into `maxBytes` without cutting a UTF-8 sequence
// (when the cut falls inside one).
std::size_t FitUtf8(const char* text, std::size_t n, std::size_t maxBytes) noexcept {
  // When the text is longer than the limit, text[maxBytes] is the first byte left out. If that
  // byte is a UTF-8 continuation byte, k steps back to the lead byte, and the whole cut sequence
  // is dropped. Example: "a" followed by C3 A9 with a limit of 2 gives 1. After four continuation
  // bytes in a row (not UTF-8) the plain byte cut is kept.
  if (n <= maxBytes) return n;
  std::size_t k = maxBytes;
  // Step back over continuation bytes to the lead byte of the cut sequence.
  std::size_t back = 0;
  while (k > 0 && back < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) {
    --k;
    ++back;
  }
  return back < 4 ? k : maxBytes;
}

// Message form of a value: at most 64 bytes of it, followed by "..." when it is longer. A null
// pointer gives an empty text.
std::string ShortText(const char* p, std::uint32_t n) {
  std::string s(p ? p : "", p ? std::min<std::uint32_t>(n, 64) : 0);
  if (n > 64) s += "...";
  return s;
}

// Decimal digits [p, p + count): false on anything else.
inline bool Digits(const char* p, int count, int& value) noexcept {
  // The subtraction is unsigned, so a byte below '0' wraps to a large value and the single test d
  // > 9 rejects bytes on both sides of the digits. value is written only on success.
  int v = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return false;
    v = v * 10 + static_cast<int>(d);
  }
  value = v;
  return true;
}

// Fraction digits after a '.' as microseconds (up to 6 digits read, the
// rest ignored); false for a non-digit.
inline bool Micros(const char* p, std::size_t n, int& micros) noexcept {
  // Only the first six digits count, and shorter fractions are scaled up. ".5" gives 5 and then
  // 500000. "1234567" gives 123456: the seventh digit must still be a digit but is truncated, not
  // rounded.
  int v = 0, k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return false;
    if (k < 6) {
      v = v * 10 + static_cast<int>(d);
      ++k;
    }
  }
  for (; k < 6; ++k) v *= 10;
  micros = v;
  return true;
}

// Whether a text has the form of a date or date-time ("YYYY-MM-DD",
// "YYYY-MM-DD hh:mm:ss", with an optional fraction): such a text that is no
// valid date (a zero date) reads as the zero date; anything else is junk.
bool DateShaped(const char* p, std::size_t n) noexcept {
  // A '0' in the shape stands for any digit. Position 10 may be a space or 'T', position 19 must
  // be '.', and later positions are digits. Lengths other than 10 or at least 19 are rejected. The
  // final test rejects n == 20, a point without fraction digits. "0000-00-00" passes, so callers
  // store it through the zero-date rules instead of raising.
  static constexpr char shape[] = "0000-00-00 00:00:00";
  if (n != 10 && n < 19) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char want = i < 19 ? shape[i] : i == 19 ? '.' : '0';
    if (want == '0' ? (p[i] < '0' || p[i] > '9') : i == 10 ? (p[i] != ' ' && p[i] != 'T') : p[i] != want)
      return false;
  }
  return n <= 19 || n > 20;
}

// Date and time of day to micros; the time counts away from zero on days
// before 30 December 1899.
bool EncodeMoment(int y, int m, int d, int hh, int mi, int ss, int micro, std::int64_t& micros) noexcept {
  // False when any part is out of range (month 0, day 31 of a 30-day month and so on). Callers
  // treat that as an invalid, zero-like date.
  return TryEncodeMicros({y, m, d, hh, mi, ss, micro}, micros);
}

}  // namespace

// Maximum bytes per character of a collation number. 1 for the binary set, 3 or 4 for the listed
// numbers, and 0 for any other. Callers then fall back to the connection default. Example: 1024 +
// n is looked up as n.
int MySQLCharsetMaxBytes(std::uint32_t nr) noexcept {
  // Collations above 1024 are the pad-less twins of nr - 1024.
  if (nr >= 1024 && nr < 2048) nr -= 1024;
  if (nr == MyBinaryCharsetNr) return 1;
  if (nr == 33 || nr == 76 || nr == 83 || (nr >= 192 && nr <= 215) || nr == 223 || (nr >= 576 && nr <= 578))
    return 3;
  if (nr == 45 || nr == 46 || (nr >= 224 && nr <= 247) || (nr >= 255 && nr <= 323) || (nr >= 608 && nr <= 610) ||
      (nr >= 672 && nr <= 674) || (nr >= 736 && nr <= 738))
    return 4;
  return 0;
}

// ---- TMySQLFieldDesc ----------------------------------------------------------------------

void TMySQLFieldDesc::Assign(const TFieldDesc& source) {
  // The base part is always copied. The MySQL-specific members are copied only when the source is
  // also a MySQL descriptor; otherwise they keep their current values.
  TKxFieldDesc::Assign(source);
  if (auto* my = MyDescOf(&source)) {
    FMySQLType = my->FMySQLType;
    FIsUnsigned = my->FIsUnsigned;
    FIsPrimaryKey = my->FIsPrimaryKey;
    FIsUniqueKey = my->FIsUniqueKey;
    FIsBinary = my->FIsBinary;
    FIsCurrentTimestamp = my->FIsCurrentTimestamp;
    FIgnoreRangeErrors = my->FIgnoreRangeErrors;
    FLengthInBytes = my->FLengthInBytes;
    FCharsetNr = my->FCharsetNr;
  }
}

// ---- column mapping ----------------------------------------------------------------------------

void ConvertMySQLTypeToInternalFormat(std::uint8_t MySQLType, std::uint32_t FieldLengthInBytes,
                                      std::uint32_t Decimals, bool IsBinary, bool IsUnsigned, bool EnableBoolean,
                                      bool OptimizedBigInt, bool BinaryAsString, bool Unicode, bool EnableBCD,
                                      bool EnableFMTBCD, bool CheckPrecision, std::uint32_t CharsetNr,
                                      std::uint16_t& InternalType, bool& Fixed) {
  const std::uint64_t length = FieldLengthInBytes;
  const bool binaryCharset = CharsetNr == MyBinaryCharsetNr;
  // Before protocol 4.1 no character set is sent: the flag alone decides.
  const bool binaryData = IsBinary && (binaryCharset || CharsetNr == 0);
  // Only CHAR and BINARY columns (tString) are fixed-length.
  Fixed = MySQLType == tString;
  std::uint16_t t = dtUnknown;
  switch (MySQLType) {
    case tDecimal:
    case tNewDecimal:
      if (!CheckPrecision) {
        t = EnableFMTBCD ? dtFMTBCD : EnableBCD ? dtBCD : dtFloat;
      } else {
        // The display length holds a sign position and, with decimals, a point. For a display
        // length of 12 with 2 decimals, precision is 12 - 1 - 1 = 10, which gives dtBCD when BCD
        // is enabled (10 <= 14, 2 <= 4). With 18 digits and 4 decimals it is 18 > 14, so the
        // column becomes FMTBCD or float.
        const std::int64_t precision =
            static_cast<std::int64_t>(length) - 1 - (Decimals > 0 ? 1 : 0);
        if (EnableBCD && precision <= 14 && Decimals <= 4)
          t = dtBCD;
        else
          t = EnableFMTBCD ? dtFMTBCD : dtFloat;
      }
      break;
    case tTiny:
      // A TINYINT with display length 1 becomes a boolean only when EnableBoolean is set. Other
      // widths map by signedness.
      t = length == 1 && EnableBoolean ? dtBoolean : IsUnsigned ? dtUInt8 : dtInt8;
      break;
    case tShort:
      t = IsUnsigned ? dtUInt16 : dtInt16;
      break;
    case tLong:
      t = IsUnsigned ? dtUInt32 : dtInt32;
      break;
    case tFloat:
    case tDouble:
      t = dtFloat;
      break;
    case tNull:
      t = dtString;
      break;
    case tTimestamp:
    case tDateTime:
      t = dtDateTime;
      break;
    case tLongLong:
      // Unsigned values above 2^63-1 need the unsigned type.
      t = length < 12 && OptimizedBigInt ? dtInt32 : IsUnsigned ? dtUInt64 : dtInt64;
      break;
    case tInt24:
      t = dtInt32;
      break;
    case tDate:
    case tNewDate:
      t = dtDate;
      break;
    case tTime:
      t = dtTime;
      break;
    case tYear:
      t = dtUInt16;
      break;
    case tVarChar:
    case tVarString:
      // Variable binary strings stay bytes only with both the binary flag and the binary set, and
      // BinaryAsString off. Everything else is text.
      t = IsBinary && binaryCharset && !BinaryAsString ? dtVarBytes : dtString;
      break;
    case tBit:
      // For BIT the length is the bit count: under 32 bits with OptimizedBigInt gives dtInt32,
      // otherwise dtInt64.
      t = length < 32 && OptimizedBigInt ? dtInt32 : dtInt64;
      break;
    case tEnum:
    case tSet:
      t = dtString;
      break;
    case tString:
      t = IsBinary && binaryCharset && !BinaryAsString ? dtBytes : dtString;
      break;
    case tJson:
      t = dtMemo;
      break;
    case tTinyBlob:
    case tMediumBlob:
    case tLongBlob:
    case tBlob:
    case tGeometry:
      t = binaryData ? dtBlob : dtMemo;
      break;
    default:
      // A type code outside the switch raises instead of guessing a layout.
      throw Exception(Format("Unknown MySQL datatype (%d)", {static_cast<int>(MySQLType)}));
  }
  // Binary strings read as text keep their bytes: decoding them as UTF-8
  // would replace what is not UTF-8.
  const bool binaryString =
      IsBinary && binaryCharset && (MySQLType == tVarChar || MySQLType == tVarString || MySQLType == tString);
  // With Unicode, strings and memos become their wide forms. Binary strings read as text, bytes,
  // blobs and numbers are left as they are.
  if (Unicode && !binaryString) {
    if (t == dtString)
      t = dtWideString;
    else if (t == dtMemo)
      t = dtWideMemo;
  }
  InternalType = t;
}

// Character length of a text column. It is computed only with UseUnicode, outside SHOW statements,
// for non-binary text-bearing types. Example: 40 bytes in a 4-byte set give 10 characters. A
// column with no table names and exactly 1023 bytes keeps its byte count. An unknown collation
// divides by the default maximum, with at least 1 used.
std::uint32_t GetFieldLengthInChars(const TMYSQL_FIELD& column, const TMyColumnOptions& options) {
  const auto bytes = static_cast<std::uint32_t>(column.LengthInBytes);
  if (!options.UseUnicode || options.ShowStatement) return bytes;
  const std::uint8_t t = column.MyType;
  if (!(t == tNull || t == tVarChar || t >= tEnum)) return bytes;
  if (column.CharsetNr == MyBinaryCharsetNr) return bytes;
  if (column.OrgTable.empty() && column.Table.empty() && bytes == 1023) return bytes;
  int maxBytes = MySQLCharsetMaxBytes(column.CharsetNr);
  if (maxBytes <= 0) maxBytes = std::max(1, options.DefaultCharsetMaxBytes);
  return bytes / static_cast<std::uint32_t>(maxBytes);
}

// A fetchInternalType other than dtUnknown overrides the type mapping. CreateFieldDescs uses this
// for a second pass when a mapping rule's fetch converter chooses the stored type. The flags,
// lengths and size are recomputed either way.
void DescribeMySQLColumn(const TMYSQL_FIELD& column, std::uint32_t lengthInChars, const TMyColumnOptions& o,
                         std::uint16_t fetchInternalType, TMySQLFieldDesc& d) {
  const auto bytes = static_cast<std::uint32_t>(column.LengthInBytes);
  const std::uint8_t myType = column.MyType;
  const std::uint32_t flags = column.Flags;
  const bool isBinary = flags & my_flag::Binary;
  const bool isUnsigned = flags & my_flag::Unsigned;
  // The character length is clamped to 65535, because lengths and sizes below are 16-bit.
  const auto len = static_cast<std::uint16_t>(std::min<std::uint32_t>(lengthInChars, 65535));

  d.SetName(o.UseUnicode ? Utf8ToAnsi(column.Name) : column.Name);
  d.SetActualName(o.UseUnicode ? Utf8ToAnsi(column.OrgName) : column.OrgName);
  d.SetMySQLType(myType);
  d.SetLengthInBytes(bytes);
  d.SetCharsetNr(column.CharsetNr);
  d.SetDBType(TMyConverterManager::GetDBType(myType, static_cast<std::int64_t>(bytes),
                                             static_cast<int>(column.CharsetNr), flags));
  const bool decimalType = myType == tDecimal || myType == tNewDecimal;
  // A DECIMAL without decimals reports one less than its display length. For example, a display
  // length of 11 gives DBLength 10.
  d.SetDBLength(static_cast<std::int32_t>(len) - (decimalType && column.Decimals == 0 && len > 0 ? 1 : 0));
  d.SetDBScale(static_cast<std::int32_t>(std::min<std::uint32_t>(column.Decimals, 65535)));

  std::uint16_t type = dtUnknown;
  bool fixed = myType == tString;
  // Order of choice: the converter's type, then FieldsAsString (every column except large
  // objects), then the regular mapping followed by its corrections.
  if (fetchInternalType != dtUnknown) {
    type = fetchInternalType;
  } else if (o.FieldsAsString && !IsBlobColumn(myType)) {
    type = dtString;
  } else {
    ConvertMySQLTypeToInternalFormat(myType, bytes, column.Decimals, isBinary, isUnsigned, o.EnableBoolean,
                                     o.OptimizedBigInt, o.BinaryAsString, o.UseUnicode, o.EnableBCD,
                                     o.EnableFMTBCD, o.CheckPrecision, column.CharsetNr, type, fixed);
    if (myType == tVarString && bytes == 65535 && column.Table.empty() && __Strings65535ToMemo)
      type = isBinary && column.CharsetNr == MyBinaryCharsetNr ? dtBlob : o.UseUnicode ? dtWideMemo : dtMemo;
    // Without LongStrings, a string of more than 256 characters becomes a memo (wide memo for wide
    // text).
    if (!o.LongStrings && len > 256) {
      if (type == dtString) type = dtMemo;
      if (type == dtWideString) type = dtWideMemo;
    }
  }
  // Inline slots only with flat buffers (or short values) and a known length.
  if (!((o.FlatBuffers || len < 32) && len != 0)) {
    if (type == dtString) type = dtExtString;
    if (type == dtBytes || type == dtVarBytes) type = dtExtVarBytes;
    if (type == dtWideString) type = dtExtWideString;
  }
  d.SetDataType(type);
  d.SetFixed(fixed);

  d.SetIsUnsigned(isUnsigned);
  d.SetReadOnly(myType == tNull);
  const bool autoInc = flags & my_flag::AutoIncrement;
  d.SetIsAutoIncrement(autoInc);
  d.SetRequired((flags & my_flag::NotNull) && !autoInc && myType != tTimestamp);
  d.SetIsBinary(isBinary);
  d.SetIsKey(flags & (my_flag::PriKey | my_flag::UniqueKey | my_flag::MultipleKey | my_flag::PartKey));
  d.SetIsPrimaryKey(flags & my_flag::PriKey);
  d.SetIsUniqueKey(flags & my_flag::UniqueKey);
  d.SetIsCurrentTimestamp(flags & my_flag::Timestamp);

  // 8-bit text and bytes are measured in bytes: with UseUnicode a text
  // column's bytes may exceed its characters.
  std::uint16_t byteLen = len;
  // With UseUnicode an 8-bit slot is sized by bytes. For 10 characters of a 4-byte set, byteLen is
  // 40 and the string slot takes 41 bytes.
  if (o.UseUnicode) byteLen = static_cast<std::uint16_t>(std::max<std::uint32_t>(len, std::min<std::uint32_t>(bytes, 65535)));
  // Read as text, a double may need 24 characters
  // ("-2.2250738585072014e-308"), more than its display length of 22.
  if (type == dtString && (myType == tFloat || myType == tDouble)) byteLen = std::max<std::uint16_t>(byteLen, 24);
  const auto scale = static_cast<std::uint16_t>(std::min<std::uint32_t>(column.Decimals, 65535));
  std::int64_t size = 0;
  // Each size is what the row converter writes into the record. Strings add a terminator, var
  // bytes add a 2-byte length, heap kinds hold a handle, and dates, floats and currency hold 8
  // bytes.
  switch (type) {
    case dtString:
    case dtBytes:
      d.SetLength(byteLen);
      size = std::int64_t{byteLen} + 1;
      break;
    case dtInt8:
    case dtInt16:
    case dtUInt16:
    case dtBoolean:
    case dtUInt8:
      size = 2;
      break;
    case dtFloat:
    case dtBCD:
      d.SetLength(len);
      d.SetScale(scale);
      size = 8;
      break;
    case dtDate:
    case dtTime:
    case dtDateTime:
      d.SetLength(len);
      size = 8;
      break;
    case dtInt64:
    case dtUInt64:
      size = 8;
      break;
    case dtExtString:
    case dtExtWideString: {
      const std::uint16_t l = type == dtExtString ? byteLen : len;
      // A zero-length column (other than the NULL type) gets SizeForFieldsWithZeroLength as its
      // length, so the field is not empty-sized.
      d.SetLength(l == 0 && myType != tNull ? static_cast<std::uint16_t>(SizeForFieldsWithZeroLength) : l);
      size = SizeOfHandle;
      break;
    }
    case dtVarBytes:
      d.SetLength(byteLen);
      size = std::int64_t{byteLen} + 2;
      break;
    case dtExtVarBytes:
      d.SetLength(byteLen);
      size = SizeOfHandle;
      break;
    case dtWideString: {
      d.SetLength(len);
      // Room for surrogate pairs when a character may take four bytes.
      int maxBytes = MySQLCharsetMaxBytes(column.CharsetNr);
      if (maxBytes <= 0) maxBytes = o.DefaultCharsetMaxBytes;
      // When a character may take four bytes it may need a surrogate pair, so the units are
      // doubled. Then 2 bytes per unit plus a terminator: 10 characters of utf8mb4 give 20 units
      // and 42 bytes.
      const std::int64_t units = maxBytes >= 4 ? 2 * std::int64_t{len} : len;
      size = 2 * units + 2;
      break;
    }
    case dtFMTBCD:
      d.SetLength(len);
      d.SetScale(scale);
      // At least the size of a TBcd, which ConvertNumber copies whole into the slot.
      size = std::max<std::int64_t>(std::int64_t{len} + 1, SizeOfTBcd);
      break;
    default:  // dtInt32, dtUInt32, blob and memo types
      size = type == dtInt32 || type == dtUInt32 ? 4 : SizeOfHandle;
      break;
  }
  d.SetSize(static_cast<std::int32_t>(size));
}

// ---- TMyRowConverter ----------------------------------------------------------------------------

std::uint8_t TMyRowConverter::BinaryWay(std::uint8_t wireType, TKind kind) noexcept {
  // Integers are taken from their binary form only into integer, boolean and float fields. Floats
  // and dates are handled the same way for their own kinds. Any other pairing goes through text:
  // an INT fetched into a string field is rendered by BinaryValueText and then parsed by
  // ConvertValue. Other wire types already arrive as text in a binary row (bwAsText).
  switch (wireType) {
    case tTiny:
    case tShort:
    case tYear:
    case tInt24:
    case tLong:
    case tLongLong:
      return kind == ckSigned || kind == ckUnsigned || kind == ckBoolean || kind == ckFloat ? bwInteger : bwText;
    case tFloat:
    case tDouble:
      return kind == ckFloat ? bwFloat : bwText;
    case tDate:
    case tNewDate:
    case tDateTime:
    case tTimestamp:
      return kind == ckDateTime || kind == ckTimestamp ? bwDate : bwText;
    case tTime:
      return kind == ckTime ? bwTime : bwText;
    default:
      return bwAsText;
  }
}

// One plan per field, indexed like the fields. Fields that are not MySQL descriptors, child fields
// and calculated fields keep Kind ckNone, and ConvertRow skips them. Fetch calls this before every
// block, so the plans follow the current options and fields.
void TMyRowConverter::Prepare(TData& data, const TOptions& options) {
  FData = &data;
  FOptions = options;
  FDataSize = data.DataSize();
  FPlans.assign(static_cast<std::size_t>(data.FieldCount()), TPlan{});
  for (int i = 0; i < data.FieldCount(); ++i) {
    TPlan& p = FPlans[static_cast<std::size_t>(i)];
    auto* f = MyDescOf(data.Fields()[i]);
    if (!f || f->HasParent() || f->FieldDescKind() == fdkCalculated) continue;
    p.Field = f;
    p.Column = f->ActualFieldNo();
    p.Offset = f->Offset();
    p.Size = f->Size();
    p.DataType = f->DataType();
    p.Length = f->Length();
    p.Scale = f->Scale();
    p.BitSource = f->MySQLType() == tBit;
    switch (p.DataType) {
      case dtInt8: p.Kind = ckSigned; p.Width = 1; break;
      case dtInt16: p.Kind = ckSigned; p.Width = 2; break;
      case dtInt32: p.Kind = ckSigned; p.Width = 4; break;
      case dtInt64: p.Kind = ckSigned; p.Width = 8; break;
      case dtUInt8: p.Kind = ckUnsigned; p.Width = 1; break;
      case dtUInt16: p.Kind = ckUnsigned; p.Width = 2; break;
      case dtUInt32: p.Kind = ckUnsigned; p.Width = 4; break;
      case dtUInt64: p.Kind = ckUnsigned; p.Width = 8; break;
      case dtBoolean: p.Kind = ckBoolean; break;
      case dtFloat: p.Kind = ckFloat; break;
      case dtBCD: p.Kind = ckBCD; break;
      case dtFMTBCD: {
        p.Kind = ckFMTBCD;
        // Precision of the column: its display length less point and sign.
        int precision = static_cast<int>(f->Length()) - (f->Scale() > 0 ? 1 : 0) - (f->IsUnsigned() ? 0 : 1);
        precision = std::clamp(precision, 1, MaxFMTBcdDigits);
        p.Length = static_cast<std::uint16_t>(precision);
        p.Scale = static_cast<std::uint16_t>(std::min<int>({f->Scale(), precision, MaxFMTBcdScale}));
        break;
      }
      case dtDate:
      case dtDateTime:
        // The kind follows the wire type, not the field type. A date-typed field over a TIME
        // column still parses as a time, and a TIMESTAMP gets the timestamp path with its digit
        // forms and OnTimestamp.
        p.Kind = f->MySQLType() == tTimestamp ? ckTimestamp : f->MySQLType() == tTime ? ckTime : ckDateTime;
        break;
      case dtTime:
        p.Kind = f->MySQLType() == tTime ? ckTime : ckDateTime;
        break;
      case dtString: p.Kind = ckString; break;
      case dtWideString: p.Kind = ckWideString; break;
      case dtExtString: p.Kind = ckExtString; break;
      case dtExtWideString: p.Kind = ckExtWideString; break;
      case dtBytes: p.Kind = ckBytes; break;
      case dtVarBytes: p.Kind = ckVarBytes; break;
      case dtExtVarBytes: p.Kind = ckExtVarBytes; break;
      case dtBlob:
      case dtMemo:
      case dtWideMemo:
        p.Kind = ckBlob;
        p.UnicodeBlob = p.DataType == dtWideMemo || (p.DataType == dtMemo && options.UseUnicode);
        break;
      default: p.Kind = ckNone; break;
    }
    p.WireType = f->MySQLType();
    // YEAR is always decoded as unsigned, whatever its flag says.
    p.WireUnsigned = f->IsUnsigned() || p.WireType == tYear;
    // The declared decimals, clamped to 0 through 31, tell BinaryValueText how many fraction
    // digits to render.
    p.Decimals = static_cast<std::uint8_t>(std::clamp(f->DBScale(), 0, 31));
    p.Binary = BinaryWay(p.WireType, p.Kind);
  }
}

// Null flags sit one byte per field right after the data area (rec + FDataSize), in field order.
// Values are taken by column number (plan.Column). A missing data pointer is passed as an empty
// text of length 0.
void TMyRowConverter::ConvertRow(void* recBuf, const TMyRowValue* values) {
  auto* rec = static_cast<std::uint8_t*>(recBuf);
  std::uint8_t* nulls = rec + FDataSize;
  const std::size_t count = FPlans.size();
  for (std::size_t i = 0; i < count; ++i) {
    const TPlan& plan = FPlans[i];
    if (plan.Kind == ckNone) continue;
    const TMyRowValue& v = values[plan.Column];
    if (v.IsNull) {
      nulls[i] = 1;
      continue;
    }
    nulls[i] = 0;
    if (FOptions.Binary)
      ConvertBinaryValue(plan, rec, v.Data ? v.Data : "", v.Data ? v.Length : 0, nulls[i]);
    else
      ConvertValue(plan, rec, v.Data ? v.Data : "", v.Data ? v.Length : 0, nulls[i]);
  }
}

void TMyRowConverter::ConvertBinaryValue(const TPlan& plan, std::uint8_t* rec, const char* p, std::uint32_t n,
                                         std::uint8_t& isNull) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(p);
  std::uint8_t* slot = rec + plan.Offset;
  switch (plan.Binary) {
    case bwInteger: {
      bool negative = false;
      std::uint64_t magnitude = 0;
      // The byte count must equal the wire type's binary size, and decoding must succeed. Anything
      // else is reported as a malformed packet (2027).
      if (n != BinaryValueSize(plan.WireType) || !DecodeBinaryInteger(b, n, plan.WireUnsigned, negative, magnitude))
        throw EMyError(2027, "Malformed packet");
      if (plan.Kind == ckBoolean) {
        // Booleans are stored as 16-bit -1 or 0, as the text path does.
        const std::int16_t w = magnitude != 0 ? -1 : 0;
        std::memcpy(slot, &w, 2);
      } else if (plan.Kind == ckFloat) {
        const double v = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
        std::memcpy(slot, &v, 8);
      } else {
        PutInteger(plan, slot, negative, magnitude, nullptr, 0);
      }
      return;
    }
    case bwFloat: {
      char text[BinaryTextSize];
      double v = 0;
      if (plan.WireType == tDouble && n == 8) {
        std::uint64_t bits = 0;
        // A DOUBLE is 8 little-endian bytes. The loop starts from b[7], so b[0] ends up as the low
        // byte of the bit pattern.
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
        std::memcpy(&v, &bits, 8);
      } else {
        // A FLOAT as the shortest decimal that reads back to the same float.
        const int len = BinaryValueText(plan.WireType, false, 0, b, n, text);
        if (len < 0) throw EMyError(2027, "Malformed packet");
        std::from_chars(text, text + len, v);
      }
      std::memcpy(slot, &v, 8);
      return;
    }
    case bwDate: {
      TMySqlBinaryMoment m;
      if (!DecodeBinaryDate(b, n, m)) throw EMyError(2027, "Malformed packet");
      std::int64_t v = 0;
      // An empty value (n == 0), microseconds of a second or more, or fields that do not form a
      // date count as invalid, and PutDate then stores the zero date or NULL.
      const bool valid = n > 0 && m.Micro < USecsPerSec &&
                         EncodeMoment(m.Year, m.Month, m.Day, m.Hour, m.Minute, m.Second, static_cast<int>(m.Micro), v);
      if (!PutDate(plan, slot, valid, v)) {
        isNull = 1;
        return;
      }
      if (valid && plan.Kind == ckTimestamp && OnTimestamp) OnTimestamp(*plan.Field, MicrosToDateTime(v));
      return;
    }
    case bwTime: {
      TMySqlBinaryMoment m;
      if (!DecodeBinaryTime(b, n, m)) throw EMyError(2027, "Malformed packet");
      // Days beyond the range of a TIME would overflow the count.
      if (m.Days > 34 || m.Micro >= USecsPerSec) throw EMyError(2027, "Malformed packet");
      const std::int64_t micros =
          (((std::int64_t{m.Days} * 24 + m.Hour) * 60 + m.Minute) * 60 + m.Second) * USecsPerSec + m.Micro;
      if (micros > MaxTimeSpanMicros) throw EMyError(2027, "Malformed packet");
      const std::int64_t v = m.Negative ? -micros : micros;
      std::memcpy(slot, &v, sizeof v);
      return;
    }
    case bwText: {
      char text[BinaryTextSize];
      // The binary value is rendered as text and parsed like a text row, so both protocols give
      // the same result for mixed pairings.
      const int len = BinaryValueText(plan.WireType, plan.WireUnsigned, plan.Decimals, b, n, text);
      if (len < 0) throw EMyError(2027, "Malformed packet");
      ConvertValue(plan, rec, text, static_cast<std::uint32_t>(len), isNull);
      return;
    }
    default:
      ConvertValue(plan, rec, p, n, isNull);
      return;
  }
}

void TMyRowConverter::RangeError(const TPlan& plan, const char* p, std::uint32_t n) {
  throw EConvertError("Field: " + plan.Field->Name() + "\r\n" +
                      Format("Value is out of range: %s", {ShortText(p, n)}));
}

void TMyRowConverter::ValueError(const TPlan& plan, const char* p, std::uint32_t n) {
  throw EConvertError(Format("Invalid value of field %s: '%s'", {plan.Field->Name(), ShortText(p, n)}));
}

// Range check against the slot width. Without IgnoreRangeErrors it raises; with it the value is
// clamped. An unsigned byte given 300 raises or stores 255, and a negative value stores 0. A
// signed byte accepts -128 (magnitude maxPos + 1) and clamps -129 to -128.
void TMyRowConverter::PutInteger(const TPlan& plan, std::uint8_t* slot, bool negative, std::uint64_t magnitude,
                                 const char* p, std::uint32_t n) {
  // A value from a binary row has no text: it is written for the message.
  auto fail = [&] {
    // RangeError always throws. With source text the message quotes that text; otherwise the
    // magnitude is written out first.
    if (p) RangeError(plan, p, n);
    char text[24];
    char* d = text;
    if (negative) *d++ = '-';
    d = std::to_chars(d, text + sizeof text, magnitude).ptr;
    RangeError(plan, text, static_cast<std::uint32_t>(d - text));
  };
  const unsigned bits = plan.Width * 8u;
  if (plan.Kind == ckUnsigned) {
    const std::uint64_t max = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    std::uint64_t v = magnitude;
    if (negative && magnitude != 0) {
      if (!plan.Field->IgnoreRangeErrors()) fail();
      v = 0;
    } else if (v > max) {
      if (!plan.Field->IgnoreRangeErrors()) fail();
      v = max;
    }
    switch (plan.Width) {
      case 1: { const auto x = static_cast<std::uint8_t>(v); std::memcpy(slot, &x, 1); break; }
      case 2: { const auto x = static_cast<std::uint16_t>(v); std::memcpy(slot, &x, 2); break; }
      case 4: { const auto x = static_cast<std::uint32_t>(v); std::memcpy(slot, &x, 4); break; }
      default: std::memcpy(slot, &v, 8); break;
    }
    return;
  }
  const std::uint64_t maxPos = (std::uint64_t{1} << (bits - 1)) - 1;
  std::int64_t v;
  if (!negative) {
    if (magnitude > maxPos) {
      if (!plan.Field->IgnoreRangeErrors()) fail();
      magnitude = maxPos;
    }
    v = static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > maxPos + 1) {
      if (!plan.Field->IgnoreRangeErrors()) fail();
      magnitude = maxPos + 1;
    }
    // At 64 bits, 2^63 cannot be negated as an int64, so the minimum value is taken directly.
    // Narrower widths negate normally.
    v = magnitude == maxPos + 1 ? (bits == 64 ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude))
                                : -static_cast<std::int64_t>(magnitude);
  }
  switch (plan.Width) {
    case 1: { const auto x = static_cast<std::int8_t>(v); std::memcpy(slot, &x, 1); break; }
    case 2: { const auto x = static_cast<std::int16_t>(v); std::memcpy(slot, &x, 2); break; }
    case 4: { const auto x = static_cast<std::int32_t>(v); std::memcpy(slot, &x, 4); break; }
    default: std::memcpy(slot, &v, 8); break;
  }
}

// Returns false when the caller must mark the field NULL. An invalid date becomes NULL under
// NullForZeroDate, otherwise the zero-date sentinel. A valid value of exactly 0 microseconds
// becomes NULL under NullForZeroOrvoDate, except for TIME.
bool TMyRowConverter::PutDate(const TPlan& plan, std::uint8_t* slot, bool valid, std::int64_t micros) {
  if (!valid) {
    if (FOptions.NullForZeroDate) return false;
    micros = ZeroDateMicros();
  } else if (micros == 0 && FOptions.NullForZeroOrvoDate && plan.Kind != ckTime) {
    return false;
  }
  std::memcpy(slot, &micros, sizeof micros);
  return true;
}

// Accepts "YYYY-MM-DD" optionally followed by a space or 'T', "hh:mm:ss" and a fraction. Lengths
// 11 to 18 fail. Range checks are left to EncodeMoment, so "0000-00-00" returns false.
bool TMyRowConverter::ParseDateTime(const char* p, std::size_t n, std::int64_t& value) {
  int y, m, d, hh = 0, mi = 0, ss = 0, us = 0;
  if (n < 10 || p[4] != '-' || p[7] != '-' || !Digits(p, 4, y) || !Digits(p + 5, 2, m) || !Digits(p + 8, 2, d))
    return false;
  if (n > 10) {
    if (n < 19 || (p[10] != ' ' && p[10] != 'T') || p[13] != ':' || p[16] != ':' || !Digits(p + 11, 2, hh) ||
        !Digits(p + 14, 2, mi) || !Digits(p + 17, 2, ss))
      return false;
    if (n > 19 && (p[19] != '.' || !Micros(p + 20, n - 20, us))) return false;
  }
  return EncodeMoment(y, m, d, hh, mi, ss, us, value);
}

// An optional '-', then up to five hour digits (four after a minus, since the index counts the
// sign), then ":mm:ss" with both parts at most 59, then an optional fraction. Example: "-12:30:00"
// gives -(43200 + 1800) seconds = -45000000000 microseconds.
bool TMyRowConverter::ParseTime(const char* p, std::size_t n, std::int64_t& value) {
  std::size_t i = 0;
  const bool negative = n > 0 && p[0] == '-';
  if (negative) ++i;
  std::int64_t hours = 0;
  const std::size_t start = i;
  while (i < n && i < 5 && p[i] >= '0' && p[i] <= '9') hours = hours * 10 + (p[i++] - '0');
  int mi, ss, us = 0;
  if (i == start || i >= n || p[i] != ':' || i + 6 > n || p[i + 3] != ':' || !Digits(p + i + 1, 2, mi) ||
      !Digits(p + i + 4, 2, ss) || mi > 59 || ss > 59)
    return false;
  i += 6;
  if (i < n && (p[i] != '.' || !Micros(p + i + 1, n - i - 1, us))) return false;
  const std::int64_t micros = (hours * 3600 + mi * 60 + ss) * USecsPerSec + us;
  if (micros > MaxTimeSpanMicros) return false;
  value = negative ? -micros : micros;
  return true;
}

// Stores a new string-heap buffer in a slot and disposes of the one the slot
// held.
void TMyRowConverter::SetHeapBuf(std::uint8_t* slot, void* buf) {
  // The old pointer is read before the slot is overwritten, so a replaced value's buffer goes back
  // to the string heap.
  void* old = nullptr;
  std::memcpy(&old, slot, sizeof old);
  FData->StringHeap().DisposeBuf(old);
  std::memcpy(slot, &buf, sizeof buf);
}

void TMyRowConverter::ConvertValue(const TPlan& plan, std::uint8_t* rec, const char* p, std::uint32_t n,
                                   std::uint8_t& isNull) {
  std::uint8_t* slot = rec + plan.Offset;
  switch (plan.Kind) {
    case ckSigned:
    case ckUnsigned:
    case ckBoolean:
      ConvertInteger(plan, slot, p, n);
      return;
    case ckFloat:
    case ckBCD:
    case ckFMTBCD:
      ConvertNumber(plan, slot, p, n);
      return;
    case ckDateTime:
    case ckTimestamp:
    case ckTime:
      ConvertDateTime(plan, slot, p, n, isNull);
      return;
    case ckString:
    case ckWideString:
    case ckExtString:
    case ckExtWideString:
      ConvertText(plan, slot, p, n);
      return;
    case ckBytes:
    case ckVarBytes:
    case ckExtVarBytes:
      ConvertBytes(plan, slot, p, n);
      return;
    case ckBlob:
      ConvertBlob(plan, slot, p, n, isNull);
      return;
    case ckNone:
      return;
  }
}

// Integers and booleans: decimal text, or the big-endian bytes of a BIT
// column.
void TMyRowConverter::ConvertInteger(const TPlan& plan, std::uint8_t* slot, const char* p, std::uint32_t n) {
  // BIT into a boolean looks at the last (lowest) byte only. Text is true when any digit is
  // non-zero, so "-0" is false. An empty text, a lone sign or any non-digit raises.
  if (plan.Kind == ckBoolean) {
    bool value = false;
    if (plan.BitSource) {
      value = n > 0 && p[n - 1] != 0;
    } else {
      std::uint32_t k = n > 0 && (p[0] == '-' || p[0] == '+') ? 1 : 0;
      if (k == n) ValueError(plan, p, n);
      for (; k < n; ++k) {
        if (p[k] < '0' || p[k] > '9') ValueError(plan, p, n);
        if (p[k] != '0') value = true;
      }
    }
    const std::int16_t w = value ? -1 : 0;
    std::memcpy(slot, &w, 2);
    return;
  }
  if (plan.BitSource) {
    // Big-endian bytes of at most 64 bits; set bits beyond them do not fit
    // any integer slot.
    const std::uint32_t skip = n > 8 ? n - 8 : 0;
    for (std::uint32_t k = 0; k < skip; ++k)
      if (p[k] != 0) RangeError(plan, p, n);
    std::uint64_t v = 0;
    for (std::uint32_t k = skip; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(p[k]);
    if (plan.Width == 8) {
      // Example: BIT(64) with all bits set stored in a signed 64-bit field reads -1.
      std::memcpy(slot, &v, 8);  // the bit pattern, whatever the sign
      return;
    }
    PutInteger(plan, slot, false, v, p, n);
    return;
  }
  std::uint32_t k = 0;
  bool negative = false;
  if (n > 0 && (p[0] == '-' || p[0] == '+')) {
    negative = p[0] == '-';
    k = 1;
  }
  if (k == n) ValueError(plan, p, n);
  std::uint64_t mag = 0;
  for (; k < n; ++k) {
    const unsigned d = static_cast<unsigned char>(p[k]) - '0';
    if (d > 9) ValueError(plan, p, n);
    // Tested before the multiply: mag * 10 + d would pass 2^64 - 1 exactly when mag exceeds (max -
    // d) / 10.
    if (mag > (~std::uint64_t{0} - d) / 10) RangeError(plan, p, n);
    mag = mag * 10 + d;
  }
  PutInteger(plan, slot, negative, mag, p, n);
}

// Floats, currency (dtBCD) and packed decimals (dtFMTBCD).
void TMyRowConverter::ConvertNumber(const TPlan& plan, std::uint8_t* slot, const char* p, std::uint32_t n) {
  switch (plan.Kind) {
    case ckFloat: {
      double v = 0;
      const char* b = p;
      if (n > 0 && *b == '+') ++b;
      // from_chars does not take a leading '+', so it is skipped. The whole text must be consumed,
      // or the value is rejected.
      const auto r = std::from_chars(b, p + n, v);
      if (r.ec == std::errc::result_out_of_range) {
        // Below the smallest subnormal reads as zero; beyond the largest
        // double it does not fit.
        v = std::strtod(std::string(p, n).c_str(), nullptr);
        if (std::isinf(v)) RangeError(plan, p, n);
      } else if (r.ec != std::errc() || r.ptr != p + n) {
        ValueError(plan, p, n);
      }
      std::memcpy(slot, &v, 8);
      return;
    }
    case ckBCD: {
      const std::int64_t v = ParseCurrency(plan, p, n);
      std::memcpy(slot, &v, 8);
      return;
    }
    default: {
      TBcd bcd{};
      if (!TryStrToBcd(std::string_view(p, n), bcd, InvariantFormatSettings())) ValueError(plan, p, n);
      TBcd normal{};
      // The value is fitted to the column's precision and scale. When that fails, the value is
      // stored as parsed.
      if (NormalizeBcd(bcd, normal, plan.Length, plan.Scale)) bcd = normal;
      std::memcpy(slot, &bcd, sizeof bcd);
      return;
    }
  }
}

// A decimal text as a currency value (value x 10 000), fraction digits past
// the fourth rounded half away from zero.
std::int64_t TMyRowConverter::ParseCurrency(const TPlan& plan, const char* p, std::uint32_t n) {
  // "12.34567": the digits up to the fourth fraction digit give 123456, the fifth fraction digit 7
  // sets roundUp, and the result is 123457 (12.3457). Only the fifth fraction digit decides the
  // rounding. "5" is scaled to 50000. A second '.' fails the digit test and raises.
  std::uint32_t k = 0;
  bool negative = false;
  if (n > 0 && (p[0] == '-' || p[0] == '+')) {
    negative = p[0] == '-';
    k = 1;
  }
  std::uint64_t mag = 0;
  int fracDigits = -1;
  bool roundUp = false, any = false;
  for (; k < n; ++k) {
    const char c = p[k];
    if (c == '.' && fracDigits < 0) {
      fracDigits = 0;
      continue;
    }
    const unsigned d = static_cast<unsigned char>(c) - '0';
    if (d > 9) ValueError(plan, p, n);
    any = true;
    if (fracDigits >= 4) {
      if (fracDigits == 4) roundUp = d >= 5;
      ++fracDigits;
      continue;
    }
    if (mag > (~std::uint64_t{0} - d) / 10) RangeError(plan, p, n);
    mag = mag * 10 + d;
    if (fracDigits >= 0) ++fracDigits;
  }
  if (!any) ValueError(plan, p, n);
  for (int f = std::max(fracDigits, 0); f < 4; ++f) {
    if (mag > ~std::uint64_t{0} / 10) RangeError(plan, p, n);
    mag *= 10;
  }
  if (roundUp) ++mag;
  // A negative result may reach 2^63 in magnitude, a positive one only 2^63 - 1.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (mag > limit) RangeError(plan, p, n);
  return negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

// Dates, date-times, TIMESTAMP values (also in the digit forms of old
// servers) and TIME values.
void TMyRowConverter::ConvertDateTime(const TPlan& plan, std::uint8_t* slot, const char* p, std::uint32_t n,
                                      std::uint8_t& isNull) {
  std::int64_t v = 0;
  switch (plan.Kind) {
    case ckTime:
      if (!ParseTime(p, n, v))
        throw Exception(Format("Wrong time format. Field %s, value %s", {plan.Field->Name(), ShortText(p, n)}));
      std::memcpy(slot, &v, sizeof v);
      return;
    case ckTimestamp: {
      bool valid;
      // A '-' at position 4 marks the dashed form. Anything else is read as the older all-digit
      // forms.
      if (n >= 10 && p[4] == '-') {
        valid = ParseDateTime(p, n, v);
        // A dashed text that does not encode a date but has the date shape (a zero date) goes to
        // the zero-date rules. Any other text raises.
        if (!valid && !DateShaped(p, n)) ValueError(plan, p, n);
      } else {
        valid = ParseTimestampDigits(plan, p, n, v);
      }
      if (!PutDate(plan, slot, valid, v)) {
        isNull = 1;
        return;
      }
      if (valid && OnTimestamp) OnTimestamp(*plan.Field, MicrosToDateTime(v));
      return;
    }
    default: {
      const bool valid = ParseDateTime(p, n, v);
      if (!valid && !DateShaped(p, n)) ValueError(plan, p, n);
      if (!PutDate(plan, slot, valid, v)) isNull = 1;
      return;
    }
  }
}

// The digit forms of a TIMESTAMP, by its display length (old servers).
bool TMyRowConverter::ParseTimestampDigits(const TPlan& plan, const char* p, std::uint32_t n, std::int64_t& v) {
  // The field's byte length selects the layout. Missing month and day default to 1, and missing
  // time parts to 0. Two-digit years below 70 get 2000 added and others 1900: 69 becomes 2069 and
  // 70 becomes 1970. Once one part fails, ok stays false.
  int y = 0, m = 1, d = 1, hh = 0, mi = 0, ss = 0;
  bool ok = true;
  auto two = [&](std::size_t at, int& out) { ok = ok && at + 2 <= n && Digits(p + at, 2, out); };
  auto year2 = [&](std::size_t at) {
    two(at, y);
    y += y < 70 ? 2000 : 1900;
  };
  switch (plan.Field->LengthInBytes()) {
    case 2: year2(0); break;
    case 4: year2(0); two(2, m); break;
    case 6: year2(0); two(2, m); two(4, d); break;
    case 8: ok = n >= 4 && Digits(p, 4, y); two(4, m); two(6, d); break;
    case 10: year2(0); two(2, m); two(4, d); two(6, hh); two(8, mi); break;
    case 12: year2(0); two(2, m); two(4, d); two(6, hh); two(8, mi); two(10, ss); break;
    case 14:
      ok = n >= 4 && Digits(p, 4, y);
      two(4, m); two(6, d); two(8, hh); two(10, mi); two(12, ss);
      break;
    default:
      throw Exception(Format("Invalid FIELD_TYPE_TIMESTAMP Field.Length (%d)",
                             {static_cast<int>(plan.Field->LengthInBytes())}));
  }
  return ok && EncodeMoment(y, m, d, hh, mi, ss, 0, v);
}

// Text: 8-bit in the record (bounded by the slot, never cut inside a UTF-8
// sequence) or on the string heap; UTF-16 decoded from UTF-8.
void TMyRowConverter::ConvertText(const TPlan& plan, std::uint8_t* slot, const char* p, std::uint32_t n) {
  switch (plan.Kind) {
    case ckString: {
      // One byte of the slot is kept for the terminator, and a cut never falls inside a UTF-8
      // sequence.
      const std::size_t m = FitUtf8(p, n, static_cast<std::size_t>(plan.Size - 1));
      std::memcpy(slot, p, m);
      slot[m] = 0;
      return;
    }
    case ckWideString:
      // Slots of wide text sit at even offsets of 8-aligned records.
      Utf8ToUnicode(reinterpret_cast<char16_t*>(slot), static_cast<std::size_t>(plan.Size) / 2, p, n);
      return;
    case ckExtString: {
      // Each value gets its own heap buffer of n + 1 bytes. SetHeapBuf frees the buffer the slot
      // held before.
      auto* buf = static_cast<char*>(FData->StringHeap().NewBuf(std::int64_t{n} + 1));
      std::memcpy(buf, p, n);
      buf[n] = 0;
      SetHeapBuf(slot, buf);
      return;
    }
    default: {
      // A UTF-8 text never has more UTF-16 units than bytes.
      auto* buf = static_cast<char16_t*>(FData->StringHeap().NewBuf(2 * (std::int64_t{n} + 1)));
      Utf8ToUnicode(buf, std::size_t{n} + 1, p, n);
      SetHeapBuf(slot, buf);
      return;
    }
  }
}

// Byte strings: fixed (zero-padded), with a 16-bit length in the record, or
// with a 16-bit length on the string heap.
void TMyRowConverter::ConvertBytes(const TPlan& plan, std::uint8_t* slot, const char* p, std::uint32_t n) {
  switch (plan.Kind) {
    case ckBytes: {
      // Fixed bytes: longer values are cut at the field length, and shorter ones are padded with
      // zero bytes.
      const std::size_t m = std::min<std::size_t>(n, plan.Length);
      std::memcpy(slot, p, m);
      if (m < plan.Length) std::memset(slot + m, 0, plan.Length - m);
      return;
    }
    case ckVarBytes: {
      // The 16-bit length prefix is followed by at most Length bytes, which fits the Length + 2
      // slot sized by DescribeMySQLColumn.
      const auto m = static_cast<std::uint16_t>(std::min<std::size_t>(n, plan.Length));
      std::memcpy(slot, &m, 2);
      std::memcpy(slot + 2, p, m);
      return;
    }
    default: {
      // The length prefix is 16-bit, so heap byte strings are capped at 65535 bytes.
      const auto m = static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF));
      auto* buf = static_cast<std::uint8_t*>(FData->StringHeap().NewBuf(std::int64_t{m} + 2));
      std::memcpy(buf, &m, 2);
      std::memcpy(buf + 2, p, m);
      SetHeapBuf(slot, buf);
      return;
    }
  }
}

// Large objects (blob, memo, wide memo): the slot's blob object (made when
// there is none) gets the bytes, UTF-8 decoded for a Unicode blob, and is
// compressed or made plain by the compress-blob mode.
void TMyRowConverter::ConvertBlob(const TPlan& plan, std::uint8_t* slot, const char* p, std::uint32_t n,
                                  std::uint8_t& isNull) {
  // The slot holds a shared-object handle. If it is not a compressed blob, a new blob with
  // rollback enabled takes its place, and the object that was there is released.
  TSharedObject* obj = nullptr;
  std::memcpy(&obj, slot, sizeof obj);
  auto* blob = dynamic_cast<TCompressedBlob*>(obj);
  if (!blob) {
    TSharedRef<TCompressedBlob> fresh = NewShared<TCompressedBlob>(plan.UnicodeBlob);
    fresh->EnableRollback();
    if (obj) obj->Release();
    blob = fresh.Detach();
    TSharedObject* handle = blob;
    std::memcpy(slot, &handle, sizeof handle);
  }
  // The Unicode flag is switched only while the blob is empty. A blob that already holds data
  // keeps its mode.
  if (blob->IsUnicode() != plan.UnicodeBlob && blob->Size() == 0) blob->SetIsUnicode(plan.UnicodeBlob);
  if (n > 0) {
    if (blob->IsUnicode()) {
      // FWide is a member, so its storage is reused from value to value.
      FWide = Utf8Decode(std::string_view(p, n));
      blob->Write(0, static_cast<std::int64_t>(2 * FWide.size()), FWide.data());
    } else {
      blob->Write(0, n, p);
    }
  }
  blob->Commit();
  if (FOptions.CompressBlob == cbClient || FOptions.CompressBlob == cbClientServer) {
    blob->SetCompressed(true);
  } else {
    try {
      blob->SetCompressed(false);
    } catch (const EBlobError&) {
      // A value whose compressed form cannot be read is no value.
      blob->Clear();
      blob->Commit();
      isNull = 1;
    }
  }
}

// ---- zero limit -----------------------------------------------------------------------------------

std::string SetLimit0(const std::string& sql) {
  // Makes a SELECT return no rows, to describe its columns. "SELECT a FROM t LIMIT 10, 20" gets
  // its count replaced: "LIMIT 10, 0". With no LIMIT, "LIMIT 0 " goes before a top-level
  // PROCEDURE, FOR or LOCK, else before the first top-level ";", else at the end. Any other text
  // is returned unchanged.
  TMyParser parser(sql);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  int code = parser.GetNextToken();
  if (code != lxSELECT) return sql;  // also a SELECT preceded by SET
  int depth = 0;
  std::int64_t insertAt = -1;  // before PROCEDURE, FOR or LOCK
  std::int64_t separator = -1;
  std::int64_t numberPos = -1, numberLen = 0;
  for (;;) {
    code = parser.GetNextToken();
    if (code == lcEnd) break;
    // Strings and quoted names may hold the symbols' texts.
    const std::string_view lexem = code == lcString || code == lcIdent ? std::string_view() : parser.LexemView();
    if (lexem == "(") {
      ++depth;
      continue;
    }
    if (lexem == ")") {
      --depth;
      continue;
    }
    // Only tokens outside parentheses count, so the LIMIT of a subquery or a FOR inside a function
    // call is ignored.
    if (depth > 0) continue;
    if (lexem == ";") {
      separator = parser.LexemPos();
      break;
    }
    if (code == lxLIMIT) {
      // LIMIT count, LIMIT offset, count, LIMIT count OFFSET offset: the count.
      if (parser.GetNextToken() != lcNumber) continue;
      numberPos = parser.LexemPos();
      numberLen = parser.LexemLength();
      if (parser.GetNextToken() == lcEnd) break;
      if (parser.LexemView() == ",") {
        if (parser.GetNextToken() != lcNumber) {
          numberPos = -1;
          continue;
        }
        numberPos = parser.LexemPos();
        numberLen = parser.LexemLength();
      } else {
        // For "LIMIT count OFFSET n" the token after the count is given back, so the loop reads it
        // next.
        parser.Back();
      }
      continue;
    }
    if (insertAt < 0 && (code == lxPROCEDURE || code == lxFOR || code == lxLOCK)) insertAt = parser.LexemPos();
  }
  std::string result = sql;
  if (numberPos >= 0) return result.replace(static_cast<std::size_t>(numberPos), static_cast<std::size_t>(numberLen), "0");
  if (insertAt >= 0) return result.insert(static_cast<std::size_t>(insertAt), "LIMIT 0 ");
  if (separator >= 0) return result.insert(static_cast<std::size_t>(separator), " LIMIT 0 ");
  return result + " LIMIT 0";
}

// ---- TMySQLRecordset: set-up ----------------------------------------------------------------------

TMySQLRecordset::TMySQLRecordset() {
  // Rows fetched per block. The timestamp callback raises the table's MaxTimestamp when the value
  // belongs to that table's timestamp field.
  FFetchRows = 25;
  FConverter.OnTimestamp = [](TMySQLFieldDesc& field, TDateTime value) {
    auto* table = dynamic_cast<TMyTableInfo*>(field.TableInfo());
    if (table && table->TimestampField() == &field && value > table->MaxTimestamp()) table->SetMaxTimestamp(value);
  };
}

TMySQLRecordset::~TMySQLRecordset() {
  // The results and the additional connection go before the command.
  try {
    if (FCommand) {
      // Each pending result is read and freed first, so the session is idle before the command and
      // the connection go.
      DrainResults();
      if (FSQLResultNext) {
        if (TMySQLConnection* c = UsedConnection(); c && c->MySQLAPI()) c->MySQLAPI()->mysql_free_result(FSQLResultNext);
        FSQLResultNext = nullptr;
      }
    }
  } catch (...) {
  }
  // Returned even when finishing the results failed (then not valid).
  try {
    if (FCommand) ReleaseSwapConnection(true);
  } catch (...) {
  }
}

std::unique_ptr<TKxCommand> TMySQLRecordset::CreateCommand() {
  auto cmd = std::make_unique<TMySQLCommand>();
  // The command keeps its result set open after Execute, so the record set can fetch from it.
  cmd->SetRequestResultset(true);
  return cmd;
}

void TMySQLRecordset::SetCommand(std::unique_ptr<TKxCommand> value) {
  // A command supplied from outside is switched the same way, when it is a MySQL command.
  if (auto* my = dynamic_cast<TMySQLCommand*>(value.get())) my->SetRequestResultset(true);
  TKxRecordSet::SetCommand(std::move(value));
}

void TMySQLRecordset::SetConnection(TKxConnection* value) {
  TKxRecordSet::SetConnection(value);
  UpdateConnectionSettings();
}

void TMySQLRecordset::UpdateConnectionSettings() {
  // While swapped, the command runs on the additional connection and FConnectionSwap holds the
  // user's connection, so the settings are read from the user's one. The server versions are
  // updated only while connected and otherwise keep their last values.
  TMySQLConnection* c = FConnectionSwap ? FConnectionSwap : UsedConnection();
  if (!c) return;
  // Without a client library loaded, the 4.1 protocol is assumed.
  FIsClient41 = c->MySQLAPI() ? c->IsClient41() : true;
  FUseUnicode = c->UseUnicode();
  FOptimizedBigInt = c->OptimizedBigInt();
  FNullForZeroOrvoDate = c->NullForZeroOrvoDate();
  FCheckPrecision = c->CheckPrecision();
  if (c->Connected()) {
    FServerPrimaryVer = c->ServerPrimaryVer();
    FServerMinorVer = c->ServerMinorVer();
  }
}

void TMySQLRecordset::Check(const void* status) {
  // A null status means the call failed, so the connection's current error is raised.
  if (!status) Check(1);
}

void TMySQLRecordset::Check(int status) {
  if (status == 0) return;
  TMySQLConnection* c = UsedConnection();
  // With no connection there is no error to read, so 2006 is raised.
  if (!c) throw EMyError(2006, "Not connected");
  c->MySQLError(Command().Component());
}

void TMySQLRecordset::Check() {
  TMySQLConnection* c = UsedConnection();
  if (!c) return;
  c->Check(Command().Component());
}

bool TMySQLRecordset::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prFieldsAsString:
    case prMySQLFieldsAsString:
      FFieldsAsString = value.AsBoolean();
      return true;
    case prNullForZeroDate:
      FNullForZeroDate = value.AsBoolean();
      return true;
    case prEnableBoolean:
      FEnableBoolean = value.AsBoolean();
      return true;
    case prCreateConnection:
      FCreateConnection = value.AsBoolean();
      return true;
    case prCommandTimeout:
      // The timeout and the open-next mode belong to the command and are passed through to it.
      return Command().SetProp(prCommandTimeout, value);
    case prOpenNext:
      Command().SetOpenNext(value.AsBoolean());
      return true;
    case prUseHandler:
      FUseHandler = value.AsBoolean();
      return true;
    case prBinaryAsString:
      FBinaryAsString = value.AsBoolean();
      return true;
    default:
      return TKxRecordSet::SetProp(prop, value);
  }
}

bool TMySQLRecordset::GetProp(int prop, Variant& value) {
  switch (prop) {
    case prRowsFetched:
      value = static_cast<std::int32_t>(GetRecordCount());
      return true;
    case prEnableBoolean:
      value = FEnableBoolean;
      return true;
    case prFieldsAsString:
    case prMySQLFieldsAsString:
      value = FFieldsAsString;
      return true;
    case prNullForZeroDate:
      value = FNullForZeroDate;
      return true;
    case prCreateConnection:
      value = FCreateConnection;
      return true;
    case prUseHandler:
      value = FUseHandler;
      return true;
    case prBinaryAsString:
      value = FBinaryAsString;
      return true;
    case prOpenNext:
      value = Command().OpenNext();
      return true;
    case prIsCanOpenNext:
      // True only once a further result is known to exist.
      value = FOpenNextState == osMoreResults;
      return true;
    default:
      return TKxRecordSet::GetProp(prop, value);
  }
}

bool TMySQLRecordset::CanDisconnect() {
  bool result = TKxRecordSet::CanDisconnect();
  // A handler-based close needs the 4.1 protocol on both the client and the server.
  if (result && FUseHandler) {
    TMySQLConnection* c = UsedConnection();
    result = FIsClient41 && c && c->Connected() && c->IsServer41();
  }
  return result;
}

bool TMySQLRecordset::RowsReturn() {
  // Before the statement's kind is known, rows are returned when a result is open or one is
  // pending.
  if (FCommandType == ctUnknown) return Command().SQLResult() != nullptr || FSQLResultNext != nullptr;
  return TKxRecordSet::RowsReturn();
}

const TOnDemandConverter* TMySQLRecordset::GetMapOnDemandConverter(const TKxFieldDesc& field,
                                                                   const TKxMapRule*& mapRule) {
  // MEDIUMINT UNSIGNED is stored in 32 bits as dtInt32, but the mapping's converter is looked up
  // for dtUInt32.
  if (field.DataType() == dtInt32 && field.DBType() == myMediumintUnsigned) {
    mapRule = GetMapRule(field);
    return FindMapOnDemandConverter(mapRule, dtUInt32, field.DBLength(), field.DBScale());
  }
  return TKxRecordSet::GetMapOnDemandConverter(field, mapRule);
}

void TMySQLRecordset::GetFieldData(const TFieldDesc& field, const void* recBuf, void* dest, bool needConvert) {
  const std::uint16_t t = field.DataType();
  if ((t == dtBlob || t == dtMemo || t == dtWideMemo) && !needConvert) {
    // Without conversion, a large-object field hands out its handle (pointer-sized) directly from
    // the record.
    std::memcpy(dest, static_cast<const std::uint8_t*>(recBuf) + field.Offset(), sizeof(void*));
    return;
  }
  TKxRecordSet::GetFieldData(field, recBuf, dest, needConvert);
}

// ---- additional connection ----------------------------------------------------------------------

void TMySQLRecordset::QuerySwapConnection() {
  TMySQLCommand& cmd = Command();
  // Nothing is done when a swap is already in place, when the command is executing, or in
  // open-next mode (the next result is on the user's session).
  if (FConnectionSwap || cmd.GetCursorState() >= csExecuting || cmd.OpenNext()) return;
  TMySQLConnection* user = cmd.GetConnection();
  if (!user || !user->Connected() || !user->MySQLAPI()) return;
  TMySQLAPI& api = *user->MySQLAPI();
  api.SetTimeout(user->MySQL(), cmd.CommandTimeout());
  // The ping checks the user's session under the command timeout before its settings are copied.
  user->Check(api.mysql_ping(user->MySQL()), cmd.Component());

  std::unique_ptr<TMySQLConnection> extra;
  // A supplier of connections must be paired with a receiver: ReleaseSwapConnection hands the
  // connection back through it.
  if (user->GetMySQLConnection()) {
    if (!user->ReturnMySQLConnection())
      throw Exception("ReturnMySQLConnection must be assigned together with GetMySQLConnection");
    extra = user->GetMySQLConnection()();
    if (!extra) throw Exception("GetMySQLConnection returned no connection");
  } else {
    extra = std::make_unique<TMySQLConnection>();
    extra->Assign(*user);
    // The statement runs in the schema the user's session is in now.
    extra->SetDatabase(user->CurrentDatabase());
  }
  extra->SetAdditional(true);
  if (!extra->Connected()) extra->Connect("");
  // The additional session joins the work only through its own transaction. ReleaseSwapConnection
  // commits or resets it.
  if (user->GetInternalTransaction().Active()) extra->GetInternalTransaction().StartTransaction();
  FConnectionSwap = user;
  FAdditional = std::move(extra);
  // From here on the command runs on the additional connection until ReleaseSwapConnection points
  // it back.
  cmd.SetConnection(FAdditional.get());
}

void TMySQLRecordset::ReleaseSwapConnection(bool forbidQueries) {
  if (!FConnectionSwap) return;
  TMySQLCommand& cmd = Command();
  TMySQLConnection* user = FConnectionSwap;
  // The swap is undone before any step that can fail, so the command always ends up on the user's
  // connection.
  std::unique_ptr<TMySQLConnection> extra = std::move(FAdditional);
  FConnectionSwap = nullptr;
  cmd.SetConnection(user);
  if (!extra) return;
  try {
    TKxTransaction& t = extra->GetInternalTransaction();
    if (t.Active()) {
      // A commit happens only when queries are allowed and the connection is up. Otherwise the
      // transaction is reset. Any failure here marks the connection unusable.
      if (!forbidQueries && extra->Connected())
        t.Commit();
      else
        t.Reset();
    }
  } catch (...) {
    forbidQueries = true;
  }
  extra->SetAdditional(true);
  // With a receiver, the connection goes back marked valid or not. Without one it is disconnected,
  // and any error is ignored.
  if (user->ReturnMySQLConnection()) {
    extra->SetIsValid(!forbidQueries);
    user->ReturnMySQLConnection()(extra);
  } else {
    try {
      extra->Disconnect();
    } catch (...) {
    }
  }
}

// ---- executing ----------------------------------------------------------------------------------

void TMySQLRecordset::ExecCommand() {
  TMySQLCommand& cmd = Command();
  const bool prepared = cmd.GetPrepared();
  if (prepared && cmd.OpenNext()) throw Exception("Cannot OpenNext if statement is Prepared");
  // Open-next does not execute anything. It promotes the pending further result, first stepping to
  // it when more results are known but none is pending. When none turns up, the statement is
  // treated as returning no rows.
  if (cmd.OpenNext() && cmd.GetCursorState() <= csPrepared) {
    // The pending further result becomes the current one.
    if (!FSQLResultNext && FOpenNextState == osMoreResults) FreeResult(true, false);
    FWaitForFetchBreak.store(false, std::memory_order_release);
    if (FSQLResultNext) {
      cmd.SetSQLResult(FSQLResultNext);
      FSQLResultNext = nullptr;
      FCommandType = ctCursor;
      cmd.SetCursorState(csExecuted);
      FOpenNextState = osNotChecked;
      FBlocksReleased = false;
    } else {
      FCommandType = ctStatement;
    }
    return;
  }
  FOpenNextState = osNotChecked;
  FBlocksReleased = false;
  FFetchState = fsBOF;
  // A prepared statement runs on the connection it was prepared on.
  if (!prepared && !FFetchAll && FCreateConnection) QuerySwapConnection();
  UpdateConnectionSettings();
  try {
    TKxRecordSet::ExecCommand();
    if (cmd.SQLResult()) {
      FCommandType = ctCursor;
      cmd.SetCursorState(csExecuted);
    } else if (prepared) {
      // The statement has read and dropped whatever its execution returned.
      FCommandType = ctStatement;
      FOpenNextState = osNoMoreResults;
    } else {
      FCommandType = ctStatement;
      // For a multi-statement text whose first statement returns no rows, FreeResult steps to the
      // first further result that has rows, which then becomes current. Example: "UPDATE ...;
      // SELECT ..." opens the SELECT's rows.
      FOpenNextState = FIsClient41 && UsedConnection() && UsedConnection()->MySQLAPI() &&
                               UsedConnection()->MySQLAPI()->mysql_more_results(UsedConnection()->MySQL())
                           ? osMoreResults
                           : osNoMoreResults;
      FreeResult(true, false);
      if (FSQLResultNext) {
        cmd.SetSQLResult(FSQLResultNext);
        FSQLResultNext = nullptr;
        FCommandType = ctCursor;
        cmd.SetCursorState(csExecuted);
      }
    }
  } catch (...) {
    // On failure a prepared statement only has its result freed. Otherwise the open result is
    // freed and the additional connection is given back marked invalid.
    if (prepared) {
      try {
        FreeResult(false, false);
      } catch (...) {
      }
    } else {
      cmd.FreeSQLResult();
      ReleaseSwapConnection(true);
    }
    throw;
  }
}

void TMySQLRecordset::FreePreparedResult(bool tryToFinishFetch) {
  TMySQLCommand& cmd = Command();
  // A prepared result counts as open while its column description is kept or rows are mid-fetch.
  const bool open = cmd.SQLResult() || FFetchState == fsMiddle;
  int rc = 0;
  if (open && cmd.Stmt() && cmd.StmtAPI()) {
    // A requested break cancels the running statement instead of reading every remaining row.
    if (tryToFinishFetch && FetchBreakRequested()) cmd.BreakExec();
    // The rest of the rows and every further result of a CALL.
    rc = cmd.StmtAPI()->mysql_stmt_free_result(cmd.Stmt());
  }
  cmd.FreeSQLResult();
  if (open) FFetchState = fsEof;
  FOpenNextState = osNoMoreResults;
  if (cmd.GetCursorState() == csFetching || cmd.GetCursorState() == csFetchingAll) cmd.SetCursorState(csFetched);
  // The statement's error is raised only after the fetch and cursor states are reset, so the data
  // set is left closed even when it raises.
  cmd.CheckStmt(rc);
}

void TMySQLRecordset::FreeResult(bool tryGetNextResult, bool tryToFinishFetch) {
  TMySQLCommand& cmd = Command();
  if (cmd.GetPrepared()) {
    FreePreparedResult(tryToFinishFetch);
    return;
  }
  TMySQLConnection* con = UsedConnection();
  TMySQLAPI* api = con ? con->MySQLAPI() : nullptr;
  PMYSQL_CON session = con ? con->MySQL() : nullptr;
  bool forbid = false;
  if (PMYSQL_RES res = cmd.SQLResult(); res && api) {
    // Fast close applies on the additional connection for a single SELECT. After up to FFetchRows
    // more rows, if rows remain, the user's connection sends KILL for the session the result is
    // read from. The rest is then drained, and the additional connection is returned as unusable.
    if (!FFetchAll && FConnectionSwap && FIsCanFastClose) {
      // Read a little more; when rows still remain, kill the additional
      // connection's query rather than reading them all.
      bool remain = true;
      for (int i = 0; i < FFetchRows && remain; ++i) remain = api->mysql_fetch_row(res) != nullptr;
      if (remain && FConnectionSwap->Connected() && session) {
        const std::string kill = "KILL " + std::to_string(api->mysql_thread_id(session));
        if (FConnectionSwap->MySQLAPI())
          FConnectionSwap->MySQLAPI()->mysql_real_query(FConnectionSwap->MySQL(), kill.data(), kill.size());
        while (api->mysql_fetch_row(res)) {
        }
        forbid = true;
      }
    } else if (tryToFinishFetch) {
      if (FetchBreakRequested()) cmd.BreakExec();
      while (api->mysql_fetch_row(res)) {
      }
    }
    if (!forbid && FIsClient41 && session && api->mysql_more_results(session))
      FOpenNextState = osMoreResults;
    else
      FOpenNextState = osNoMoreResults;
    cmd.FreeSQLResult();
  }
  // The loop steps through the further results. A positive status is an error and resets the state
  // before raising. 0 means another result, which is taken when it has rows and passed over (its
  // affected rows kept) when it has none. Otherwise stepping ends.
  if (tryGetNextResult && !forbid && FIsClient41 && api && session && FOpenNextState == osMoreResults &&
      !FSQLResultNext) {
    for (;;) {
      const int r = api->mysql_next_result(session);
      if (r > 0) {
        FOpenNextState = osError;
        cmd.SetCursorState(csInactive);
        FCommandType = ctUnknown;
        Check(r);
      }
      FOpenNextState = r == 0 ? osMoreResults : osNoMoreResults;
      if (r != 0) break;
      FRowsAffectedNext = api->mysql_affected_rows(session);
      PMYSQL_RES next = api->mysql_use_result(session);
      if (!next && api->mysql_errno(session) != 0) {
        FOpenNextState = osError;
        Check();
      }
      if (next) {
        FSQLResultNext = next;
        break;
      }
      if (!api->mysql_more_results(session)) {
        FOpenNextState = osNoMoreResults;
        break;
      }
    }
  }
  // The additional connection goes back once nothing is pending, or at once (marked unusable)
  // after a kill.
  if (forbid || (FOpenNextState == osNoMoreResults && !FSQLResultNext)) ReleaseSwapConnection(forbid);
  if (cmd.GetCursorState() == csFetching || cmd.GetCursorState() == csFetchingAll) cmd.SetCursorState(csFetched);
}

void TMySQLRecordset::DrainResults() {
  TMySQLCommand& cmd = Command();
  // Each pass reads out the current result and promotes the next pending one, until none is left.
  // The counter bounds the loop at a million results.
  for (int guard = 0; guard < 1000000; ++guard) {
    FreeResult(true, true);
    if (!FSQLResultNext) break;
    cmd.SetSQLResult(FSQLResultNext);
    FSQLResultNext = nullptr;
  }
  FOpenNextState = osNoMoreResults;
}

// ---- open, describe, close -------------------------------------------------------------------

void TMySQLRecordset::InternalPrepare() {
  try {
    // The swap happens before the base prepare, so the server-side statement lives on the
    // connection the rows are read from.
    if (!FFetchAll && FCreateConnection) QuerySwapConnection();
    UpdateConnectionSettings();
    TKxRecordSet::InternalPrepare();
    TMySQLCommand& cmd = Command();
    FCommandType = ctUnknown;
    if (cmd.GetPrepared() && cmd.StmtAPI()) {
      TMySQLAPI& api = *cmd.StmtAPI();
      const bool columns = api.mysql_stmt_field_count(cmd.Stmt()) > 0;
      // A CALL describes its columns only when it runs.
      FCommandType = columns ? ctCursor : ctStatement;
      // The statement's column description is kept as SQLResult until unprepare. CreateFieldDescs
      // reads the columns from it.
      cmd.FreeSQLResult();
      if (columns) cmd.SetSQLResult(api.mysql_stmt_result_metadata(cmd.Stmt()));
    }
  } catch (...) {
    // A failed prepare is undone, and errors while undoing are swallowed so the original error
    // propagates.
    try {
      InternalUnPrepare();
    } catch (...) {
    }
    throw;
  }
}

void TMySQLRecordset::InternalUnPrepare() {
  // The description must be freed before the base unprepare closes the statement it belongs to.
  Command().FreeSQLResult();  // the statement's column description
  TKxRecordSet::InternalUnPrepare();
  Command().SetCursorState(csInactive);
  FCommandType = ctUnknown;
  ReleaseSwapConnection();
}

void TMySQLRecordset::ExplicitInitFields() {
  // Fields are described when the kind is still unknown or no fields exist yet.
  if (FCommandType == ctUnknown || FieldCount() == 0) InitFields();
}

TMyColumnOptions TMySQLRecordset::ColumnOptions(bool showStatement) const {
  TMyColumnOptions o;
  o.UseUnicode = FUseUnicode;
  o.EnableBoolean = FEnableBoolean;
  o.OptimizedBigInt = FOptimizedBigInt;
  o.BinaryAsString = FBinaryAsString;
  const TKxConnection* c = FCommand ? FCommand->Connection() : nullptr;
  o.EnableBCD = (FCommand && FCommand->EnableBCD()) || (c && c->EnableBCD());
  o.EnableFMTBCD = (FCommand && FCommand->EnableFMTBCD()) || (c && c->EnableFMTBCD());
  o.CheckPrecision = FCheckPrecision;
  o.FieldsAsString = FFieldsAsString;
  o.LongStrings = FLongStrings;
  o.FlatBuffers = FFlatBuffers;
  o.ShowStatement = showStatement;
  // utf8mb4 from 5.5.3 on (what UseUnicode asks for), else utf8.
  o.DefaultCharsetMaxBytes =
      FServerPrimaryVer > 5 || (FServerPrimaryVer == 5 && FServerMinorVer >= 5) || FServerPrimaryVer == 0 ? 4 : 3;
  return o;
}

void TMySQLRecordset::InternalInitFields() {
  TMySQLCommand& cmd = Command();
  UpdateConnectionSettings();
  // With an unknown kind, the text is run with LIMIT 0, described from its result, and all its
  // results are drained. restore puts the user's text back with parameter scanning off, so the
  // parameters are not parsed again. The cursor state is restored only up to csPrepared.
  // Stored-procedure calls run unchanged.
  if (FCommandType == ctUnknown) {
    // Describe by executing the statement with no rows to return.
    const std::string userSQL = cmd.UserSQL();
    const bool scan = cmd.ScanParams();
    const TCursorState state = cmd.GetCursorState();
    auto restore = [&] {
      cmd.SetProp(prScanParams, false);
      cmd.SetSQL(userSQL);
      cmd.SetProp(prScanParams, scan);
      cmd.SetCursorState(state <= csPrepared ? state : csInactive);
    };
    try {
      if (!cmd.StoredProc()) {
        cmd.SetProp(prScanParams, false);
        cmd.SetSQL(SetLimit0(userSQL));
        cmd.SetProp(prScanParams, scan);
      }
      cmd.Execute();
      // When the first statement returns no rows, the result of a later statement is looked for,
      // as ExecCommand does.
      if (!cmd.SQLResult()) {
        FOpenNextState = osMoreResults;
        FreeResult(true, false);
        if (FSQLResultNext) {
          cmd.SetSQLResult(FSQLResultNext);
          FSQLResultNext = nullptr;
        }
      }
      if (cmd.SQLResult()) CreateFieldDescs();
      DrainResults();
      FOpenNextState = osNotChecked;
      restore();
    } catch (...) {
      try {
        DrainResults();
      } catch (...) {
      }
      restore();
      throw;
    }
    return;
  }
  if (!cmd.SQLResult()) return;
  CreateFieldDescs();
  if (FConnectionSwap) {
    TMyParser parser(cmd.SQL());
    parser.SetOmitBlank(true);
    parser.SetOmitComment(true);
    // Fast close is allowed only for a SELECT whose text holds no ";" at all, even inside a
    // string.
    FIsCanFastClose = parser.GetNextToken() == lxSELECT && cmd.SQL().find(';') == std::string::npos;
  } else {
    FIsCanFastClose = false;
  }
}

namespace {

// The statement's first keywords, lower-cased, for the SHOW corrections.
struct TStatementKind {
  bool Show = false, Create = false, Engines = false, Select = false, Explain = false;
  bool ShowColumns = false;
  // The token that follows SHOW, for example lxPRIVILEGES, lxPROCESSLIST or lxSLAVE.
  int ShowWhat = 0;  // lxPRIVILEGES, lxPROCESSLIST, lxSLAVE
};

TStatementKind ClassifyStatement(const std::string& sql) {
  // A data set opened again and again asks for the same text: the last
  // answer of this thread is kept.
  thread_local std::string lastSQL;
  thread_local TStatementKind lastKind;
  thread_local bool lastValid = false;
  // A cache of one entry per thread, keyed by the exact text. Classification scans at most about
  // 65 tokens.
  if (lastValid && sql == lastSQL) return lastKind;
  TStatementKind k;
  TMyParser parser(sql);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  int first = lcEnd;
  int index = 0;
  for (int code = parser.GetNextToken(); code != lcEnd; code = parser.GetNextToken(), ++index) {
    if (index == 0) first = code;
    if (index == 1 && first == lxSHOW) k.ShowWhat = code;
    if (code == lxCREATE) k.Create = true;
    if (code == lxENGINES) k.Engines = true;
    if (code == lxCOLUMNS && first == lxSHOW) k.ShowColumns = true;
    if (index > 64) break;
  }
  k.Show = first == lxSHOW;
  k.Select = first == lxSELECT;
  k.Explain = first == lxEXPLAIN || first == lxDESCRIBE || first == lxDESC;
  // DESC and DESCRIBE list columns like SHOW COLUMNS, so they get the same Type-column treatment.
  if (first == lxDESC || first == lxDESCRIBE) k.ShowColumns = true;
  lastSQL = sql;
  lastKind = k;
  lastValid = true;
  return k;
}

}  // namespace

// Cached by SQL info, Unicode mode, code page and both table names. The list is cleared when it
// reaches 16 entries. The returned reference points into the vector, so it stays valid only until
// the next call.
const TMySQLRecordset::TColumnTableNames& TMySQLRecordset::ColumnTableNames(const TMYSQL_FIELD& col,
                                                                           const TSQLInfo& info) {
  const int codePage = DefaultCodePage();
  for (const TColumnTableNames& n : FColumnTableNames)
    if (n.Info == &info && n.UseUnicode == FUseUnicode && n.CodePage == codePage && n.Table == col.Table &&
        n.OrgTable == col.OrgTable)
      return n;
  // A handful of tables at most: the list is forgotten rather than let grow.
  if (FColumnTableNames.size() >= 16) FColumnTableNames.clear();
  TColumnTableNames n;
  n.Table = col.Table;
  n.OrgTable = col.OrgTable;
  n.Info = &info;
  n.UseUnicode = FUseUnicode;
  n.CodePage = codePage;
  const std::string alias = FUseUnicode ? Utf8ToAnsi(col.Table) : col.Table;
  const std::string org = FUseUnicode ? Utf8ToAnsi(col.OrgTable) : col.OrgTable;
  // The server names one table (or alias): a "." or a quote in it is part
  // of the name.
  n.Key = info.IdentifierOf(alias);
  // The original table name, or the alias when the server names no original table (a derived
  // table).
  n.Name = org.empty() ? n.Key : info.IdentifierOf(org);
  FColumnTableNames.push_back(std::move(n));
  return FColumnTableNames.back();
}

TMyTableInfo* TMySQLRecordset::AddSQLObjectIfNeed(const TColumnTableNames& names) {
  // Found by name first, then by alias, and added when missing. The result is null when the entry
  // is not a MySQL table info.
  int index = FTablesInfo.IndexByName(names.Key);
  if (index < 0) index = FTablesInfo.IndexByAlias(names.Key);
  TKxTableInfo* t = index >= 0 ? &FTablesInfo[index] : nullptr;
  if (!t) {
    t = &FTablesInfo.Add();
    t->SetTableName(names.Name);
    t->SetTableAlias(names.Key);
  }
  return dynamic_cast<TMyTableInfo*>(t);
}

void TMySQLRecordset::CreateFieldDescs() {
  TMySQLCommand& cmd = Command();
  // A prepared statement's fields are described once and kept across executions.
  if (cmd.GetPrepared() && FieldCount() > 0) return;
  TMySQLConnection* con = UsedConnection();
  PMYSQL_RES res = cmd.SQLResult();
  if (!con || !con->MySQLAPI() || !res) return;
  TMySQLAPI& api = *con->MySQLAPI();
  const TStatementKind kind = ClassifyStatement(cmd.SQL());
  const TMyColumnOptions options = ColumnOptions(kind.Show);
  const TSQLInfo& info = cmd.GetSQLInfo();
  std::shared_ptr<const void> columns = api.ResultColumnsIdentity(res);
  // Descriptors kept from an earlier close come back when they were made from the same columns and
  // settings. The identity of the result's columns is what ties them.
  if (RestoreKeptFields(columns, options, con, info)) return;
  FDescribed.Columns.reset();
  // Only descriptors made into an empty list from a SELECT (SHOW COLUMNS
  // retypes its "Type" column afterwards) can be kept.
  if (FieldCount() != 0 || FTablesInfo.Count() != 0 || kind.ShowColumns || !DescriptorsKeepable())
    columns.reset();
  const std::uint32_t count = api.mysql_num_fields(res);
  // Columns of one table follow each other: the entry found for a key is
  // the one the list would give for it again.
  std::string lastKey;
  TMyTableInfo* lastTable = nullptr;
  bool haveLast = false;
  FTablesInfo.BeginUpdate();
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      TMYSQL_FIELD& col = FColumn;
      api._mysql_fetch_field_direct(res, i, col, FUseUnicode);
      std::uint32_t len = GetFieldLengthInChars(col, options);
      // SHOW results report lengths that are too short for their values, so known columns are
      // widened by statement kind and server version.
      if (kind.Show) {
        const std::string name = AsciiLowerCase(col.Name);
        switch (kind.ShowWhat) {
          case lxPRIVILEGES:
            if ((name == "privilege" || name == "context") && len < 30) len = 40;
            break;
          case lxPROCESSLIST:
            if (name == "state" || name == "command") len *= 3;
            break;
          case lxSLAVE:
            if (name == "slave_io_state" && len < 80) len = 80;
            if ((name == "slave_io_running" || name == "slave_sql_running") && len <= 2) len *= 3;
            if ((name == "last_error" || name == "last_io_error" || name == "last_sql_error") && len < 80) len = 2048;
            break;
          default:
            break;
        }
        // The CREATE TABLE and CREATE PROCEDURE texts get the full 16-bit length.
        if (kind.Create && (FServerPrimaryVer == 4 || FServerPrimaryVer == 5) && name == "create table") len = 65535;
        if (kind.Create && FServerPrimaryVer == 5 && name == "create procedure") len = 65535;
        if (FServerPrimaryVer == 5 && con->ServerReleaseVer() >= 52) {
          if (name == "user") len = 16;
          if (name == "host") len = 60;
        }
      }
      // SHOW ENGINES on 5.0 gets its length multiplied by three plus one.
      if (kind.Engines && FServerPrimaryVer == 5 && FServerMinorVer == 0) len = len * 3 + 1;
      if (kind.Explain && FServerPrimaryVer < 5 && AsciiLowerCase(col.Name) == "type") len = 65534;

      auto desc = std::make_unique<TMySQLFieldDesc>();
      DescribeMySQLColumn(col, len, options, dtUnknown, *desc);
      // A mapping rule's fetch converter decides the stored type.
      const TKxMapRule* rule = GetMapRule(*desc);
      // When a mapping rule's fetch converter applies, the column is described again with the
      // converter's type, and the rule's range-error mode is kept.
      if (const TFetchConverter* fc = FindMapFetchConverter(rule, FieldIsEncrypted(desc->Name()), desc->DBType(),
                                                            desc->DBLength(), desc->DBScale())) {
        desc->SetIgnoreRangeErrors(rule->IgnoreErrors());
        DescribeMySQLColumn(col, len, options, fc->InternalDataType(), *desc);
      }
      // FieldNo counts from 1. ActualFieldNo is the 0-based column index that the row converter
      // and ReadRowValues use.
      desc->SetFieldNo(static_cast<std::uint16_t>(i + 1));
      desc->SetActualFieldNo(static_cast<std::uint16_t>(i));
      if (!col.Table.empty()) {
        const TColumnTableNames& names = ColumnTableNames(col, info);
        if (!haveLast || lastKey != names.Key) {
          lastTable = AddSQLObjectIfNeed(names);
          lastKey = names.Key;
          haveLast = true;
        }
        if (TMyTableInfo* t = lastTable) {
          desc->SetTableInfo(t);
          // Type 7 is TIMESTAMP. The first one of a table becomes its timestamp field, and a later
          // one carrying the timestamp flag takes over.
          if (col.MyType == 7 && (!t->TimestampField() || (col.Flags & my_flag::Timestamp)))
            t->SetTimestampField(desc.get());
        }
      }
      Fields().Add(std::move(desc));
    }
  } catch (...) {
    // EndUpdate runs on both paths, so the tables list is never left in update mode.
    FTablesInfo.EndUpdate();
    throw;
  }
  FTablesInfo.EndUpdate();
  FillTablesAliases();
  // The description is recorded only when the descriptors may be kept. The read-only and required
  // flags are saved per field and restored with them.
  if (!columns) return;
  TDescribedFrom& d = FDescribed;
  d.SQL = cmd.SQL();
  d.Options = options;
  d.Connection = con;
  d.Info = &info;
  d.CodePage = DefaultCodePage();
  d.ServerPrimaryVer = FServerPrimaryVer;
  d.ServerMinorVer = FServerMinorVer;
  d.TableCount = FTablesInfo.Count();
  d.Flags.clear();
  for (int i = 0; i < FieldCount(); ++i) {
    const TFieldDesc* f = Fields()[i];
    d.Flags.push_back(static_cast<std::uint8_t>((f->ReadOnly() ? 1 : 0) | (f->Required() ? 2 : 0)));
  }
  d.Columns = std::move(columns);
}

bool TMySQLRecordset::DescriptorsKeepable() {
  // Encrypted fields and data type maps on the data set or the connection change descriptors after
  // they are made, so those cannot be kept.
  if (!EncryptedFields().empty() || DataTypeMap().Count() > 0) return false;
  TKxConnection* c = GetCommand().Connection();
  return !c || c->DataTypeMap().Count() == 0;
}

bool TMySQLRecordset::RestoreKeptFields(const std::shared_ptr<const void>& columns, const TMyColumnOptions& options,
                                        const TMySQLConnection* con, const TSQLInfo& info) {
  if (!FFieldsKept) return false;
  const TDescribedFrom& k = FDescribed;
  // Every setting that shaped the descriptors must match, and the lists must be empty. On any
  // mismatch the kept set is dropped.
  const bool same = columns && k.Columns == columns && FieldCount() == 0 && FTablesInfo.Count() == 0 &&
                    k.Options == options && k.Connection == con && k.Info == &info &&
                    k.CodePage == DefaultCodePage() && k.ServerPrimaryVer == FServerPrimaryVer &&
                    k.ServerMinorVer == FServerMinorVer && k.SQL == Command().SQL() && DescriptorsKeepable();
  if (!same) {
    DropKeptFields();
    return false;
  }
  for (std::size_t i = 0; i < FKeptDescs.size(); ++i) {
    // Bit 1 restores ReadOnly and bit 2 restores Required, as recorded by CreateFieldDescs.
    FKeptDescs[i]->SetReadOnly(k.Flags[i] & 1);
    FKeptDescs[i]->SetRequired(k.Flags[i] & 2);
  }
  Fields().SetItems(std::move(FKeptDescs));
  FKeptDescs.clear();
  FTablesInfo.RestoreItems(std::move(FKeptTables));
  FKeptTables.clear();
  FFieldsKept = false;
  return true;
}

void TMySQLRecordset::DropKeptFields() noexcept {
  if (!FFieldsKept) return;
  FFieldsKept = false;
  FKeptDescs.clear();
  FKeptTables.clear();
  FDescribed.Columns.reset();
}

void TMySQLRecordset::ClearFields() {
  // Without kept descriptors, the recorded column identity is forgotten with the fields.
  if (!FFieldsKept) FDescribed.Columns.reset();
  TKxRecordSet::ClearFields();
}

void TMySQLRecordset::ClearFieldsOnClose() {
  DropKeptFields();
  // Kept only as made: no descriptor added (calculated fields) or taken
  // away, no table entry added by the data set, nothing encrypted.
  bool keep = FDescribed.Columns && static_cast<std::size_t>(FieldCount()) == FDescribed.Flags.size() &&
              FTablesInfo.Count() == FDescribed.TableCount && GetEncryptStateSize() == 0;
  for (int i = 0; keep && i < FieldCount(); ++i) {
    const TFieldDesc* f = Fields()[i];
    keep = f && f->FieldDescKind() == fdkData && !f->HasParent();
  }
  if (keep) {
    // The items are taken before the base clears the fields, so they survive the close.
    FKeptDescs = Fields().TakeItems();
    FKeptTables = FTablesInfo.TakeItems();
    FFieldsKept = true;
  }
  TKxRecordSet::ClearFieldsOnClose();
}

namespace {

// One table of a FROM list: its name normalised (whole and without the
// database) and its alias.
struct TFromEntry {
  std::string Object, Full, Alias;
};

// The FROM list of a SELECT: name [AS] alias, separated by ",". A data set
// opened again and again reads the same text: the last list of this
// thread is kept.
const std::vector<TFromEntry>& ParseFromList(const std::string& sql, const TSQLInfo& info) {
  thread_local std::string lastSQL;
  thread_local std::vector<TFromEntry> lastList;
  thread_local const std::type_info* lastInfo = nullptr;
  thread_local bool lastValid = false;
  // A cache of one entry per thread, keyed by text and the SQL info's dynamic type. It is
  // invalidated before parsing, so a parse that raises leaves no stale list.
  if (lastValid && sql == lastSQL && *lastInfo == typeid(info)) return lastList;
  lastValid = false;
  std::vector<TFromEntry> list;
  TMyParser parser(sql);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  if (parser.ToLexem(lxFROM, true) != lcEnd) {
    for (;;) {
      std::string name;
      int code = parser.GetNextToken();
      // Entries after the first FROM: dotted names (keywords accepted as parts), an optional AS
      // with an alias, separated by ",". Anything else, such as JOIN, ends the list.
      if (code != lcIdent && code < lxSQLFirst) break;
      name = std::string(parser.LexemView());
      for (;;) {
        code = parser.GetNextToken();
        if (parser.LexemView() != ".") break;
        name += ".";
        code = parser.GetNextToken();
        if (code == lcIdent || code >= lxSQLFirst) name += std::string(parser.LexemView());
        else break;
      }
      TFromEntry e;
      if (code == lxAS) code = parser.GetNextToken();
      if (code == lcIdent) {
        e.Alias = info.NormalizeName(parser.LexemView());
        code = parser.GetNextToken();
      }
      // A name ending in "." or with an empty table part raises.
      if (!name.empty() && name.back() == '.') throw Exception("TableName cannot be empty");
      // The table is the last part of the name; a "." inside quotes does
      // not part it.
      TExtTableInfo parts;
      info.SplitObjectName(name, parts);
      e.Full = info.NormalizeName(name);
      e.Object = info.NormalizeName(parts.Table);
      if (e.Object.empty()) throw Exception("TableName cannot be empty");
      list.push_back(std::move(e));
      if (parser.LexemView() != ",") break;
    }
  }
  lastSQL = sql;
  lastList = std::move(list);
  lastInfo = &typeid(info);
  lastValid = true;
  return lastList;
}

}  // namespace

void TMySQLRecordset::FillTablesAliases() {
  TMySQLCommand& cmd = Command();
  const std::string& sql = cmd.SQL();
  const TStatementKind kind = ClassifyStatement(sql);
  const TSQLInfo& info = cmd.GetSQLInfo();
  if (!kind.Select) {
    // SHOW COLUMNS and DESCRIBE widen their Type column to 256 characters, and to a memo without
    // LongStrings.
    if (kind.ShowColumns) {
      for (int i = 0; i < FieldCount(); ++i) {
        TFieldDesc* f = Fields()[i];
        if (!f || !SameFieldName(f->Name(), "Type")) continue;
        f->SetLength(256);
        if (!FLongStrings) {
          f->SetDataType(f->DataType() == dtWideString || f->DataType() == dtExtWideString ? dtWideMemo : dtMemo);
          f->SetSize(SizeOfHandle);
        }
      }
    }
  } else {
    for (const TFromEntry& e : ParseFromList(sql, info)) {
      const std::string& object = e.Object;
      const std::string& full = e.Full;
      // An aliased entry renames the table info that carries that alias.
      if (!e.Alias.empty()) {
        const int index = FTablesInfo.IndexByAlias(e.Alias);
        if (index >= 0) {
          FTablesInfo[index].SetTableName(object);
          FTablesInfo[index].SetTableNameFull(full);
        }
      } else {
        int index = FTablesInfo.IndexByName(object);
        if (index < 0) index = FTablesInfo.IndexByAlias(object);
        if (index >= 0) {
          TKxTableInfo& t = FTablesInfo[index];
          // The server named a different table than the text, under the text's name as alias, so
          // the name is a view. Its fields take their own names as actual names, and the entry
          // takes the view's name without alias.
          if (t.TableName() != object && t.TableAlias() == object) {
            // The name denotes a view over another table.
            t.SetIsView(true);
            for (int i = 0; i < FieldCount(); ++i) {
              auto* f = KxDescOf(Fields()[i]);
              if (f && f->TableInfo() == &t) f->SetActualName(f->Name());
            }
            t.SetTableName(object);
            t.SetTableAlias("");
          }
          t.SetTableNameFull(full);
        } else if (FServerPrimaryVer >= 5) {
          TKxTableInfo& t = FTablesInfo.Add();
          t.SetTableName(object);
          t.SetTableNameFull(full);
          t.SetIsView(true);
        }
      }
    }
  }
  // An entry without a full name takes its table name.
  for (int i = 0; i < FTablesInfo.Count(); ++i)
    if (FTablesInfo[i].TableNameFull().empty()) FTablesInfo[i].SetTableNameFull(FTablesInfo[i].TableName());
  FTablesInfo.InvalidateIndexes();
}

void TMySQLRecordset::InternalClose() {
  TMySQLCommand& cmd = Command();
  // With FetchAll every result is drained. Otherwise only the current one is freed, and further
  // results stay for OpenNext.
  if (FFetchAll)
    DrainResults();
  else
    FreeResult(false, false);
  // The additional connection stays while more results are pending, and a prepared statement keeps
  // its connection.
  if (FOpenNextState != osMoreResults && !cmd.GetPrepared()) ReleaseSwapConnection();
  cmd.SetCursorState(csInactive);
  if (!Prepared()) FCommandType = ctUnknown;
  for (int i = 0; i < FieldCount(); ++i) {
    auto* f = MyDescOf(Fields()[i]);
    // Type 7 is TIMESTAMP. The tables' largest timestamps are reset, so they start again with the
    // next open.
    if (f && f->MySQLType() == 7)
      if (auto* t = dynamic_cast<TMyTableInfo*>(f->TableInfo())) t->SetMaxTimestamp(0);
  }
  TKxRecordSet::InternalClose();
}

void TMySQLRecordset::Disconnect() {
  if (!Prepared()) {
    // An unprepared data set frees its result first, and errors are ignored so the disconnect goes
    // on.
    try {
      FreeResult(false, false);
    } catch (...) {
    }
  }
  UpdateConnectionSettings();
  TKxRecordSet::Disconnect();
}

void TMySQLRecordset::SetToEnd() {
  // Every row is fetched first, so the end is the real last record.
  FetchAll();
  TKxRecordSet::SetToEnd();
}

void TMySQLRecordset::BreakFetch() {
  TKxRecordSet::BreakFetch();
  TMySQLCommand& cmd = Command();
  // A broken fetch leaves the cursor fetched, and the next Fetch returns no rows.
  if (cmd.GetCursorState() == csFetching || cmd.GetCursorState() == csFetchingAll) cmd.SetCursorState(csFetched);
}

// ---- fetching ------------------------------------------------------------------------------------

void TMySQLRecordset::ReadRowValues(TMySQLAPI& api, PMYSQL_RES res, PMYSQL_ROW row, bool prepared) {
  const std::size_t count = FValues.size();
  // The built-in client hands a row as binds over one buffer. A bind count other than the column
  // count is a malformed packet.
  if (&api == MyAPIDirect) {
    const TMySqlBinds* binds = TMySQLAPIDirect::Row(row);
    if (binds->Binds.size() != count) throw EMyError(2027, "Malformed packet");
    const auto* buffer = reinterpret_cast<const char*>(binds->Buffer);
    for (std::size_t i = 0; i < count; ++i) {
      const TMySqlBind& b = binds->Binds[i];
      TMyRowValue& v = FValues[i];
      v.IsNull = b.IsNull;
      v.Data = buffer ? buffer + b.Offset : nullptr;
      v.Length = static_cast<std::uint32_t>(b.Length);
    }
    return;
  }
  // Library clients give lengths and value pointers per column, from the statement for prepared
  // rows or from the result otherwise.
  if (prepared)
    api._mysql_stmt_fetch_lengths(row, FLengths);
  else
    api._mysql_fetch_lengths(res, FLengths);
  for (std::size_t i = 0; i < count; ++i) {
    TMyRowValue& v = FValues[i];
    const auto n = static_cast<std::uint32_t>(i);
    v.IsNull = api._mysql_fetch_value_is_null(row, n);
    v.Data = v.IsNull                 ? nullptr
             : prepared ? api._mysql_stmt_fetch_value_ptr(Command().Stmt(), n)
                        : api._mysql_fetch_value_ptr(res, row, n);
    v.Length = FLengths[i];
  }
}

bool TMySQLRecordset::Fetch(bool fetchBack) {
  TMySQLCommand& cmd = Command();
  if (FieldCount() == 0) {
    FreeResult(false, false);
    // The result is freed before raising, so the session is not left with unread rows.
    throw Exception("Query must return exactly result set - use Execute");
  }
  // Fetching backwards is not possible on a forward-only result, so it returns no rows.
  if (fetchBack) return false;
  const bool prepared = cmd.GetPrepared();
  const TCursorState state = cmd.GetCursorState();
  PMYSQL_RES res = cmd.SQLResult();
  TMySQLConnection* con = UsedConnection();
  // No rows when the cursor is inactive or fetched, no result is open, or the connection has no
  // client.
  if (state == csInactive || state == csFetched || !res || !con || !con->MySQLAPI()) return false;
  if (prepared && (FFetchState == fsEof || !cmd.Stmt())) return false;
  if (state == csExecuted) cmd.SetCursorState(csFetching);
  bool cancel = false;
  DoBeforeFetch(cancel);
  if (cancel) return false;
  // Once DoBeforeFetch has run, DoAfterFetch runs on every exit, and its errors are swallowed.
  struct TAfter {
    TMySQLRecordset& Self;
    ~TAfter() {
      try {
        Self.DoAfterFetch();
      } catch (...) {
      }
    }
  } after{*this};

  TMySQLAPI& api = *con->MySQLAPI();
  PMYSQL_CON session = con->MySQL();
  const std::uint32_t columns = api.mysql_num_fields(res);
  FValues.assign(columns, TMyRowValue{});
  FLengths.assign(columns, 0);
  TMyRowConverter::TOptions options;
  options.UseUnicode = FUseUnicode;
  options.NullForZeroDate = FNullForZeroDate;
  options.NullForZeroOrvoDate = FNullForZeroOrvoDate;
  options.CompressBlob = cmd.CompressBlob();
  options.Binary = prepared;
  FConverter.Prepare(*this, options);
  // Each field's column index must lie within the result's column count, or the packet is
  // malformed.
  for (std::size_t i = 0; i < FConverter.FieldCount(); ++i) {
    const auto* f = MyDescOf(Fields()[static_cast<int>(i)]);
    if (f && f->ActualFieldNo() >= columns) throw EMyError(2027, "Malformed packet");
  }

  // A unidirectional walk holds only the newest block: the rows already
  // passed are freed before the next block is filled (FetchAll keeps all).
  if (FUniDirectional && cmd.GetCursorState() != csFetchingAll && FirstItem()) {
    ReleaseFetchedRows();
    FBlocksReleased = true;
  }
  // Result buffers are bound once, at the first fetch of a prepared execution.
  if (prepared && FFetchState == fsBOF) {
    cmd.CheckStmt(api._mysql_stmt_bind_result(cmd.Stmt()));
    FFetchState = fsMiddle;
  }
  // At least one record per block, even when FFetchRows is 0 or negative.
  const auto capacity = static_cast<std::uint32_t>(std::max(1, FFetchRows));
  TBlockHeader* block = AllocFetchBlock(capacity);
  std::uint32_t rows = 0;
  bool atEnd = false;
  try {
    while (rows < capacity) {
      PMYSQL_ROW row = nullptr;
      if (prepared) {
        const int rc = api._mysql_stmt_fetch(cmd.Stmt(), row);
        // NoData ends the rows. Any other non-zero status raises the statement's error.
        if (rc != 0 && rc != lumo::NoData) cmd.CheckStmt(rc);
      } else {
        row = api._mysql_fetch_row(res);
        // A null row with an error number raises. Without one it is the end of the result.
        if (!row && api.mysql_errno(session) != 0) Check();
      }
      if (!row) {
        atEnd = true;
        break;
      }
      void* rec = TBlockManager::GetRecordPtr(BlockMan().BlockItem(block, rows));
      InitRecord(rec);
      ++rows;
      ReadRowValues(api, res, row, prepared);
      FConverter.ConvertRow(rec, FValues.data());
    }
  } catch (...) {
    // Heap values and blobs of the records filled so far are freed, the block is linked empty, and
    // the result is freed before the error propagates.
    for (std::uint32_t i = 0; i < rows; ++i)
      FreeComplexFields(TBlockManager::GetRecordPtr(BlockMan().BlockItem(block, i)), true);
    LinkFetchedItems(block, 0, false);
    try {
      FreeResult(false, false);
    } catch (...) {
    }
    throw;
  }
  if (rows > 0)
    CreateBlockStruct(block, static_cast<int>(rows), false);
  else
    LinkFetchedItems(block, 0, false);
  if (atEnd) {
    if (prepared) FFetchState = fsEof;
    FNoData = true;
    // At the end the result is freed, and any further result is looked for and kept pending.
    FreeResult(true, false);
    // Output parameters come as a result of exactly one row (not the last
    // row of a longer result walked block by block).
    if (cmd.StoredProc() && cmd.GetParamCount() > 0 && GetRecordCount() == 1 && !FBlocksReleased) ReadOutParams();
  }
  return rows > 0;
}

// The first record is copied into a scratch buffer. The command gets lookups by field name and by
// index (index + 1 as field number). Nulls come as Null, and large objects as shared blobs.
void TMySQLRecordset::ReadOutParams() {
  TItemHeader* item = FirstItem();
  if (!item) return;
  TRecBuf rec = AllocRecBuf();
  BlockMan().GetRecord(rec.get(), item);
  Command().ReadOutParams(
      [this](std::string_view name) {
        TFieldDesc* f = FindField(name);
        return f ? Fields().IndexOf(f) : -1;
      },
      [this, &rec](int index) -> Variant {
        const int fieldNo = index + 1;
        if (GetNull(fieldNo, rec.get())) return Variant::Null();
        const TFieldDesc& f = *Fields()[index];
        if (IsBlobFieldType(f.DataType())) {
          if (TBlob* blob = GetObject(fieldNo, rec.get())) return Variant(TSharedRef<TBlob>::Share(blob));
          return Variant::Null();
        }
        return GetFieldAsVariant(fieldNo, rec.get());
      });
}

}  // namespace lumo
