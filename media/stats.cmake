# Statistics requests: the report JSON is written here and read by the statistics model.
target_link_libraries(vokari_media PUBLIC vokari_stats)
