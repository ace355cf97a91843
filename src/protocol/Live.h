// A value that a reload of the settings may replace while other threads
// read it (the settings, the session tunables, the password book). A reader
// takes the snapshot of that moment and keeps it as long as it uses it; a
// writer puts a whole new value in its place, so no reader ever sees half of
// an old and half of a new one. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace moxf {

// What a holder holds before its first value and after a null one: a
// default value (the settings always have one), or nothing (no password
// file names a book).
enum class TLiveEmpty { Default, Null };

template <typename T, TLiveEmpty AEmpty = TLiveEmpty::Default>
class TLive {
 public:
  TLive() : FValue(Empty()) {}
  // A copy starts with the snapshot the original holds now.
  TLive(const TLive& AOther) : FValue(AOther.Get()) {}
  TLive& operator=(const TLive& AOther) {
    if (this != &AOther) Set(AOther.Get());
    return *this;
  }

  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> g(FLock);
    return FValue;
  }
  void Set(std::shared_ptr<const T> AValue) {
    if (!AValue) AValue = Empty();
    std::lock_guard<std::mutex> g(FLock);
    FValue.swap(AValue);
    // the old value goes when AValue leaves, outside the lock
  }
  // A copy of the current value, changed by AChange, takes its place. Two
  // writers at once are the caller's to keep apart.
  void Update(const std::function<void(T&)>& AChange) {
    const std::shared_ptr<const T> now = Get();
    auto next = now ? std::make_shared<T>(*now) : std::make_shared<T>();
    AChange(*next);
    Set(std::move(next));
  }

 private:
  static std::shared_ptr<const T> Empty() {
    if constexpr (AEmpty == TLiveEmpty::Default)
      return std::make_shared<const T>();
    else
      return nullptr;
  }

  mutable std::mutex FLock;
  std::shared_ptr<const T> FValue;  // guarded by FLock; null only with TLiveEmpty::Null
};

}  // namespace moxf
