/*
 * Turns parameter values into the binary form of an execute packet, writes that packet's head and
 * values, turns binary row values back into text, and drives one prepared statement through its
 * session. Each TMySqlStmtParam holds either a fixed-size value in Fixed (with FixedLength bytes
 * to send) or a sized value whose bytes are found again through At at every read. TMySqlStmt
 * registers with its TMySqlSession when it is built and leaves it when it is destroyed. Prepare
 * and Execute send under the session's QueryBufferCS lock, then read the reply after the lock is
 * released. Results are handed out through a TMySqlResultSet that the session also knows as its
 * current one, and every announced further result is read or drained before the next command.
 */
#include <lumokit/mysql/wire/MySqlStmt.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include <lumokit/access/KxAccess.h>
#include <lumokit/core/Bcd.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/data/KxBlob.h>
#include <lumokit/data/MemTypes.h>
#include <lumokit/mysql/wire/MyClassesLiterals.h>
#include <lumokit/mysql/wire/MySqlSession.h>

namespace lumo {

// ---------------------------------------------------------------------------
// The prepare reply

TMySqlPrepareOk ParsePrepareOk(const std::uint8_t* payload, std::size_t length) {
  // The first byte must be 0; the statement id, column count and parameter count follow in that
  // order.
  TMySqlPacketReader r(payload, length);
  if (r.ReadByte() != 0) RaiseMalformedPacket();
  TMySqlPrepareOk ok;
  ok.StmtId = r.ReadUInt32();
  ok.FieldCount = r.ReadUInt16();
  ok.ParamCount = r.ReadUInt16();
  // The filler byte and the warning count are read only when at least 3 bytes remain; a shorter
  // reply keeps WarningCount as it was initialised.
  if (r.Remaining() >= 3) {
    r.Skip(1);
    ok.WarningCount = r.ReadUInt16();
  }
  return ok;
}

// ---------------------------------------------------------------------------
// Parameter values

namespace {

[[noreturn]] void RaiseInvalidType(std::uint16_t dataType) {
  // The type code is shown in hex and in decimal, so code 25 gives "$19 (25)".
  throw Exception(Format("Invalid internal field type $%X (%d)", {dataType, dataType}));
}

void CheckFinite(double v) {
  // Raised before the parameter is touched, so a rejected value leaves the parameter as ClearParam
  // left it.
  if (!std::isfinite(v)) throw EConvertError("A NaN or infinite floating point value cannot be sent as a parameter");
}

// The low `bytes` bytes of v, least significant first (on a little-endian
// machine a copy, which a constant count turns into one store).
void PutLe(std::uint8_t* d, std::uint64_t v, int bytes) noexcept {
  // Either way the result is the same: v = 0x0102 with bytes = 2 gives d[0] = 0x02 and d[1] =
  // 0x01.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(d, &v, static_cast<std::size_t>(bytes));
  } else {
    for (int i = 0; i < bytes; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Marks a non-NULL value of fixed size; AppendExecuteValues sends only the first FixedLength bytes
// of Fixed.
void SetFixed(TMySqlStmtParam& p, std::uint8_t type, std::uint64_t bits, int bytes, bool isUnsigned = false) {
  p.Type = type;
  p.Unsigned = isUnsigned;
  p.IsNull = false;
  p.Sized = false;
  p.FixedLength = static_cast<std::uint8_t>(bytes);
  // All eight bytes in one go (the ones past `bytes` are not sent): cheaper
  // than a loop of variable length.
  static_assert(sizeof p.Fixed >= 8);
  PutLe(p.Fixed, bits, 8);
}

// The bit pattern is copied with memcpy rather than read through a cast, and only finite values
// get this far.
void SetDouble(TMySqlStmtParam& p, double v) {
  CheckFinite(v);
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  SetFixed(p, MYSQL_TYPE_DOUBLE, bits, 8);
}

void SetSingle(TMySqlStmtParam& p, float v) {
  CheckFinite(v);
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  SetFixed(p, MYSQL_TYPE_FLOAT, bits, 4);
}

// Every sized value starts as VAR_STRING; FillParam may then retype declared bytes as BLOB. At
// says where Bytes() will look, and Length is the byte count sent after the length prefix.
void SetSizedKind(TMySqlStmtParam& p, TMySqlStmtParam::TBytesAt at, std::uint64_t length) {
  p.Type = MYSQL_TYPE_VAR_STRING;
  p.Unsigned = false;
  p.IsNull = false;
  p.Sized = true;
  p.At = at;
  p.Length = length;
}

// A length-prefixed value whose bytes are `bytes`: a view of p.Holder, of
// p.Value's string or byte array, or of memory p.Value or a viewed
// parameter keeps alive.
void SetSized(TMySqlStmtParam& p, std::string_view bytes) {
  using T = TMySqlStmtParam;
  // The source is found by comparing pointers, so the view must start exactly at the data of
  // Holder, the string of Value or the byte array of Value to be tracked; any other pointer is
  // stored raw in External, and whoever passed it must keep that memory alive.
  const char* d = bytes.data();
  T::TBytesAt at = T::baExternal;
  // An empty view always becomes an empty Holder, so a zero-length value never keeps a pointer to
  // outside memory.
  if (bytes.empty() || d == p.Holder.data()) {
    at = T::baHolder;
  } else if (const std::string* s = p.Value.StringPtr(); s && d == s->data()) {
    at = T::baValueString;
  } else if (const Variant::Bytes* b = p.Value.BytesPtr(); b && d == reinterpret_cast<const char*>(b->data())) {
    at = T::baValueBytes;
  } else {
    p.External = reinterpret_cast<const std::uint8_t*>(d);
  }
  if (bytes.empty()) p.Holder.clear();
  SetSizedKind(p, at, bytes.size());
}

// Once the text is in Holder, SetSized always picks baHolder, because the view starts at Holder's
// own data (or is empty).
void SetText(TMySqlStmtParam& p, std::string text) {
  p.Holder = std::move(text);
  SetSized(p, p.Holder);
}

// An integer as the declared type when it fits, else as a LONGLONG that
// holds it.
void SetInteger(TMySqlStmtParam& p, std::uint16_t dataType, bool negative, std::uint64_t magnitude) {
  // For each declared type: the wire type, its width in bytes, the unsigned flag, and the range a
  // value must fall in to keep that type.
  struct TRange {
    std::uint8_t Type;
    int Bytes;
    bool Unsigned;
    std::int64_t Min;
    std::uint64_t Max;
  };
  TRange r;
  // Unsigned declared types mostly go as the next wider signed type (dtUInt8 as SHORT, dtUInt16 as
  // LONG); dtUInt32 and dtUInt64 go as unsigned LONG and LONGLONG, and every other code as signed
  // LONGLONG.
  switch (dataType) {
    case dtInt8: r = {MYSQL_TYPE_TINY, 1, false, -128, 127}; break;
    case dtInt16: r = {MYSQL_TYPE_SHORT, 2, false, -32768, 32767}; break;
    case dtUInt8: r = {MYSQL_TYPE_SHORT, 2, false, 0, 255}; break;
    case dtUInt16: r = {MYSQL_TYPE_LONG, 4, false, 0, 65535}; break;
    case dtInt32: r = {MYSQL_TYPE_LONG, 4, false, std::numeric_limits<std::int32_t>::min(), 2147483647}; break;
    case dtUInt32: r = {MYSQL_TYPE_LONG, 4, true, 0, 4294967295u}; break;
    case dtUInt64: r = {MYSQL_TYPE_LONGLONG, 8, true, 0, ~std::uint64_t{0}}; break;
    default:
      r = {MYSQL_TYPE_LONGLONG, 8, false, std::numeric_limits<std::int64_t>::min(),
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
      break;
  }
  // The negative limit is computed in unsigned arithmetic: for dtInt8, 0 - (uint64)(-128) = 128,
  // so -128 fits and -129 (magnitude 129) does not.
  const bool fits = negative ? r.Min < 0 && magnitude <= static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(r.Min)
                             : magnitude <= r.Max;
  // A value outside the declared range widens to LONGLONG. It is unsigned only when it is positive
  // and above INT64_MAX, so 3000000000 declared as dtInt32 goes as signed LONGLONG.
  if (!fits) {
    const bool isUnsigned = !negative && magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    r = {MYSQL_TYPE_LONGLONG, 8, isUnsigned, 0, 0};
  }
  // The two's complement bit pattern: -5 becomes 0xFFFFFFFFFFFFFFFB, and a TINY then sends only
  // its low byte, 0xFB.
  const std::uint64_t bits = negative ? static_cast<std::uint64_t>(0) - magnitude : magnitude;
  SetFixed(p, r.Type, bits, r.Bytes, r.Unsigned);
}

// The magnitude is taken in unsigned arithmetic, so INT64_MIN gives 2^63 without overflow.
void SetSigned(TMySqlStmtParam& p, std::uint16_t dataType, std::int64_t v) {
  SetInteger(p, dataType, v < 0, v < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v)
                                        : static_cast<std::uint64_t>(v));
}

// A value of a number kind as it is: integers exactly, floating point as
// DOUBLE or FLOAT, currency and decimals as their exact text. False for
// other kinds.
bool SetNumberKind(TMySqlStmtParam& p, std::uint16_t intType, const Variant& v) {
  // intType matters only for the integer kinds. A date variant goes as its DOUBLE date number
  // here. Currency and BCD go as text written with the invariant format settings, so they keep
  // their exact decimal digits.
  const std::uint16_t vt = v.VarType();
  if (IsSignedIntVarType(vt)) {
    SetSigned(p, intType, v.AsInt64());
  } else if (IsUnsignedIntVarType(vt)) {
    SetInteger(p, intType, false, v.AsUInt64());
  } else if (vt == varBoolean) {
    SetInteger(p, intType, false, v.AsBoolean() ? 1 : 0);
  } else if (vt == varDouble || vt == varDate) {
    SetDouble(p, v.AsDouble());
  } else if (vt == varSingle) {
    SetSingle(p, v.AsSingle());
  } else if (vt == varCurrency) {
    SetText(p, CurrToStr(v.AsCurrency(), InvariantFormatSettings()));
  } else if (vt == varFMTBcd) {
    SetText(p, BcdToStr(v.AsBcd(), InvariantFormatSettings()));
  } else {
    return false;
  }
  return true;
}

void SetDeclaredInteger(TMySqlStmtParam& p, std::uint16_t dataType, const Variant& v) {
  // Number kinds are tried first, so a double given for a declared integer is sent as DOUBLE,
  // unrounded, and the server converts it.
  if (SetNumberKind(p, dataType, v)) return;
  // Text and other kinds: converted to the declared type (range-checked,
  // EConvertError when it is no integer).
  switch (dataType) {
    case dtInt8: SetSigned(p, dataType, v.AsInt8()); break;
    case dtInt16: SetSigned(p, dataType, v.AsInt16()); break;
    case dtInt32: SetSigned(p, dataType, v.AsInt32()); break;
    case dtUInt8: SetInteger(p, dataType, false, v.AsUInt8()); break;
    case dtUInt16: SetInteger(p, dataType, false, v.AsUInt16()); break;
    case dtUInt32: SetInteger(p, dataType, false, v.AsUInt32()); break;
    case dtUInt64: SetInteger(p, dataType, false, v.AsUInt64()); break;
    default: SetSigned(p, dataType, v.AsInt64()); break;
  }
}

// Dates and times: DATE (4 bytes), DATETIME (7, or 11 with a fraction of a
// second) or TIME (12) with the length byte in front; the zero date has
// length 0.
void SetTemporal(TMySqlStmtParam& p, std::uint16_t dataType, const Variant& v) {
  // dtDate maps to DATE and dtTime to TIME; dtDateTime and dtSQLTimeStamp both map to DATETIME.
  const std::uint8_t type =
      dataType == dtDate ? MYSQL_TYPE_DATE : dataType == dtTime ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
  p.Type = type;
  p.Unsigned = false;
  p.IsNull = false;
  p.Sized = false;
  std::uint8_t* d = p.Fixed;
  // The length byte is sent too, so FixedLength is one more than the length: the zero date is a
  // single 0 byte.
  auto finish = [&](std::uint8_t length) {
    d[0] = length;
    p.FixedLength = static_cast<std::uint8_t>(length + 1);
  };
  // Layout after the length byte: year in two bytes little-endian at 1, month at 3, day at 4, then
  // hour, minute and second at 5 to 7, and microseconds in four bytes at 8.
  auto date = [&](int y, int mo, int dd, int h, int mi, int s, std::int64_t micro) {
    PutLe(d + 1, static_cast<std::uint32_t>(y), 2);
    d[3] = static_cast<std::uint8_t>(mo);
    d[4] = static_cast<std::uint8_t>(dd);
    if (type == MYSQL_TYPE_DATE) return finish(4);
    d[5] = static_cast<std::uint8_t>(h);
    d[6] = static_cast<std::uint8_t>(mi);
    d[7] = static_cast<std::uint8_t>(s);
    // Without a fraction of a second the short form (7) says it all.
    if (micro == 0) return finish(7);
    PutLe(d + 8, static_cast<std::uint32_t>(micro), 4);
    finish(11);
  };
  // A duration: sign, days, hours modulo 24, minutes, seconds, microseconds.
  auto time = [&](bool negative, std::uint64_t micros) {
    constexpr std::uint64_t perSec = USecsPerSec;
    d[1] = negative ? 1 : 0;
    PutLe(d + 2, micros / static_cast<std::uint64_t>(USecsPerDay), 4);
    d[6] = static_cast<std::uint8_t>(micros / (3600 * perSec) % 24);
    d[7] = static_cast<std::uint8_t>(micros / (60 * perSec) % 60);
    d[8] = static_cast<std::uint8_t>(micros / perSec % 60);
    PutLe(d + 9, micros % perSec, 4);
    finish(12);
  };
  // This exact timestamp, 100-01-01 00:00:00.000, is sent with length 0, like the zero date.
  if (v.VarType() == varSQLTimeStamp) {
    const TSQLTimeStamp ts = v.AsSQLTimeStamp();
    if (ts.Year == 100 && ts.Month == 1 && ts.Day == 1 && ts.Hour == 0 && ts.Minute == 0 && ts.Second == 0 &&
        ts.Fractions == 0)
      return finish(0);
    // Fractions count milliseconds (0 to 999) and are scaled by USecsPerMSec. A month or day of 0
    // passes this check.
    if (ts.Year < 0 || ts.Month > 12 || ts.Day > 31 || ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59 ||
        ts.Fractions > 999)
      throw EConvertError("Invalid SQL time stamp value");
    // As TIME only the time of day is sent, never negative: 13:05:07.250 gives 47107250 ms, times
    // USecsPerMSec.
    if (type == MYSQL_TYPE_TIME)
      return time(false, (((std::uint64_t{ts.Hour} * 60 + ts.Minute) * 60 + ts.Second) * 1000 + ts.Fractions) *
                             static_cast<std::uint64_t>(USecsPerMSec));
    return date(ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, std::int64_t{ts.Fractions} * USecsPerMSec);
  }
  // The exact value a date variant carries (or the date-time number of any
  // other kind), in micros.
  const std::int64_t micros = v.AsDateMicros();
  // The zero date is sent with length 0 whichever of the three types is declared.
  if (micros == DateTimeToMicros(ZeroDate)) return finish(0);
  // The whole value becomes a duration, days included; the sign is taken separately and the
  // magnitude is computed in unsigned arithmetic, so INT64_MIN does not overflow.
  if (type == MYSQL_TYPE_TIME) {
    const std::uint64_t magnitude =
        micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    return time(micros < 0, magnitude);
  }
  TDateTimeParts parts;
  if (!TryDecodeMicros(micros, parts)) throw EConvertError("Invalid date-time value");
  date(parts.Year, parts.Month, parts.Day, parts.Hour, parts.Minute, parts.Second, parts.Micro);
}

// Text, bytes and large objects: the bytes the literal writer quotes. A
// large object whose bytes go as they are stored is sent chunk by chunk.
// `v` is p.Value or a value that outlives the use of p (p views it).
void SetBytes(TMySqlStmtParam& p, const Variant& v, bool unicode, bool textType, bool sendCompressed) {
  // A blob is streamed as stored only when no compression is asked for, and, for a text type, when
  // neither the connection nor the blob is Unicode; in every other case ValueBytes converts it.
  if (v.VarType() == varSharedObject) {
    TSharedRef<TSharedObject> obj = v.AsSharedObject();
    auto* blob = dynamic_cast<TBlob*>(obj.Get());
    const bool asStored = blob && !sendCompressed && (!textType || (!unicode && !blob->IsUnicode()));
    if (asStored) {
      blob->CheckValue();
      // A raw pointer. The blob stays alive through v (p.Value, or the caller's value that
      // outlives p), not through obj, which ends here.
      p.Blob = blob;
      SetSizedKind(p, TMySqlStmtParam::baBlob, static_cast<std::uint64_t>(blob->Size()));
      return;
    }
  }
  // ValueBytes may return a view of v's own text or bytes, or fill p.Holder; SetSized records
  // which one it is.
  SetSized(p, ValueBytes(v, unicode, textType, sendCompressed, p.Holder));
}

// The wire type of a NULL value of a declared type.
std::uint8_t NullType(std::uint16_t dataType, bool& isUnsigned) {
  // The NULL's wire type follows the types SetInteger would choose, so a later non-NULL value of
  // the same declared type usually sends the same type codes and need not resend them.
  isUnsigned = dataType == dtUInt32 || dataType == dtUInt64;
  switch (dataType) {
    case dtInt8:
    case dtBoolean: return MYSQL_TYPE_TINY;
    case dtInt16:
    case dtUInt8: return MYSQL_TYPE_SHORT;
    case dtInt32:
    case dtUInt16:
    case dtUInt32: return MYSQL_TYPE_LONG;
    case dtInt64:
    case dtUInt64: return MYSQL_TYPE_LONGLONG;
    case dtFloat:
    case dtCurrency: return MYSQL_TYPE_DOUBLE;
    case dtSingle: return MYSQL_TYPE_FLOAT;
    case dtDate: return MYSQL_TYPE_DATE;
    case dtTime: return MYSQL_TYPE_TIME;
    case dtDateTime:
    case dtSQLTimeStamp: return MYSQL_TYPE_DATETIME;
    case dtVariant: return MYSQL_TYPE_NULL;
    default: return MYSQL_TYPE_VAR_STRING;
  }
}

// Back to a NULL of no type; the text holder keeps its memory for the next
// value, and a value kept alive from before is let go.
void ClearParam(TMySqlStmtParam& p) noexcept {
  // Holder.clear keeps the buffer's capacity, and Value is reset only when it holds something, so
  // refilling a parameter for each execution reuses its memory.
  p.Type = MYSQL_TYPE_NULL;
  p.Unsigned = false;
  p.IsNull = true;
  p.Sized = false;
  p.FixedLength = 0;
  p.At = TMySqlStmtParam::baHolder;
  p.Length = 0;
  p.External = nullptr;
  p.Blob = nullptr;
  p.Holder.clear();
  if (!p.Value.IsEmpty()) p.Value = Variant();
}

// Object, reference, array, table and cursor types, and any code above dtUInt64, carry no value
// that can be sent.
bool HoldsNoValue(std::uint16_t dataType) noexcept {
  return dataType == dtObject || dataType == dtReference || dataType == dtArray || dataType == dtTable ||
         dataType == dtCursor || dataType > dtUInt64;
}

// A parameter with no declared type (dtUnknown) counts as bytes.
bool IsBytesType(std::uint16_t dataType) noexcept {
  return dataType == dtUnknown || dataType == dtBlob || IsBytesFieldType(dataType);
}

}  // namespace

// The pointer is worked out again at each call from At, so a parameter that was moved or refilled
// reads its own Holder or Value where they now live. baBlob falls through to nullptr: blob bytes
// are streamed through Blob instead.
const std::uint8_t* TMySqlStmtParam::Bytes() const noexcept {
  switch (At) {
    case baHolder:
      return reinterpret_cast<const std::uint8_t*>(Holder.data());
    case baValueString:
      return reinterpret_cast<const std::uint8_t*>(Value.StringPtr()->data());
    case baValueBytes:
      return Value.BytesPtr()->data();
    case baExternal:
      return External;
    default:
      return nullptr;
  }
}

namespace {

// Fills a cleared `p` from `value`, which is p.Value or outlives the use of
// p: text and bytes are viewed where they are.
void FillParam(TMySqlStmtParam& p, std::uint16_t dataType, const Variant& value, bool isNull, bool unicode,
               bool sendBlobCompressed) {
  // Raised before anything is written, so p stays cleared.
  if (HoldsNoValue(dataType)) RaiseInvalidType(dataType);
  // A GUID is sent as text.
  const bool textType = IsTextFieldType(dataType) || dataType == dtGuid;
  // A value that is missing is NULL, except for text and bytes (empty).
  if (!isNull && value.IsNullOrEmpty() && !textType && !IsBytesType(dataType)) isNull = true;
  // Only the type is set; IsNull is already true from ClearParam, which is why p must arrive
  // cleared.
  if (isNull) {
    bool isUnsigned = false;
    p.Type = NullType(dataType, isUnsigned);
    p.Unsigned = isUnsigned;
    return;
  }
  if (textType) {
    SetBytes(p, value, unicode, true, sendBlobCompressed);
  } else if (IsBytesType(dataType)) {
    SetBytes(p, value, false, false, sendBlobCompressed);
    // Declared bytes go as a blob, which the server takes as binary rather
    // than as text of the connection's character set (and so never has to
    // convert); a parameter without a declared type stays text.
    if (dataType != dtUnknown) p.Type = MYSQL_TYPE_BLOB;
  } else if (IsIntegerFieldType(dataType)) {
    SetDeclaredInteger(p, dataType, value);
  } else {
    switch (dataType) {
      case dtBoolean:
        // Sent as TINY, 1 or 0.
        SetFixed(p, MYSQL_TYPE_TINY, value.AsBoolean() ? 1 : 0, 1);
        break;
      case dtFloat:
      case dtCurrency: {
        // Integers stay exact; dtCurrency keeps currency and decimal values
        // exact as well (their text), never rounded to a double.
        const std::uint16_t vt = value.VarType();
        // For example, 7 as an integer kind goes as LONGLONG 7 even when declared dtFloat. Text is
        // parsed with TextToDouble, and every other kind goes through AsDouble.
        const bool exactKind = IsIntegerVarType(vt) || vt == varBoolean ||
                               (dataType == dtCurrency && (vt == varCurrency || vt == varFMTBcd));
        if (value.IsText())
          SetDouble(p, TextToDouble(value));
        else if (!exactKind || !SetNumberKind(p, dtInt64, value))
          SetDouble(p, value.AsDouble());
        break;
      }
      case dtSingle:
        // Text is parsed as a double and checked for being finite before it is narrowed to single.
        if (value.IsText()) {
          const double d = TextToDouble(value);
          CheckFinite(d);
          SetSingle(p, Variant(d).AsSingle());
        } else {
          SetSingle(p, value.AsSingle());
        }
        break;
      case dtBCD:
        // Non-finite floats are rejected before the currency conversion; the value then goes as
        // exact text, not as a number type.
        if (value.VarType() == varDouble || value.VarType() == varSingle) CheckFinite(value.AsDouble());
        SetText(p, CurrToStr(value.IsText() ? TextToCurr(value) : value.AsCurrency(), InvariantFormatSettings()));
        break;
      case dtFMTBCD:
        if (value.VarType() == varDouble || value.VarType() == varSingle) CheckFinite(value.AsDouble());
        SetText(p, BcdToStr(value.IsText() ? TextToBcd(value) : value.AsBcd(), InvariantFormatSettings()));
        break;
      case dtDate:
      case dtTime:
      case dtDateTime:
      case dtSQLTimeStamp:
        SetTemporal(p, dataType, value);
        break;
      default: {
        // dtVariant: by the kind of the value.
        const std::uint16_t vt = value.VarType();
        // Dates go as DATETIME and numbers by their kind; anything else is sent as bytes that are
        // not treated as a text type.
        if (vt == varDate || vt == varSQLTimeStamp)
          SetTemporal(p, dtDateTime, value);
        else if (!SetNumberKind(p, dtInt64, value))
          SetBytes(p, value, unicode, false, sendBlobCompressed);
        break;
      }
    }
  }
}

// The value of a parameter that is exactly a TParamDesc, read in place (its
// GetValue returns a copy of this very value, an allocation for text and
// bytes); null for a subclass, which may answer GetValue otherwise.
const Variant* ValueInPlace(const TParamDesc& param) noexcept {
  // typeid compares exact dynamic types, so a subclass is never read in place even when it stores
  // the same value.
  return typeid(param) == typeid(TParamDesc) ? &param.StoredValue() : nullptr;
}

}  // namespace

void SetStmtParam(TMySqlStmtParam& p, std::uint16_t dataType, Variant value, bool isNull, bool unicode,
                  bool sendBlobCompressed) {
  // The value moves into p.Value and is then viewed there, so p owns everything it points to
  // except what External names.
  ClearParam(p);
  p.Value = std::move(value);
  FillParam(p, dataType, p.Value, isNull, unicode, sendBlobCompressed);
}

void SetStmtParamView(TMySqlStmtParam& p, const TParamDesc& param, bool unicode, bool sendBlobCompressed) {
  // The parameter's stored Variant is read without copying, so it must stay unchanged until the
  // execute packet has been sent.
  const Variant* value = ValueInPlace(param);
  // Large objects take the owning way (it also picks the encrypted copy).
  if (!value || value->VarType() == varSharedObject) return SetStmtParam(p, param, unicode, sendBlobCompressed);
  ClearParam(p);
  FillParam(p, param.DataType(), *value, param.GetNull(), unicode, sendBlobCompressed);
}

void SetStmtParam(TMySqlStmtParam& p, const TParamDesc& param, bool unicode, bool sendBlobCompressed) {
  // GetValue returns a copy, which becomes p.Value, so the parameter may change once this returns.
  Variant value = param.GetValue();
  if (value.VarType() == varSharedObject) {
    // The encrypted copy of a large object when the parameter has one.
    if (TSharedObject* obj = param.GetObject()) value = Variant(TSharedRef<TSharedObject>::Share(obj));
  }
  SetStmtParam(p, param.DataType(), std::move(value), param.GetNull(), unicode, sendBlobCompressed);
}

// A fresh parameter filled through the owning path.
TMySqlStmtParam MakeStmtParam(std::uint16_t dataType, Variant value, bool isNull, bool unicode,
                              bool sendBlobCompressed) {
  TMySqlStmtParam p;
  SetStmtParam(p, dataType, std::move(value), isNull, unicode, sendBlobCompressed);
  return p;
}

TMySqlStmtParam MakeStmtParam(const TParamDesc& param, bool unicode, bool sendBlobCompressed) {
  TMySqlStmtParam p;
  SetStmtParam(p, param, unicode, sendBlobCompressed);
  return p;
}

// The head: the statement id, a flags byte, the iteration count, then, when there are parameters,
// the NULL bitmap, the new-types flag and, when that flag is 1, two bytes per type.
void AppendExecuteHead(TMySqlByteBuffer& out, std::uint32_t stmtId, std::span<const TMySqlStmtParam> params,
                       std::vector<std::uint16_t>& sentTypes) {
  out.AppendInt32(stmtId);
  out.AppendByte(0);   // no cursor
  out.AppendInt32(1);  // iteration count
  const std::size_t n = params.size();
  if (n == 0) return;
  // One bit per parameter: 10 parameters take 2 bytes, and a NULL tenth parameter (i = 9) sets bit
  // 1 of byte 1.
  std::uint8_t* bitmap = out.Extend((n + 7) / 8);
  std::memset(bitmap, 0, (n + 7) / 8);
  // A count that differs from the last one sent (first execution, or after sentTypes was cleared)
  // always resends the types.
  bool changed = sentTypes.size() != n;
  for (std::size_t i = 0; i < n; ++i) {
    if (params[i].IsNull) bitmap[i >> 3] = static_cast<std::uint8_t>(bitmap[i >> 3] | (1u << (i & 7)));
    if (!changed && sentTypes[i] != params[i].TypeCode()) changed = true;
  }
  out.AppendByte(changed ? 1 : 0);
  // Flag 0 tells the server to keep the types of the previous execution, which is why callers
  // clear sentTypes when an execution fails.
  if (!changed) return;
  sentTypes.resize(n);
  std::uint8_t* types = out.Extend(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    sentTypes[i] = params[i].TypeCode();
    // The low byte of TypeCode comes first, then the high byte.
    types[2 * i] = static_cast<std::uint8_t>(sentTypes[i]);
    types[2 * i + 1] = static_cast<std::uint8_t>(sentTypes[i] >> 8);
  }
}

// NULL values and values sent beforehand as long data are left out. Fixed values go as their
// FixedLength bytes (a temporal's length byte included); sized ones go as a length-encoded count
// followed by the bytes.
void AppendExecuteValues(TMySqlByteBuffer& out, std::span<const TMySqlStmtParam> params) {
  for (const TMySqlStmtParam& p : params) {
    if (p.IsNull || p.Long()) continue;
    if (!p.Sized) {
      out.AppendBytes(p.Fixed, p.FixedLength);
      continue;
    }
    out.AppendFieldLength(p.Length);
    if (p.Blob) {
      // Each chunk is appended in order; returning true keeps the iteration going.
      p.Blob->Data()->ForEachChunk([&out](const std::uint8_t* data, std::int64_t count) {
        out.AppendBytes(data, static_cast<std::size_t>(count));
        return true;
      });
    } else {
      out.AppendBytes(p.Bytes(), static_cast<std::size_t>(p.Length));
    }
  }
}

// ---------------------------------------------------------------------------
// Binary values

namespace {

// Built byte by byte, so it reads little-endian whatever the machine's order or the pointer's
// alignment.
std::uint32_t Le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Digits are gathered backwards in tmp, padded with zeros to at least `width`, then copied forward
// with no terminator: 7 at width 2 gives "07", and 2024 at width 2 stays "2024".
char* PutDigits(char* d, std::uint64_t v, int width) noexcept {
  char tmp[24];
  int k = 0;
  do {
    tmp[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (k < width) tmp[k++] = '0';
  while (k) *d++ = tmp[--k];
  return d;
}

// With decimals up to 6, exactly that many digits are written (truncated): micro 120000 at 3 gives
// ".120". With decimals above 6, all six digits are written when micro is nonzero and nothing
// otherwise.
char* PutFraction(char* d, std::uint32_t micro, unsigned decimals) noexcept {
  unsigned digits = decimals <= 6 ? decimals : (micro ? 6 : 0);
  if (digits == 0) return d;
  *d++ = '.';
  char six[6];
  PutDigits(six, micro % 1000000, 6);
  for (unsigned i = 0; i < digits; ++i) *d++ = six[i];
  return d;
}

}  // namespace

// Only the lengths 0, 4, 7 and 11 are accepted; the parts a shorter form leaves out stay zero from
// the reset.
bool DecodeBinaryDate(const std::uint8_t* p, std::size_t n, TMySqlBinaryMoment& m) noexcept {
  m = TMySqlBinaryMoment();
  if (n != 0 && n != 4 && n != 7 && n != 11) return false;
  if (n >= 4) {
    m.Year = p[0] | (p[1] << 8);
    m.Month = p[2];
    m.Day = p[3];
  }
  if (n >= 7) {
    m.Hour = p[4];
    m.Minute = p[5];
    m.Second = p[6];
  }
  if (n == 11) m.Micro = Le32(p + 7);
  return true;
}

// Only the lengths 0, 8 and 12 are accepted; days are four bytes starting at offset 1.
bool DecodeBinaryTime(const std::uint8_t* p, std::size_t n, TMySqlBinaryMoment& m) noexcept {
  m = TMySqlBinaryMoment();
  if (n != 0 && n != 8 && n != 12) return false;
  if (n >= 8) {
    m.Negative = p[0] != 0;
    m.Days = Le32(p + 1);
    m.Hour = p[5];
    m.Minute = p[6];
    m.Second = p[7];
  }
  if (n == 12) m.Micro = Le32(p + 8);
  return true;
}

// Bytes are gathered from the most significant one down; the sign bit is the top bit of the n-byte
// value.
bool DecodeBinaryInteger(const std::uint8_t* p, std::size_t n, bool isUnsigned, bool& negative,
                         std::uint64_t& magnitude) noexcept {
  if (n != 1 && n != 2 && n != 4 && n != 8) return false;
  std::uint64_t raw = 0;
  for (std::size_t i = n; i-- > 0;) raw = (raw << 8) | p[i];
  negative = false;
  magnitude = raw;
  if (!isUnsigned && (raw >> (8 * n - 1)) & 1) {
    // Sign-extended: the magnitude of a negative value.
    const std::uint64_t extended = n == 8 ? raw : raw | (~std::uint64_t{0} << (8 * n));
    negative = true;
    magnitude = static_cast<std::uint64_t>(0) - extended;
  }
  return true;
}

// Writes the value as text into out, with no terminator, and returns its length; it returns -1
// when the type is not handled or the byte count does not fit the type. out must hold
// BinaryTextSize characters.
int BinaryValueText(std::uint8_t type, bool isUnsigned, unsigned decimals, const std::uint8_t* p, std::size_t n,
                    char* out) noexcept {
  char* d = out;
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: {
      bool negative;
      std::uint64_t magnitude;
      // The byte count must match the type exactly. YEAR is read as unsigned and padded to 4
      // digits, so 5 gives "0005".
      if (n != BinaryValueSize(type) ||
          !DecodeBinaryInteger(p, n, isUnsigned || type == MYSQL_TYPE_YEAR, negative, magnitude))
        return -1;
      if (negative) *d++ = '-';
      d = PutDigits(d, magnitude, type == MYSQL_TYPE_YEAR ? 4 : 1);
      break;
    }
    case MYSQL_TYPE_FLOAT: {
      if (n != 4) return -1;
      float f;
      const std::uint32_t bits = Le32(p);
      std::memcpy(&f, &bits, 4);
      // to_chars with no format writes the shortest text that reads back to the same float; d
      // still equals out here.
      d = std::to_chars(out, out + BinaryTextSize, f).ptr;
      break;
    }
    case MYSQL_TYPE_DOUBLE: {
      if (n != 8) return -1;
      double v;
      const std::uint64_t bits = static_cast<std::uint64_t>(Le32(p)) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
      std::memcpy(&v, &bits, 8);
      d = std::to_chars(out, out + BinaryTextSize, v).ptr;
      break;
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      TMySqlBinaryMoment m;
      if (!DecodeBinaryDate(p, n, m)) return -1;
      // A zero-length value decodes as all zeros, so it prints as "0000-00-00" (with " 00:00:00"
      // for the date-time types).
      d = PutDigits(d, static_cast<std::uint64_t>(m.Year), 4);
      *d++ = '-';
      d = PutDigits(d, static_cast<std::uint64_t>(m.Month), 2);
      *d++ = '-';
      d = PutDigits(d, static_cast<std::uint64_t>(m.Day), 2);
      if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) break;
      *d++ = ' ';
      d = PutDigits(d, static_cast<std::uint64_t>(m.Hour), 2);
      *d++ = ':';
      d = PutDigits(d, static_cast<std::uint64_t>(m.Minute), 2);
      *d++ = ':';
      d = PutDigits(d, static_cast<std::uint64_t>(m.Second), 2);
      d = PutFraction(d, m.Micro, decimals);
      break;
    }
    case MYSQL_TYPE_TIME: {
      TMySqlBinaryMoment m;
      if (!DecodeBinaryTime(p, n, m)) return -1;
      if (m.Negative) *d++ = '-';
      // Days fold into the hours, so days 1 and hour 2 print as "26:03:04" (for minute 3 and
      // second 4); hours below 10 get two digits.
      d = PutDigits(d, std::uint64_t{m.Days} * 24 + static_cast<std::uint64_t>(m.Hour), 2);
      *d++ = ':';
      d = PutDigits(d, static_cast<std::uint64_t>(m.Minute), 2);
      *d++ = ':';
      d = PutDigits(d, static_cast<std::uint64_t>(m.Second), 2);
      d = PutFraction(d, m.Micro, decimals);
      break;
    }
    default:
      return -1;
  }
  return static_cast<int>(d - out);
}

// ---------------------------------------------------------------------------
// TMySqlStmt

TMySqlStmt::TMySqlStmt(TMySqlSession& session) : fsession(&session) { session.AddStatement(this); }

// Close's errors cannot leave the destructor. A statement the session already detached has no
// session to leave.
TMySqlStmt::~TMySqlStmt() {
  try {
    Close();
  } catch (...) {
  }
  if (fsession) fsession->RemoveStatement(this);
}

// Raises 2006 both after Detach and after the session dropped its transport.
TMySqlSession& TMySqlStmt::Live() const {
  if (!fsession || !fsession->Net().vio()) throw EMySqlException(cr::SERVER_GONE_ERROR);
  return *fsession;
}

// Forgets the server-side statement locally only; nothing is sent. The result is detached first,
// so it reads no further rows.
void TMySqlStmt::Reset() noexcept {
  if (fresult) fresult->Detach();
  fresult.reset();
  fstate = psUnknown;
  fstmtId = 0;
  fparamCount = 0;
  ffieldCount = 0;
  ffields.clear();
  FSendedTypes.clear();
  FWire.clear();
  FPending = false;
}

// The result is detached while the session pointer is still set, and Reset then clears everything
// else.
void TMySqlStmt::Detach() noexcept {
  if (fresult) fresult->Detach();
  fsession = nullptr;
  Reset();
}

// A statement that is already prepared, or still has results, is closed first, so its results are
// drained and the server drops its id.
void TMySqlStmt::Prepare(const char* query, std::size_t length) {
  if (fstate != psUnknown || fresult || FPending) Close();
  FSendedTypes.clear();
  TMySqlSession& s = Live();
  // A prepare reply never ends with the extra status packet of a CALL.
  s.FSkipPacket = false;
  {
    std::lock_guard<std::mutex> lock(s.QueryBufferCS());
    // skipCheck: the reply is read below, after the lock is released, so other threads can build
    // packets while this one waits.
    s.SimpleCommand(TServerCommand::scPrepare, query, length, true);
  }
  TMySqlNet& net = s.Net();
  net.Receive();  // an error reply raises the server's error
  TMySqlPrepareOk ok;
  try {
    ok = ParsePrepareOk(net.Payload(), net.PayloadLength());
  } catch (...) {
    // Without the counts the rest of the reply cannot be found.
    s.DropConnection();
    throw;
  }
  try {
    ReadDefinitions(ok);
  } catch (...) {
    // The server made the statement: it goes again (best effort).
    if (fsession == &s && s.Net().vio() && s.status == msReady) {
      try {
        std::uint8_t id[4];
        PutLe(id, ok.StmtId, 4);
        s.SimpleCommand(TServerCommand::scCloseStmt, id, sizeof id, true);
      } catch (const EMySqlException&) {
      }
    }
    throw;
  }
  // The counts and the state are set only after the whole reply has been read; a failure leaves
  // the statement in psUnknown.
  fstmtId = ok.StmtId;
  fparamCount = ok.ParamCount;
  ffieldCount = ok.FieldCount;
  s.warningCount = ok.WarningCount;
  fstate = psPrepare;
}

void TMySqlStmt::ReadDefinitions(const TMySqlPrepareOk& ok) {
  TMySqlSession& s = *fsession;
  TMySqlNet& net = s.Net();
  const bool protocol41 = s.protocol41();
  const bool longFlag = static_cast<std::uint32_t>(s.serverCapabilities) & client::LONG_FLAG;
  // Counts the end-of-data packets still to come, one per non-empty section: 2 parameters and 3
  // columns give 2, then 1 after the parameter section. RecoverFromReadError needs this count.
  int unreadEofs = (ok.ParamCount > 0 ? 1 : 0) + (ok.FieldCount > 0 ? 1 : 0);
  TMySqlFieldInfos fields;
  // Reads definitions up to their end; `each` takes every one.
  auto section = [&](std::size_t expected, auto&& each) {
    std::size_t count = 0;
    for (;;) {
      net.Receive();
      const std::uint8_t* p = net.Payload();
      const std::size_t n = net.PayloadLength();
      // Each section ends at its end-of-data packet; the status it carries updates the session.
      if (IsEofPacket(p, n)) {
        --unreadEofs;
        const TMySqlEofPacket eof = ParseEofPacket(p, n);
        if (eof.HasStatus) {
          s.warningCount = eof.WarningCount;
          s.serverStatus = eof.ServerStatus;
        }
        break;
      }
      // An extra definition raises before it is parsed; a missing one raises at the end of the
      // section.
      if (++count > expected) RaiseMalformedPacket();
      each(p, n);
    }
    if (count != expected) RaiseMalformedPacket();
  };
  // The session counts as busy while the definitions are read and becomes ready again only when
  // they are all in.
  s.status = msGetResult;
  try {
    // Parameter definitions are read only to keep the stream in step; their contents are dropped.
    if (ok.ParamCount > 0) section(ok.ParamCount, [](const std::uint8_t*, std::size_t) {});
    if (ok.FieldCount > 0)
      section(ok.FieldCount, [&](const std::uint8_t* p, std::size_t n) {
        fields.push_back(ParseFieldInfo(p, n, protocol41, longFlag));
      });
  } catch (const EMySqlException& e) {
    s.RecoverFromReadError(e, unreadEofs);
    throw;
  } catch (...) {
    // Other exceptions are reported to the recovery as UNKNOWN_ERROR, but the original exception
    // is what is rethrown.
    s.RecoverFromReadError(EMySqlException(cr::UNKNOWN_ERROR), unreadEofs);
    throw;
  }
  s.status = msReady;
  // The column list is replaced only when every definition has been read.
  ffields = std::move(fields);
}

// Binds nothing: it only requires a prepared statement that returns columns.
void TMySqlStmt::BindResult() {
  if (fstate == psUnknown) throw EMySqlException(cr::NO_PREPARE_STMT);
  if (ffieldCount == 0) throw EMySqlException(cr::UNKNOWN_ERROR);
}

void TMySqlStmt::Execute(std::span<TParamDesc* const> params, bool unicode, bool sendBlobCompressed) {
  // Checked first, so a detached statement raises 2006 before any parameter is converted.
  Live();
  if (fstate == psUnknown) throw EMySqlException(cr::NO_PREPARE_STMT);
  if (params.size() != static_cast<std::size_t>(fparamCount)) throw EMySqlException(cr::NOT_ALL_PARAMS_BOUND);
  // The wire forms view the parameters' values and are used only within
  // this call; the next execution fills them again in place, so the steady
  // state allocates nothing for them.
  FWire.resize(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) SetStmtParamView(FWire[i], *params[i], unicode, sendBlobCompressed);
  Execute(FWire);
}

void TMySqlStmt::Execute(std::vector<TMySqlStmtParam>& params) {
  TMySqlSession& s = Live();
  if (fstate == psUnknown) throw EMySqlException(cr::NO_PREPARE_STMT);
  if (params.size() != static_cast<std::size_t>(fparamCount)) throw EMySqlException(cr::NOT_ALL_PARAMS_BOUND);
  // The previous execution's rows and further results are read away first, so the new reply is not
  // taken for one of them.
  if (FPending || fresult) FreeResult();
  // Every result of the execution is read here, the status packet that ends
  // a CALL included.
  s.FSkipPacket = false;
  try {
    {
      std::lock_guard<std::mutex> lock(s.QueryBufferCS());
      // Long values go as separate long-data packets before the execute, under the same lock, and
      // AppendExecuteValues leaves them out.
      for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].Long()) SendLongData(static_cast<std::uint16_t>(i), params[i]);
      s.StartCommand(TServerCommand::scExecute);
      TMySqlByteBuffer& out = s.Net().WriteBuffer();
      AppendExecuteHead(out, fstmtId, params, FSendedTypes);
      AppendExecuteValues(out, params);
      s.Net().Send();
    }
    // The reply is read after the lock is released.
    s.ReadQueryResult();
  } catch (const EMySqlException& e) {
    // A server that refused the execution may not have kept the types.
    FSendedTypes.clear();
    // A refused execution keeps its long data and its error on the server
    // until the statement is reset.
    const bool sentLong = std::any_of(params.begin(), params.end(), [](const TMySqlStmtParam& p) { return p.Long(); });
    // The server is reset only when the error came from it and the session is still in step; a
    // reset on a broken stream would not be read correctly.
    if (sentLong && e.FromServer() && fsession == &s && s.Net().vio() && s.status == msReady) ResetOnServer();
    throw;
  } catch (...) {
    FSendedTypes.clear();
    throw;
  }
  TakeResult();
}

void TMySqlStmt::ResetOnServer() noexcept {
  try {
    std::uint8_t id[4];
    PutLe(id, fstmtId, 4);
    // COM_STMT_RESET gets one reply, which is read here; an error reply is swallowed like any
    // other session error.
    fsession->SimpleCommand(TServerCommand::scResetStmt, id, sizeof id, false);
  } catch (const EMySqlException&) {
    // The next execution reports what is wrong.
  }
}

// One COM_STMT_SEND_LONG_DATA packet carrying the statement id, the parameter index and the data;
// the server sends no reply to it.
void TMySqlStmt::SendLongChunk(std::uint16_t index, const void* data, std::size_t count) {
  TMySqlSession& s = *fsession;
  s.StartCommand(TServerCommand::scLongData);
  TMySqlNet& net = s.Net();
  net.WriteInt32(fstmtId);
  net.WriteInt16(index);
  net.WriteOrSendBytes(data, count);
  net.Send();
}

void TMySqlStmt::SendLongData(std::uint16_t index, const TMySqlStmtParam& param) {
  if (param.Blob) {
    param.Blob->Data()->ForEachChunk([&](const std::uint8_t* data, std::int64_t count) {
      SendLongChunk(index, data, static_cast<std::size_t>(count));
      return true;
    });
    return;
  }
  // One packet per LongDataChunk bytes: 2.5 chunks take 3 packets, the last holding half a chunk.
  // An empty value sends none.
  for (std::uint64_t off = 0; off < param.Length; off += LongDataChunk)
    SendLongChunk(index, param.Bytes() + off, static_cast<std::size_t>(std::min<std::uint64_t>(LongDataChunk, param.Length - off)));
}

// A reply with columns moves its descriptions to the statement and gets a result set that the
// session records as current, in state msUseResult, so any other command raises 2014 until the
// rows are read or dropped.
void TMySqlStmt::TakeResult() {
  TMySqlSession& s = *fsession;
  faffectedRows = s.affectedRows;
  finsertId = s.insertId;
  fresult.reset();
  if (s.status == msGetResult && s.fieldCount > 0) {
    ffields = s.TakeFieldInfoList();
    ffieldCount = s.fieldCount;
    s.fieldCount = 0;
    fresult = std::make_unique<TMySqlResultSet>(&s, ffieldCount, ffields, true);
    s.status = msUseResult;
    s.SetResultSet(fresult.get());
  } else {
    // This execution (or this result of it) has no columns.
    ffieldCount = 0;
    ffields.clear();
  }
  // More work is pending while rows remain or the server announces further results.
  FPending = fresult || (s.serverStatus & server::MORE_RESULTS_EXISTS);
  fstate = psExecute;
}

// On success row points into the result's binding, which the next Read overwrites. Returns 0 for a
// row and NoData once the rows end or when there is no result.
int TMySqlStmt::Fetch(TMySqlBinds*& row) {
  row = nullptr;
  Live();
  if (fstate == psUnknown) throw EMySqlException(cr::NO_PREPARE_STMT);
  if (!fresult) return NoData;
  try {
    if (fresult->Read(fresult->Bind())) {
      row = &fresult->Bind();
      return 0;
    }
  } catch (...) {
    // The result finished and the session is in step again.
    fresult.reset();
    FPending = fsession && (fsession->serverStatus & server::MORE_RESULTS_EXISTS);
    throw;
  }
  fresult.reset();
  FPending = fsession && (fsession->serverStatus & server::MORE_RESULTS_EXISTS);
  return NoData;
}

// Returns -1 when no further result is announced or the session is not ready; otherwise reads the
// next reply and returns 0. The unread rows of the current result are dropped first.
int TMySqlStmt::NextResult() {
  TMySqlSession& s = Live();
  try {
    if (fresult) {
      std::unique_ptr<TMySqlResultSet> r = std::move(fresult);
      r->Clear();
    }
    if (!FPending || s.status != msReady || !(s.serverStatus & server::MORE_RESULTS_EXISTS)) {
      FPending = false;
      return -1;
    }
    // A reply that does not set the count leaves -1 rather than the previous result's count.
    s.affectedRows = -1;
    s.ReadQueryResult();
  } catch (...) {
    FPending = false;
    throw;
  }
  TakeResult();
  return 0;
}

// Drains the remaining results: each one's rows are skipped and its descriptions dropped. The loop
// stops once no more are announced, the session is not ready, or the transport is closed.
void TMySqlStmt::FreeResult() {
  if (!fsession) {
    Reset();
    return;
  }
  TMySqlSession& s = *fsession;
  try {
    if (fresult) {
      std::unique_ptr<TMySqlResultSet> r = std::move(fresult);
      r->Clear();  // skips the unread rows
    }
    while (FPending && fsession && s.status == msReady && (s.serverStatus & server::MORE_RESULTS_EXISTS) &&
           s.Net().vio()) {
      s.ReadQueryResult();
      if (s.status == msGetResult) {
        s.FreeQuery();
        s.TakeFieldInfoList();
        s.fieldCount = 0;
      }
    }
  } catch (...) {
    FPending = false;
    throw;
  }
  FPending = false;
}

// Errors while draining are swallowed; the close is sent only on an attached, open session that is
// ready, and Reset runs on every path, even when the close itself throws.
void TMySqlStmt::Close() {
  try {
    if (fsession) {
      try {
        FreeResult();
      } catch (const EMySqlException&) {
        // Whether the connection can still take the close is seen below.
      }
      if (fstate != psUnknown && fsession && fsession->Net().vio() && fsession->status == msReady) {
        std::uint8_t id[4];
        PutLe(id, fstmtId, 4);
        fsession->SimpleCommand(TServerCommand::scCloseStmt, id, sizeof id, true);
      }
    }
  } catch (...) {
    Reset();
    throw;
  }
  Reset();
}

}  // namespace lumo
