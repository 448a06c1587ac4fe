# The screen-share sender (thread "pantalla"): it links the media library, the encoder
# path and the picker's capture, so it is a library of its own beside the engine's; its
# link to the sharing control reports into the call record.
if(VOKARI_MEDIA_FOUND AND TARGET vokari_media)
  vokari_library(vokari_share
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/share_sender.cpp
      ${CMAKE_CURRENT_LIST_DIR}/share_links.cpp
      ${CMAKE_CURRENT_LIST_DIR}/share_media.cpp
    DEPS vokari_call vokari_hwenc vokari_picker vokari_media vokari_platform_x11 vokari_utils)
  vokari_units(vokari_share)
endif()
