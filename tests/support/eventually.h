#pragma once
// Waiting in a test for something another thread does.

#include <chrono>
#include <functional>
#include <thread>

namespace vokari::testkit {

// Waits (briefly sleeping) until `done` holds; false after `within`, which only a fault takes.
// The default is far above anything a working tree takes on a quiet machine (joining a media
// room takes a few hundred milliseconds there, and was seen taking 24 s on two overloaded
// cores): a passing test never waits for it, and a slow machine must not fail one.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration within = std::chrono::seconds(60)) {
  const auto limit = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vokari::testkit
