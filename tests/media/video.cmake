vokari_test(media_video_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/colour_test.cpp ${CMAKE_CURRENT_LIST_DIR}/video_frame_test.cpp
  DEPS vokari_media
  LABELS media)
