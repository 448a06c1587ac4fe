vokari_test(media_streams_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp ${CMAKE_CURRENT_LIST_DIR}/video_source_test.cpp
  DEPS vokari_media
  LABELS media)
