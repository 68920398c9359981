// Fuzzes the reader of the monitor-tool stream: the bytes after the first
// arrive in pieces whose size the first byte picks, as a hostile or broken
// sender could send them. The decoder either yields messages or raises
// EMessageMalformed; every message it yields is written back to exactly the
// bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <lumokit/veltra/VeltraMessages.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumo;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  TMonitorStreamDecoder decoder;
  std::string written;
  std::size_t fed = 0;
  try {
    while (fed < stream.size()) {
      const std::string_view chunk = stream.substr(fed, piece);
      fed += chunk.size();
      for (const auto& m : decoder.Feed(chunk)) {
        TBufferMessagePacker packer;
        WriteMonitorMessage(packer, *m);
        written += packer.Bytes();
      }
    }
  } catch (const EMessageMalformed&) {
    return 0;
  }
  // What was decoded is the stream minus the unfinished tail, byte for byte.
  if (written != stream.substr(0, stream.size() - decoder.Pending())) std::abort();
  return 0;
}
