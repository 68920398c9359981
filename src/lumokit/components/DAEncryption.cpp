/*
 * Keeps a data set's encryption settings in step with its provider record set, and rewrites
 * existing rows so they become encrypted. The setters push the encryptor's methods and the field
 * list to the record set whenever one exists, and IsFieldEncrypted reads per-row bits back from
 * it. EncryptRows walks every row under a strict invalid-hash action and posts each data field
 * back with UpdateAllFields on. It then applies and commits in the update transaction, rolling
 * everything back on failure. On every path it restores the option, the row position and control
 * updates.
 */
#include <lumokit/components/DAEncryption.h>

#include <lumokit/components/DADataSet.h>
#include <lumokit/components/DATransaction.h>
#include <lumokit/core/Format.h>
#include <lumokit/dataset/DB.h>

namespace lumo {

void TDAEncryption::SetEncryptor(TKxEncryptor* value) {
  // An unchanged encryptor returns before the owner is closed, so assigning the same one again
  // keeps the data set open.
  if (value == FEncryptor) return;
  // Closing first means no open cursor keeps reading with the old encryptor's methods. The free
  // notification then moves to the new encryptor, so EncryptorRemoved runs when that one is
  // destroyed.
  if (FOwner) {
    FOwner->Close();
    if (FEncryptor) FOwner->RemoveFreeNotification(*FEncryptor);
    if (value) FOwner->FreeNotification(*value);
  }
  FEncryptor = value;
  // Without a record set nothing is passed here; a null value passes an empty set of methods.
  if (FOwner && FOwner->IRecordSet()) FOwner->IRecordSet()->SetEncryptor(FieldEncryptor());
}

void TDAEncryption::SetFields(const std::string& value) {
  if (value == FFields) return;
  // CheckInactive raises while the data set is open, before the field list changes.
  if (FOwner) FOwner->CheckInactive();
  FFields = value;
  if (FOwner && FOwner->IRecordSet()) FOwner->IRecordSet()->SetProp(prEncryptedFields, FFields);
}

void TDAEncryption::Assign(const TDAEncryption& source) {
  // Going through the setters keeps their rules: the owner is closed for a new encryptor and must
  // be inactive for a new field list.
  SetEncryptor(source.FEncryptor);
  SetFields(source.FFields);
}

void TDAEncryption::EncryptorRemoved() {
  FEncryptor = nullptr;
  // Unlike SetEncryptor, the data set is not closed here; only the dead reference and the record
  // set's methods are dropped.
  if (FOwner && FOwner->IRecordSet()) FOwner->IRecordSet()->SetEncryptor({});
}

TFieldEncryptor TDAEncryption::FieldEncryptor() const {
  TFieldEncryptor result;
  if (!FEncryptor) return result;
  TKxEncryptor& encryptor = *FEncryptor;
  result.Encrypt = TKxEncryptorUtils::Encryptor(encryptor);
  result.Decrypt = TKxEncryptorUtils::Decryptor(encryptor);
  // The binder is captured by value, so the method stays usable after this call returns. Each call
  // binds one table and column to its encrypt and decrypt methods.
  result.ForColumn = [bind = TKxEncryptorUtils::Binder(encryptor)](const std::string& table, const std::string& column,
                                                                  TEncryptionMethod& encrypt,
                                                                  TDecryptionMethod& decrypt) {
    bind(TKxEncryptor::ColumnBinding(table, column), encrypt, decrypt);
  };
  return result;
}

bool TDAEncryption::IsFieldEncrypted(const std::string& fieldName) {
  TKxRecordSet* rs = FOwner ? FOwner->IRecordSet() : nullptr;
  if (!rs) return false;
  TFieldDesc* desc = rs->FindField(fieldName);
  return desc && IsFieldEncrypted(desc->FieldNo());
}

bool TDAEncryption::IsFieldEncrypted(int fieldNo) {
  TKxRecordSet* rs = FOwner ? FOwner->IRecordSet() : nullptr;
  // The bit lives in the active row buffer, so a closed or empty data set has nothing to read and
  // answers false.
  if (!rs || !FOwner->Active() || FOwner->IsEmpty()) return false;
  return rs->GetEncryptBit(fieldNo, FOwner->ActiveBuffer());
}

namespace {

// Restores the encryptor's action when the operation ends.
struct TActionScope {
  TKxEncryptor& Encryptor;
  TKxInvalidHashAction Saved;
  // The destructor runs on normal exit and on exceptions alike, so the encryptor never keeps
  // ihFail once EncryptRows ends.
  ~TActionScope() { Encryptor.SetInvalidHashAction(Saved); }
};

}  // namespace

void TDAEncryption::EncryptDataSet() { EncryptRows(true); }

void TDAEncryption::EncryptRows(bool keepOpen) {
  TCustomDADataSet& ds = *FOwner;
  if (!ds.Active() || ds.State() != dsBrowse) DatabaseError(Format("DataSet must be in the %s state", {"dsBrowse"}));
  if (ds.CachedUpdates() && ds.UpdatesPending()) DatabaseError("DataSet must not have pending updates");
  if (!FEncryptor) DatabaseError("Encryptor is not defined");
  // A list made only of separators and whitespace counts as empty.
  if (FFields.find_first_not_of(" \t\r\n,;") == std::string::npos)
    DatabaseError("Fields for encryption are not defined");

  // Values read under a forgiving action may hide values that did not read:
  // they are read again strictly before anything is written.
  TActionScope action{*FEncryptor, FEncryptor->InvalidHashAction()};
  // When the action already is ihFail, the rows on hand were read strictly and no refresh is
  // needed.
  if (action.Saved != ihFail) {
    FEncryptor->SetInvalidHashAction(ihFail);
    ds.Refresh();
  }

  const TBookmark bookmark = ds.GetBookmark();
  const int recNo = ds.RecNo();
  ds.DisableControls();
  TDADataSetOptions& options = ds.Options();
  const bool updateAllFields = options.UpdateAllFields();
  // With UpdateAllFields on, the posted update sends every field and not only changed ones, so
  // values written back unchanged still go to the server.
  options.SetUpdateAllFields(true);
  TCustomDAConnection* connection = ds.UsedConnection();
  TDATransaction* transaction = ds.UsedUpdateTransaction();
  // Ending the transaction ends the data sets that work in it: the data set
  // is opened again on its row.
  auto restore = [&](bool failed) {
    options.SetUpdateAllFields(updateAllFields);
    try {
      // A bookmark that no longer resolves leaves the data set wherever it is. If the data set was
      // closed, reopening it and moving by recNo - 1 returns to the row by position: starting on
      // row 5 moves forward 4.
      if (ds.Active()) {
        if (!bookmark.empty() && ds.BookmarkValid(bookmark)) ds.GotoBookmark(bookmark);
      } else if (keepOpen) {
        ds.Open();
        if (recNo > 1) ds.MoveBy(recNo - 1);
      }
    } catch (...) {
      // EnableControls is called exactly once on every path, balancing the DisableControls above.
      ds.EnableControls();
      if (!failed) throw;  // after a failure its own error is the one to report
      return;
    }
    ds.EnableControls();
  };
  try {
    bool started = false;
    if (transaction && !transaction->Active()) {
      transaction->StartTransaction();
      started = true;
    }
    // Commit and Rollback end the transaction. The retaining forms are used only when the caller's
    // transaction was already active on a connection that supports several transactions, so that
    // transaction stays open.
    const bool plainCommit = !connection || !connection->IsMultipleTransactionsSupported() || started;
    try {
      ds.First();
      while (!ds.Eof()) {
        ds.Edit();
        for (int i = 0; i < ds.Fields().Count(); ++i) {
          TField& field = ds.Fields()[i];
          if (field.FieldKind() != fkData || field.ReadOnly()) continue;
          // Null or empty values are cleared rather than assigned. Any other value is written back
          // unchanged through the field, so the post writes it again.
          const Variant value = field.Value();
          if (value.IsNullOrEmpty())
            field.Clear();
          else
            field.SetValue(value);
        }
        ds.Post();
        ds.Next();
      }
      // In cached-updates mode the posts only change the cache. ApplyUpdates sends them before the
      // commit, and CommitUpdates clears the cache only after the commit succeeded.
      if (ds.CachedUpdates()) ds.ApplyUpdates();
      if (transaction) {
        if (plainCommit)
          transaction->Commit();
        else
          transaction->CommitRetaining();
      }
      if (ds.CachedUpdates() && ds.Active()) ds.CommitUpdates();
    } catch (...) {
      // Cleanup runs in this order: the open edit is cancelled, cached changes are dropped, and
      // the transaction is rolled back if still active. The error then propagates to
      // restore(true).
      if (ds.State() == dsEdit || ds.State() == dsInsert) ds.Cancel();
      if (ds.CachedUpdates() && ds.Active()) ds.CancelUpdates();
      if (transaction && transaction->Active()) {
        if (plainCommit)
          transaction->Rollback();
        else
          transaction->RollbackRetaining();
      }
      throw;
    }
  } catch (...) {
    restore(true);
    throw;
  }
  restore(false);
}

}  // namespace lumo
