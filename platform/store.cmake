# The user's folders, owner-only atomic files and the file-backed registry store.
target_sources(vokari_platform PRIVATE
  store/folders.cpp
  store/atomic_file.cpp
  store/registry.cpp
  store/protect.cpp
  store/held_folder.cpp)
