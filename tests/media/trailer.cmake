vokari_test(media_trailer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_trailer_test.cpp
  DEPS vokari_media
  LABELS media)
