// TLumoDump: the dump component of the front. It takes the dump processor
// its connection's provider names (the MySQL one for "MySQL") with the
// provider's dump options from its specific options ("MySQL.HexBlob=True"),
// restores through a TLumoScript, keeps its table names as text and writes
// a header comment.
//
// Decisions:
// - TableNames is the names joined by ";"; setting it splits at ";" and ","
//   outside back-quotes, each name kept as written (quotes and all).
// - The specific options are applied to the processor when it is made and
//   again before a backup when they changed since; properties not in the
//   option list (BackupData) keep what SetProp gave them.
// - The header names the library, the server version and the database and
//   the time of the backup in UTC.
#pragma once

#include <memory>
#include <string>

#include <lumokit/dump/DADump.h>
#include <lumokit/lumo/Lumo.h>

namespace lumo {

class TLumoDump : public TDADump {
 public:
  TLumoDump();
  std::string ClassName() const override { return "TLumoDump"; }
  TSpecificOptionsList& SpecificOptions() noexcept { return FSpecificOptions.Values(); }
  // The connection as a front connection (nullptr for none or another kind).
  TLumoConnection* LumoConnection() const;

 protected:
  TDADumpProcessorClass GetProcessorClass() override;
  std::string GetTableNames() override;
  void SetTableNamesImpl(const std::string& value) override;
  std::unique_ptr<TDAScript> CreateScript() override;
  TDAConnectionUse BeginConnection() override;
  std::string GenerateHeader() override;
  void ProcessorCreated(TDADumpProcessor& processor) override;

 private:
  void ApplySpecificOptions(TDADumpProcessor& processor);

  TSpecificOptionsHolder FSpecificOptions;
};

}  // namespace lumo
