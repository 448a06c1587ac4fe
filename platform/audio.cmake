# Sound devices, loopback capture and the sound sessions of other programs, over PulseAudio;
# push-to-talk's key state from the X display. The sound library is opened when sound is
# first used (audio/pulse_library.h): only its headers are used at build time.
pkg_check_modules(LIBPULSE REQUIRED libpulse)
find_package(X11 REQUIRED)
target_sources(vokari_platform PRIVATE
  audio/process_table.cpp
  audio/pulse_info.cpp
  audio/pulse_library.cpp
  audio/pulse_loop.cpp
  audio/pulse_streams.cpp
  audio/pulse_loopback.cpp
  audio/pulse_sessions.cpp
  audio/pulse_system.cpp
  audio/push_to_talk_keys.cpp
  audio/thread.cpp)
target_include_directories(vokari_platform PRIVATE ${LIBPULSE_INCLUDE_DIRS})
target_link_libraries(vokari_platform PRIVATE X11::X11)
