// TKxEncryptor: the encryptor of chosen columns. It holds the cipher, the
// key or password, the header mode, the hash and what to do with a value
// whose check fails, and turns plain bytes into a stored value (Encrypt) and
// back (Decrypt, in place) in the forms the columns hold: 8-bit or UTF-16
// hexadecimal text, bytes, or a large object read piece by piece.
//
// Stored formats:
// - The classic format (Triple DES, Blowfish, AES-128/192/256, CAST-128,
//   RC4): with a header, the 16-byte tag KEY_GUID, an 8-byte IV, then the
//   CBC-encrypted marker 0xBAADF00D, the plaintext length (32-bit little
//   endian), the plaintext and random fill, then (ehTagAndHash) the SHA-1 or
//   MD5 hash of the plaintext; without a header (ehNone), the plaintext
//   encrypted with a zero IV.
// - The authenticated format (eaXChaCha20Poly1305): the 16-byte tag
//   AEAD_TAG, a random 24-byte nonce, the plaintext length (32-bit little
//   endian), the XChaCha20-Poly1305 ciphertext and its 16-byte tag. The
//   associated data is the 44 bytes before the ciphertext followed by the
//   column binding (ColumnBinding: the table and column names), so a value
//   moved into another column does not read. DataHeader and HashAlgorithm do
//   not apply to it. Text (the dtString and dtWideString forms) is stored as
//   UTF-8, whatever form a column is read in.
// Both tags can sit in one column: every encryptor reads both formats.
// Classic values are read with EncryptionAlgorithm, or with LegacyAlgorithm
// while EncryptionAlgorithm is the authenticated mode.
//
// Security notes and decisions:
// - The hash of ehTagAndHash is the hash of the PLAINTEXT, stored in clear.
//   Anyone who can read the column can test guesses (a PIN, a birth date, a
//   yes/no value) against it without the key. The format is kept because
//   stored data relies on it; new data should use eaXChaCha20Poly1305,
//   whose tag depends on the key.
// - IVs, fill bytes and nonces come from OpenSSL's CSPRNG (RAND_bytes).
// - RC4 restarts its key stream for every value, so two RC4 values XOR to
//   the XOR of their plaintexts. RC4 values are still read; writing one
//   raises unless AllowInsecureRC4 is set (false by default).
// - Hexadecimal text is decoded strictly: an odd length or a character
//   outside 0-9, a-f, A-F after the tag is "Invalid encrypted data size".
//   The stored length is read unsigned and must fit the data.
// - A plaintext of odd length read in the UTF-16 form is refused with
//   EInvalidEncData ("Encrypted data is corrupt - Odd length of UTF-16
//   text") instead of giving half a character.
// - The password key of the authenticated mode is Argon2id (libsodium's
//   crypto_pwhash, moderate limits by default). Its salt is stored with the
//   encryptor's settings (the Salt property, 16 bytes), not in each value:
//   deriving costs a fraction of a second and much memory, so it is done
//   once per password, salt and limits, on first use, and a password
//   without a salt raises "Salt is not defined ..." (NewSalt makes one; it
//   must be kept with the password, as the limits must). A key set with
//   SetKey must be 32 bytes for the authenticated mode.
// - With ihIgnoreError a value whose authenticated tag fails gives its
//   unverified plaintext; ihSkipData gives no value; ihFail raises
//   EInvalidHash.
// - Setting Password to '' forgets the key material without preparing the
//   cipher (no error until the next use).
// - A large object is decrypted in place piece by piece in the classic
//   format; an authenticated value is joined into one piece first.
// - Encrypt and Decrypt keep state in the encryptor: one encryptor must not
//   be used by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <lumokit/core/Component.h>
#include <lumokit/core/SysUtils.h>
#include <lumokit/core/Variant.h>

namespace lumo {

class TBlob;
class TKxBlobData;
class TKxCipher;

enum TKxEncDataHeader : std::uint8_t { ehTagAndHash = 0, ehTag = 1, ehNone = 2 };
enum TKxEncryptionAlgorithm : std::uint8_t {
  eaTripleDES = 0,
  eaBlowfish = 1,
  eaAES128 = 2,
  eaAES192 = 3,
  eaAES256 = 4,
  eaCast128 = 5,
  eaRC4 = 6,
  eaXChaCha20Poly1305 = 7,
};
enum TKxHashAlgorithm : std::uint8_t { haSHA1 = 0, haMD5 = 1 };
enum TKxInvalidHashAction : std::uint8_t { ihFail = 0, ihSkipData = 1, ihIgnoreError = 2 };

class EInvalidEncData : public Exception {
 public:
  EInvalidEncData() : Exception("Encrypted data is corrupt - Invalid encrypted data") {}
  using Exception::Exception;
};

class EInvalidHash : public Exception {
 public:
  EInvalidHash() : Exception("Encrypted data is corrupt - Invalid hash") {}
};

inline constexpr int IV_LEN = 8;
inline constexpr int INTERNAL_HEADER_LEN = 8;
inline constexpr int KEY_GUID_LEN = 16;
// {29E544C5-9C2C-A542-B94F-E27912702901} in stored order.
inline constexpr std::uint8_t KEY_GUID[KEY_GUID_LEN] = {0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C, 0x42, 0xA5,
                                                        0xB9, 0x4F, 0xE2, 0x79, 0x12, 0x70, 0x29, 0x01};
// The tag of the authenticated format.
inline constexpr std::uint8_t AEAD_TAG[KEY_GUID_LEN] = {0xD4, 0x93, 0x1E, 0x6B, 0x57, 0x0F, 0x8A, 0x4C,
                                                        0x9E, 0x21, 0x5A, 0x7C, 0x3D, 0x48, 0xB0, 0xF6};
inline constexpr int AEAD_NONCE_LEN = 24;
inline constexpr int AEAD_KEY_LEN = 32;
inline constexpr int AEAD_MAC_LEN = 16;
// Tag, nonce and length: the bytes before the ciphertext.
inline constexpr int AEAD_HEADER_LEN = KEY_GUID_LEN + AEAD_NONCE_LEN + 4;
inline constexpr int AEAD_SALT_LEN = 16;

// The encryptor's two operations as the record set and the parameters call
// them (Encrypt: plain bytes to the stored form `dataType`; Decrypt: in
// place, true when the value was decrypted).
using TKxEncryptMethod = std::function<Variant(const void* data, std::uint16_t dataType, std::int64_t& size)>;
using TKxDecryptMethod = std::function<bool(void* data, std::uint16_t dataType, std::int64_t& size)>;

class TKxEncryptor : public TComponent {
 public:
  TKxEncryptor();
  ~TKxEncryptor() override;
  std::string ClassName() const override { return "TKxEncryptor"; }

  // ---- published properties
  TKxEncDataHeader DataHeader() const noexcept { return FDataHeader; }
  void SetDataHeader(TKxEncDataHeader value) noexcept { FDataHeader = value; }
  TKxEncryptionAlgorithm EncryptionAlgorithm() const noexcept { return FEncryptionAlgorithm; }
  void SetEncryptionAlgorithm(TKxEncryptionAlgorithm value);
  TKxHashAlgorithm HashAlgorithm() const noexcept { return FHashAlgorithm; }
  void SetHashAlgorithm(TKxHashAlgorithm value) noexcept { FHashAlgorithm = value; }
  TKxInvalidHashAction InvalidHashAction() const noexcept { return FInvalidHashAction; }
  void SetInvalidHashAction(TKxInvalidHashAction value) noexcept { FInvalidHashAction = value; }
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(const std::string& value);
  // The cipher of classic values while EncryptionAlgorithm is the
  // authenticated mode (eaBlowfish by default).
  TKxEncryptionAlgorithm LegacyAlgorithm() const noexcept { return FLegacyAlgorithm; }
  void SetLegacyAlgorithm(TKxEncryptionAlgorithm value);
  // Writing RC4 values (false: refused, see the unit comment).
  bool AllowInsecureRC4() const noexcept { return FAllowInsecureRC4; }
  void SetAllowInsecureRC4(bool value) noexcept { FAllowInsecureRC4 = value; }
  // The Argon2id salt and limits of a password in the authenticated mode.
  const std::vector<std::uint8_t>& Salt() const noexcept { return FSalt; }
  // Empty or AEAD_SALT_LEN bytes ("Salt must be 16 bytes").
  void SetSalt(const std::vector<std::uint8_t>& value);
  std::uint64_t PasswordOpsLimit() const noexcept { return FOpsLimit; }
  void SetPasswordOpsLimit(std::uint64_t value);
  std::size_t PasswordMemLimit() const noexcept { return FMemLimit; }
  void SetPasswordMemLimit(std::size_t value);
  // A new random salt.
  static std::vector<std::uint8_t> NewSalt();

  // ---- key
  // Stores the key, clears the password and prepares the cipher at once (a
  // key of illegal length fails here).
  void SetKey(const void* key, int count);
  void SetKey(const std::vector<std::uint8_t>& key, int offset, int count);

  // ---- values
  // Encrypts `size` plain bytes into the form `dataType` (dtString: upper-
  // case hexadecimal 8-bit text, dtWideString: the same as UTF-16, dtBytes:
  // a byte array); `size` receives the result's length (bytes, or
  // hexadecimal characters). `binding` is the column binding of the
  // authenticated mode.
  Variant Encrypt(const void* data, std::uint16_t dataType, std::int64_t& size, std::string_view binding = {});
  // Decrypts in place: dtString (8-bit hexadecimal text of `size`
  // characters, or up to a zero), dtWideString (UTF-16 of `size` bytes, or
  // up to a zero), dtBytes (`size` bytes), dtBlob (`data` is a TBlob). True
  // when the value was decrypted; a value without a tag is left as it is
  // (false, size its length). `size` receives the plaintext length.
  bool Decrypt(void* data, std::uint16_t dataType, std::int64_t& size, std::string_view binding = {});

  // The associated data that binds a value to a column: table and column
  // names in lower case, joined by a zero byte.
  static std::string ColumnBinding(std::string_view table, std::string_view column);

 protected:
  // SHA-1 of the password's UTF-16LE bytes followed by its MD5 (36 bytes).
  void Password2Key();
  // Makes and keys the cipher of classic values (RC4 afresh every time).
  void CheckEncryptor();

 private:
  friend struct TKxEncryptorUtils;
  class THash;
  TKxEncryptionAlgorithm ClassicAlgorithm() const noexcept;
  int HashLength() const;
  const std::vector<std::uint8_t>& AeadKey();
  Variant EncryptClassic(const std::uint8_t* data, std::size_t n, std::uint16_t dataType, std::int64_t& size);
  Variant EncryptAead(const std::uint8_t* data, std::size_t n, std::uint16_t dataType, std::int64_t& size,
                      std::string_view binding);
  bool DecryptBuffer(std::uint8_t* data, std::int64_t& size, std::uint16_t dataType, std::string_view binding);
  bool DecryptClassic(std::uint8_t* data, std::int64_t& size, std::uint16_t dataType);
  bool DecryptAead(std::uint8_t* data, std::int64_t& size, std::uint16_t dataType, std::string_view binding);
  bool DecryptBlob(TBlob& blob, std::int64_t& size, std::string_view binding);
  bool DecryptBlobPieces(TKxBlobData& blob, std::int64_t& size);
  // True when the hash check passes or the action keeps the value; false
  // for ihSkipData; raises for ihFail.
  bool HashFailed();
  void DropCipher() noexcept;
  void WipeKeys() noexcept;

  TKxEncDataHeader FDataHeader = ehTagAndHash;
  TKxEncryptionAlgorithm FEncryptionAlgorithm = eaBlowfish;
  TKxHashAlgorithm FHashAlgorithm = haSHA1;
  TKxInvalidHashAction FInvalidHashAction = ihFail;
  TKxEncryptionAlgorithm FLegacyAlgorithm = eaBlowfish;
  bool FAllowInsecureRC4 = false;
  std::unique_ptr<TKxCipher> FEncryptor;
  std::unique_ptr<THash> FHashSHA1, FHashMD5;
  THash* FHash = nullptr;
  std::string FPassword;
  std::vector<std::uint8_t> FKeyFromPassword;
  std::vector<std::uint8_t> FKey;
  std::uint8_t FTmpBuffer[32] = {};
  // The authenticated mode's password key, derived on first use.
  std::vector<std::uint8_t> FSalt;
  std::uint64_t FOpsLimit;
  std::size_t FMemLimit;
  std::vector<std::uint8_t> FAeadKey;
  // Scratch of the authenticated mode: associated data, UTF-16 text.
  std::string FAd;
  std::u16string FWide;
  // Cleared by the destructor: methods handed out refuse to run afterwards.
  std::shared_ptr<TKxEncryptor*> FLife;
};

// The encryptor's methods bound to it (and to a column); they raise
// "Encryptor is not defined" once the encryptor is destroyed.
struct TKxEncryptorUtils {
  using TBinder = std::function<void(const std::string& binding, TKxEncryptMethod& encrypt, TKxDecryptMethod& decrypt)>;
  static TKxEncryptMethod Encryptor(TKxEncryptor& encryptor, std::string binding = {});
  static TKxDecryptMethod Decryptor(TKxEncryptor& encryptor, std::string binding = {});
  // Makes both methods for a binding (raises once the encryptor is gone).
  static TBinder Binder(TKxEncryptor& encryptor);
};

}  // namespace lumo
