find_package(X11 REQUIRED)
vokari_test(media_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_capturer_test.cpp
  DEPS vokari_media X11::X11
  LABELS media
  TIMEOUT 120)
