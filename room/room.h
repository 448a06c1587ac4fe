#pragma once
// The room: one connection to a media room, its record, its participants and its one
// listener. `room_connect` makes it; the room task turns every engine event into model
// changes and room events; `room_close` ends it.
//
// Room is a cheap handle; every copy refers to the same shared state. The room talks to
// the engine only through its EngineLink, and to the parts of the model beside it
// (publishing, encryption, RPC, data streams) only through its RoomServices.
//
// Its parts, one header each: the handle and its shared record (room_handle.h), the
// services it calls (room_services.h), joining (room_connect.h) and closing
// (room_close.h). This header gathers them for callers that use the whole room.

#include "room/room_close.h"
#include "room/room_connect.h"
#include "room/room_handle.h"
#include "room/room_services.h"
