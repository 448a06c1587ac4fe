# The screen-share sender (thread "pantalla"): it links the media library, the encoder
# path and the picker's capture, so it is a library of its own beside the engine's.
if(VOKARI_MEDIA_FOUND AND TARGET vokari_media)
  vokari_library(vokari_share
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_sender.cpp
    DEPS vokari_hwenc vokari_picker vokari_media vokari_utils)
endif()
