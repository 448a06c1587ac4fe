# The frame, source and capture areas of the binding use the media library's bundled
# libyuv (never a second copy) and its X11 capturers.
target_link_libraries(vokari_media PUBLIC tg_owt::libyuv)
find_package(X11 REQUIRED)
target_link_libraries(vokari_media PRIVATE X11::X11)
