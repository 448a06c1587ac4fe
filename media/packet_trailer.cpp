/*
 * Carries per-frame metadata inside the encoded frame, as a trailer that the sender appends and
 * the receiver cuts off. When sending, keep_for_capture stores a record under a capture key, and
 * Core::on_send finds it through the key that ScopedCaptureKey set on the current thread. When
 * receiving, Core::on_receive parses the trailer, restores the content and stores the record under
 * the RTP timestamp for lookup to take. Handler and chain share the Core; one mutex guards its
 * table and another its timing callbacks, which are called with neither held.
 */
#include "media/packet_trailer.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "media/capture_key.h"
#include "media/rtp.h"
#include "rtc_base/time_utils.h"

namespace vokari::media {
namespace {

// Last four bytes of a frame that has a trailer. None is zero, in keeping with the rest of the
// trailer.
constexpr uint8_t kMagic[4] = {'V', 'k', 'T', 'r'};
// Bits of the flags byte. Both ends must agree on them, and parse_trailer refuses a trailer with
// any other bit set.
constexpr uint8_t kHasUserTimestamp = 1;
constexpr uint8_t kHasFrameId = 2;
constexpr uint8_t kHasPayload = 4;
// Entries waiting for their frame; older ones are dropped past this many.
constexpr std::size_t kTableLimit = 512;

// One key per thread: on_send sees a key only if it runs on the thread that holds the
// ScopedCaptureKey, and while that object lives.
thread_local std::optional<uint32_t> t_capture_key;

uint64_t now_us() { return static_cast<uint64_t>(::rtc::TimeMicros()); }

}  // namespace

std::optional<uint32_t> current_capture_key() { return t_capture_key; }
// Saves the outer key so that scopes can nest: with 8 set inside 7, the end of the inner scope
// brings back 7. Create and destroy it on the same thread.
ScopedCaptureKey::ScopedCaptureKey(uint32_t key) : previous_(t_capture_key) { t_capture_key = key; }
ScopedCaptureKey::~ScopedCaptureKey() { t_capture_key = previous_; }

// Absent fields become 0 or an empty payload, so a timestamp or id that is really 0 cannot be told
// from a missing one. has_metadata still separates metadata without fields from no metadata.
FrameMetadataRecord metadata_record(const std::optional<FrameMetadata>& metadata) {
  FrameMetadataRecord r;
  if (!metadata) return r;
  r.has_metadata = true;
  r.user_timestamp = metadata->user_timestamp.value_or(0);
  r.frame_id = metadata->frame_id.value_or(0);
  if (metadata->payload) r.payload = *metadata->payload;
  return r;
}

// The reverse of metadata_record: 0 and an empty payload become unset fields.
FrameMetadata metadata_from_record(uint64_t user_timestamp, uint32_t frame_id,
                                   std::span<const uint8_t> payload) {
  FrameMetadata m;
  if (user_timestamp != 0) m.user_timestamp = user_timestamp;
  if (frame_id != 0) m.frame_id = frame_id;
  if (!payload.empty()) m.payload.emplace(payload.begin(), payload.end());
  return m;
}

namespace {

// Byte stuffing that leaves no zero byte: every run of non-zero bytes is preceded by its
// length plus one (a run of 254 bytes is not followed by an implied zero).
std::vector<uint8_t> stuff(std::span<const uint8_t> in) {
  // Example: 5 0 7 becomes 2 5 2 7. Each 2 says that one non-zero byte follows, and the zero is
  // implied between the runs. An input ending in zero ends with a lone 1, and an empty input gives
  // just 1.
  std::vector<uint8_t> out;
  out.reserve(in.size() + in.size() / 254 + 2);
  std::size_t code_at = out.size();
  out.push_back(1);
  for (uint8_t b : in) {
    if (b != 0) {
      out.push_back(b);
      ++out[code_at];
    }
    // At 0xff the code byte is full with 254 bytes, so a new run starts although no zero was read.
    if (b == 0 || out[code_at] == 0xff) {
      code_at = out.size();
      out.push_back(1);
    }
  }
  return out;
}

// Reverses stuff(), and gives none for input it could not have written: a zero byte, or a run that
// goes past the end.
std::optional<std::vector<uint8_t>> unstuff(std::span<const uint8_t> in) {
  std::vector<uint8_t> out;
  std::size_t i = 0;
  while (i < in.size()) {
    const uint8_t code = in[i++];
    if (code == 0 || i + code - 1 > in.size()) return std::nullopt;
    for (int k = 1; k < code; ++k) {
      if (in[i] == 0) return std::nullopt;
      out.push_back(in[i++]);
    }
    // The last run has no zero after it, and neither has a full run of 254.
    if (code != 0xff && i < in.size()) out.push_back(0);
  }
  return out;
}

}  // namespace

// Layout: stuffed fields, two length digits, magic. The fields are the timestamp (8 bytes), the id
// (4 bytes), the payload and the flags, and those that are zero or empty are left out. An
// oversized payload returns false before `frame` is touched.
bool append_trailer(std::vector<uint8_t>& frame, const FrameMetadataRecord& record) {
  if (record.payload.size() > kMaxTrailerPayload) return false;
  std::vector<uint8_t> raw;
  uint8_t flags = 0;
  auto put = [&](uint64_t v, int bytes) {
    // Lowest byte first, as get() in parse_trailer reads it.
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
  // Flags go last so that the parser can take them from the end; the payload needs no length,
  // being whatever the fixed fields leave.
  raw.push_back(flags);
  const std::vector<uint8_t> stuffed = stuff(raw);
  // The length in two non-zero digits of base 255.
  frame.insert(frame.end(), stuffed.begin(), stuffed.end());
  // A stuffed size of 300 gives the digits 2 and 46, read back as 1 * 255 + 45. Two digits reach
  // 254 * 255 + 254 = 65024, so kMaxTrailerPayload must keep the stuffed size within that.
  frame.push_back(static_cast<uint8_t>(stuffed.size() / 255 + 1));
  frame.push_back(static_cast<uint8_t>(stuffed.size() % 255 + 1));
  frame.insert(frame.end(), std::begin(kMagic), std::end(kMagic));
  return true;
}

// Reads from the end backwards and gives none at the first thing that does not fit, so a frame
// without a trailer is simply not recognized. The result owns its payload and does not refer to
// `frame`.
std::optional<ParsedTrailer> parse_trailer(std::span<const uint8_t> frame) {
  if (frame.size() < kTrailerFooterSize) return std::nullopt;
  const uint8_t* footer = frame.data() + frame.size() - kTrailerFooterSize;
  if (std::memcmp(footer + 2, kMagic, 4) != 0) return std::nullopt;
  // A zero digit is never written, and subtracting 1 from it below would wrap to a huge number.
  if (footer[0] == 0 || footer[1] == 0) return std::nullopt;
  const std::size_t stuffed_size = std::size_t{footer[0] - 1u} * 255 + (footer[1] - 1u);
  if (stuffed_size > frame.size() - kTrailerFooterSize) return std::nullopt;
  const std::size_t content_size = frame.size() - kTrailerFooterSize - stuffed_size;
  auto raw = unstuff(frame.subspan(content_size, stuffed_size));
  if (!raw || raw->empty()) return std::nullopt;
  const uint8_t flags = raw->back();
  raw->pop_back();
  if ((flags & ~(kHasUserTimestamp | kHasFrameId | kHasPayload)) != 0) return std::nullopt;
  const std::size_t fixed = ((flags & kHasUserTimestamp) ? 8 : 0) + ((flags & kHasFrameId) ? 4 : 0);
  if (fixed > raw->size()) return std::nullopt;
  const bool has_payload = (flags & kHasPayload) != 0;
  // The payload flag and the presence of extra bytes must agree: flags 3 needs exactly 12 bytes
  // here, flags 7 at least 13.
  if (has_payload != (raw->size() > fixed)) return std::nullopt;

  ParsedTrailer out;
  out.content_size = content_size;
  const uint8_t* p = raw->data();
  auto get = [&](int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
    p += bytes;
    return v;
  };
  out.record.has_metadata = true;
  if (flags & kHasUserTimestamp) out.record.user_timestamp = get(8);
  if (flags & kHasFrameId) out.record.frame_id = static_cast<uint32_t>(get(4));
  out.record.payload.assign(p, static_cast<const uint8_t*>(raw->data() + raw->size()));
  return out;
}

// The stage placed in the chain. Both directions return true on every path, so missing or
// malformed metadata does not cost a frame.
struct PacketTrailerHandler::Core : FrameTransformStage {

  bool transform(webrtc::TransformableFrameInterface& frame, FrameDirection direction) override {
    return direction == FrameDirection::Send ? on_send(frame) : on_receive(frame);
  }

  bool on_send(webrtc::TransformableFrameInterface& frame) {
    FrameMetadataRecord record;
    // With no key on this thread, or no entry for it, the record stays empty: the frame goes out
    // without a trailer, but both timing reports are still made.
    if (auto key = current_capture_key()) record = take_pending(*key);
    report_send(1, record);
    if (enabled.load() && record.has_metadata) {
      auto data = frame.GetData();
      std::vector<uint8_t> out(data.begin(), data.end());
      if (append_trailer(out, record)) frame.SetData(out);
    }
    report_send(2, record);
    return true;
  }

  bool on_receive(webrtc::TransformableFrameInterface& frame) {
    if (!enabled.load()) return true;
    auto parsed = parse_trailer(frame.GetData());
    if (!parsed) return true;
    // The content is copied out first because GetData() is a view of the frame's own buffer, which
    // SetData replaces.
    std::vector<uint8_t> content(frame.GetData().begin(),
                                 frame.GetData().begin() + parsed->content_size);
    frame.SetData(content);
    report_receive(0, parsed->record.user_timestamp, parsed->record.frame_id);
    // Stored before stage 1 is reported, so a callback at that stage can already look the record
    // up.
    remember(frame.GetTimestamp(), std::move(parsed->record));
    report_receive(1, 0, 0);
    return true;
  }

  // A repeated key replaces its entry. Past the limit the smallest key goes, even if it is the one
  // just added.
  void remember(uint32_t key, FrameMetadataRecord record) {
    std::lock_guard lock(mutex);
    table[key] = std::move(record);
    while (table.size() > kTableLimit) table.erase(table.begin());
  }

  // Capture keys must rise over time: with 3, 4 and 5 stored, taking 5 forgets 3 and 4, and a
  // later request for 4 finds nothing. An unknown key leaves the table as it is.
  FrameMetadataRecord take_pending(uint32_t key) {
    std::lock_guard lock(mutex);
    auto it = table.find(key);
    if (it == table.end()) return {};
    // Simulcast layers of one frame share the key: keep the entry for them, and forget
    // only the frames before it, which the encoder skipped.
    table.erase(table.begin(), it);
    return it->second;
  }

  // `slot` is passed by reference so that the member is read only under callback_mutex. The call
  // is made on a copy outside the lock, so a callback may replace itself, and a replaced one may
  // still be finishing a call.
  void report(const std::shared_ptr<FrameTimingCallback>& slot, uint8_t stage,
              uint64_t user_timestamp, uint32_t frame_id) {
    std::shared_ptr<FrameTimingCallback> cb;
    {
      std::lock_guard lock(callback_mutex);
      cb = slot;
    }
    if (cb) (*cb)(FrameTimingRecord{stage, now_us(), user_timestamp,
                                    frame_id ? std::optional(frame_id) : std::nullopt});
  }

  void report_send(uint8_t stage, const FrameMetadataRecord& r) {
    report(send_callback, stage, r.user_timestamp, r.frame_id);
  }

  void report_receive(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
    // Clamped before narrowing: a stage of 300 becomes 2, where a bare cast would give 44.
    report(receive_callback, static_cast<uint8_t>(stage > 1 ? 2 : stage), user_timestamp,
           frame_id);
  }

  std::atomic<bool> enabled{true};
  std::mutex mutex;
  // Sender: by capture key; receiver: by RTP timestamp. Ordered so that the oldest entry
  // goes first when the table is full (RTP timestamps wrap after 13 hours; a wrapped
  // table only drops its oldest-looking entry early).
  std::map<uint32_t, FrameMetadataRecord> table;
  std::mutex callback_mutex;
  std::shared_ptr<FrameTimingCallback> send_callback;
  std::shared_ptr<FrameTimingCallback> receive_callback;
};

namespace {
// Takes over the chain's trailer slot. A handler attached earlier to the same chain keeps its own
// Core and table, but new frames no longer reach them.
PacketTrailerHandler attach(std::shared_ptr<FrameTransformerChain> chain) {
  auto core = std::make_shared<PacketTrailerHandler::Core>();
  chain->set_stage(FrameStageSlot::Trailer, core);
  return PacketTrailerHandler(core, std::move(chain));
}
}  // namespace

PacketTrailerHandler::PacketTrailerHandler(std::shared_ptr<Core> core,
                                           std::shared_ptr<FrameTransformerChain> chain)
    : core_(std::move(core)), chain_(std::move(chain)) {}

PacketTrailerHandler PacketTrailerHandler::for_sender(const RtpSender& sender) {
  return attach(sender.core()->frame_chain());
}
PacketTrailerHandler PacketTrailerHandler::for_receiver(const RtpReceiver& receiver) {
  return attach(receiver.core()->frame_chain());
}
PacketTrailerHandler PacketTrailerHandler::detached(FrameDirection direction) {
  return attach(FrameTransformerChain::detached(direction));
}

// Returns the previous setting. While disabled, outgoing frames get no trailer and incoming ones
// pass unread.
bool PacketTrailerHandler::set_enabled(bool enabled) { return core_->enabled.exchange(enabled); }

void PacketTrailerHandler::set_send_callback(std::optional<FrameTimingCallback> callback) {
  // No value clears the callback. `cb` is declared before the lock, so the old callback swapped
  // into it is destroyed after the mutex is released.
  auto cb = callback ? std::make_shared<FrameTimingCallback>(std::move(*callback)) : nullptr;
  std::lock_guard lock(core_->callback_mutex);
  std::swap(core_->send_callback, cb);
}
void PacketTrailerHandler::set_receive_callback(std::optional<FrameTimingCallback> callback) {
  auto cb = callback ? std::make_shared<FrameTimingCallback>(std::move(*callback)) : nullptr;
  std::lock_guard lock(core_->callback_mutex);
  std::swap(core_->receive_callback, cb);
}

// Hands a record out once: a second lookup of the same timestamp finds none. Unlike take_pending,
// it leaves older entries in place.
std::optional<FrameMetadataRecord> PacketTrailerHandler::lookup(uint32_t rtp_timestamp) {
  std::lock_guard lock(core_->mutex);
  auto it = core_->table.find(rtp_timestamp);
  if (it == core_->table.end()) return std::nullopt;
  FrameMetadataRecord r = std::move(it->second);
  core_->table.erase(it);
  return r;
}

void PacketTrailerHandler::report(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  core_->report_receive(stage, user_timestamp, frame_id);
}

// Must come before the frame reaches on_send, or its record is not found there. Stage 0 is
// reported even for a record without metadata, which is not stored.
void PacketTrailerHandler::keep_for_capture(uint32_t capture_key, const FrameMetadataRecord& record) {
  core_->report_send(0, record);
  if (record.has_metadata) core_->remember(capture_key, record);
}

const std::shared_ptr<FrameTransformerChain>& PacketTrailerHandler::chain() const {
  return chain_;
}

}  // namespace vokari::media
