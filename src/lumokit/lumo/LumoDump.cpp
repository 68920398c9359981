// The front's dump: its provider's processor and options, its script, its
// table-name text and header.
#include <lumokit/lumo/LumoDump.h>

#include <chrono>
#include <ctime>

#include <lumokit/core/FormatSettings.h>
#include <lumokit/core/LumoKitVersion.h>
#include <lumokit/lumo/LumoProvider.h>
#include <lumokit/lumo/LumoScript.h>

namespace lumo {

// The holder is given a callback rather than a fixed name, so option names are resolved against
// whatever connection is set at the time; with no front connection it yields an empty provider
// name.
TLumoDump::TLumoDump()
    : FSpecificOptions([this] {
        TLumoConnection* c = LumoConnection();
        return c ? c->ProviderName() : std::string();
      }) {}

TLumoConnection* TLumoDump::LumoConnection() const { return dynamic_cast<TLumoConnection*>(Connection()); }

TDADumpProcessorClass TLumoDump::GetProcessorClass() {
  // The provider is asked only when the connection names one, because Provider() is reached only
  // in that case; a provider that returns a null class falls back to the base class.
  if (TLumoConnection* c = LumoConnection(); c && !c->ProviderName().empty())
    if (TDADumpProcessorClass cls = c->Provider().GetDumpProcessorClass()) return cls;
  return TDADump::GetProcessorClass();
}

std::string TLumoDump::GetTableNames() {
  std::string out;
  for (int i = 0; i < Tables().Count(); ++i) {
    if (i) out += ';';
    out += Tables()[i];
  }
  return out;
}

void TLumoDump::SetTableNamesImpl(const std::string& value) {
  TStringList& list = Tables();
  // Clearing and re-adding happen inside BeginUpdate/EndUpdate, so the list is refilled as one
  // update.
  list.BeginUpdate();
  list.Clear();
  std::size_t begin = 0;
  bool quoted = false;
  // The loop runs one step past the end and treats that step as ';', which flushes the last name.
  // Example: "a; `b;c`, d" yields "a", "`b;c`" and "d".
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : ';';
    // A back-quote flips the quoted state, and the quote itself stays in the name; separators
    // between a pair of quotes do not split.
    if (c == '`') quoted = !quoted;
    if (quoted || (c != ';' && c != ',')) continue;
    const std::string name(Trim(std::string_view(value).substr(begin, i - begin)));
    // Blank segments, as in "a;;b" or a trailing ',', are dropped.
    if (!name.empty()) list.Add(name);
    begin = i + 1;
  }
  list.EndUpdate();
}

std::unique_ptr<TDAScript> TLumoDump::CreateScript() { return std::make_unique<TLumoScript>(); }

void TLumoDump::ApplySpecificOptions(TDADumpProcessor& processor) {
  TLumoConnection* c = LumoConnection();
  if (!c) return;
  std::shared_ptr<TLumoProvider> p = c->ProviderOrNull();
  if (!p) return;
  p->SetObjectProps(processor, TOptionGroup::ogDump, SpecificOptions());
  // The modified flag is cleared only after a successful apply. With no connection or provider it
  // stays set, so BeginConnection tries again.
  FSpecificOptions.SetIsModified(false);
}

void TLumoDump::ProcessorCreated(TDADumpProcessor& processor) { ApplySpecificOptions(processor); }

TDAConnectionUse TLumoDump::BeginConnection() {
  TDAConnectionUse use = TDADump::BeginConnection();
  // The options are re-applied to the existing processor only when they changed since the last
  // apply.
  if (FSpecificOptions.IsModified()) ApplySpecificOptions(Processor());
  return use;
}

std::string TLumoDump::GenerateHeader() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  // gmtime_r converts the time to UTC, matching the "UTC" suffix written below.
  gmtime_r(&now, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
  std::string header = "-- LumoKit " + std::string(LumoKitVersion()) + " SQL dump\r\n--\r\n";
  // The server and database lines appear only while connected; otherwise the header has just the
  // library line and the time.
  if (TLumoConnection* c = LumoConnection(); c && c->Connected())
    header += "-- Server version: " + c->ServerVersionFull() + "\r\n-- Database: " + c->Database() + "\r\n";
  header += "-- Dumped on " + std::string(when) + " UTC\r\n\r\n";
  return header;
}

}  // namespace lumo
