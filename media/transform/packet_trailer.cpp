#include "media/transform/packet_trailer.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "media/core/media_track.h"
#include "media/transform/capture_key.h"
#include "media/transform/frame_snapshot.h"
#include "media/transform/trailer_stage.h"
#include "rtc_base/time_utils.h"

namespace vokari::media {
namespace {

constexpr uint8_t kMagic[4] = {'V', 'k', 'T', 'r'};
constexpr uint8_t kHasUserTimestamp = 1;
constexpr uint8_t kHasFrameId = 2;
constexpr uint8_t kHasPayload = 4;
// Entries waiting for their frame; older ones are dropped past this many.
constexpr std::size_t kTableLimit = 512;

thread_local std::optional<uint32_t> t_capture_key;

uint64_t now_us() { return static_cast<uint64_t>(::rtc::TimeMicros()); }

}  // namespace

std::optional<uint32_t> current_capture_key() { return t_capture_key; }
ScopedCaptureKey::ScopedCaptureKey(uint32_t key) : previous_(t_capture_key) { t_capture_key = key; }
ScopedCaptureKey::~ScopedCaptureKey() { t_capture_key = previous_; }

FrameMetadataRecord metadata_record(const std::optional<FrameMetadata>& metadata) {
  FrameMetadataRecord r;
  if (!metadata) return r;
  r.has_metadata = true;
  r.user_timestamp = metadata->user_timestamp.value_or(0);
  r.frame_id = metadata->frame_id.value_or(0);
  if (metadata->payload) r.payload = *metadata->payload;
  return r;
}

FrameMetadata metadata_from_record(uint64_t user_timestamp, uint32_t frame_id, std::span<const uint8_t> payload) {
  FrameMetadata m;
  if (user_timestamp != 0) m.user_timestamp = user_timestamp;
  if (frame_id != 0) m.frame_id = frame_id;
  if (!payload.empty()) m.payload.emplace(payload.begin(), payload.end());
  return m;
}

namespace {

// Byte stuffing that leaves no zero byte: every run of non-zero bytes is preceded by its
// length plus one (a run of 254 bytes is not followed by an implied zero). Appended to `out`.
void stuff_into(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  std::size_t code_at = out.size();
  out.push_back(1);
  for (uint8_t b : in) {
    if (b != 0) {
      out.push_back(b);
      ++out[code_at];
    }
    if (b == 0 || out[code_at] == 0xff) {
      code_at = out.size();
      out.push_back(1);
    }
  }
}

// Into `out` (emptied first); false for a malformed stuffing.
bool unstuff_into(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < in.size()) {
    const uint8_t code = in[i++];
    if (code == 0 || i + code - 1 > in.size()) return false;
    for (int k = 1; k < code; ++k) {
      if (in[i] == 0) return false;
      out.push_back(in[i++]);
    }
    if (code != 0xff && i < in.size()) out.push_back(0);
  }
  return true;
}

}  // namespace

namespace detail {

bool append_trailer(std::vector<uint8_t>& frame, const FrameMetadataRecord& record, std::vector<uint8_t>& raw) {
  if (record.payload.size() > kMaxTrailerPayload) return false;
  raw.clear();
  uint8_t flags = 0;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) raw.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  if (record.user_timestamp != 0) {
    flags |= kHasUserTimestamp;
    put(record.user_timestamp, 8);
  }
  if (record.frame_id != 0) {
    flags |= kHasFrameId;
    put(record.frame_id, 4);
  }
  if (!record.payload.empty()) {
    flags |= kHasPayload;
    raw.insert(raw.end(), record.payload.begin(), record.payload.end());
  }
  raw.push_back(flags);
  const std::size_t start = frame.size();
  stuff_into(raw, frame);
  const std::size_t stuffed = frame.size() - start;
  // The length in two non-zero digits of base 255.
  frame.push_back(static_cast<uint8_t>(stuffed / 255 + 1));
  frame.push_back(static_cast<uint8_t>(stuffed % 255 + 1));
  frame.insert(frame.end(), std::begin(kMagic), std::end(kMagic));
  return true;
}

bool parse_trailer(std::span<const uint8_t> frame, ParsedTrailer& out, std::vector<uint8_t>& raw) {
  if (frame.size() < kTrailerFooterSize) return false;
  const uint8_t* footer = frame.data() + frame.size() - kTrailerFooterSize;
  if (std::memcmp(footer + 2, kMagic, 4) != 0) return false;
  if (footer[0] == 0 || footer[1] == 0) return false;
  const std::size_t stuffed_size = std::size_t{footer[0] - 1u} * 255 + (footer[1] - 1u);
  if (stuffed_size > frame.size() - kTrailerFooterSize) return false;
  const std::size_t content_size = frame.size() - kTrailerFooterSize - stuffed_size;
  if (!unstuff_into(frame.subspan(content_size, stuffed_size), raw) || raw.empty()) return false;
  const uint8_t flags = raw.back();
  raw.pop_back();
  if ((flags & ~(kHasUserTimestamp | kHasFrameId | kHasPayload)) != 0) return false;
  const std::size_t fixed = ((flags & kHasUserTimestamp) ? 8 : 0) + ((flags & kHasFrameId) ? 4 : 0);
  if (fixed > raw.size()) return false;
  const bool has_payload = (flags & kHasPayload) != 0;
  if (has_payload != (raw.size() > fixed)) return false;

  out.content_size = content_size;
  const uint8_t* p = raw.data();
  auto get = [&](int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
    p += bytes;
    return v;
  };
  out.record.has_metadata = true;
  out.record.user_timestamp = (flags & kHasUserTimestamp) ? get(8) : 0;
  out.record.frame_id = (flags & kHasFrameId) ? static_cast<uint32_t>(get(4)) : 0;
  out.record.payload.assign(p, static_cast<const uint8_t*>(raw.data() + raw.size()));
  return true;
}

}  // namespace detail

bool append_trailer(std::vector<uint8_t>& frame, const FrameMetadataRecord& record) {
  std::vector<uint8_t> raw;
  return detail::append_trailer(frame, record, raw);
}

std::optional<ParsedTrailer> parse_trailer(std::span<const uint8_t> frame) {
  ParsedTrailer out;
  std::vector<uint8_t> raw;
  if (!detail::parse_trailer(frame, out, raw)) return std::nullopt;
  return out;
}

namespace {

// Metadata waiting for its frame, in the order it was added: a ring of kTableLimit slots
// whose records keep their storage, so a steady stream of frames allocates nothing.
class MetadataTable {
 public:
  // Adds the entry of `key`, or replaces it; past kTableLimit entries the oldest goes.
  void put(uint32_t key, const FrameMetadataRecord& record) {
    if (entries_.empty()) entries_.resize(kTableLimit);
    if (Entry* e = find(key)) {
      e->record = record;
      return;
    }
    if (count_ == entries_.size()) drop_oldest();
    Entry& e = entries_[(head_ + count_) % entries_.size()];
    e.key = key;
    e.used = true;
    e.record = record;
    ++count_;
  }

  // Copies the entry of `key` into `out`. `remove` forgets it; `forget_older` forgets the
  // entries added before it (frames the encoder skipped).
  bool take(uint32_t key, FrameMetadataRecord& out, bool remove, bool forget_older) {
    for (std::size_t i = count_; i-- > 0;) {
      Entry& e = entries_[(head_ + i) % entries_.size()];
      if (!e.used || e.key != key) continue;
      out = e.record;
      if (remove) e.used = false;
      if (forget_older)
        for (std::size_t j = 0; j < i; ++j) entries_[(head_ + j) % entries_.size()].used = false;
      trim();
      return true;
    }
    return false;
  }

 private:
  struct Entry {
    uint32_t key = 0;
    bool used = false;
    FrameMetadataRecord record;
  };

  Entry* find(uint32_t key) {
    for (std::size_t i = count_; i-- > 0;) {
      Entry& e = entries_[(head_ + i) % entries_.size()];
      if (e.used && e.key == key) return &e;
    }
    return nullptr;
  }
  void drop_oldest() {
    entries_[head_].used = false;
    head_ = (head_ + 1) % entries_.size();
    --count_;
    trim();
  }
  void trim() {
    while (count_ > 0 && !entries_[head_].used) {
      head_ = (head_ + 1) % entries_.size();
      --count_;
    }
  }

  std::vector<Entry> entries_;  // made on first use
  std::size_t head_ = 0;        // the oldest slot
  std::size_t count_ = 0;       // slots from head_ on, used or forgotten
};

}  // namespace

// The trailer stage. Per frame it takes one short lock (the table it shares with the
// source or the video stream) and allocates nothing once its buffers have grown: the
// buffers below are used by one frame at a time (a chain runs its frames one by one).
struct PacketTrailerHandler::Core : FrameTransformStage {
  bool transform(webrtc::TransformableFrameInterface& frame, FrameDirection direction) override {
    return direction == FrameDirection::Send ? on_send(frame) : on_receive(frame);
  }

  bool on_send(webrtc::TransformableFrameInterface& frame) {
    const std::optional<uint32_t> key = current_capture_key();
    const bool found = key && take_pending(*key, pending_);
    if (!found) {  // keeps the payload's storage
      pending_.has_metadata = false;
      pending_.user_timestamp = 0;
      pending_.frame_id = 0;
      pending_.payload.clear();
    }
    report_send(1, pending_);
    if (enabled.load() && pending_.has_metadata) {
      // The library takes the new content only whole: the frame and its trailer.
      auto data = frame.GetData();
      frame_buffer_.assign(data.begin(), data.end());
      if (detail::append_trailer(frame_buffer_, pending_, raw_)) frame.SetData(frame_buffer_);
    }
    report_send(2, pending_);
    return true;
  }

  bool on_receive(webrtc::TransformableFrameInterface& frame) {
    if (!enabled.load()) return true;
    auto data = frame.GetData();
    if (!detail::parse_trailer(data, parsed_, raw_)) return true;
    // Passing the frame its own bytes back would alias them: the content goes through
    // this stage's buffer.
    frame_buffer_.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(parsed_.content_size));
    frame.SetData(frame_buffer_);
    report_receive(0, parsed_.record.user_timestamp, parsed_.record.frame_id);
    remember(frame.GetTimestamp(), parsed_.record);
    report_receive(1, 0, 0);
    return true;
  }

  void remember(uint32_t key, const FrameMetadataRecord& record) {
    std::lock_guard lock(mutex);
    table.put(key, record);
  }

  // Simulcast layers of one frame share the key: the entry stays for them, and only the
  // frames before it, which the encoder skipped, are forgotten.
  bool take_pending(uint32_t key, FrameMetadataRecord& out) {
    std::lock_guard lock(mutex);
    return table.take(key, out, false, true);
  }

  struct Callbacks {
    std::shared_ptr<FrameTimingCallback> send;
    std::shared_ptr<FrameTimingCallback> receive;
  };

  void report(bool send, uint8_t stage, uint64_t user_timestamp, uint32_t frame_id) {
    FrameSnapshot<Callbacks>::Read cbs(callbacks);
    const auto& cb = send ? cbs->send : cbs->receive;
    if (cb)
      (*cb)(FrameTimingRecord{stage, now_us(), user_timestamp, frame_id ? std::optional(frame_id) : std::nullopt});
  }

  void report_send(uint8_t stage, const FrameMetadataRecord& r) { report(true, stage, r.user_timestamp, r.frame_id); }

  void report_receive(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
    report(false, static_cast<uint8_t>(stage > 1 ? 2 : stage), user_timestamp, frame_id);
  }

  std::atomic<bool> enabled{true};
  std::mutex mutex;
  // Sender: by capture key; receiver: by RTP timestamp.
  MetadataTable table;
  FrameSnapshot<Callbacks> callbacks;

  // The frame's buffers (see above).
  FrameMetadataRecord pending_;
  ParsedTrailer parsed_;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> frame_buffer_;
};

PacketTrailerHandler attach_packet_trailer(std::shared_ptr<FrameTransformerChain> chain) {
  auto core = std::make_shared<PacketTrailerHandler::Core>();
  chain->set_stage(FrameStageSlot::Trailer, core);
  return PacketTrailerHandler(core, std::move(chain));
}

PacketTrailerHandler::PacketTrailerHandler(std::shared_ptr<Core> core, std::shared_ptr<FrameTransformerChain> chain)
    : core_(std::move(core)), chain_(std::move(chain)) {}

// for_sender and for_receiver are with the senders and receivers (media/peer/rtp.cpp),
// whose chains they go on.
PacketTrailerHandler PacketTrailerHandler::detached(FrameDirection direction) {
  return attach_packet_trailer(FrameTransformerChain::detached(direction));
}

bool PacketTrailerHandler::set_enabled(bool enabled) { return core_->enabled.exchange(enabled); }

void PacketTrailerHandler::set_send_callback(std::optional<FrameTimingCallback> callback) {
  auto cb = callback ? std::make_shared<FrameTimingCallback>(std::move(*callback)) : nullptr;
  core_->callbacks.update([&](Core::Callbacks& c) { c.send = std::move(cb); });
}
void PacketTrailerHandler::set_receive_callback(std::optional<FrameTimingCallback> callback) {
  auto cb = callback ? std::make_shared<FrameTimingCallback>(std::move(*callback)) : nullptr;
  core_->callbacks.update([&](Core::Callbacks& c) { c.receive = std::move(cb); });
}

std::optional<FrameMetadataRecord> PacketTrailerHandler::lookup(uint32_t rtp_timestamp) {
  FrameMetadataRecord r;
  std::lock_guard lock(core_->mutex);
  if (!core_->table.take(rtp_timestamp, r, true, false)) return std::nullopt;
  return r;
}

void PacketTrailerHandler::report(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  core_->report_receive(stage, user_timestamp, frame_id);
}

void PacketTrailerHandler::keep_for_capture(uint32_t capture_key, const FrameMetadataRecord& record) {
  core_->report_send(0, record);
  if (record.has_metadata) core_->remember(capture_key, record);
}

const std::shared_ptr<FrameTransformerChain>& PacketTrailerHandler::chain() const { return chain_; }

// --- the handler a video track carries ---------------------------------------------------------

void RtcVideoTrack::set_packet_trailer_handler(std::optional<PacketTrailerHandler> handler) const {
  std::shared_ptr<const PacketTrailerHandler> next;
  if (handler) next = std::make_shared<const PacketTrailerHandler>(std::move(*handler));
  {
    std::lock_guard lock(cell_->mutex);
    next.swap(cell_->handler);
  }
  // The previous handler is released here, outside the lock.
}

std::optional<PacketTrailerHandler> RtcVideoTrack::packet_trailer_handler() const {
  std::lock_guard lock(cell_->mutex);
  if (!cell_->handler) return std::nullopt;
  return *cell_->handler;
}

}  // namespace vokari::media
