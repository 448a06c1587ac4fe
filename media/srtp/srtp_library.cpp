/*
 * Defines the libsrtp2 functions of the list below under their own names and forwards each call to
 * the shared library opened at run time. The one list is expanded into the pointer table, the code
 * that fills it and the forwarding functions, so the three stay in step. Whichever comes first,
 * load_library or a forwarded call, opens the library, and both share the one stored result.
 */
#include "media/srtp/srtp_library.h"

#include <srtp2/auth.h>
#include <srtp2/srtp.h>

#include "platform/library/shared_library.h"

// Every function of the library that the media library calls, with what it gives when the
// library could not be opened: X(result, name, parameters, arguments, failure).
#define VOKARI_SRTP_FUNCTIONS(X)                                                                                    \
  X(srtp_err_status_t, srtp_create, (srtp_t * session, const srtp_policy_t* policy), (session, policy),             \
    srtp_err_status_init_fail)                                                                                      \
  X(srtp_err_status_t, srtp_crypto_policy_set_from_profile_for_rtcp,                                                \
    (srtp_crypto_policy_t * policy, srtp_profile_t profile), (policy, profile), srtp_err_status_bad_param)          \
  X(srtp_err_status_t, srtp_crypto_policy_set_from_profile_for_rtp,                                                 \
    (srtp_crypto_policy_t * policy, srtp_profile_t profile), (policy, profile), srtp_err_status_bad_param)          \
  X(srtp_err_status_t, srtp_dealloc, (srtp_t session), (session), srtp_err_status_dealloc_fail)                     \
  X(void*, srtp_get_user_data, (srtp_t session), (session), nullptr)                                                \
  X(srtp_err_status_t, srtp_init, (void), (), srtp_err_status_init_fail)                                            \
  X(srtp_err_status_t, srtp_install_event_handler, (srtp_event_handler_func_t * handler), (handler),                \
    srtp_err_status_fail)                                                                                           \
  X(srtp_err_status_t, srtp_protect, (srtp_t session, void* header, int* length), (session, header, length),        \
    srtp_err_status_fail)                                                                                           \
  X(srtp_err_status_t, srtp_protect_rtcp, (srtp_t session, void* header, int* length), (session, header, length),   \
    srtp_err_status_fail)                                                                                           \
  X(srtp_err_status_t, srtp_replace_auth_type, (const srtp_auth_type_t* type, srtp_auth_type_id_t id), (type, id),  \
    srtp_err_status_fail)                                                                                           \
  X(void, srtp_set_user_data, (srtp_t session, void* data), (session, data), )                                      \
  X(srtp_err_status_t, srtp_shutdown, (void), (), srtp_err_status_fail)                                             \
  X(srtp_err_status_t, srtp_unprotect, (srtp_t session, void* header, int* length), (session, header, length),      \
    srtp_err_status_fail)                                                                                           \
  X(srtp_err_status_t, srtp_unprotect_rtcp, (srtp_t session, void* header, int* length), (session, header, length), \
    srtp_err_status_fail)                                                                                           \
  X(srtp_err_status_t, srtp_update, (srtp_t session, const srtp_policy_t* policy), (session, policy),               \
    srtp_err_status_fail)

namespace vokari::media::srtp {

namespace {

// The name carries the ABI number, so the loader looks for a library with the interface that the
// pointer types, taken from the srtp2 headers, rely on.
constexpr const char* kLibrary = "libsrtp2.so.1";

// The srtp_dealloc entry, for example, becomes a field srtp_dealloc of type pointer to function
// taking srtp_t and returning srtp_err_status_t, null until it is resolved.
#define VOKARI_SRTP_POINTER(result, name, parameters, arguments, failure) result(*name) parameters = nullptr;
struct Functions {
  VOKARI_SRTP_FUNCTIONS(VOKARI_SRTP_POINTER)
};
#undef VOKARI_SRTP_POINTER

using Opened = platform::LibraryTable<Functions>;

// Kept for the process's lifetime: other threads call into it until the very end.
std::expected<const Opened*, std::string> open_library() {
  // The lambda fills the table and returns null when every symbol was found, otherwise the name of
  // the first missing one. A library lacking a single listed function is therefore reported as
  // unusable, not used in part.
  return platform::open_library_table<Functions>(
      kLibrary, "no se pudo cargar el cifrado de los medios: ",
      [](const platform::SharedLibrary& library, Functions& f) -> const char* {
// The symbol is looked up by the entry's own name as text, and decltype ties the cast to the
// field's type. The return leaves the whole lambda, so later entries are not tried.
#define VOKARI_SRTP_RESOLVE(result, name, parameters, arguments, failure) \
  f.name = reinterpret_cast<decltype(f.name)>(library.symbol(#name));     \
  if (f.name == nullptr) return #name;
        VOKARI_SRTP_FUNCTIONS(VOKARI_SRTP_RESOLVE)
#undef VOKARI_SRTP_RESOLVE
        return nullptr;
      });
}

// A function-local static is initialised once, and threads arriving meanwhile wait for it. A
// failure is stored just like a success: a library that appears later is not picked up until the
// process restarts. Go through this function, since calling open_library directly would repeat the
// opening.
const std::expected<const Opened*, std::string>& opened() {
  static const std::expected<const Opened*, std::string> result = open_library();
  return result;
}

// The functions, or none when the library could not be used.
const Functions* functions() {
  // The stored result holds a pointer to the table, hence the double dereference; null stands for
  // the failed opening.
  const auto& o = opened();
  return o ? &(*o)->functions : nullptr;
}

}  // namespace

// Forwarded calls give only a status or a null pointer, so this is where a caller learns the
// reason for a failure.
std::expected<void, std::string> load_library() {
  const auto& o = opened();
  if (!o) return std::unexpected(o.error());
  return {};
}

}  // namespace vokari::media::srtp

// The forwarding definitions. The first call opens the library if nothing did before.
#define VOKARI_SRTP_FORWARD(result, name, parameters, arguments, failure)       \
  extern "C" result name parameters {                                           \
    const vokari::media::srtp::Functions* f = vokari::media::srtp::functions(); \
    if (f == nullptr) return failure;                                           \
    return f->name arguments;                                                   \
  }
// Expanded outside the namespace with C linkage, so the linker matches these definitions to the
// media library's calls. Without the library, srtp_create returns srtp_err_status_init_fail and
// srtp_get_user_data a null pointer. The failure field of srtp_set_user_data is empty, which
// leaves a plain return, and C++ lets a void function return a void call, so one macro serves all
// entries. A new entry needs the exact signature from the header, or its definition would conflict
// with the declaration there.
VOKARI_SRTP_FUNCTIONS(VOKARI_SRTP_FORWARD)
#undef VOKARI_SRTP_FORWARD
