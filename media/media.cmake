# The binding's own settings: fmt for its printed forms.
find_package(fmt REQUIRED)
target_link_libraries(vokari_media PUBLIC fmt::fmt)
