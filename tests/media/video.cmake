vokari_test(media_video_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/colour_test.cpp ${CMAKE_CURRENT_LIST_DIR}/video_frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i420_pictures_test.cpp
  DEPS vokari_media
  LABELS media)

# The codec libraries opened with the first H.264 decoder (its own process: the first
# test sees a process that has not opened them).
vokari_test(media_codec_loading_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_loading_test.cpp
  DEPS vokari_media
  LABELS media)
