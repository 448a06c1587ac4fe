# Frame and data-packet encryption: AES-GCM and HKDF from OpenSSL.
find_package(OpenSSL REQUIRED)
target_link_libraries(vokari_media PUBLIC OpenSSL::Crypto)
