if(TARGET vokari_share)
  vokari_test(share_sender_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_sender_test.cpp
    DEPS vokari_share
    LABELS share
    TIMEOUT 120)
endif()
