# Shared libraries opened on demand (dlopen).
target_sources(vokari_platform PRIVATE library/shared_library.cpp)
target_link_libraries(vokari_platform PRIVATE ${CMAKE_DL_LIBS})
