/*
 * Decodes MySQL wire payloads and delivers a query's rows. Column definitions become
 * TMySqlFieldInfo records, and text or binary rows become TMySqlBind offsets and lengths into the
 * row's bytes. TMySqlResultSet runs in one of two modes. In store mode ReadRows buffers every row
 * in a TRows after checking it. In use mode ReadRow pulls one packet at a time from the session's
 * connection. Read hands each row to callers through a TMySqlBinds. Finish and Detach end the link
 * with the session in both directions, and read failures pass through FinishAfterError to the
 * session's recovery.
 */
#include <lumokit/mysql/wire/MySqlResultSet.h>

#include <algorithm>
#include <limits>

#include <lumokit/mysql/wire/MySqlSession.h>

namespace lumo {

namespace {

// Reads the length prefix of a value at `pos` (moved past it) into `n`;
// false for the NULL marker. A prefix 255 or one cut short raises 2027.
inline bool ReadLength(const std::uint8_t* p, std::size_t len, std::size_t& pos, std::uint64_t& n) {
  if (pos >= len) RaiseMalformedPacket();
  const std::uint8_t c = p[pos++];
  // A first byte below 251 is the length itself and takes one byte; for example 0x05 gives n = 5
  // with pos advanced by 1.
  if (c < 251) {
    n = c;
    return true;
  }
  std::size_t bytes;
  switch (c) {
    case 251:
      // NULL marker: pos has moved past it, and n is left unchanged.
      return false;
    case 252:
      bytes = 2;
      break;
    case 253:
      bytes = 3;
      break;
    case 254:
      bytes = 8;
      break;
    // Only 255 reaches this case, because 251 to 254 are handled above.
    default:
      RaiseMalformedPacket();
  }
  // Comparing against len - pos cannot overflow, since pos <= len holds after the one-byte read.
  if (bytes > len - pos) RaiseMalformedPacket();
  std::uint64_t v = 0;
  // Bytes are little-endian and assembled from the highest one down; for example 252 followed by
  // 0x34 0x12 gives 0x1234 = 4660.
  for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | p[pos + i];
  pos += bytes;
  n = v;
  return true;
}

inline void SetNullValue(TMySqlBind& b) noexcept {
  b.IsNull = true;
  b.Offset = 0;
  b.Length = 0;
}

// The value of n bytes at pos, which then moves past it; a value that runs
// past the row is malformed.
inline void SetValue(TMySqlBind& b, std::size_t& pos, std::uint64_t n, std::size_t length) {
  // pos never exceeds length here, so the subtraction cannot wrap; the int32 casts hold because
  // callers reject rows longer than INT32_MAX.
  if (n > length - pos) RaiseMalformedPacket();
  b.IsNull = false;
  b.Offset = static_cast<std::int32_t>(pos);
  b.Length = static_cast<std::int32_t>(n);
  pos += static_cast<std::size_t>(n);
}

// One value of a column definition: its place in the payload (NULL reads
// as empty).
struct TValue {
  std::size_t Offset = 0;
  std::size_t Length = 0;
};

TValue ReadValue(const std::uint8_t* p, std::size_t len, std::size_t& pos) {
  std::uint64_t n = 0;
  // A NULL value yields an empty value at the current position, so Text gives an empty string.
  if (!ReadLength(p, len, pos, n)) return {pos, 0};
  if (n > len - pos) RaiseMalformedPacket();
  TValue v{pos, static_cast<std::size_t>(n)};
  pos += v.Length;
  return v;
}

std::string Text(const std::uint8_t* p, const TValue& v) {
  return std::string(reinterpret_cast<const char*>(p + v.Offset), v.Length);
}

std::uint32_t Le(const std::uint8_t* p, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool IsNumericField(std::uint8_t type, std::uint32_t length) noexcept {
  if (type == MYSQL_TYPE_YEAR) return true;
  // YEAR (13) is tested first because it lies above INT24 (9); DATE and everything after it,
  // including NEWDECIMAL, are not numeric.
  if (type > MYSQL_TYPE_INT24) return false;
  // DECIMAL (0) passes here; TIMESTAMP (7) counts only with display length 14 or 8.
  return type != MYSQL_TYPE_TIMESTAMP || length == 14 || length == 8;
}

TMySqlFieldInfo ParseFieldInfo(const std::uint8_t* payload, std::size_t length, bool protocol41, bool longFlag) {
  TMySqlFieldInfo f;
  std::size_t pos = 0;
  if (protocol41) {
    // The catalog is read only to move pos past it.
    ReadValue(payload, length, pos);  // catalog
    f.Database = Text(payload, ReadValue(payload, length, pos));
    f.Table = Text(payload, ReadValue(payload, length, pos));
    f.OrgTable = Text(payload, ReadValue(payload, length, pos));
    f.Name = Text(payload, ReadValue(payload, length, pos));
    f.OrgName = Text(payload, ReadValue(payload, length, pos));
    // Character set (2), length (4), type (1), flags (2), decimals (1).
    const TValue block = ReadValue(payload, length, pos);
    // The block must hold the 10 bytes read below; any extra bytes are ignored.
    if (block.Length < 10) RaiseMalformedPacket();
    const std::uint8_t* b = payload + block.Offset;
    f.CharsetNr = Le(b, 2);
    f.Length = Le(b + 2, 4);
    f.MyType = b[6];
    f.Flags = Le(b + 7, 2);
    f.Scale = b[9];
  } else {
    f.Table = Text(payload, ReadValue(payload, length, pos));
    f.Name = Text(payload, ReadValue(payload, length, pos));
    const TValue len = ReadValue(payload, length, pos);
    const TValue type = ReadValue(payload, length, pos);
    const TValue block = ReadValue(payload, length, pos);
    // These are the minimal sizes of the old-format values: a 3-byte length, a 1-byte type, and
    // flags plus decimals of 3 or 2 bytes.
    if (len.Length < 3 || type.Length < 1 || block.Length < (longFlag ? 3u : 2u)) RaiseMalformedPacket();
    f.Length = Le(payload + len.Offset, 3);
    f.MyType = payload[type.Offset];
    const std::uint8_t* b = payload + block.Offset;
    if (longFlag) {
      f.Flags = Le(b, 2);
      f.Scale = b[2];
    } else {
      f.Flags = b[0];
      f.Scale = b[1];
    }
    // The old format has no underlying table name, so the alias is copied.
    f.OrgTable = f.Table;
  }
  // NUM is added after parsing so that it applies to both formats.
  if (IsNumericField(f.MyType, f.Length)) f.Flags |= field_flag::NUM;
  return f;
}

void DecodeTextRow(const std::uint8_t* row, std::size_t length, TMySqlBind* binds, std::size_t count) {
  // Binds store int32 offsets, so a longer row could not be addressed.
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw EMySqlException(cr::NET_PACKET_TOO_LARGE);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count; ++i) {
    TMySqlBind& b = binds[i];
    if (pos >= length) RaiseMalformedPacket();
    // Fast path for one-byte lengths; otherwise pos has not moved, and ReadLength re-reads the
    // same byte as a prefix.
    std::uint64_t n = row[pos];
    if (n < 251) {
      ++pos;
    } else if (!ReadLength(row, length, pos, n)) {
      SetNullValue(b);
      continue;
    }
    SetValue(b, pos, n, length);
  }
  // Bytes left after the last column are malformed; with count 0 the row must be empty.
  if (pos != length) RaiseMalformedPacket();
}

std::size_t BinaryValueSize(std::uint8_t type) noexcept {
  switch (type) {
    case MYSQL_TYPE_TINY:
      return 1;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      return 2;
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_FLOAT:
      return 4;
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_LONGLONG:
      return 8;
    default:
      return 0;
  }
}

namespace {

// The lengths the protocol gives a date, date-time or time value.
bool TemporalLengthValid(std::uint8_t type, std::uint64_t n) noexcept {
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return n == 0 || n == 4 || n == 7 || n == 11;
    case MYSQL_TYPE_TIME:
      return n == 0 || n == 8 || n == 12;
    default:
      return true;
  }
}

}  // namespace

void DecodeBinaryRow(const std::uint8_t* row, std::size_t length, const std::uint8_t* types, TMySqlBind* binds,
                     std::size_t count) {
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw EMySqlException(cr::NET_PACKET_TOO_LARGE);
  // The bitmap holds count + 2 bits rounded up to bytes; for example count 6 gives 1 byte and
  // count 7 gives 2.
  const std::size_t bitmapBytes = (count + 9) / 8;
  if (length < 1 + bitmapBytes || row[0] != 0) RaiseMalformedPacket();
  const std::uint8_t* bitmap = row + 1;
  // Bits 0 and 1 are reserved; bits past the last column are padding.
  if (bitmap[0] & 3) RaiseMalformedPacket();
  // used is the number of meaningful bits in the last byte; for example count 7 gives used 1, so
  // bitmap[1] >> 1 must be 0.
  if (const std::size_t used = (count + 2) % 8; used != 0 && (bitmap[bitmapBytes - 1] >> used) != 0)
    RaiseMalformedPacket();
  std::size_t pos = 1 + bitmapBytes;
  for (std::size_t i = 0; i < count; ++i) {
    TMySqlBind& b = binds[i];
    const std::uint8_t type = types[i];
    b.MyType = type;
    const std::size_t bit = i + 2;
    std::uint64_t n = BinaryValueSize(type);
    // Column 6 is bit 8, which is byte 1, bit 0.
    bool isNull = (bitmap[bit >> 3] >> (bit & 7)) & 1;
    // Fixed-size types take their size from the type; others read a prefix, which may itself be
    // the NULL marker.
    if (!isNull && n == 0) {
      isNull = !ReadLength(row, length, pos, n);
      if (!isNull && !TemporalLengthValid(type, n)) RaiseMalformedPacket();
    }
    if (isNull)
      SetNullValue(b);
    else
      SetValue(b, pos, n, length);
  }
  if (pos != length) RaiseMalformedPacket();
}

// ---------------------------------------------------------------------------
// TRows

void TRows::Add(const std::uint8_t* row, std::size_t length) {
  // FEnds keeps cumulative end offsets, so Size is the difference from the previous row's end, and
  // Get is that end minus Size.
  FData.AppendBytes(row, length);
  FEnds.push_back(FData.Length());
}

void TRows::Clear() noexcept {
  // Memory is returned, not just emptied, since a result can hold many rows.
  FData.Release();
  FEnds.clear();
  FEnds.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// TMySqlResultSet

namespace {

const TMySqlFieldInfosRef& NoFieldInfos() {
  // A single shared empty list keeps ffields non-null, and every empty description list reuses it.
  static const TMySqlFieldInfosRef none = std::make_shared<const TMySqlFieldInfos>();
  return none;
}

TMySqlFieldInfosRef ShareFieldInfos(TMySqlFieldInfos&& fields) {
  return fields.empty() ? NoFieldInfos() : std::make_shared<const TMySqlFieldInfos>(std::move(fields));
}

}  // namespace

TMySqlResultSet::TMySqlResultSet(TMySqlSession& session)
    : TMySqlResultSet(&session, session.fieldCount, TMySqlFieldInfos()) {
  ffields = session.TakeFieldInfos();
  // The session now points back to this result; Detach or Finish undoes that link.
  session.status = msUseResult;
  session.SetResultSet(this);
}

TMySqlResultSet::TMySqlResultSet(TMySqlSession* session, int fieldCount, TMySqlFieldInfos fields, bool binary)
    : ffieldCount(fieldCount),
      ffields(ShareFieldInfos(std::move(fields))),
      fsession(session),
      FBinary(binary),
      FBind(static_cast<std::size_t>(std::max(fieldCount, 0))) {
  LUMO_ASSERT(session != nullptr && fieldCount >= 0);
  FProtocol41 = session->protocol41();
  if (binary) {
    LUMO_ASSERT(ffields->size() == static_cast<std::size_t>(fieldCount));
    FTypes.reserve(ffields->size());
    // The types are copied so that DecodeBinaryRow gets one contiguous array indexed by column.
    for (const TMySqlFieldInfo& f : *ffields) FTypes.push_back(f.MyType);
  }
}

std::unique_ptr<TMySqlResultSet> TMySqlResultSet::Metadata(TMySqlFieldInfos fields, bool protocol41) {
  // fsession stays null, and with an empty frows and feof set, Read returns false at once and
  // Clear never reaches FreeQuery.
  std::unique_ptr<TMySqlResultSet> r(new TMySqlResultSet());
  r->ffieldCount = static_cast<int>(fields.size());
  r->ffields = ShareFieldInfos(std::move(fields));
  r->FProtocol41 = protocol41;
  r->frows = std::make_unique<TRows>();
  r->feof = true;
  r->FBind.Binds.resize(r->ffields->size());
  return r;
}

void TMySqlResultSet::DecodeRow(const std::uint8_t* row, std::size_t length, TMySqlBind* binds) const {
  const auto count = static_cast<std::size_t>(ffieldCount);
  if (FBinary)
    DecodeBinaryRow(row, length, FTypes.data(), binds, count);
  else
    DecodeTextRow(row, length, binds, count);
}

TMySqlResultSet::~TMySqlResultSet() {
  // Clear can throw from FreeQuery, and a destructor must not let that escape.
  try {
    Clear();
  } catch (...) {
  }
}

std::int64_t TMySqlResultSet::RowCount() const noexcept {
  // Store mode counts buffered rows; use mode counts the rows ReadRow has received so far.
  return frows ? static_cast<std::int64_t>(frows->GetCount()) : frowCount;
}

void TMySqlResultSet::Detach() noexcept {
  // The session is unhooked only if it still points here, so a newer result of the same session is
  // left alone.
  if (fsession && fsession->ResultSet() == this) fsession->SetResultSet(nullptr);
  fsession = nullptr;
}

void TMySqlResultSet::Finish() noexcept {
  feof = true;
  frowBuffer = nullptr;
  frowLength = 0;
  Detach();
}

void TMySqlResultSet::FinishAfterError(const EMySqlException& e, bool atEnd) noexcept {
  // The session pointer is saved first because Finish nulls fsession through Detach.
  TMySqlSession* s = fsession;
  Finish();
  // Passes 0 when the end-of-data packet was already read, else 1.
  if (s) s->RecoverFromReadError(e, atEnd ? 0 : 1);
}

void TMySqlResultSet::ReadRows() {
  LUMO_ASSERT(fsession != nullptr);
  TMySqlSession& s = *fsession;
  TMySqlNet& net = s.Net();
  auto rows = std::make_unique<TRows>();
  frowIndex = 0;
  // Rows are checked as they arrive, so that fetching a stored row cannot
  // fail; a bad row is reported once the whole reply has been read.
  std::vector<TMySqlBind> check(static_cast<std::size_t>(ffieldCount));
  bool malformed = false;
  try {
    for (;;) {
      net.Receive();
      const std::uint8_t* p = net.Payload();
      const std::size_t n = net.PayloadLength();
      if (IsEofPacket(p, n)) {
        FAtEnd = true;
        const TMySqlEofPacket eof = ParseEofPacket(p, n);
        if (eof.HasStatus) {
          s.warningCount = eof.WarningCount;
          s.serverStatus = eof.ServerStatus;
        }
        break;
      }
      // After the first bad row, decoding stops but reading continues, so the whole reply is
      // drained from the connection.
      if (!malformed) {
        try {
          DecodeRow(p, n, check.data());
        } catch (const EMySqlException&) {
          malformed = true;
        }
      }
      // Each payload is copied into the row buffer; in use mode a payload lasts only until the
      // next read.
      rows->Add(p, n);
    }
  } catch (const EMySqlException& e) {
    FinishAfterError(e, FAtEnd);
    throw;
  } catch (...) {
    FinishAfterError(EMySqlException(cr::UNKNOWN_ERROR), FAtEnd);
    throw;
  }
  s.status = msReady;
  if (malformed) {
    // The local rows are dropped with this scope, so a malformed reply leaves a finished, empty
    // result.
    Finish();
    RaiseMalformedPacket();
  }
  frows = std::move(rows);
  // A result with no rows is at its end at once.
  feof = frows->GetCount() == 0;
  Detach();
}

bool TMySqlResultSet::ReadRow() {
  // fsession must be set; Read checks for it before calling.
  TMySqlSession& s = *fsession;
  TMySqlNet& net = s.Net();
  net.Receive();
  const std::uint8_t* p = net.Payload();
  const std::size_t n = net.PayloadLength();
  if (IsEofPacket(p, n)) {
    FAtEnd = true;
    const TMySqlEofPacket eof = ParseEofPacket(p, n);
    if (eof.HasStatus) {
      s.warningCount = eof.WarningCount;
      s.serverStatus = eof.ServerStatus;
    }
    s.status = msReady;
    Finish();
    return false;
  }
  // The row points into the connection's payload and stays valid until the next read.
  frowBuffer = p;
  frowLength = n;
  ++frowCount;
  return true;
}

bool TMySqlResultSet::Read(TMySqlBinds& bind) {
  // Without a current row the bind list points nowhere.
  bind.Buffer = nullptr;
  bind.BufferLength = 0;
  if (feof) return false;
  // A bind list of the wrong size raises NULL_POINTER (2028).
  if (bind.Binds.size() != static_cast<std::size_t>(ffieldCount)) throw EMySqlException(cr::NULL_POINTER);
  if (frows) {
    if (frowIndex >= frows->GetCount()) {
      feof = true;
      return false;
    }
    const std::uint8_t* row = frows->Get(frowIndex);
    const std::size_t n = frows->Size(frowIndex);
    ++frowIndex;
    try {
      DecodeRow(row, n, bind.Binds.data());
    } catch (...) {
      Finish();
      throw;
    }
    frowBuffer = row;
    frowLength = n;
    // feof turns true as soon as the last stored row is handed out, so the next Read returns false
    // early.
    feof = frowIndex >= frows->GetCount();
  } else {
    if (!fsession) {  // its connection was closed
      Finish();
      return false;
    }
    try {
      // At the end, ReadRow has already finished the result and set the session ready.
      if (!ReadRow()) return false;
      DecodeRow(frowBuffer, frowLength, bind.Binds.data());
    } catch (const EMySqlException& e) {
      FinishAfterError(e, FAtEnd);
      throw;
    } catch (...) {
      FinishAfterError(EMySqlException(cr::UNKNOWN_ERROR), FAtEnd);
      throw;
    }
  }
  bind.Buffer = frowBuffer;
  bind.BufferLength = frowLength;
  return true;
}

void TMySqlResultSet::Clear() {
  frowBuffer = nullptr;
  frowLength = 0;
  ffields = NoFieldInfos();
  if (frows) {
    frows.reset();
  } else if (fsession && !feof) {
    TMySqlSession* s = fsession;
    Finish();
    try {
      s->FreeQuery();
    } catch (const EMySqlException& e) {
      // On failure the session recovers as if the end-of-data packet had been read, and the error
      // propagates.
      s->RecoverFromReadError(e, 0);
      throw;
    }
  }
  // Covers stored and already finished results; Finish only resets fields and detaches, so
  // repeating it is harmless.
  Finish();
}

}  // namespace lumo
