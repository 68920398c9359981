// Record store: layout, names, field values, the string heap, navigation,
// record numbers and bookmarks.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>

#include "data/MemDataTestUtil.h"

namespace lumo {
namespace {

using test::Append;
using test::Column;
using test::OpenData;
using test::TFieldSpec;

// ---- layout -------------------------------------------------------------------------

struct TLayoutCase {
  // Each layout case lists the field specs, the offset expected for each field in order, and the
  // expected DataSize, RecordSize and CalcRecordSize.
  std::vector<TFieldSpec> Fields;
  std::vector<int> Offsets;
  int DataSize, RecordSize, CalcRecordSize;
};

// Reports one encryption-state byte per record. Only field 1 has an encryption bit, bit value 1;
// every other field returns -1.
class TEncryptedData : public TMemData {
 public:
  int GetEncryptStateSize() override { return 1; }
  int GetEncryptState(int fieldNo) override { return fieldNo == 1 ? 0x0001 : -1; }
};

TEST(MemDataLayout, OffsetsAndRecordSize) {
  // The expected sizes fit this count: data bytes, then one byte per field, then padding to an odd
  // size. Case one gives 13 + 3 = 16, which becomes 17; case two gives 4 + 1 = 5. In the
  // calculated case, the three fields give a record size of 7. The calculated slots start there: C
  // takes 7 to 9, and W moves up to the even offset 10.
  const TLayoutCase cases[] = {
      {{{"A", dtInt32}, {"W", dtWideString, 3}, {"B", dtInt8}}, {0, 4, 12}, 13, 17, 0},
      {{{"A", dtInt32}}, {0}, 4, 5, 0},
      {{{"A", dtInt32}, {"B", dtInt32}}, {0, 4}, 8, 11, 0},
      {{{"S", dtString, 2}, {"W", dtWideString, 1}}, {0, 4}, 8, 11, 0},
      {{{"X", dtExtString}, {"V", dtVariant}}, {0, 8}, 16, 19, 0},
      // Calculated fields follow the record; a wide one at an even offset.
      {{{"A", dtInt32}, {"C", dtInt16, 0, false, fdkCalculated}, {"W", dtWideString, 1, false, fdkCalculated}},
       {0, 7, 10},
       4,
       7,
       7},
  };
  for (const TLayoutCase& c : cases) {
    auto data = OpenData(c.Fields);
    for (std::size_t i = 0; i < c.Offsets.size(); ++i) EXPECT_EQ(data->Fields()[int(i)]->Offset(), c.Offsets[i]);
    EXPECT_EQ(data->DataSize(), c.DataSize);
    EXPECT_EQ(data->RecordSize(), c.RecordSize);
    // Every layout case must end with an odd record size.
    EXPECT_EQ(data->RecordSize() % 2, 1);
    EXPECT_EQ(data->CalcRecordSize(), c.CalcRecordSize);
  }
  // Encryption state bytes count into the record; the bit follows null-ness.
  auto enc = OpenData<TEncryptedData>({{"A", dtInt32}, {"B", dtInt32}});
  // 8 data bytes, 2 per-field bytes, 1 encryption-state byte and no padding, since 11 is already
  // odd. The state byte therefore sits at index 10.
  EXPECT_EQ(enc->RecordSize(), 8 + 2 + 1 + 0);
  TRecBuf buf = enc->AllocRecBuf();
  enc->InitRecord(buf.get());
  enc->PutFieldAsVariant(1, buf.get(), Variant(5));
  // Writing a value to field 1 sets its encryption bit; writing null clears it again.
  EXPECT_EQ(buf[10] & 1, 1);
  enc->PutFieldAsVariant(1, buf.get(), Variant::Null());
  EXPECT_EQ(buf[10] & 1, 0);
}

// Adds one dtInt32 field per entry of Names. The uniqueness of the names is left to InitFields.
class TNamedData : public TMemData {
 public:
  std::vector<std::string> Names;
  void InternalInitFields() override { test::AddFields(*this, ToSpecs()); }

 private:
  std::vector<TFieldSpec> ToSpecs() const {
    std::vector<TFieldSpec> specs;
    for (const std::string& n : Names) specs.push_back({n, dtInt32});
    return specs;
  }
};

// Duplicate names get a suffix _N on their own spelling, with a separate counter for each name. A
// suffix already taken by a later input name is skipped, which is why the fourth case yields ID_2
// and ID_3. The comparison ignores case, so Id and ID clash. An empty name becomes _ followed by
// its index.
TEST(MemDataLayout, UniqueNames) {
  const struct {
    std::vector<std::string> In, Out;
  } cases[] = {
      {{"ID", "ID", "ID"}, {"ID", "ID_1", "ID_2"}},
      {{"ID", "ID", "ID", "ID_1"}, {"ID", "ID_2", "ID_3", "ID_1"}},
      {{""}, {"_0"}},
      {{"", ""}, {"_0", "_1"}},
      {{"Id", "ID", "X"}, {"Id", "ID_1", "X"}},
      {{"A", "B", "A", "B"}, {"A", "B", "A_1", "B_1"}},
      // Names the collator holds equal although their bytes differ.
      {{"a\x01", "a"}, {"a\x01", "a_1"}},
      {{"Kelvin", "\xE2\x84\xAA" "elvin"}, {"Kelvin", "\xE2\x84\xAA" "elvin_1"}},
  };
  for (const auto& c : cases) {
    TNamedData data;
    data.Names = c.In;
    // InitFields calls the overridden InternalInitFields, which runs after Names is filled.
    data.InitFields();
    std::vector<std::string> got;
    for (int i = 0; i < data.FieldCount(); ++i) got.push_back(data.Fields()[i]->Name());
    EXPECT_EQ(got, c.Out);
  }
}

// ---- field values -------------------------------------------------------------------

TEST(MemDataFields, VariantRoundTrips) {
  // Each case writes In and expects Out back, compared strictly by type and value. Text input is
  // parsed ("42" gives 42). Unsigned input comes back as the field's own width. Fixed strings and
  // wide strings are cut to their length, so "abcdefg" in a 5-length field gives "abcde". dtDate
  // drops the time of day. dtDateTime keeps all six fractional digits up to the last moment of
  // year 9999.
  TBcd bcd = StrToBcd("123.4500");
  const struct {
    TFieldSpec Field;
    Variant In, Out;
  } cases[] = {
      {{"F", dtInt8}, Variant(std::int8_t(-5)), Variant(std::int8_t(-5))},
      {{"F", dtUInt8}, Variant(200u), Variant(std::uint8_t(200))},
      {{"F", dtInt16}, Variant(-300), Variant(std::int16_t(-300))},
      {{"F", dtUInt16}, Variant(60000), Variant(std::uint16_t(60000))},
      {{"F", dtInt32}, Variant("42"), Variant(42)},
      {{"F", dtUInt32}, Variant(std::uint32_t(4000000000u)), Variant(std::uint32_t(4000000000u))},
      {{"F", dtInt64}, Variant(std::int64_t(1) << 40), Variant(std::int64_t(1) << 40)},
      {{"F", dtFloat}, Variant("2.5"), Variant(2.5)},
      {{"F", dtBoolean}, Variant(true), Variant(true)},
      {{"F", dtBCD}, Variant(Currency::FromScaled(12345)), Variant(Currency::FromScaled(12345))},
      {{"F", dtFMTBCD}, Variant(bcd), Variant(bcd)},
      {{"F", dtString, 5}, Variant("abcdefg"), Variant("abcde")},
      {{"F", dtExtString}, Variant(std::string(3000, 'x')), Variant(std::string(3000, 'x'))},
      {{"F", dtWideString, 3}, Variant(u"wxyz"), Variant(u"wxy")},
      {{"F", dtExtWideString}, Variant(u"long wide"), Variant(u"long wide")},
      {{"F", dtVarBytes, 4}, Variant::FromBytes("ab", 2), Variant::FromBytes("ab", 2)},
      {{"F", dtExtVarBytes},
       Variant::FromBytes(std::string(70, 'q').data(), 70),
       Variant::FromBytes(std::string(70, 'q').data(), 70)},
      {{"F", dtDate},
       Variant::FromDate(EncodeDateTime(2024, 2, 29, 13, 0, 0, 0)),
       Variant::FromDate(EncodeDate(2024, 2, 29))},
      {{"F", dtDateTime}, Variant("9999-12-31 23:59:59.999999"),
       Variant::FromDateMicros(Variant("9999-12-31 23:59:59.999999").AsDateMicros())},
      {{"F", dtVariant}, Variant(u"any"), Variant(u"any")},
  };
  for (const auto& c : cases) {
    // Field numbers passed to the store are 1-based, while Fields() is indexed from 0.
    auto data = OpenData({c.Field});
    TRecBuf buf = data->AllocRecBuf();
    data->InitRecord(buf.get());
    // InitRecord leaves every field null.
    EXPECT_TRUE(data->GetNull(1, buf.get()));
    data->PutFieldAsVariant(1, buf.get(), c.In);
    const Variant out = data->GetFieldAsVariant(1, buf.get());
    EXPECT_TRUE(VarStrictEqual(out, c.Out)) << "type " << c.Field.Type << ": " << VarToStr(out);
    // Releases the heap values held by complex fields such as dtExtString and dtVariant, so that
    // the buffer leaks none of them.
    data->FreeComplexFields(buf.get(), true);
  }
}

// A null Message means only the exception type is checked. Range errors of the numeric conversion
// are EConvertError here as well.
TEST(MemDataFields, RejectedValues) {
  const struct {
    TFieldSpec Field;
    Variant Value;
    const char* Message;
  } cases[] = {
      {{"F", dtInt16}, Variant(40000), nullptr},  // range error of the conversion
      {{"F", dtUInt16}, Variant(-1), nullptr},
      {{"F", dtInt64}, Variant(true), "Cannot convert type"},
      {{"F", dtInt16}, Variant(1.5), "Cannot convert type"},
      {{"F", dtBoolean}, Variant(1), "Cannot convert type"},
      {{"F", dtBytes, 3}, Variant::FromBytes("ab", 2), "Cannot convert type"},
      {{"F", dtVarBytes, 1}, Variant::FromBytes("ab", 2), "Cannot convert type"},
      {{"F", dtExtVarBytes}, Variant::FromBytes(std::vector<std::uint8_t>(70000, 1)), "Value is too long"},
      {{"F", dtCursor}, Variant(1), "Cannot convert type 32"},
  };
  // For every case, the write must throw EConvertError, and the field must still be null
  // afterwards.
  for (const auto& c : cases) {
    auto data = OpenData({c.Field});
    TRecBuf buf = data->AllocRecBuf();
    data->InitRecord(buf.get());
    try {
      data->PutFieldAsVariant(1, buf.get(), c.Value);
      ADD_FAILURE() << "type " << c.Field.Type << " accepted " << VarToStr(c.Value);
    } catch (const EConvertError& e) {
      if (c.Message) {
        EXPECT_EQ(e.Message(), c.Message);
      }
    }
    EXPECT_TRUE(data->GetNull(1, buf.get())) << "a rejected value leaves the field as it was";
  }
  // The raw form of a long value is refused too.
  auto data = OpenData({{"F", dtExtVarBytes}});
  TRecBuf buf = data->AllocRecBuf();
  data->InitRecord(buf.get());
  std::vector<std::uint8_t> big(65536, 7);
  // The raw PutFieldValue form has its own limit: 65536 bytes are refused and 65535 are accepted.
  EXPECT_THROW(data->PutFieldValue(1, buf.get(), big.data(), 65536), EConvertError);
  data->PutFieldValue(1, buf.get(), big.data(), 65535);
  EXPECT_EQ(data->GetFieldAsVariant(1, buf.get()).AsBytes().size(), 65535u);
  data->FreeComplexFields(buf.get(), true);
}

// Each of the eight integer field types must accept a 7 from each of the eight integer variant
// kinds, 64 writes in all.
TEST(MemDataFields, IntegerFieldsTakeEveryIntegerKind) {
  const Variant kinds[] = {Variant(std::int8_t(7)),  Variant(std::int16_t(7)),  Variant(std::int32_t(7)),
                           Variant(std::int64_t(7)), Variant(std::uint8_t(7)),  Variant(std::uint16_t(7)),
                           Variant(std::uint32_t(7)), Variant(std::uint64_t(7))};
  // One store is used per field type, and each kind overwrites the previous value in the same
  // buffer.
  for (std::uint16_t type : {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64}) {
    auto data = OpenData({{"F", type}});
    TRecBuf buf = data->AllocRecBuf();
    data->InitRecord(buf.get());
    for (const Variant& v : kinds) {
      data->PutFieldAsVariant(1, buf.get(), v);
      EXPECT_EQ(data->GetFieldAsVariant(1, buf.get()).AsInt64(), 7) << "type " << type << " from " << v.VarType();
    }
  }
  // A value outside the field's range is refused, never cut.
  const struct {
    std::uint16_t Type;
    Variant Value;
  } outOfRange[] = {
      {dtInt64, Variant(std::numeric_limits<std::uint64_t>::max())},
      {dtInt16, Variant(std::int64_t(40000))},
      {dtUInt16, Variant(std::int8_t(-1))},
      {dtUInt32, Variant(std::int64_t(1) << 32)},
      {dtUInt64, Variant(std::int8_t(-1))},
      {dtInt8, Variant(std::uint64_t(128))},
  };
  for (const auto& c : outOfRange) {
    auto data = OpenData({{"F", c.Type}});
    TRecBuf buf = data->AllocRecBuf();
    data->InitRecord(buf.get());
    // For example, 40000 does not fit dtInt16 and -1 does not fit dtUInt16. The store throws
    // EVariantOverflowError and leaves the field null.
    EXPECT_THROW(data->PutFieldAsVariant(1, buf.get(), c.Value), EVariantOverflowError) << "type " << c.Type;
    EXPECT_TRUE(data->GetNull(1, buf.get()));
  }
}

// Turns on line-feed conversion when text is read out through GetField.
class TEolData : public TMemData {
 public:
  bool NeedConvertEOL() override { return true; }
};

// The trim flags are read at get time, so values already stored read differently once a flag
// changes. SetTrimFixedChar affects field 1 but not the dtExtString field 2; SetTrimVarChar then
// trims field 2.
TEST(MemDataFields, TextRules) {
  auto data = OpenData({{"FIX", dtString, 4, true}, {"VAR", dtExtString}, {"U", dtString, 3}});
  TRecBuf buf = data->AllocRecBuf();
  data->InitRecord(buf.get());
  data->PutFieldAsVariant(1, buf.get(), Variant("AB  "));
  data->PutFieldAsVariant(2, buf.get(), Variant("x  "));
  EXPECT_EQ(data->GetFieldAsVariant(1, buf.get()).AsString(), "AB  ");
  data->SetTrimFixedChar(true);
  EXPECT_EQ(data->GetFieldAsVariant(1, buf.get()).AsString(), "AB");
  EXPECT_EQ(data->GetFieldAsVariant(2, buf.get()).AsString(), "x  ");
  data->SetTrimVarChar(true);
  EXPECT_EQ(data->GetFieldAsVariant(2, buf.get()).AsString(), "x");
  char raw[8] = {};
  bool blank = true;
  // GetField copies zero-terminated text into raw, and the trim setting applies here too. blank
  // turns false because the field holds a value.
  data->GetField(1, buf.get(), raw, blank);
  EXPECT_FALSE(blank);
  EXPECT_STREQ(raw, "AB");
  // A UTF-8 character that does not fit whole is left out.
  data->PutFieldAsVariant(3, buf.get(), Variant("a\xC3\xA9z"));
  EXPECT_EQ(data->GetFieldAsVariant(3, buf.get()).AsString(), "a\xC3\xA9");
  data->PutFieldAsVariant(3, buf.get(), Variant("ab\xC3\xA9"));
  EXPECT_EQ(data->GetFieldAsVariant(3, buf.get()).AsString(), "ab");
  // Empty text becomes null when asked.
  data->PutFieldAsVariant(2, buf.get(), Variant(""));
  EXPECT_FALSE(data->GetNull(2, buf.get()));
  data->SetSetEmptyStrToNull(true);
  data->PutFieldAsVariant(2, buf.get(), Variant(""));
  EXPECT_TRUE(data->GetNull(2, buf.get()));
  data->FreeComplexFields(buf.get(), true);

  // Line feeds become pairs when the store asks for it; pairs stay.
  auto eol = OpenData<TEolData>({{"S", dtString, 6}});
  TRecBuf b2 = eol->AllocRecBuf();
  eol->InitRecord(b2.get());
  // The slot keeps all 6 characters. On read, the lone line feed becomes a pair and the existing
  // pair is left alone, giving 7 characters. GetField writes at most 6, so the final "c" is
  // dropped.
  eol->PutFieldAsVariant(1, b2.get(), Variant("a\nb\r\nc"));
  char out[7] = {};
  eol->GetField(1, b2.get(), out, blank);
  EXPECT_STREQ(out, "a\r\nb\r\n");

  // Rounding of non-database floats to the scale.
  auto flt = OpenData({{"F", dtFloat}});
  // With scale 2, 1.23456 is stored as 1.23. Passing true as the fourth argument of
  // PutFieldAsVariant stores the value without rounding.
  flt->Fields()[0]->SetScale(2);
  TRecBuf b3 = flt->AllocRecBuf();
  flt->InitRecord(b3.get());
  flt->PutFieldAsVariant(1, b3.get(), Variant(1.23456));
  EXPECT_DOUBLE_EQ(flt->GetFieldAsVariant(1, b3.get()).AsDouble(), 1.23);
  flt->PutFieldAsVariant(1, b3.get(), Variant(1.23456), true);
  EXPECT_DOUBLE_EQ(flt->GetFieldAsVariant(1, b3.get()).AsDouble(), 1.23456);
}

// A store of one field whose slot is `size` bytes (more than its length needs).
template <class T = TMemData>
std::unique_ptr<T> OpenSized(TFieldSpec field, int size) {
  // Automatic field setup is turned off so that SetSize can widen the slot after the field exists
  // but before InitFields computes the layout. Open must follow InitFields.
  auto data = std::make_unique<T>();
  data->SetAutoInitFields(false);
  test::AddFields(*data, {field});
  data->Fields()[0]->SetSize(size);
  data->InitFields();
  data->Open();
  return data;
}

// A time slot holds signed 64-bit microseconds, and spans may be negative or longer than a day.
// The dfTime form holds signed 32-bit milliseconds. 838:59:59.999999 is about 3,020,399,999 ms,
// which exceeds 2,147,483,647, so reading that form throws. -100:00:59.000250 reads as -360059000
// ms, losing the 250 microseconds.
TEST(MemDataFields, TimeSpansKeepSignAndDays) {
  auto data = OpenData({{"T", dtTime}});
  TRecBuf buf = data->AllocRecBuf();
  data->InitRecord(buf.get());
  std::uint8_t* slot = buf.get() + data->Fields()[0]->Offset();
  const struct {
    std::int64_t Micros;  // as a time column's reader stores it
    double MSecs;         // the signed 32-bit dfTime form; < 0 with Micros > 0: too large
  } cases[] = {
      {-5400 * USecsPerSec, -5400000},                          // -01:30:00
      {93600 * USecsPerSec, 93600000},                          // 26:00:00
      {-(360059 * USecsPerSec + 250), -360059000},              // -100:00:59.000250
      {45000 * USecsPerSec, 45000000},                          // 12:30:00
      {MaxTimeSpanMicros, -1},                                  // 838:59:59.999999
  };
  for (const auto& c : cases) {
    // The slot is written directly, and SetNull marks the field non-null without any conversion.
    std::memcpy(slot, &c.Micros, 8);
    data->SetNull(1, buf.get(), false);
    const Variant v = data->GetFieldAsVariant(1, buf.get());
    EXPECT_EQ(v.VarType(), varDate);
    EXPECT_EQ(v.AsDateMicros(), c.Micros);
    // The variant's day fraction is micros / USecsPerDay and keeps the sign.
    EXPECT_NEAR(v.AsDate(), static_cast<double>(c.Micros) / USecsPerDay, 1e-15);
    // Written back as a variant, the span stays as it was.
    data->PutFieldAsVariant(1, buf.get(), v);
    std::int64_t stored = 0;
    std::memcpy(&stored, slot, 8);
    EXPECT_EQ(stored, c.Micros);
    // The store's exchange form carries every digit.
    std::int64_t exchanged = 0;
    bool blank = true;
    // GetField and PutField exchange the 64-bit microsecond value, so this round trip loses
    // nothing.
    data->GetField(1, buf.get(), &exchanged, blank);
    EXPECT_EQ(exchanged, c.Micros);
    data->PutField(1, buf.get(), &exchanged);
    EXPECT_EQ(data->GetFieldAsVariant(1, buf.get()).AsDateMicros(), c.Micros);
    std::int32_t ms = 0;
    if (c.MSecs < 0 && c.Micros > 0) {
      EXPECT_THROW(GetDateFromBuf(slot, &ms, dfTime), EConvertError);
      continue;
    }
    GetDateFromBuf(slot, &ms, dfTime);
    EXPECT_EQ(ms, c.MSecs) << c.Micros;
  }
  // A calendar date-time keeps only its time of day, as before.
  data->PutFieldAsVariant(1, buf.get(), Variant::FromDate(EncodeDateTime(2024, 3, 1, 13, 15, 0, 0)));
  // A calendar date-time written as a variant keeps only its time of day: 13:15 on a date reads
  // back as EncodeTime(13, 15, 0, 0).
  EXPECT_DOUBLE_EQ(data->GetFieldAsVariant(1, buf.get()).AsDate(), EncodeTime(13, 15, 0, 0));
}

// Every copy must stop at a character boundary. UTF-16 surrogate pairs and multi-byte UTF-8
// sequences are either copied whole or left out.
TEST(MemDataFields, TextCopiesKeepWholeCharacters) {
  bool blank = true;
  // A wide slot with room for surrogate pairs: 2 characters, 4 units.
  auto wide = OpenSized({"W", dtWideString, 2}, 2 * 4 + 2);
  // The slot is 10 bytes, enough for 4 UTF-16 units plus a terminator. Two code points above
  // U+FFFF take exactly those 4 units.
  TRecBuf buf = wide->AllocRecBuf();
  wide->InitRecord(buf.get());
  const std::u16string two = u"\U0001F600\U0001F601";
  wide->PutFieldAsVariant(1, buf.get(), Variant(two));
  EXPECT_EQ(wide->GetFieldAsVariant(1, buf.get()).AsWideString(), two);
  char16_t out[6];
  std::fill(std::begin(out), std::end(out), u'#');
  wide->GetField(1, buf.get(), out, blank);
  EXPECT_EQ(std::u16string(out), two);
  // out[4] receives the terminator, and out[5] keeps its '#' fill.
  EXPECT_EQ(out[5], u'#') << "nothing written past the slot's capacity";
  // The raw write form is bounded by the slot too, and never splits a pair.
  const std::u16string three = u"a\U0001F600\U0001F601";
  // "a" plus two pairs is 5 units, but the slot holds 4. "a" and the first pair take 3 units, and
  // the second pair would need units 4 and 5, so it is dropped whole.
  wide->PutField(1, buf.get(), three.c_str());
  EXPECT_EQ(wide->GetFieldAsVariant(1, buf.get()).AsWideString(), u"a\U0001F600");
  wide->GetField(1, buf.get(), out, blank);
  EXPECT_EQ(std::u16string(out), u"a\U0001F600");

  // A UTF-8 slot larger than its length in characters reads back whole.
  auto ansi = OpenSized({"S", dtString, 2}, 2 * 4 + 1);
  // The slot is 9 bytes for 2 characters. The 6-byte value is a 2-byte and a 4-byte sequence, so
  // it fits whole.
  TRecBuf b2 = ansi->AllocRecBuf();
  ansi->InitRecord(b2.get());
  ansi->PutFieldAsVariant(1, b2.get(), Variant("\xC3\xA9\xF0\x9F\x98\x80"));
  char text[10] = {};
  ansi->GetField(1, b2.get(), text, blank);
  EXPECT_STREQ(text, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(ansi->GetFieldAsVariant(1, b2.get()).AsString(), text);

  // A heap value longer than the declared length is cut before a character.
  auto ext = OpenData({{"E", dtExtString, 2}, {"X", dtExtWideString, 2}});
  TRecBuf b3 = ext->AllocRecBuf();
  ext->InitRecord(b3.get());
  // With declared length 2, the 3-byte value "a" plus a two-byte sequence is cut to "a". The wide
  // value "a" plus a pair (3 units) is also cut to "a".
  ext->PutFieldAsVariant(1, b3.get(), Variant("a\xC3\xA9"));
  ext->PutFieldAsVariant(2, b3.get(), Variant(u"a\U0001F600"));
  ext->GetField(1, b3.get(), text, blank);
  EXPECT_STREQ(text, "a");
  ext->GetField(2, b3.get(), out, blank);
  EXPECT_EQ(std::u16string(out), u"a");
  ext->FreeComplexFields(b3.get(), true);

  // Line-feed conversion that fills the destination stops before a character.
  auto eol = OpenSized<TEolData>({"S", dtString, 4}, 5);
  // Here the slot holds 4 bytes. "a\n" plus a two-byte sequence becomes "a\r\n" plus 2 bytes, 5 in
  // all, so the conversion stops before the sequence.
  TRecBuf b4 = eol->AllocRecBuf();
  eol->InitRecord(b4.get());
  eol->PutFieldAsVariant(1, b4.get(), Variant("a\n\xC3\xA9"));
  eol->GetField(1, b4.get(), text, blank);
  EXPECT_STREQ(text, "a\r\n");
  // The wide version: "a\r\n" plus a pair needs 5 units but the slot holds 4, so the pair is left
  // out.
  auto weol = OpenSized<TEolData>({"W", dtWideString, 4}, 2 * 4 + 2);
  TRecBuf b5 = weol->AllocRecBuf();
  weol->InitRecord(b5.get());
  weol->PutFieldAsVariant(1, b5.get(), Variant(u"a\n\U0001F600"));
  weol->GetField(1, b5.get(), out, blank);
  EXPECT_EQ(std::u16string(out), u"a\r\n");
}

// ---- string heap ----------------------------------------------------------------------

TEST(MemDataHeap, BuffersAndReferences) {
  // NewBuf(0) gives null. Sizes round up, so 5 becomes 8, and buffers are 8-byte aligned. A buffer
  // with one reference has marker RefNull.
  TStringHeap heap;
  EXPECT_EQ(heap.NewBuf(0), nullptr);
  void* a = heap.NewBuf(5);
  EXPECT_EQ(TStringHeap::BufSize(a), 8);
  EXPECT_EQ(TStringHeap::RefMarker(a), TStringHeap::RefNull);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 8, 0u);
  // A buffer referenced twice survives the first dispose.
  EXPECT_EQ(heap.AddRef(a), a);
  // DisposeBuf returns true only when the last reference goes.
  EXPECT_FALSE(heap.DisposeBuf(a));
  EXPECT_TRUE(heap.DisposeBuf(a));
  // Freed buffers of a class are reused.
  EXPECT_EQ(heap.NewBuf(7), a);
  // A free buffer can be neither referenced nor disposed again.
  void* b = heap.NewBuf(16);
  // Once a buffer is freed, both AddRef and another DisposeBuf raise EAssertionFailed.
  heap.DisposeBuf(b);
  EXPECT_THROW((void)heap.AddRef(b), EAssertionFailed);
  EXPECT_THROW(heap.DisposeBuf(b), EAssertionFailed);
}

// Each AddRef raises the marker by one until it reaches RefMax. After that, AddRef returns a fresh
// copy with marker RefNull and leaves the original at RefMax.
TEST(MemDataHeap, MarkerOverflowCopies) {
  TStringHeap heap;
  char* s = heap.AllocStr("shared");
  // Counting from RefNull to RefMax brings the marker exactly to RefMax.
  for (int i = TStringHeap::RefNull; i < TStringHeap::RefMax; ++i) ASSERT_EQ(heap.AddRef(s), s);
  EXPECT_EQ(TStringHeap::RefMarker(s), TStringHeap::RefMax);
  void* copy = heap.AddRef(s);
  ASSERT_NE(copy, s);
  EXPECT_STREQ(static_cast<char*>(copy), "shared");
  EXPECT_EQ(TStringHeap::RefMarker(copy), TStringHeap::RefNull);
  EXPECT_EQ(TStringHeap::RefMarker(s), TStringHeap::RefMax);
}

TEST(MemDataHeap, LargeBuffersAndClear) {
  TStringHeap heap;
  char* big = heap.AllocStr(std::string(5000, 'z').c_str());
  // A 5000-byte string sets SysGetMem.
  EXPECT_TRUE(heap.SysGetMem());
  EXPECT_EQ(std::strlen(big), 5000u);
  // 3000 buffers of 1 to 2000 bytes need more than three blocks of BlockSize.
  for (int i = 0; i < 3000; ++i) heap.NewBuf(1 + i % 2000);  // several blocks
  EXPECT_GT(heap.AllocatedBytes(), 3 * TStringHeap::BlockSize);
  heap.Clear();  // large buffers go too (the sanitizer build checks for leaks)
  EXPECT_TRUE(heap.Empty());
  EXPECT_EQ(heap.AllocatedBytes(), 0);
  // Passing true as the second argument of AllocStr drops trailing spaces.
  char* trimmed = heap.AllocStr("ab  ", true);
  EXPECT_STREQ(trimmed, "ab");
}

// Two threads each add and drop 20000 references to the same buffer while allocating and freeing
// others. With thread safety on, no update is lost, so the marker returns to RefNull.
TEST(MemDataHeap, ThreadSafety) {
  TStringHeap heap;
  heap.SetThreadSafety(true);
  void* shared = heap.AllocStr("x");
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      void* p = heap.NewBuf(1 + i % 300);
      void* r = heap.AddRef(shared);
      heap.DisposeBuf(r);
      heap.DisposeBuf(p);
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(TStringHeap::RefMarker(shared), TStringHeap::RefNull);
}

// ---- navigation, record numbers, bookmarks ----------------------------------------------

std::unique_ptr<TMemData> Numbers(int n) {
  // Builds a store with one ID field holding 1 to n in order.
  auto data = OpenData({{"ID", dtInt32}});
  for (int i = 1; i <= n; ++i) Append(*data, {Variant(i)});
  return data;
}

TEST(MemDataNavigation, InsertDeleteAndRecordNumbers) {
  auto data = Numbers(5);
  // InsertRecord puts the new row before the current record, and the new row takes that record
  // number.
  data->SetRecordNo(3);
  TRecBuf buf = test::MakeRow(*data, {Variant(30)});
  data->InsertRecord(buf.get());  // before the third
  EXPECT_EQ(data->GetRecordNo(), 3);
  EXPECT_EQ(Column(*data, 1), (std::vector<std::string>{"1", "2", "30", "3", "4", "5"}));
  data->SetRecordNo(1);
  TRecBuf front = test::MakeRow(*data, {Variant(0)});
  // After inserting 0 at the front there are 7 rows. Deleting row 7 leaves 6 rows and moves the
  // position to 6.
  data->InsertRecord(front.get());
  data->SetRecordNo(7);
  data->DeleteRecord();  // the last one: the position goes to its predecessor
  EXPECT_EQ(data->GetRecordCount(), 6);
  EXPECT_EQ(data->GetRecordNo(), 6);
  EXPECT_EQ(Column(*data, 1), (std::vector<std::string>{"0", "1", "2", "30", "3", "4"}));
  for (int i = 1; i <= 6; ++i) {
    data->SetRecordNo(i);
    EXPECT_EQ(data->GetRecordNo(), i);
  }
  data->SetToEnd();
  TRecBuf row = data->AllocRecBuf();
  // After SetToEnd, the prior record is the last one, whose value is 4.
  data->GetPriorRecord(row.get());
  EXPECT_EQ(data->GetFieldAsVariant(1, row.get()).AsInt32(), 4);
  data->SetToBegin();
  // At the beginning there is no prior record, so GetBOF turns true.
  data->GetPriorRecord(row.get());
  EXPECT_TRUE(data->GetBOF());
}

TEST(MemDataNavigation, RecordNumberCache) {
  auto data = Numbers(2000);
  // A jump far into 2000 records builds the record-number cache. Deletes and inserts then update
  // it instead of discarding it.
  data->SetRecordNo(1700);
  EXPECT_TRUE(data->RecordNoCacheBuilt());
  EXPECT_EQ(data->GetRecordNo(), 1700);
  data->DeleteRecord();  // the array follows deletes and inserts
  EXPECT_TRUE(data->RecordNoCacheBuilt());
  data->SetRecordNo(10);
  TRecBuf mid = test::MakeRow(*data, {Variant(-1)});
  data->InsertRecord(mid.get());
  EXPECT_TRUE(data->RecordNoCacheBuilt());
  // Position 1900 was 1899 before the insert at 10. Counting past the deleted 1700, position 1899
  // holds 1900.
  data->SetRecordNo(1900);
  TRecBuf row = data->AllocRecBuf();
  data->GetRecord(row.get());
  EXPECT_EQ(data->GetFieldAsVariant(1, row.get()).AsInt32(), 1900);
  data->SetRecordNo(10);
  data->GetRecord(row.get());
  EXPECT_EQ(data->GetFieldAsVariant(1, row.get()).AsInt32(), -1);
  // The count is 2000 - 1 + 1 = 2000. A number past the end goes to the last record.
  data->SetRecordNo(5000);  // beyond the end: the last record
  EXPECT_EQ(data->GetRecordNo(), 2000);
}

TEST(MemDataNavigation, Bookmarks) {
  auto data = Numbers(30);
  data->SetRecordNo(25);
  TRecBuf buf = data->AllocRecBuf();
  TRecBookmark b25, b5, none;
  data->GetBookmark(b25);
  data->SetRecordNo(5);
  data->GetBookmark(b5);
  // A null bookmark compares greater than any real one.
  EXPECT_EQ(data->CompareBookmarks(&b5, &b25), -1);
  EXPECT_EQ(data->CompareBookmarks(&b25, &b25), 0);
  EXPECT_EQ(data->CompareBookmarks(nullptr, &b5), 1);
  ASSERT_TRUE(data->SetToBookmark(b25));
  EXPECT_EQ(data->GetRecordNo(), 25);

  // The bookmarked record and its whole block are freed: the bookmark is
  // not read through, it falls back to its record number.
  for (int i = 0; i < 10; ++i) {
    // Ten deletes at position 21 remove records 21 to 30. The block that held record 25 is freed,
    // leaving 2 blocks and 20 rows.
    data->SetRecordNo(21);
    data->DeleteRecord();
  }
  EXPECT_EQ(data->BlockMan().BlockCount(), 2u);
  data->SetRecordNo(3);
  // After a failed SetToBookmark the position stays where it was.
  EXPECT_FALSE(data->SetToBookmark(b25)) << "record number 25 no longer exists";
  EXPECT_EQ(data->GetRecordNo(), 3);
  EXPECT_TRUE(data->BookmarkValid(&b5));
  EXPECT_FALSE(data->BookmarkValid(&b25));

  // A reused item with another serial is not taken for the old one.
  data->SetRecordNo(5);
  // Record 5 (value 5) is deleted and a new row appended, which may reuse the freed item. The
  // serial check rejects that item, so b5 falls back to record number 5, which now holds 6.
  data->DeleteRecord();
  Append(*data, {Variant(99)});
  ASSERT_TRUE(data->SetToBookmark(b5));
  data->GetRecord(buf.get());
  EXPECT_EQ(data->GetFieldAsVariant(1, buf.get()).AsInt32(), 6);

  // Close and open: found again through the record number only.
  data->GetBookmark(b5);
  // Close and Open drop every row. The bookmark can only match again through its record number
  // once 5 rows exist.
  data->Close();
  data->Open();
  EXPECT_FALSE(data->SetToBookmark(b5)) << "an empty store has no record 5";
  for (int i = 1; i <= 10; ++i) Append(*data, {Variant(i)});
  ASSERT_TRUE(data->SetToBookmark(b5));
  EXPECT_EQ(data->GetRecordNo(), 5);
  data->GetBookmark(none);
  // A default-built bookmark never matches.
  EXPECT_FALSE(data->SetToBookmark(TRecBookmark{}));
}

TEST(MemDataNavigation, BookmarksOfHiddenRecords) {
  auto data = Numbers(10);
  // With cached updates, DeleteRecord hides the record instead of freeing it.
  data->SetCachedUpdates(true);
  TRecBookmark b5, b7, b9;
  data->SetRecordNo(7);
  data->GetBookmark(b7);
  data->SetRecordNo(9);
  data->GetBookmark(b9);
  data->SetRecordNo(5);
  data->GetBookmark(b5);
  data->DeleteRecord();  // cached: the record stays, hidden

  // Without a filter a hidden record's bookmark stays valid and leads to
  // the record after it.
  EXPECT_TRUE(data->BookmarkValid(&b5));
  ASSERT_TRUE(data->SetToBookmark(b5));
  TRecBuf buf = data->AllocRecBuf();
  data->GetRecord(buf.get());
  EXPECT_EQ(data->GetFieldAsVariant(1, buf.get()).AsInt32(), 6);

  // While a filter is set the bookmarked record must also pass it.
  data->SetFilterFunc([&](void* rec) { return data->GetFieldAsVariant(1, rec).AsInt32() != 7; });
  // FilterUpdated applies the new filter function. From then on, BookmarkValid also requires the
  // bookmarked record to pass the filter and not be hidden.
  data->FilterUpdated();
  EXPECT_FALSE(data->BookmarkValid(&b7)) << "filtered out, although record number 7 exists";
  EXPECT_FALSE(data->BookmarkValid(&b5));
  EXPECT_TRUE(data->BookmarkValid(&b9));
}

// A store that hands out its rows in blocks of four, as a provider does.
class TFetchingData : public TMemData {
 public:
  // Available is the total number of rows the source can supply, and Fetched is how many have been
  // handed over. Fetched also numbers the rows 1, 2, and so on.
  int Available = 10;
  int Fetched = 0;
  // Each call fills one block of 4 items with up to 4 rows and links them after the last row. It
  // returns false once all rows are delivered.
  bool Fetch(bool) override {
    if (Fetched >= Available) return false;
    const auto rows = static_cast<std::uint32_t>(std::min(4, Available - Fetched));
    TBlockHeader* block = AllocFetchBlock(4);
    for (std::uint32_t i = 0; i < rows; ++i) {
      // Items are filled in place in the block before LinkFetchedItems makes them part of the
      // store.
      std::uint8_t* rec = TBlockManager::GetRecordPtr(BlockMan().BlockItem(block, i));
      InitRecord(rec);
      PutFieldAsVariant(1, rec, Variant(++Fetched));
    }
    // false means forward: the rows go after the last one. Only the first `rows` items are linked.
    LinkFetchedItems(block, rows, false);
    return true;
  }
};

TEST(MemDataNavigation, FetchingOnDemand) {
  auto data = OpenData<TFetchingData>({{"ID", dtInt32}});
  EXPECT_EQ(data->GetRecordCount(), 0);
  // Record 6 needs two fetches of 4 rows, so 8 rows are fetched.
  data->SetRecordNo(6);  // fetches until record 6 exists
  // Fetching stops as soon as the requested record exists, and no further rows are read.
  EXPECT_EQ(data->Fetched, 8);
  EXPECT_EQ(data->GetRecordNo(), 6);
  data->SetFilterText("ID <> 7");
  data->FilterUpdated();
  EXPECT_EQ(Column(*data, 1), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "8", "9", "10"}));
  EXPECT_EQ(data->GetRecordCount(), 9);
  // Reading the column fetches the remaining 2 rows into a third block, whose 2 unused items are
  // returned.
  EXPECT_EQ(data->BlockMan().BlockCount(), 3u);  // the unused items of the last block went back
  // Rows fetched backward go before the first one, nearest first.
  TBlockHeader* block = data->AllocFetchBlock(3);
  // Item 0 gets 0 and item 1 gets -1.
  for (std::uint32_t i = 0; i < 2; ++i) {
    std::uint8_t* rec = TBlockManager::GetRecordPtr(data->BlockMan().BlockItem(block, i));
    data->InitRecord(rec);
    data->PutFieldAsVariant(1, rec, Variant(-static_cast<int>(i)));
  }
  // true means backward: item 0 goes nearest the old first row, so the order becomes -1, 0, 1.
  data->LinkFetchedItems(block, 2, true);
  EXPECT_EQ(Column(*data, 1), (std::vector<std::string>{"-1", "0", "1", "2", "3", "4", "5", "6", "8", "9", "10"}));
  // There are 9 filtered rows plus the 2 backward ones, 11 in all, and every number from 1 to 11
  // can be set.
  for (int i = 1; i <= 11; ++i) {
    data->SetRecordNo(i);
    EXPECT_EQ(data->GetRecordNo(), i);
  }
}

TEST(MemDataNavigation, CalculatedFieldsInFilterAndSort) {
  auto data = OpenData({{"ID", dtInt32}, {"CALC", dtInt32, 0, false, fdkCalculated}});
  TData& d = *data;
  // CALC is id % 3 * 10 - id, filled whenever a cached buffer is read. For ids 1 to 6 this gives
  // 9, 18, -3, 6, 15, -6.
  data->OnGetCachedBuffer = [&d](void* buf) {
    const Variant id = d.GetFieldAsVariant(1, buf);
    d.PutFieldAsVariant(2, buf, Variant(id.AsInt32() % 3 * 10 - id.AsInt32()));
  };
  for (int i = 1; i <= 6; ++i) Append(*data, {Variant(i)});
  data->SetIndexFieldNames("CALC DESC");  // 9, 18, -3, 6, 15, -6
  // Descending: 18 (id 2), 15 (5), 9 (1), 6 (4), -3 (3), -6 (6).
  EXPECT_EQ(Column(*data, 1), (std::vector<std::string>{"2", "5", "1", "4", "3", "6"}));
  data->SetFilterText("CALC > 10");
  data->FilterUpdated();
  // The filter reads the calculated field too: only 18 and 15 are above 10.
  EXPECT_EQ(Column(*data, 1), (std::vector<std::string>{"2", "5"}));
}

class TFailingOpen : public TMemData {
 public:
  int Closes = 0;
  // Counts every call to InternalClose, which the store makes when it closes.
  void InternalClose() override { ++Closes; }
};

TEST(MemDataLifecycle, OpenFailureAndReopen) {
  auto data = OpenData<TFailingOpen>({{"ID", dtInt32}});
  Append(*data, {Variant(1)});
  data->Close();
  data->SetFilterText("NOPE = 1");
  // The filter names an unknown field, so Open throws and leaves the store inactive.
  EXPECT_THROW(data->Open(), Exception);
  EXPECT_FALSE(data->Active());
  // One close comes from Close and one from the failed Open. The parsed filter expression is then
  // discarded.
  EXPECT_EQ(data->Closes, 2) << "closed again after the failed parse";
  EXPECT_EQ(data->FilterExpression(), nullptr);
  data->SetFilterText("ID > 1");
  data->Open();
  for (int i = 1; i <= 3; ++i) Append(*data, {Variant(i)});
  data->FilterUpdated();
  data->SetIndexFieldNames("ID DESC");
  EXPECT_EQ(Column(*data, 1), (std::vector<std::string>{"3", "2"}));
  // Reopen empties the rows but keeps the filter ID > 1 and the descending order, so new rows read
  // 3, 2.
  data->Reopen();  // rows gone; the filter and the sort order stay
  EXPECT_EQ(data->GetRecordCount(), 0);
  for (int i = 1; i <= 3; ++i) Append(*data, {Variant(i)});
  EXPECT_EQ(Column(*data, 1), (std::vector<std::string>{"3", "2"}));
}

}  // namespace
}  // namespace lumo
