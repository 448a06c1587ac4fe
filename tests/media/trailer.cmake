vokari_test(media_trailer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_trailer_test.cpp
  DEPS vokari_media
  LABELS media)

vokari_test(media_receive_order_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/receive_order_test.cpp
  DEPS vokari_media
  LABELS media)
