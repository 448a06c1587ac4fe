vokari_test(media_apm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_processing_test.cpp
  DEPS vokari_media
  LABELS media)
