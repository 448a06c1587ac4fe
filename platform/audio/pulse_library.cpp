/*
 * Defines the libpulse functions the program calls and passes each call through a table of
 * pointers filled at run time. One macro list is expanded three times, into the pointer members of
 * Functions, their lookup by name in open_library, and the definitions at the end, so the three
 * agree on names and signatures. A call goes from its definition to functions(), which reads the
 * result kept by opened(), and on through the pointer. Whichever comes first, load_library or a
 * forwarded call, does the opening, and both see the same outcome.
 */
#include "platform/audio/pulse_library.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <cstddef>
#include <cstdint>

#include "platform/library/shared_library.h"

// Every function of the library that this program calls, with what it gives when the
// library could not be opened: X(result, name, parameters, arguments, failure).
#define VOKARI_PULSE_FUNCTIONS(X)                                                                                     \
  X(int, pa_context_connect, (pa_context * c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api), \
    (c, server, flags, api), -1)                                                                                      \
  X(void, pa_context_disconnect, (pa_context * c), (c), )                                                             \
  X(int, pa_context_errno, (const pa_context* c), (c), PA_ERR_NOTSUPPORTED)                                           \
  X(pa_operation*, pa_context_get_server_info, (pa_context * c, pa_server_info_cb_t cb, void* userdata),              \
    (c, cb, userdata), nullptr)                                                                                       \
  X(pa_operation*, pa_context_get_sink_info_list, (pa_context * c, pa_sink_info_cb_t cb, void* userdata),             \
    (c, cb, userdata), nullptr)                                                                                       \
  X(pa_operation*, pa_context_get_sink_input_info_list, (pa_context * c, pa_sink_input_info_cb_t cb, void* userdata), \
    (c, cb, userdata), nullptr)                                                                                       \
  X(pa_operation*, pa_context_get_source_info_list, (pa_context * c, pa_source_info_cb_t cb, void* userdata),         \
    (c, cb, userdata), nullptr)                                                                                       \
  X(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c), PA_CONTEXT_FAILED)                          \
  X(pa_context*, pa_context_new, (pa_mainloop_api * mainloop, const char* name), (mainloop, name), nullptr)           \
  X(void, pa_context_set_subscribe_callback, (pa_context * c, pa_context_subscribe_cb_t cb, void* userdata),          \
    (c, cb, userdata), )                                                                                              \
  X(pa_operation*, pa_context_subscribe,                                                                              \
    (pa_context * c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void* userdata), (c, m, cb, userdata),     \
    nullptr)                                                                                                          \
  X(void, pa_context_unref, (pa_context * c), (c), )                                                                  \
  X(size_t, pa_frame_size, (const pa_sample_spec* format), (format), 0)                                               \
  X(int, pa_mainloop_dispatch, (pa_mainloop * m), (m), -1)                                                            \
  X(void, pa_mainloop_free, (pa_mainloop * m), (m), )                                                                 \
  X(pa_mainloop_api*, pa_mainloop_get_api, (pa_mainloop * m), (m), nullptr)                                           \
  X(pa_mainloop*, pa_mainloop_new, (void), (), nullptr)                                                               \
  X(int, pa_mainloop_poll, (pa_mainloop * m), (m), -1)                                                                \
  X(int, pa_mainloop_prepare, (pa_mainloop * m, int timeout), (m, timeout), -1)                                       \
  X(void, pa_operation_cancel, (pa_operation * o), (o), )                                                             \
  X(pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o), PA_OPERATION_CANCELLED)               \
  X(void, pa_operation_unref, (pa_operation * o), (o), )                                                              \
  X(const char*, pa_proplist_gets, (const pa_proplist* p, const char* key), (p, key), nullptr)                        \
  X(int, pa_sample_spec_valid, (const pa_sample_spec* format), (format), 0)                                           \
  X(int, pa_stream_connect_playback,                                                                                  \
    (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags, const pa_cvolume* volume,   \
     pa_stream* sync_stream),                                                                                         \
    (s, dev, attr, flags, volume, sync_stream), -1)                                                                   \
  X(int, pa_stream_connect_record,                                                                                    \
    (pa_stream * s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags), (s, dev, attr, flags), -1) \
  X(int, pa_stream_disconnect, (pa_stream * s), (s), -1)                                                              \
  X(int, pa_stream_drop, (pa_stream * p), (p), -1)                                                                    \
  X(const pa_buffer_attr*, pa_stream_get_buffer_attr, (pa_stream * s), (s), nullptr)                                  \
  X(pa_stream_state_t, pa_stream_get_state, (const pa_stream* p), (p), PA_STREAM_FAILED)                              \
  X(pa_stream*, pa_stream_new,                                                                                        \
    (pa_context * c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map), (c, name, ss, map),      \
    nullptr)                                                                                                          \
  X(int, pa_stream_peek, (pa_stream * p, const void** data, size_t* nbytes), (p, data, nbytes), -1)                   \
  X(size_t, pa_stream_readable_size, (const pa_stream* p), (p), static_cast<size_t>(-1))                              \
  X(int, pa_stream_set_monitor_stream, (pa_stream * s, uint32_t sink_input_idx), (s, sink_input_idx), -1)             \
  X(void, pa_stream_set_read_callback, (pa_stream * p, pa_stream_request_cb_t cb, void* userdata),                    \
    (p, cb, userdata), )                                                                                              \
  X(void, pa_stream_set_state_callback, (pa_stream * s, pa_stream_notify_cb_t cb, void* userdata),                    \
    (s, cb, userdata), )                                                                                              \
  X(void, pa_stream_set_write_callback, (pa_stream * p, pa_stream_request_cb_t cb, void* userdata),                   \
    (p, cb, userdata), )                                                                                              \
  X(void, pa_stream_unref, (pa_stream * s), (s), )                                                                    \
  X(size_t, pa_stream_writable_size, (const pa_stream* p), (p), static_cast<size_t>(-1))                              \
  X(int, pa_stream_write,                                                                                             \
    (pa_stream * p, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset, pa_seek_mode_t seek),      \
    (p, data, nbytes, free_cb, offset, seek), -1)                                                                     \
  X(const char*, pa_strerror, (int error), (error), "sin la biblioteca de sonido")

namespace vokari::platform::audio::pulse {

namespace {

// The name carries the ABI version 0, which the signatures in the list must match; a library with
// another number would not be found under this name.
constexpr const char* kLibrary = "libpulse.so.0";

// Turns one entry into a pointer member with the function's own name and signature. For
// pa_mainloop_poll it gives int(*pa_mainloop_poll)(pa_mainloop * m) = nullptr. The arguments and
// the failure value play no part here, but each expansion must accept all five fields of an entry.
#define VOKARI_PULSE_POINTER(result, name, parameters, arguments, failure) result(*name) parameters = nullptr;
// One pointer for each entry of the list, all null until open_library fills them. Callers get at
// the table through functions(), which hands it out only after a successful opening, so a
// forwarder does not test its single pointer.
struct Functions {
  VOKARI_PULSE_FUNCTIONS(VOKARI_PULSE_POINTER)
};
#undef VOKARI_PULSE_POINTER

using Opened = LibraryTable<Functions>;

// Kept for the process's lifetime: other threads call into it until the very end.
std::expected<const Opened*, std::string> open_library() {
  return open_library_table<Functions>(
      kLibrary, "no se pudo cargar el sonido: ", [](const SharedLibrary& library, Functions& f) -> const char* {
// Looks up one function under its name as text and stores it with the type of its member. The cast
// is needed because the lookup knows nothing of the signature: a wrong signature in the list would
// not be noticed here. The return leaves the enclosing lambda, so the first name that is missing
// ends the lookup and is handed back as the reason.
#define VOKARI_PULSE_RESOLVE(result, name, parameters, arguments, failure) \
  f.name = reinterpret_cast<decltype(f.name)>(library.symbol(#name));      \
  if (f.name == nullptr) return #name;
        // Expands to one lookup after another in list order. Reaching the line after it means that
        // every pointer is set, and the null returned there reports that nothing is missing.
        VOKARI_PULSE_FUNCTIONS(VOKARI_PULSE_RESOLVE)
#undef VOKARI_PULSE_RESOLVE
        return nullptr;
      });
}

const std::expected<const Opened*, std::string>& opened() {
  // A local static is initialized once, by the first thread to get here; others arriving meanwhile
  // wait for it to finish. An error is kept just like a success, so a library installed while the
  // program runs is not noticed until the next start. The first caller also bears the time the
  // loading takes.
  static const std::expected<const Opened*, std::string> result = open_library();
  return result;
}

// The functions, or none when the library could not be used.
const Functions* functions() {
  const auto& o = opened();
  // There is no half-usable table: with an error kept in opened() this gives null, and then all
  // the forwarders return their failure values, even those whose function does exist in the
  // library.
  return o ? &(*o)->functions : nullptr;
}

}  // namespace

// Gives callers the reason in words, which the forwarders cannot do: they only return a failure
// value. Calling it first is not required for the forwarders to work, but without it a missing
// library shows up merely as null objects and negative results. The error is copied, so the kept
// result stays intact for later calls.
std::expected<void, std::string> load_library() {
  const auto& o = opened();
  if (!o) return std::unexpected(o.error());
  return {};
}

}  // namespace vokari::platform::audio::pulse

// The forwarding definitions. The first call opens the library if nothing did before.
#define VOKARI_PULSE_FORWARD(result, name, parameters, arguments, failure)                            \
  extern "C" result name parameters {                                                                 \
    const vokari::platform::audio::pulse::Functions* f = vokari::platform::audio::pulse::functions(); \
    if (f == nullptr) return failure;                                                                 \
    return f->name arguments;                                                                         \
  }
// Defines one function with C linkage for each entry, under the name the library's headers
// declare, so the compiler rejects an entry whose signature differs from its header. Inside,
// f->name is the table's member and not the function being defined, so the call does not recurse.
// For void functions the failure field is empty and the line becomes a bare return. On failure
// output parameters are left untouched: pa_stream_peek gives -1 without setting data or nbytes,
// and the two size queries give the largest size_t, so callers must test the result first.
VOKARI_PULSE_FUNCTIONS(VOKARI_PULSE_FORWARD)
#undef VOKARI_PULSE_FORWARD
