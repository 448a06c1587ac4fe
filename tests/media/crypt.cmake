# Frame and data-packet encryption: format, keys and ciphers (no peer connection).
vokari_test(media_crypt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_crypto_test.cpp
  DEPS vokari_media
  LABELS media)
vokari_test(media_cryptor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_cryptor_test.cpp
  DEPS vokari_media
  LABELS media)
# The media library's own mock sender (its header names GoogleMock by another path).
target_include_directories(media_cryptor_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/library_mocks)
vokari_test(media_crypt_loopback_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypt_loopback_test.cpp
  DEPS vokari_media
  LABELS media
  TIMEOUT 240)
