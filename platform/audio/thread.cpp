/*
 * Sets the calling thread's system name and scheduling, both without reporting failure.
 */
#include "platform/audio/thread.h"

#include <pthread.h>
#include <sched.h>

#include <string>

namespace vokari::platform::audio {

void set_thread_name(std::string_view name) {
  // The call refuses a longer name outright instead of shortening it.
  constexpr std::size_t kSystemLimit = 15;
  const std::string cut(name.substr(0, kSystemLimit));
  pthread_setname_np(pthread_self(), cut.c_str());
}

void request_audio_priority() {
  sched_param param{};
  param.sched_priority = 5;
  (void)pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

}  // namespace vokari::platform::audio
