/*
 * Defines a set of libavutil and libavcodec functions under their own names and forwards them to
 * libraries opened at run time. One table, VOKARI_LIBAV_FUNCTIONS, is expanded three times: into a
 * struct of function pointers, into the code that looks the pointers up, and into the forwarding
 * definitions. A forwarded call or load() goes through opened(), whose static result runs
 * open_libraries() once and keeps either the resolved table or the error. To forward one more
 * function, add one row to the table.
 */
#include "media/libav/libav.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/library/shared_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

// Every function of the two libraries that is called here or inside the media library:
// X(library, result, name, parameters, arguments).
#define VOKARI_LIBAV_FUNCTIONS(X)                                                                               \
  X(avutil, AVBufferRef*, av_buffer_create,                                                                     \
    (uint8_t * data, size_t size, void (*release)(void*, uint8_t*), void* opaque, int flags),                   \
    (data, size, release, opaque, flags))                                                                       \
  X(avutil, void*, av_buffer_get_opaque, (const AVBufferRef* buf), (buf))                                       \
  X(avutil, AVBufferRef*, av_buffer_ref, (const AVBufferRef* buf), (buf))                                       \
  X(avutil, void, av_buffer_unref, (AVBufferRef * *buf), (buf))                                                 \
  X(avutil, AVFrame*, av_frame_alloc, (void), ())                                                               \
  X(avutil, void, av_frame_free, (AVFrame * *frame), (frame))                                                   \
  X(avutil, int, av_frame_get_buffer, (AVFrame * frame, int align), (frame, align))                             \
  X(avutil, int, av_frame_make_writable, (AVFrame * frame), (frame))                                            \
  X(avutil, void, av_frame_unref, (AVFrame * frame), (frame))                                                   \
  X(avutil, int, av_hwdevice_ctx_create,                                                                        \
    (AVBufferRef * *device_ctx, enum AVHWDeviceType type, const char* device, AVDictionary* opts, int flags),   \
    (device_ctx, type, device, opts, flags))                                                                    \
  X(avutil, AVBufferRef*, av_hwframe_ctx_alloc, (AVBufferRef * device_ctx), (device_ctx))                       \
  X(avutil, int, av_hwframe_ctx_init, (AVBufferRef * ref), (ref))                                               \
  X(avutil, int, av_hwframe_get_buffer, (AVBufferRef * hwframe_ctx, AVFrame * frame, int flags),                \
    (hwframe_ctx, frame, flags))                                                                                \
  X(avutil, int, av_hwframe_transfer_data, (AVFrame * dst, const AVFrame* src, int flags), (dst, src, flags))   \
  X(avutil, int, av_image_check_size, (unsigned int w, unsigned int h, int log_offset, void* log_ctx),          \
    (w, h, log_offset, log_ctx))                                                                                \
  X(avutil, int, av_opt_set, (void* obj, const char* name, const char* val, int search_flags),                  \
    (obj, name, val, search_flags))                                                                             \
  X(avutil, int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))    \
  X(avcodec, AVPacket*, av_packet_alloc, (void), ())                                                            \
  X(avcodec, void, av_packet_free, (AVPacket * *pkt), (pkt))                                                    \
  X(avcodec, void, av_packet_unref, (AVPacket * pkt), (pkt))                                                    \
  X(avcodec, int, av_new_packet, (AVPacket * pkt, int size), (pkt, size))                                       \
  X(avcodec, void, avcodec_align_dimensions, (AVCodecContext * s, int* width, int* height), (s, width, height)) \
  X(avcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))                          \
  X(avcodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))                                   \
  X(avcodec, const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name))                          \
  X(avcodec, void, avcodec_free_context, (AVCodecContext * *avctx), (avctx))                                    \
  X(avcodec, int, avcodec_open2, (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),        \
    (avctx, codec, options))                                                                                    \
  X(avcodec, int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame * frame), (avctx, frame))             \
  X(avcodec, int, avcodec_receive_packet, (AVCodecContext * avctx, AVPacket * avpkt), (avctx, avpkt))           \
  X(avcodec, int, avcodec_send_frame, (AVCodecContext * avctx, const AVFrame* frame), (avctx, frame))           \
  X(avcodec, int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt), (avctx, avpkt))

namespace vokari::media::libav {

namespace {

// Turns a table row into one member: the av_frame_alloc row becomes
// `AVFrame*(*av_frame_alloc)(void) = nullptr;`.
#define VOKARI_LIBAV_POINTER(library, result, name, parameters, arguments) result(*name) parameters = nullptr;
struct Functions {
  VOKARI_LIBAV_FUNCTIONS(VOKARI_LIBAV_POINTER)
};
#undef VOKARI_LIBAV_POINTER

// The library handles stay next to the pointers taken from them, since the pointers are of use
// only while the libraries are loaded. The members avutil and avcodec must keep the names used in
// the table's first column, because the resolving macro selects them by that word.
struct Opened {
  platform::SharedLibrary avutil;
  platform::SharedLibrary avcodec;
  Functions functions;
};

// Builds the versioned file name, such as libavutil.so.N, with N the major version of the headers.
// A library of another major version is thus not even looked for under this name.
std::string soname(std::string_view base, unsigned major) {
  return "lib" + std::string(base) + ".so." + std::to_string(major);
}

// Opens both libraries, checks their versions, then resolves the whole table; the first failure
// ends it with a message. The result is complete or an error, never a table with null entries, so
// the forwarders need not check single pointers.
std::expected<const Opened*, std::string> open_libraries() {
  const std::string avutil_name = soname("avutil", LIBAVUTIL_VERSION_MAJOR);
  const std::string avcodec_name = soname("avcodec", LIBAVCODEC_VERSION_MAJOR);
  auto avutil = platform::SharedLibrary::open(avutil_name);
  if (!avutil) return std::unexpected("no se pudo cargar el códec de vídeo: " + avutil.error());
  auto avcodec = platform::SharedLibrary::open(avcodec_name);
  if (!avcodec) return std::unexpected("no se pudo cargar el códec de vídeo: " + avcodec.error());

  // The structures this program reads and writes are laid out as the headers it was
  // built with say: the libraries must be of that major version and no older.
  const struct {
    // References, not copies: they point into the two results above, which must not be moved from
    // until the loop is over.
    const platform::SharedLibrary& library;
    const std::string& name;
    const char* version_function;
    unsigned built;
  } checks[] = {{*avutil, avutil_name, "avutil_version", LIBAVUTIL_VERSION_INT},
                {*avcodec, avcodec_name, "avcodec_version", LIBAVCODEC_VERSION_INT}};
  for (const auto& check : checks) {
    // Looked up by hand, before the table is resolved, so that an unfit library is reported by its
    // version and not as some missing function.
    auto* version = reinterpret_cast<unsigned (*)()>(check.library.symbol(check.version_function));
    if (version == nullptr) return std::unexpected(check.name + ": falta " + check.version_function);
    if (auto refusal = version_refusal(check.name, version(), check.built)) return std::unexpected(*refusal);
  }

  // Kept for the process's lifetime: decoders and encoders on other threads may call into
  // the libraries until the very end.
  auto* opened = new Opened{std::move(*avutil), std::move(*avcodec), {}};
// `library` is a bare word used twice: as the member of Opened to search, and pasted with _name to
// give the local string for the message. For av_packet_alloc these are opened->avcodec and
// avcodec_name. On a missing symbol the macro returns from open_libraries() itself, so it must
// delete the half-filled object first; nothing else owns it yet.
#define VOKARI_LIBAV_RESOLVE(library, result, name, parameters, arguments)                                    \
  opened->functions.name = reinterpret_cast<decltype(opened->functions.name)>(opened->library.symbol(#name)); \
  if (opened->functions.name == nullptr) {                                                                    \
    delete opened;                                                                                            \
    return std::unexpected(library##_name + ": falta " #name);                                                \
  }
  // Expands to one lookup and one check for each row, in table order, so the error names the first
  // function that is missing.
  VOKARI_LIBAV_FUNCTIONS(VOKARI_LIBAV_RESOLVE)
#undef VOKARI_LIBAV_RESOLVE
  return opened;
}

// Initialization of a function-local static is thread-safe: threads that arrive during the first
// call wait for it and then see the same result. A failure is kept too, so libraries installed
// later are not noticed until the process restarts.
const std::expected<const Opened*, std::string>& opened() {
  static const std::expected<const Opened*, std::string> result = open_libraries();
  return result;
}

// The functions as seen before the libraries are open, or when they could not be: what
// the libraries return when they fail.
const Functions* functions() {
  // The pointer stays valid once given out, because a successfully opened table is not deleted.
  const auto& o = opened();
  return o ? &(*o)->functions : nullptr;
}

// Picks the failure value from the result type alone: null for pointers, the negative
// AVERROR(ENOSYS) for int, and nothing for void. The table has just these three kinds of result; a
// row with another kind needs a branch of its own here, or the function would end without a value.
template <typename Result>
Result unavailable() {
  if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else if constexpr (std::is_same_v<Result, int>) {
    return AVERROR(ENOSYS);
  }
}

}  // namespace

// Useful before the first real call: the forwarders can only return null or an error code, while
// this gives the text of the reason.
std::expected<void, std::string> load() {
  const auto& o = opened();
  if (!o) return std::unexpected(o.error());
  return {};
}

// Compares major and minor and ignores micro. Built against 5.2, a runtime of 5.2 or 5.4 gives no
// refusal; 5.1 is refused for its minor version, and 6.0 for its major one even though it is
// newer.
std::optional<std::string> version_refusal(std::string_view library, unsigned runtime, unsigned built) {
  const unsigned major = AV_VERSION_MAJOR(runtime), minor = AV_VERSION_MINOR(runtime);
  const unsigned want_major = AV_VERSION_MAJOR(built), want_minor = AV_VERSION_MINOR(built);
  if (major == want_major && minor >= want_minor) return std::nullopt;
  return std::string(library) + " es la versión " + std::to_string(major) + "." + std::to_string(minor) +
         "; hace falta la " + std::to_string(want_major) + "." + std::to_string(want_minor) +
         " o una posterior de la " + std::to_string(want_major);
}

}  // namespace vokari::media::libav

// The forwarding definitions. The first call opens the libraries if nothing did before.
#define VOKARI_LIBAV_FORWARD(library, result, name, parameters, arguments)        \
  extern "C" result name parameters {                                             \
    const vokari::media::libav::Functions* f = vokari::media::libav::functions(); \
    if (f == nullptr) return vokari::media::libav::unavailable<result>();         \
    return f->name arguments;                                                     \
  }
// These definitions sit outside the namespaces and have C linkage, so they are the very symbols
// that callers of the headers link to. A row must therefore match the header's declaration
// exactly. `return` works for the void rows as well, since C++ lets a void function return a void
// expression. Each call passes through the static in opened(), so the first may take as long as
// loading both libraries, and later ones cost a check and an indirect call.
VOKARI_LIBAV_FUNCTIONS(VOKARI_LIBAV_FORWARD)
#undef VOKARI_LIBAV_FORWARD
