# End-to-end encryption of frames and data packets (e2ee/): AES-GCM from OpenSSL.
find_package(OpenSSL REQUIRED)
target_sources(vokari_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/e2ee/data_packet_cipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2ee/frame_cipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2ee/h264.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2ee/key_ring.cpp)
target_link_libraries(vokari_media PUBLIC OpenSSL::Crypto)
