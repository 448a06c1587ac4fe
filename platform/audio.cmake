# Sound devices, loopback capture and the sound sessions of other programs, over PulseAudio;
# push-to-talk's key state from the X display.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
find_package(X11 REQUIRED)
target_sources(vokari_platform PRIVATE
  audio/process_table.cpp
  audio/pulse_info.cpp
  audio/pulse_loop.cpp
  audio/pulse_streams.cpp
  audio/pulse_loopback.cpp
  audio/pulse_sessions.cpp
  audio/pulse_system.cpp
  audio/push_to_talk_keys.cpp
  audio/thread.cpp)
target_link_libraries(vokari_platform PRIVATE PkgConfig::LIBPULSE X11::X11)
