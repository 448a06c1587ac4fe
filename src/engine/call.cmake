# The call engine proper: the call records, the engine's state, its thread and main loop.
# It reaches local media (mixer, noise reducer, microphone and playout threads), the
# signalling client and, through the media-room session, the room model.
if(NOT TARGET vokari_room)
  return()
endif()
vokari_library(vokari_call
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/call_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/microphone.cpp
    ${CMAKE_CURRENT_LIST_DIR}/retry_timers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_join_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signalling_link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admission.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_tasks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/room_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/people.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_room.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peer_messages.cpp
    ${CMAKE_CURRENT_LIST_DIR}/remote_control.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_links.cpp
    ${CMAKE_CURRENT_LIST_DIR}/room_control.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notice_router.cpp
    ${CMAKE_CURRENT_LIST_DIR}/feature_entries.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pointer_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sharing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_transfer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/received_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/call_statistics.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diagnostic_log.cpp
  DEPS vokari_call_view vokari_engine vokari_install_layout vokari_platform vokari_wasapi vokari_apps vokari_picker vokari_mixer vokari_ruido
       vokari_stats vokari_room vokari_utils)
vokari_use_media(vokari_call)
vokari_units(vokari_call)
