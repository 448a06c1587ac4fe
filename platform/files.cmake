# Plain file facilities: owner-only files.
target_sources(vokari_platform PRIVATE files.cpp)
