# End-to-end media between two peer connections in one process (loopback interface).
# Needs the peer-connection factory and the loopback harness of the binding.
if(EXISTS "${PROJECT_SOURCE_DIR}/media/factory/factory.h" AND EXISTS "${PROJECT_SOURCE_DIR}/tests/support/loopback.h")
  vokari_test(media_loopback_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_loopback_test.cpp
    DEPS vokari_media
    LABELS media
    TIMEOUT 180)
  # The media encryption library opened with the first peer connection (its own process:
  # the test sees a process that has not opened it).
  vokari_test(media_srtp_loading_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/srtp_loading_test.cpp
    DEPS vokari_media
    LABELS media
    TIMEOUT 120)
endif()
