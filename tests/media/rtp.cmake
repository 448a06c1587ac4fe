vokari_test(media_rtp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_test.cpp
  DEPS vokari_media
  LABELS media)
