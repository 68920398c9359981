// The front's script: its command and its provider's processor class.
#include <lumokit/lumo/LumoScript.h>

#include <lumokit/lumo/LumoProvider.h>

namespace lumo {

// The command is created while the script is being constructed.
TLumoScript::TLumoScript() { RecreateCommand(); }

TLumoConnection* TLumoScript::LumoConnection() const { return dynamic_cast<TLumoConnection*>(Connection()); }

TDAScriptProcessorClass TLumoScript::GetProcessorClass() {
  // The provider is consulted only when a provider is named; a null class from it falls back to
  // the base class.
  if (TLumoConnection* c = LumoConnection(); c && !c->ProviderName().empty())
    if (TDAScriptProcessorClass cls = c->Provider().GetScriptProcessorClass()) return cls;
  return TDAScript::GetProcessorClass();
}

std::unique_ptr<TCustomDASQL> TLumoScript::CreateCommand() {
  auto command = std::make_unique<TLumoSQL>();
  // EnableLumoSQL is turned off, so each statement reaches the server without escape expansion.
  command->SetEnableLumoSQL(false);
  return command;
}

}  // namespace lumo
