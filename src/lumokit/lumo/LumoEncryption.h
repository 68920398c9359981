// The front's field encryption: TLumoEncryptor is the encryptor an
// application places beside its front data sets (TKxEncryptor, nothing
// added), and TLumoEncryption the Encryption settings of a front data set,
// whose Encryptor is a TLumoEncryptor. An encryptor of the base class set
// through the component layer still works; Encryptor() then answers
// nullptr here and the base's Encryptor() has it.
#pragma once

#include <lumokit/components/DAEncryption.h>
#include <lumokit/encryption/KxEncryption.h>

namespace lumo {

class TLumoEncryptor : public TKxEncryptor {
 public:
  std::string ClassName() const override { return "TLumoEncryptor"; }
};

class TLumoEncryption : public TDAEncryption {
 public:
  using TDAEncryption::TDAEncryption;
  TLumoEncryptor* Encryptor() const noexcept { return dynamic_cast<TLumoEncryptor*>(TDAEncryption::Encryptor()); }
  void SetEncryptor(TLumoEncryptor* value) { TDAEncryption::SetEncryptor(value); }
};

}  // namespace lumo
