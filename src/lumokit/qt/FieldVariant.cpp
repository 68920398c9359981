/*
 * Converts field values to QVariant and back. FieldToVariant reads plain numbers, booleans and 8-
 * or 16-bit text straight from the field's native buffer with one GetData call, which reports null
 * and value together. Other types first check IsNull and then use the field's typed accessors.
 * VariantToField clears the field for an invalid or null variant. It then tries conversions chosen
 * by the field's type (decimal text, Qt dates and times, byte arrays), and after that falls back
 * to one chosen by the variant's own type. The helpers translate between the library's microsecond
 * date-times and UTF-16 strings and Qt's types.
 */
#include "FieldVariant.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <lumokit/core/Bcd.h>
#include <lumokit/core/CodePages.h>
#include <lumokit/core/DateTimeUtils.h>
#include <lumokit/core/FormatSettings.h>
#include <lumokit/core/SysUtils.h>
#include <lumokit/dataset/Field.h>

namespace lumo::qt {
namespace {

// char16_t and QChar are both 16-bit, so the cast hands the UTF-16 units to QString one for one.
QString WideToQString(const std::u16string& text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

std::u16string QStringToWide(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// A date-time in micros as Qt's date and time (milliseconds kept); an
// invalid QDateTime for a day outside the years 1..9999.
QDateTime MicrosToQDateTime(std::int64_t micros) {
  // A day outside 1..9999 makes TryDecodeMicros fail, which gives an invalid QDateTime; Micro /
  // 1000 truncates, so 123999 micros become 123 ms.
  TDateTimeParts p;
  if (!TryDecodeMicros(micros, p)) return {};
  return QDateTime(QDate(p.Year, p.Month, p.Day), QTime(p.Hour, p.Minute, p.Second, p.Micro / 1000));
}

std::int64_t QDateTimeToMicros(const QDate& date, const QTime& time) {
  TDateTimeParts p;
  // An invalid date becomes 1899-12-30, so a QTime written alone into an ftTime field lands on
  // that day.
  p.Year = date.isValid() ? date.year() : 1899;
  p.Month = date.isValid() ? date.month() : 12;
  p.Day = date.isValid() ? date.day() : 30;
  if (time.isValid()) {
    p.Hour = time.hour();
    p.Minute = time.minute();
    p.Second = time.second();
    p.Micro = time.msec() * 1000;
  }
  std::int64_t micros = 0;
  if (!TryEncodeMicros(p, micros)) throw EConvertError("Invalid date-time value");
  return micros;
}

QVariant DecimalOf(const TField& field) {
  // The invariant settings give '.' as the decimal point and no group separators, whatever the
  // user's locale; VariantToField parses with the same settings.
  return QString::fromStdString(BcdToStr(field.AsBCD(), InvariantFormatSettings()));
}

}  // namespace

bool IsNumericField(const TField& field) noexcept {
  switch (field.DataType()) {
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint: case ftLongWord:
    case ftShortint: case ftByte: case ftFloat: case ftCurrency: case ftBCD: case ftFMTBcd:
    case ftExtended: case ftSingle:
      return true;
    default:
      return false;
  }
}

// Runs `use` on the field's native buffer (DataSize() units of Unit, on the
// stack when small), read once; false for null.
template <class Unit, class F>
bool ViewNative(const TField& field, F&& use) {
  // Sizing example: DataSize 300 with char16_t gives 150 units, which fit the 512-unit stack
  // buffer; DataSize 4000 with char gives 4000 units, more than 1024, so the vector on the heap is
  // used.
  constexpr std::size_t kStackBytes = 1024;
  const std::size_t units = static_cast<std::size_t>(std::max(field.DataSize(), 0)) / sizeof(Unit);
  if (units == 0) return false;
  Unit stackBuf[kStackBytes / sizeof(Unit)];
  std::vector<Unit> heapBuf;
  Unit* buf = stackBuf;
  if (units > std::size(stackBuf)) {
    heapBuf.resize(units);
    buf = heapBuf.data();
  }
  // Zero-filling first means that units GetData leaves unwritten read as the terminator in the
  // scan below.
  std::fill_n(buf, units, Unit{});
  // GetData answering false means NULL: `use` is not called and the caller keeps its invalid
  // QVariant.
  if (!field.GetData(buf)) return false;
  // n is the length up to the first zero unit, capped at `units`, so a buffer with no terminator
  // is taken whole.
  std::size_t n = 0;
  while (n < units && buf[n] != Unit{}) ++n;
  use(buf, n);
  return true;
}

// 8-bit text in the process code page.
QVariant Text8(const TField& field) {
  QVariant result;
  ViewNative<char>(field, [&](const char* text, std::size_t n) {
    const auto size = static_cast<qsizetype>(n);
    // Qt decodes UTF-8 and Latin-1 itself; any other code page is first converted to UTF-16 by
    // CodePageToUnicode.
    switch (ResolveCodePage(DefaultCodePage())) {
      case CP_UTF8:
        result = QString::fromUtf8(text, size);
        break;
      case CP_LATIN1:
        result = QString::fromLatin1(text, size);
        break;
      default:
        result = WideToQString(CodePageToUnicode(std::string_view(text, n), DefaultCodePage()));
        break;
    }
  });
  return result;
}

QVariant Text16(const TField& field) {
  QVariant result;
  ViewNative<char16_t>(field, [&](const char16_t* text, std::size_t n) {
    result = QString(reinterpret_cast<const QChar*>(text), static_cast<qsizetype>(n));
  });
  return result;
}

// A fixed-size native value read once (null and value in one call).
template <class T, class Q = T>
QVariant Native(const TField& field) {
  // Q widens or renames the stored type for QVariant: an ftWord 65535 is read as uint16 and handed
  // out as int 65535, and ftLongWord uses uint because its values can exceed INT_MAX.
  T value{};
  if (!field.GetData(&value)) return {};
  return QVariant(static_cast<Q>(value));
}

QVariant FieldToVariant(const TField& field) {
  // Plain numbers and booleans straight from their native buffers
  // (FieldTypes.h), the rest through the field's conversions.
  switch (field.DataType()) {
    case ftInteger: case ftAutoInc:
      return Native<std::int32_t, int>(field);
    case ftSmallint:
      return Native<std::int16_t, int>(field);
    case ftWord:
      return Native<std::uint16_t, int>(field);
    case ftShortint:
      return Native<std::int8_t, int>(field);
    case ftByte:
      return Native<std::uint8_t, int>(field);
    case ftLongWord:
      return Native<std::uint32_t, uint>(field);
    case ftLargeint:
      return Native<std::int64_t, qlonglong>(field);
    case ftFloat: case ftCurrency: case ftExtended:
      return Native<double>(field);
    case ftBoolean: {
      // Booleans are stored as a 16-bit value, and any nonzero value counts as true.
      std::int16_t value = 0;
      if (!field.GetData(&value)) return {};
      return QVariant(value != 0);
    }
    case ftString: case ftFixedChar:
      return Text8(field);
    case ftWideString: case ftFixedWideChar:
      return Text16(field);
    default:
      break;
  }
  // The types below go through accessors, which do not report NULL, so NULL is checked once here.
  if (field.IsNull()) return {};
  switch (field.DataType()) {
    case ftSingle:
      return QVariant(field.AsFloat());
    case ftBCD: case ftFMTBcd:
      return DecimalOf(field);
    case ftDate: {
      int y = 0, m = 0, d = 0;
      // Only year, month and day are taken; any time part of the stored value is dropped.
      DecodeDate(field.AsDateTime(), y, m, d);
      return QDate(y, m, d);
    }
    case ftDateTime: {
      std::int64_t micros = 0;
      if (!field.GetData(&micros)) return {};
      return MicrosToQDateTime(micros);
    }
    case ftTime: {
      std::int64_t span = 0;
      if (!field.GetData(&span)) return {};
      // A span outside one day goes out as text. Otherwise it becomes milliseconds since midnight:
      // 3723004567 micros give 3723004 ms, which is 01:02:03.004, and the last 567 micros are
      // dropped.
      if (span < 0 || span >= USecsPerDay) return QString::fromStdString(TimeSpanMicrosToStr(span));
      return QTime::fromMSecsSinceStartOfDay(static_cast<int>(span / USecsPerMSec));
    }
    case ftTimeStamp: case ftOraTimeStamp: {
      std::int64_t micros = 0;
      // A timestamp that does not convert to micros is handed out as an invalid QVariant, as NULL
      // is.
      if (!TrySQLTimeStampToMicros(field.AsSQLTimeStamp(), micros)) return {};
      return MicrosToQDateTime(micros);
    }
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftTypedBinary: case ftOraBlob: {
      const std::vector<std::uint8_t> bytes = field.AsBytes();
      return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }
    default:
      // Every other type goes out as the field's UTF-16 text.
      return WideToQString(field.AsWideString());
  }
}

void VariantToField(const QVariant& value, TField& field) {
  // An invalid or null variant clears the field, so a NULL read by FieldToVariant is written back
  // as NULL.
  if (!value.isValid() || value.isNull()) {
    field.Clear();
    return;
  }
  const int type = value.typeId();
  switch (field.DataType()) {
    case ftBCD: case ftFMTBcd:
      // Decimal text in the C locale, as the model hands it out.
      if (type == QMetaType::QString || type == QMetaType::QByteArray) {
        // Trimming drops spaces an editor may leave around the number; the invariant settings
        // match the text DecimalOf hands out.
        field.SetAsBCD(StrToBcd(value.toString().trimmed().toStdString(), InvariantFormatSettings()));
        return;
      }
      break;
    case ftDate: case ftDateTime: case ftTimeStamp: case ftOraTimeStamp:
      if (type == QMetaType::QDateTime) {
        const QDateTime dt = value.toDateTime();
        // Only the date and the clock time are taken; any time zone on the QDateTime is ignored.
        field.SetAsDateTime(MicrosToDateTime(QDateTimeToMicros(dt.date(), dt.time())));
        return;
      }
      if (type == QMetaType::QDate) {
        // An invalid QTime leaves the time parts of TDateTimeParts as they were constructed.
        field.SetAsDateTime(MicrosToDateTime(QDateTimeToMicros(value.toDate(), QTime())));
        return;
      }
      break;
    case ftTime:
      if (type == QMetaType::QTime) {
        // The invalid QDate gives the day 1899-12-30 in QDateTimeToMicros.
        field.SetAsDateTime(MicrosToDateTime(QDateTimeToMicros(QDate(), value.toTime())));
        return;
      }
      break;
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftTypedBinary: case ftOraBlob: {
      // toByteArray converts whatever the variant holds, so a QString written into a blob is
      // stored as Qt's bytes for it.
      const QByteArray bytes = value.toByteArray();
      field.SetAsBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      return;
    }
    default:
      break;
  }
  // This fallback also covers field types above whose variant type did not match; for example, a
  // double written into a BCD field goes through SetAsFloat.
  switch (type) {
    case QMetaType::Bool:
      field.SetAsBoolean(value.toBool());
      return;
    case QMetaType::Int: case QMetaType::LongLong: case QMetaType::Short: case QMetaType::Long:
    case QMetaType::SChar: case QMetaType::UInt: case QMetaType::UShort: case QMetaType::UChar:
      // Every signed type, and every unsigned type narrower than 64 bits, fits in a signed 64-bit
      // value.
      field.SetAsLargeInt(value.toLongLong());
      return;
    case QMetaType::ULongLong: case QMetaType::ULong:
      // Above 2^63 - 1 only the text holds the value.
      field.SetAsString(value.toString().toStdString());
      return;
    case QMetaType::Double: case QMetaType::Float:
      field.SetAsFloat(value.toDouble());
      return;
    default:
      // Any other variant type, QString included, is written as UTF-16 text, and the field parses
      // it; text the field refuses raises the field's conversion error.
      field.SetAsWideString(QStringToWide(value.toString()));
      return;
  }
}

}  // namespace lumo::qt
