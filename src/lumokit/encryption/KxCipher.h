// The block ciphers of field encryption: Triple DES, Blowfish, AES, CAST-128
// and RC4 behind one class, chained as CBC with a tail rule so that a
// ciphertext is exactly as long as its plaintext. The block operations are
// OpenSSL's; TKxCipher adds the key-length rules, the IV buffer and the
// chaining.
//
// Decisions:
// - Blowfish, CAST-128 and RC4 live in OpenSSL 3's legacy provider. It is
//   loaded once, into a library context of its own (so that the rest of the
//   process keeps OpenSSL's default provider set); a system without the
//   module gets a clear error naming it when such a cipher is keyed.
// - The IV buffer is apart from the chaining feedback: SetIV fills the first
//   bytes of a block-sized buffer that keying wipes to zeros, and every
//   chain (Reset, SetIV) starts from that buffer, so values encrypt and
//   decrypt independently of each other.
// - Encrypt and Decrypt continue the current chain: every call but the last
//   of a chain passes whole blocks; a call whose length is not a multiple
//   of the block size ends with the tail (the last k bytes XORed with the
//   first k bytes of the encryption of the feedback block).
// - OpenSSL's CBC contexts are keyed once and never given an IV again (a
//   parameter search per value): each keeps chaining from the last block it
//   saw, and the first block of a value is corrected by that block XOR the
//   value's feedback.
// - RC4 is a stream: its "block operation" XORs 32 bytes with the next 32
//   bytes of its key stream, chained like the others. Keying restarts the
//   key stream.
// - Triple DES takes 16 bytes (two keys) or 24 bytes (three keys); AES 16,
//   24 or 32 bytes. Key material is wiped when a cipher is re-keyed or
//   destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumo {

class TKxCipher {
 public:
  TKxCipher(const TKxCipher&) = delete;
  TKxCipher& operator=(const TKxCipher&) = delete;
  virtual ~TKxCipher();

  virtual std::string ClassName() const = 0;
  // Bytes of one block (32 for RC4, the unit of its chaining).
  int BlockSize() const noexcept { return FBlockSize; }
  // Legal key lengths in bytes: MinKeySize..MaxKeySize in steps of KeyStep.
  int MinKeySize() const noexcept { return FMinKey; }
  int MaxKeySize() const noexcept { return FMaxKey; }
  int KeyStep() const noexcept { return FKeyStep; }
  int DefaultKeySize() const noexcept { return FDefaultKey; }
  bool Initialized() const noexcept { return FInitialized; }

  // Keys the cipher and wipes the IV buffer. A length outside the legal
  // sizes raises "Length from Encryption key is invalid.\r\nKeysize for %s
  // must be %d-%d bytes".
  void Init(const std::uint8_t* key, std::size_t size);
  // Fills the first `size` bytes of the IV buffer (the rest stays) and
  // restarts the chain. 0 bytes or more than a block: "Invalid
  // Initialization Vector".
  void SetIV(const std::uint8_t* iv, std::size_t size);
  // Restarts the chain at the IV buffer.
  void Reset();
  // CBC with the tail rule, in place, continuing the current chain.
  void Encrypt(std::uint8_t* data, std::size_t size);
  void Decrypt(std::uint8_t* data, std::size_t size);

 protected:
  TKxCipher(int blockSize, int minKey, int maxKey, int keyStep, int defaultKey);
  virtual void DoInit(const std::uint8_t* key, std::size_t size) = 0;
  // CBC over whole blocks in place; `feedback` (one block) is the chaining
  // value on entry and the last ciphertext block on return.
  virtual void EncryptBlocks(std::uint8_t* data, std::size_t size, std::uint8_t* feedback) = 0;
  virtual void DecryptBlocks(std::uint8_t* data, std::size_t size, std::uint8_t* feedback) = 0;
  // One block encrypted on its own (the tail's key block).
  virtual void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) = 0;
  // Raises "%s is not initialized. Set Key first" for an unkeyed cipher.
  void CheckInitialized() const;

 private:
  void Tail(std::uint8_t* data, std::size_t size);

  int FBlockSize, FMinKey, FMaxKey, FKeyStep, FDefaultKey;
  bool FInitialized = false;
  std::vector<std::uint8_t> FIV;        // the IV buffer
  std::vector<std::uint8_t> FFeedback;  // the chain's current value
  std::vector<std::uint8_t> FScratch;   // one block
};

// The ciphers by name: "TKxCipherTripleDES", "TKxCipherBlowfish",
// "TKxCipherAES", "TKxCipherCast128", "TKxCipherRC4".
std::unique_ptr<TKxCipher> CreateTripleDESCipher();
std::unique_ptr<TKxCipher> CreateBlowfishCipher();
std::unique_ptr<TKxCipher> CreateAESCipher();
std::unique_ptr<TKxCipher> CreateCast128Cipher();
std::unique_ptr<TKxCipher> CreateRC4Cipher();

}  // namespace lumo
