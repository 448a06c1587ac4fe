# Tests of the binding's conventions, session descriptions, data channels, peer
# connections, factory and runtime. The loopback harness for other media tests is
# tests/support/loopback.h.
vokari_test(media_binding_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conventions_test.cpp ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/wake_once_server_test.cpp
  DEPS vokari_media
  LABELS media)
vokari_test(media_peer_connection_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_connection_test.cpp ${CMAKE_CURRENT_LIST_DIR}/async_test.cpp
  DEPS vokari_media
  LABELS media
  TIMEOUT 300)
