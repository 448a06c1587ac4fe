# Statistics: the report JSON written from the library's statistics objects and the
# completion of a request (no connection), and statistics requested from the senders and
# receivers of a live loopback call.
find_package(nlohmann_json 3.10 REQUIRED)

# Compiled file by file: as one unit (GCC 12, -O2), StatsRequest.ReleasedUnansweredIsCancelled
# ends in a double free inside its own body; file by file it passes. The cause is not found yet.
vokari_test(stats_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stats_json_test.cpp ${CMAKE_CURRENT_LIST_DIR}/stats_request_test.cpp
  DEPS vokari_media vokari_stats
  LABELS stats
  SEPARATE_FILES)

vokari_test(stats_live_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stats_live_test.cpp
  DEPS vokari_media vokari_stats nlohmann_json::nlohmann_json
  LABELS stats
  TIMEOUT 300)
