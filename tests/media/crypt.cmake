# Frame and data-packet encryption: format, keys and ciphers (no peer connection).
vokari_test(media_crypt_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_crypto_test.cpp
  DEPS vokari_media
  LABELS media)
