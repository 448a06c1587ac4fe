#pragma once
// Test harness: two peer connections in one process, connected over the loopback
// interface. The harness does the offer/answer exchange and trickles ICE candidates
// (through their text form, as a signalling server would carry them); tests install
// their own handlers on every other slot.
//
//   vokari::media::testkit::LoopbackPair pair;          // factory with loopback only
//   pair.a.create_data_channel(...);                   // before negotiate(), if in band
//   ASSERT_TRUE(pair.negotiate());
//   ASSERT_TRUE(pair.wait_connected());

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/factory/factory.h"
#include "media/peer/peer_connection.h"

namespace vokari::media::testkit {

// Generous: CI may run on two busy cores.
inline constexpr std::chrono::seconds kWait{30};

// A thread-safe list of values that handlers append to and tests wait on.
template <class T>
class EventLog {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  // Waits until `pred(items)` holds; false on timeout.
  bool wait_until(std::function<bool(const std::vector<T>&)> pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(items_); });
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = kWait) {
    return wait_until([n](const auto& v) { return v.size() >= n; }, timeout);
  }
  bool wait_for_value(const T& value, std::chrono::milliseconds timeout = kWait) {
    return wait_until([&](const auto& v) { return std::find(v.begin(), v.end(), value) != v.end(); }, timeout);
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Runs one asynchronous operation and waits for its result (nullopt on timeout).
template <class Result, class Start>
std::optional<Result> await_result(Start&& start, std::chrono::milliseconds timeout = kWait) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  start([promise](Result r) { promise->set_value(std::move(r)); });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

inline RtcConfiguration host_only_config() {
  RtcConfiguration config;
  config.continual_gathering_policy = ContinualGatheringPolicy::GatherOnce;
  return config;
}

inline FactoryOptions loopback_factory_options() {
  FactoryOptions options;
  options.loopback_only = true;
  return options;
}

class LoopbackPair {
 public:
  explicit LoopbackPair(PeerConnectionFactory factory_in = PeerConnectionFactory::create(loopback_factory_options()),
                        RtcConfiguration config = host_only_config())
      : LoopbackPair(factory_in, factory_in, std::move(config)) {}

  // `a` made by `factory`, `b` by `factory_b`: two factories run their own network and
  // worker threads, as two peers in two processes do.
  LoopbackPair(PeerConnectionFactory factory_a, PeerConnectionFactory factory_b_in, RtcConfiguration config)
      : factory(std::move(factory_a)), factory_b(std::move(factory_b_in)) {
    auto made_a = factory.create_peer_connection(config);
    auto made_b = factory_b.create_peer_connection(config);
    if (!made_a || !made_b) {
      ADD_FAILURE() << "peer connection not created";
      return;
    }
    a = std::move(*made_a);
    b = std::move(*made_b);
    side_a_ = std::make_shared<Side>();
    side_b_ = std::make_shared<Side>();
    side_b_->peer = b;
    side_a_->peer = a;
    a.set_on_ice_candidate(trickle_to(side_b_));
    b.set_on_ice_candidate(trickle_to(side_a_));
  }

  ~LoopbackPair() {
    if (!a.empty()) a.set_on_ice_candidate(nullptr);
    if (!b.empty()) b.set_on_ice_candidate(nullptr);
    if (side_a_) side_a_->drop_peer();
    if (side_b_) side_b_->drop_peer();
  }

  // Offer from `a`, answer from `b`; both descriptions set on both sides, then the
  // candidates gathered so far are handed over and later ones trickle at once.
  bool negotiate(const OfferOptions& options = {}) {
    auto offer = await_result<SdpResult>([&](auto done) { a.create_offer(options, std::move(done)); });
    if (!offer || !*offer) return fail("create_offer", offer);
    auto offer_text = offer->value().to_string();
    if (!set(a, std::move(offer->value()), true)) return false;
    auto remote_offer = session_description_parse(offer_text, SdpType::Offer);
    if (!remote_offer) return fail_parse(remote_offer.error());
    if (!set(b, std::move(*remote_offer), false)) return false;
    auto answer = await_result<SdpResult>([&](auto done) { b.create_answer({}, std::move(done)); });
    if (!answer || !*answer) return fail("create_answer", answer);
    auto answer_text = answer->value().to_string();
    if (!set(b, std::move(answer->value()), true)) return false;
    auto remote_answer = session_description_parse(answer_text, SdpType::Answer);
    if (!remote_answer) return fail_parse(remote_answer.error());
    if (!set(a, std::move(*remote_answer), false)) return false;
    side_a_->ready();
    side_b_->ready();
    return true;
  }

  bool wait_connected(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (a.connection_state() == PeerConnectionState::Connected &&
          b.connection_state() == PeerConnectionState::Connected) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Candidates that could not be added (parse failures or refusals), as texts.
  std::vector<std::string> candidate_failures() const {
    std::vector<std::string> out = side_a_->failures->items();
    auto more = side_b_->failures->items();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  PeerConnectionFactory factory;
  PeerConnectionFactory factory_b;  // the same as `factory` unless given apart
  PeerConnection a;
  PeerConnection b;

 private:
  struct WireCandidate {
    std::string mid;
    int index;
    std::string line;
  };
  // The receiving side of a trickle: holds candidates until its remote description is set.
  struct Side {
    std::mutex mutex;
    bool is_ready = false;
    std::vector<WireCandidate> pending;
    PeerConnection peer;
    std::shared_ptr<EventLog<std::string>> failures = std::make_shared<EventLog<std::string>>();

    void add(const WireCandidate& c, const PeerConnection& target) {
      auto parsed = ice_candidate_parse(c.mid, c.index, c.line);
      if (!parsed) {
        failures->push("parse: " + c.line);
        return;
      }
      if (parsed->sdp_mid() != c.mid || parsed->sdp_mline_index() != c.index) failures->push("accessors: " + c.line);
      target.add_ice_candidate(std::move(*parsed), [failures = failures, line = c.line](VoidResult r) {
        if (!r) failures->push("add: " + line + ": " + to_string(r.error()));
      });
    }
    // Never calls into a peer connection with the mutex held: the calls block on the
    // library's signalling thread, which may be waiting for the mutex in a handler.
    void offer(WireCandidate c) {
      PeerConnection target;
      {
        std::lock_guard lock(mutex);
        if (peer.empty()) return;
        target = peer;
        if (!is_ready) {
          pending.push_back(std::move(c));
          return;
        }
      }
      add(c, target);
    }
    void ready() {
      std::vector<WireCandidate> now;
      PeerConnection target;
      {
        std::lock_guard lock(mutex);
        is_ready = true;
        now.swap(pending);
        target = peer;
      }
      for (auto& c : now) add(c, target);
    }
    void drop_peer() {
      PeerConnection gone;
      std::lock_guard lock(mutex);
      gone = std::exchange(peer, PeerConnection());
    }
  };

  static HandlerSlot<IceCandidate>::Handler trickle_to(std::shared_ptr<Side> to) {
    return [to](IceCandidate candidate) {
      to->offer(WireCandidate{candidate.sdp_mid(), candidate.sdp_mline_index(), candidate.to_string()});
    };
  }

  bool set(const PeerConnection& pc, SessionDescription desc, bool local) {
    auto r = await_result<VoidResult>([&](auto done) {
      if (local) {
        pc.set_local_description(std::move(desc), std::move(done));
      } else {
        pc.set_remote_description(std::move(desc), std::move(done));
      }
    });
    if (!r) return fail_text(local ? "set_local_description timed out" : "set_remote_description timed out");
    if (!*r) return fail_text(to_string(r->error()));
    return true;
  }
  static bool fail(const char* what, const std::optional<SdpResult>& r) {
    if (!r) return fail_text(std::string(what) + " timed out");
    return fail_text(std::string(what) + ": " + to_string(r->error()));
  }
  static bool fail_parse(const SdpParseError& e) { return fail_text(to_string(e)); }
  static bool fail_text(const std::string& text) {
    ADD_FAILURE() << text;
    return false;
  }

  std::shared_ptr<Side> side_a_;
  std::shared_ptr<Side> side_b_;
};

}  // namespace vokari::media::testkit
