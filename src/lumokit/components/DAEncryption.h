// TDAEncryption: a data set's field-encryption settings, the encryptor and
// the list of encrypted fields. It hands the provider record set the
// encryptor's methods (bound to each field's table and column), answers
// whether the current row's value of a field was decrypted, and rewrites
// the existing rows of its data set so that they become encrypted
// (EncryptDataSet, all rows in one transaction).
//
// Decisions:
// - The encryptor is not owned: the data set asks for its free
//   notification and clears the reference (and the record set's methods)
//   when it goes.
// - EncryptDataSet never writes back a value it could not read. A value
//   skipped (ihSkipData) or kept unverified (ihIgnoreError) looks like any
//   other value once fetched, so the operation runs with the encryptor's
//   action set to ihFail, and rows fetched earlier under another action are
//   read again first (a refresh, which fails before anything is written);
//   a value that does not read then stops the operation and everything is
//   rolled back.
// - Ending the transaction ends the data sets working in it (the
//   connection component's rule), so EncryptDataSet opens its data set
//   again afterwards and returns to the row it started on, after a failure
//   too (the row being edited is cancelled and everything rolled back).
#pragma once

#include <string>

#include <lumokit/access/KxAccessRecordSet.h>
#include <lumokit/encryption/KxEncryption.h>

namespace lumo {

class TCustomDADataSet;

class TDAEncryption {
 public:
  explicit TDAEncryption(TCustomDADataSet* owner) : FOwner(owner) {}
  TDAEncryption(const TDAEncryption&) = delete;
  TDAEncryption& operator=(const TDAEncryption&) = delete;
  virtual ~TDAEncryption() = default;

  TKxEncryptor* Encryptor() const noexcept { return FEncryptor; }
  // Closes the data set, moves the destruction notice to the new encryptor
  // and passes it to the record set.
  void SetEncryptor(TKxEncryptor* value);
  const std::string& Fields() const noexcept { return FFields; }
  // Requires a closed data set.
  void SetFields(const std::string& value);
  // Copies encryptor and fields.
  virtual void Assign(const TDAEncryption& source);

  // The current row's "decrypted" bit of a field; false without a record
  // set, such a field or a current row.
  bool IsFieldEncrypted(const std::string& fieldName);
  bool IsFieldEncrypted(int fieldNo);
  // Rewrites every row so that the listed fields are stored encrypted.
  void EncryptDataSet();

  // The methods a record set gives its encrypted fields (empty without an
  // encryptor).
  TFieldEncryptor FieldEncryptor() const;
  // The encryptor is being destroyed.
  void EncryptorRemoved();

 private:
  // EncryptTable frees its data set afterwards: it is not opened again.
  friend class TCustomDAConnection;
  void EncryptRows(bool keepOpen);

  TCustomDADataSet* FOwner;
  TKxEncryptor* FEncryptor = nullptr;
  std::string FFields;
};

}  // namespace lumo
