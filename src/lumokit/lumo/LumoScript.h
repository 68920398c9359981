// TLumoScript: the script executor of the front. It runs its statements
// through a TLumoSQL and takes the script processor its connection's provider
// names (the MySQL one for "MySQL"), so a script follows the dialect of the
// server it runs on.
//
// Decisions:
// - The command sends each statement as it stands: the front's escape
//   expansion (EnableLumoSQL) is off for it.
// - Without a connection (or a provider that names no processor) the class
//   given with SetProcessorClass is used; none at all is "Must be overrided".
#pragma once

#include <memory>
#include <string>

#include <lumokit/script/DAScript.h>
#include <lumokit/lumo/Lumo.h>

namespace lumo {

class TLumoScript : public TDAScript {
 public:
  TLumoScript();
  std::string ClassName() const override { return "TLumoScript"; }
  // The connection as a front connection (nullptr for none or another kind).
  TLumoConnection* LumoConnection() const;

 protected:
  TDAScriptProcessorClass GetProcessorClass() override;
  std::unique_ptr<TCustomDASQL> CreateCommand() override;
};

}  // namespace lumo
