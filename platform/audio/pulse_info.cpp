/*
 * Turns the sound server's asynchronous queries into plain calls that return owned values. Each
 * list reader gives collect a conversion and the library function that starts the query;
 * Loop::finish then runs the loop while the callbacks fill a local collector. The defaults are
 * read the same way, with a single callback instead of a list.
 */
#include "platform/audio/pulse_info.h"

#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <charconv>
#include <cstring>

namespace vokari::platform::audio::pulse {
namespace {

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// The property is text set by the client, so it must be a number to its last character: "412"
// gives 412, while "412x", an empty text or a missing property gives 0.
uint32_t process_id(const pa_proplist* properties) {
  const char* value = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!value) return 0;
  uint32_t pid = 0;
  const auto end = value + std::strlen(value);
  auto [at, ec] = std::from_chars(value, end, pid);
  return ec == std::errc{} && at == end ? pid : 0;
}

template <class Info, class Make>
struct Collector {
  // Holds converted copies, since the library's info structures and their strings are valid only
  // during the callback.
  std::vector<typename std::invoke_result_t<Make, const Info&>> items;
  Make make;

  static void on_item(pa_context*, const Info* info, int eol, void* self) {
    // The list ends with a call whose eol is not 0 and which carries no item.
    if (eol == 0 && info) {
      auto* collector = static_cast<Collector*>(self);
      collector->items.push_back(collector->make(*info));
    }
  }
};

template <class Info, class Make, class Start>
auto collect(Loop& loop, Make make, Start start)
    -> std::expected<std::vector<std::invoke_result_t<Make, const Info&>>, Error> {
  Collector<Info, Make> collector{{}, make};
  // The callback writes through the address of this local collector. That holds because finish
  // cancels the operation before it returns, on a timeout too, so no late callback can reach a
  // dead frame. On failure the items gathered so far are discarded.
  if (auto r = loop.finish(start(loop.context(), &Collector<Info, Make>::on_item, &collector)); !r)
    return std::unexpected(r.error());
  return std::move(collector.items);
}

}  // namespace

std::expected<std::vector<DeviceInfo>, Error> read_sinks(Loop& loop) {
  return collect<pa_sink_info>(
      loop,
      [](const pa_sink_info& info) {
        return DeviceInfo{
            info.index, text(info.name), text(info.description), info.sample_spec.rate, info.monitor_source, false};
      },
      pa_context_get_sink_info_list);
}

std::expected<std::vector<DeviceInfo>, Error> read_sources(Loop& loop) {
  return collect<pa_source_info>(
      loop,
      [](const pa_source_info& info) {
        return DeviceInfo{info.index,
                          text(info.name),
                          text(info.description),
                          info.sample_spec.rate,
                          PA_INVALID_INDEX,
                          info.monitor_of_sink != PA_INVALID_INDEX};
      },
      pa_context_get_source_info_list);
}

std::expected<std::vector<StreamInfo>, Error> read_sink_inputs(Loop& loop) {
  return collect<pa_sink_input_info>(
      loop,
      [](const pa_sink_input_info& info) {
        return StreamInfo{info.index, info.sink, process_id(info.proplist)};
      },
      pa_context_get_sink_input_info_list);
}

std::expected<ServerDefaults, Error> read_defaults(Loop& loop) {
  ServerDefaults defaults;
  auto on_info = [](pa_context*, const pa_server_info* info, void* self) {
    // A failed query calls back without info; the names then stay empty.
    if (!info) return;
    auto* out = static_cast<ServerDefaults*>(self);
    out->sink = text(info->default_sink_name);
    out->source = text(info->default_source_name);
  };
  if (auto r = loop.finish(pa_context_get_server_info(loop.context(), on_info, &defaults)); !r)
    return std::unexpected(r.error());
  return defaults;
}

}  // namespace vokari::platform::audio::pulse
