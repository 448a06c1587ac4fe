#pragma once
// Incoming data streams for the room's tests: packets go through the real assembler and
// the notices it reports are collected.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "room/data_streams.h"

namespace vokari::room::testkit {

// Runs `io` until `task` has ended (other tasks may still wait) and returns its result.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  for (int i = 0; i < 500 && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  // Nothing runs the task any more: waiting for it would never end.
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the task did not end within 500 steps of its runtime");
  return f.get();
}

struct StreamKit {
  StreamKit() {
    auto [tx, rx] = rt::make_queue<StreamNotice>();
    notices = std::move(rx);
    incoming = std::make_shared<IncomingStreams>(kIncomingStreamLimit, std::move(tx));
  }

  static StreamHeader header(std::string id, std::string topic, std::map<std::string, std::string> attributes = {},
                             bool text = true) {
    StreamHeader h;
    h.set_stream_id(std::move(id));
    h.set_topic(std::move(topic));
    for (auto& [k, v] : attributes) (*h.mutable_attributes())[k] = v;
    if (text)
      h.mutable_text_header();
    else
      h.mutable_byte_header()->set_name("archivo");
    return h;
  }
  static rarizur::DataStream::Chunk chunk(std::string id, std::uint64_t index, std::string content) {
    rarizur::DataStream::Chunk c;
    c.set_stream_id(std::move(id));
    c.set_chunk_index(index);
    c.set_content(std::move(content));
    return c;
  }
  static rarizur::DataStream::Trailer trailer(std::string id, std::string reason = "") {
    rarizur::DataStream::Trailer t;
    t.set_stream_id(std::move(id));
    t.set_reason(std::move(reason));
    return t;
  }

  // Every notice reported so far.
  std::vector<StreamNotice> take_notices() {
    std::vector<StreamNotice> out;
    while (auto n = notices.try_take()) {
      if (!*n) break;
      out.push_back(std::move(**n));
    }
    return out;
  }

  // A whole text stream from `from`; its reader.
  TextStreamReader text_stream(std::string id, std::string topic, std::map<std::string, std::string> attributes,
                               const std::string& content, const std::string& from = "beto") {
    incoming->handle_header(header(id, topic, std::move(attributes)), from);
    incoming->handle_chunk(chunk(id, 0, content), from);
    incoming->handle_trailer(trailer(id), from);
    std::optional<TextStreamReader> reader;
    for (auto& n : take_notices())
      if (auto* t = std::get_if<stream_notice::TextOpened>(&n)) reader = t->reader;
    return *reader;
  }

  rt::QueueReceiver<StreamNotice> notices;
  std::shared_ptr<IncomingStreams> incoming;
};

}  // namespace vokari::room::testkit
