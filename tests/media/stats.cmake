# Statistics: the report JSON written from the library's statistics objects, and (with the
# loopback harness) statistics requested from live senders and receivers.
vokari_test(stats_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stats_json_test.cpp
  DEPS vokari_media vokari_stats
  LABELS stats media)
target_compile_definitions(stats_json_test PRIVATE
  VOKARI_STATS_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/stats/data")
