#!/usr/bin/env bash
# The project's test executables that matter most for memory safety (the media binding, the
# statistics model, the room model, local media, and the hostile-client probes of the test
# signalling server) under AddressSanitizer with leak checks and UndefinedBehaviorSanitizer, in
# their own build folder. Fails on any finding. Only the executables listed here are built;
# add new ones to the list as they appear. The project's code outside tests/ is instrumented;
# the tests' own code is compiled as in the ordinary build (VOKARI_SANITIZE_TESTS=OFF), so
# the compiler cache hands its objects over from there.
set -euo pipefail
cd "$(dirname "$0")/../.."
vk_name=asan
source scripts/lib.sh

# The longest-running programs first, so that none runs alone at the end.
targets=(
  call_media_test
  media_binding_test
  media_peer_connection_test
  media_video_test
  media_trailer_test
  media_streams_test
  media_rtp_test
  media_apm_test
  media_capture_test
  media_loopback_test
  media_crypt_test
  media_cryptor_test
  media_crypt_loopback_test
  stats_test
  stats_json_test
  mixer_test
  ruido_test
  wasapi_test
  apps_test
  platform_audio_test
  platform_keys_test
  hwenc_test
  hwenc_encoder_test
  share_sender_test
  share_window_test
  picker_test
  picker_thumbnail_test
  picker_display_test
  platform_x11_test
  platform_x11_input_test
  platform_x11_helpers_test
  signal_server_test
  room_video_encoding_test
  room_model_test
  room_track_test
  room_e2ee_test
  room_rpc_test
  room_data_stream_test
  room_data_track_test
  room_publish_test
  room_task_test
  room_state_test
  room_publish_e2e_test
  rtc_engine_test
  rtc_transport_test
  engine_test
  publisher_negotiation_test
  rtc_data_channels_test
  ttl_map_test
  rtc_handlers_test
  rtc_session_test
  rtc_engine_reconnect_test
  rtc_engine_server_test
  call_admission_test
  remote_control_display_test
  call_files_test
  call_statistics_test
  call_engine_test
  sharing_test
  room_data_e2e_test
  start_test
  client_start_test
  ui_rules_test
  ui_widgets_test
)

vk_configure_asan
vk_say "building ${#targets[@]} test programs in build-asan/"
vk_build build-asan "${targets[@]}"
# Some of them join rooms on the test media server (Go, not instrumented): the one of the
# ordinary build.
vk_configure "$vk_build_dir" -DCMAKE_BUILD_TYPE=Release
vk_build "$vk_build_dir" media_server
export VOKARI_MEDIA_SERVER="$(cd "$vk_build_dir" && pwd)/testing/media_server/bin/media_server"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The programs run side by side (they take free ports and displays of their own, as under
# CTest), each into its own log; the log of a failing one is printed whole.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# INT or TERM stops the programs still running.
trap 'kill $(jobs -pr) 2>/dev/null; exit 130' INT
trap 'kill $(jobs -pr) 2>/dev/null; exit 143' TERM
jobs=$vk_jobs
for t in "${targets[@]}"; do
  exe=$(find build-asan -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "asan: $t was not built" >&2
    exit 1
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  ( if "$exe" --gtest_brief=1 >"$logs/$t.log" 2>&1; then touch "$logs/$t.ok"; fi ) &
done
wait
status=0
for t in "${targets[@]}"; do
  if [ -e "$logs/$t.ok" ]; then
    echo "== asan: $t passed"
  else
    echo "== asan: $t FAILED" >&2
    cat "$logs/$t.log" >&2
    status=1
  fi
done
exit $status
