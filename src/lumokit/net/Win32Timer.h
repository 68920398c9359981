// The timer that keeps an HTTP tunnel's relay alive: it runs its OnTimer
// handler every Interval milliseconds while it is enabled. It fires in a
// thread of its own (one per timer), not in the thread that owns it, so a
// handler must guard what it shares with that thread.
//
// Decisions:
// - Changing Enabled, Interval or OnTimer re-arms the timer: the next firing
//   is one interval after the change. An interval of 0, a disabled timer or
//   a missing handler never fires.
// - The handler runs without any lock of the timer held, so it may change
//   its own timer (the tunnel disables and re-enables it); an exception
//   escaping the handler is dropped.
// - Destruction disarms the timer and joins its thread, waiting for a
//   handler that is running; it must not happen inside the handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <lumokit/core/Component.h>

namespace lumo {

class TWin32Timer : public TComponent {
 public:
  TWin32Timer();
  ~TWin32Timer() override;
  std::string ClassName() const override { return "TWin32Timer"; }

  bool Enabled() const;
  void SetEnabled(bool Value);
  std::uint32_t Interval() const;
  void SetInterval(std::uint32_t Value);
  void SetOnTimer(std::function<void()> Value);

 private:
  using Clock = std::chrono::steady_clock;
  // Computes the next firing from now (under FLock).
  void Rearm();
  void Run();

  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::uint32_t FInterval = 1000;
  bool FEnabled = true;
  std::function<void()> FOnTimer;
  std::optional<Clock::time_point> FDue;  // empty: not armed
  bool FStop = false;
  std::thread FThread;
};

}  // namespace lumo
