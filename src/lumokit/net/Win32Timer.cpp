/*
 * Runs the timer on a worker thread that the constructor starts. The setters change the deadline
 * under FLock and wake the thread. Run sleeps until the deadline, moves it one interval on, and
 * calls the handler with the lock released. FStop, set only by the destructor, ends the loop.
 */
#include <lumokit/net/Win32Timer.h>

#include <lumokit/core/SysUtils.h>

namespace lumo {

// FThread is the last member declared, so Run starts only after the lock, the condition variable
// and the settings are initialised.
TWin32Timer::TWin32Timer() : FThread([this] { Run(); }) {}

TWin32Timer::~TWin32Timer() {
  LUMO_ASSERT(std::this_thread::get_id() != FThread.get_id());
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStop = true;
    FDue.reset();
  }
  FWake.notify_all();
  FThread.join();
}

bool TWin32Timer::Enabled() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FEnabled;
}

void TWin32Timer::SetEnabled(bool Value) {
  std::lock_guard<std::mutex> guard(FLock);
  FEnabled = Value;
  Rearm();
}

std::uint32_t TWin32Timer::Interval() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FInterval;
}

void TWin32Timer::SetInterval(std::uint32_t Value) {
  std::lock_guard<std::mutex> guard(FLock);
  FInterval = Value;
  Rearm();
}

void TWin32Timer::SetOnTimer(std::function<void()> Value) {
  std::lock_guard<std::mutex> guard(FLock);
  FOnTimer = std::move(Value);
  Rearm();
}

// The notify makes Run recompute its wait at once, whether the timer was armed or disarmed.
void TWin32Timer::Rearm() {
  if (FEnabled && FInterval != 0 && FOnTimer)
    FDue = Clock::now() + std::chrono::milliseconds(FInterval);
  else
    FDue.reset();
  FWake.notify_all();
}

void TWin32Timer::Run() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStop) {
    if (!FDue) {
      FWake.wait(lock);
      continue;
    }
    if (Clock::now() < *FDue) {
      // wait_until can return early on a notify or a spurious wake; the loop checks the deadline
      // again.
      FWake.wait_until(lock, *FDue);
      continue;
    }
    // Due: the next firing one interval on, then the handler without the
    // lock (it may re-arm this timer).
    FDue = Clock::now() + std::chrono::milliseconds(FInterval);
    // The handler is copied, so a SetOnTimer during the call cannot destroy the function that is
    // running.
    std::function<void()> handler = FOnTimer;
    lock.unlock();
    try {
      handler();
    } catch (...) {
    }
    lock.lock();
  }
}

}  // namespace lumo
