// Fuzzes the HTTP client's response reader: the status line, the header
// lines (Content-Length, Location, Set-Cookie, caps on their length), the
// body up to its length and the lines read from it, across redirections
// (each new request reads on from where the input stands). The first byte
// picks GET or POST and how the body is read; any input either parses or
// raises an Exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <lumokit/net/KxHttp.h>

namespace {

using namespace lumo;

struct TInput {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t Pos = 0;
};

// A transport that reads the fuzz input as if a web server sent it, in
// pieces of at most 777 bytes; requests written to it are swallowed.
class TInputVio : public TKxVio {
 public:
  explicit TInputVio(TInput& input) : FInput(input) {}
  int GetTimeout() const override { return 0; }
  void SetTimeout(int) override {}
  void Close() override {}
  std::size_t ReadNoWait(void* buffer, std::size_t offset, std::size_t count) override {
    const std::size_t n = std::min({count, FInput.Size - FInput.Pos, std::size_t{777}});
    if (n) std::memcpy(static_cast<std::uint8_t*>(buffer) + offset, FInput.Data + FInput.Pos, n);
    FInput.Pos += n;
    return n;
  }
  std::size_t WriteNoWait(const void*, std::size_t, std::size_t count) override { return count; }
  bool WaitForData(int) override { return FInput.Pos < FInput.Size; }

 private:
  TInput& FInput;
};

class TFuzzHttp : public TKxHttp {
 public:
  TFuzzHttp(TInput& input) : TKxHttp("http://relay.test:8080/dir/r.php?a=r&port=5"), FInput(input) {}

 protected:
  std::unique_ptr<TKxVio> CreateTransport(const std::string&, int, const std::string&) override {
    return std::make_unique<TInputVio>(FInput);
  }
  void StartTls(TKxVio&) override {}

 private:
  TInput& FInput;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  TInput input{data + 1, size - 1};
  TFuzzHttp http(input);
  try {
    if (selector & 1) {
      http.WriteDataBuffer().Write("body", 0, 4);
      http.Post();
    } else {
      http.Get();
    }
    char buffer[4096];
    for (int i = 0; i < 64; ++i) {
      if (selector & 2) {
        if (http.ReadLine().empty()) break;
      } else if (http.Read(buffer, 0, 1 + (selector >> 2) * 16) == 0) {
        break;
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
