#include "src/engine/share_sender.h"

#include <pthread.h>

#include <optional>

#include "media/video/i420_pictures.h"

namespace vokari::engine {

using namespace std::chrono_literals;
using Time = ThreadClock::Time;

void MediaShareOutput::push_raw(const media::I420VideoFrame& frame) { raw_.capture_frame(frame); }

void MediaShareOutput::push(const hwenc::EncodedPacket& packet, uint32_t width, uint32_t height) {
  media::EncodedVideoFrame frame;
  frame.data = packet.data;
  frame.timestamp_us = packet.timestamp_us;
  frame.width = static_cast<int32_t>(width);
  frame.height = static_cast<int32_t>(height);
  frame.is_keyframe = packet.key;
  frame.codec = media::EncodedVideoCodec::H264;
  encoded_.capture_encoded_frame(frame);
}

std::optional<uint32_t> MediaShareOutput::bitrate_target() { return encoded_.bitrate_target(); }
bool MediaShareOutput::take_keyframe_request() { return encoded_.take_keyframe_request(); }

namespace {

class ShareSession {
 public:
  explicit ShareSession(ShareSenderInputs& in)
      : in_(in),
        clock_(*in.clock),
        start_(clock_.now()),
        pipeline_(in.bitrate_cap, *in.configured_fps, *in.video, *in.reports, in.encoders, start_) {}

  bool stopped() const { return in_.stop->load(); }
  void set_area(ShareArea area) { (void)in_.area->set(area, in_.area_generation); }
  bool active() const { return in_.share_active->load(); }
  bool hardware() const { return in_.hardware_encoding->load(); }

  // Reports a fatal problem unless the share was stopped already.
  void fail(std::string_view text) {
    if (!stopped()) in_.reports->share_failed(std::string(text));
  }

  void set_status(std::string_view text) {
    if (text == last_status_) return;
    last_status_ = text;
    in_.reports->set_status(last_status_);
  }

  template <class Area>
  void note_change(const Area& area) {
    unsent_.add(area);
    unconverted_.add(area);
  }

  bool preview_due() const { return !last_preview_ || clock_.now() - *last_preview_ >= kPreviewInterval; }
  bool has_preview() const { return last_preview_.has_value(); }

  // The sending step for a picture in memory that differs from the picture before it by
  // `changed`.
  void share_frame(const uint8_t* pixels, std::size_t length, uint32_t stride, uint32_t width, uint32_t height,
                   int32_t left, int32_t top, const ChangedArea& changed) {
    note_change(changed);
    if (width == 0 || height == 0) return;
    // Stopped during the capture: another share may own the area and the sources now.
    if (stopped()) return;
    if (!active()) {
      if (preview_due()) self_preview(pixels, length, stride, width, height);
      return;
    }
    set_area({left, top, static_cast<int32_t>(width), static_cast<int32_t>(height)});
    const int64_t ts = timestamp_us();
    const uint32_t even_w = width & ~1u;
    const uint32_t even_h = height & ~1u;
    if (hardware()) {
      encode(hwenc::EncoderInput::Uploaded, {{pixels, length}, stride, width, height, unsent_}, even_w, even_h, ts);
    } else if (even_w > 0 && even_h > 0) {
      media::I420Buffer buffer = pictures_.convert({pixels, length}, stride, even_w, even_h, unconverted_);
      unconverted_.clear();
      in_.video->push_raw(media::I420VideoFrame{media::VideoRotation::Rotation0, ts, std::nullopt, std::move(buffer)});
      ++frames_;
    }
    if (preview_due()) self_preview(pixels, length, stride, width, height);
  }

  // Rate control, encoder (re)made for this input and size, encode and delivery.
  // The spacing of frames is measured between the starts of their passes: the time a
  // capture and an encode take is the same for every frame but varies from one to the
  // next (a grab that reads the screen or one that finds nothing changed; a key frame),
  // and with it measured in, frames just one period apart fall under the spacing and
  // every other one is skipped.
  void encode(hwenc::EncoderInput input, const hwenc::BgraPicture& picture, uint32_t even_w, uint32_t even_h,
              int64_t ts) {
    const hwenc::RateDecision decision = pipeline_.rate_control(pass_start_, even_w, even_h);
    if (decision == hwenc::RateDecision::Skip) {
      ++frames_;
      return;
    }
    bool key = decision == hwenc::RateDecision::KeyFrame;
    if (!pipeline_.has_encoder_for(input, even_w, even_h)) {
      if (!pipeline_.setup(input, even_w, even_h)) return;
      key = true;
    }
    auto result = pipeline_.encoder()->encode(picture, ts, key);
    // The encoder has the picture (or failed, and the next one starts from nothing).
    unsent_.clear();
    if (pipeline_.deliver(std::move(result), even_w, even_h, pass_start_)) ++frames_;
  }

  // A screen frame at (left, top) with the program's own windows blacked out: `pixels`
  // itself when none lies on it, else a masked copy. Where a window is blacked out now
  // or was in the frame before, the picture changed.
  const uint8_t* without_own_windows(const uint8_t* pixels, std::size_t length, uint32_t stride, uint32_t width,
                                     uint32_t height, int32_t left, int32_t top) {
    for (const AreaRect& r : masks_) note_change(r);
    masks_.clear();
    if (!in_.own_windows) return pixels;
    if (stride < std::size_t{width} * 4 || std::size_t{stride} * height > length) return pixels;
    bool copied = false;
    for (const platform::ScreenRect& w : in_.own_windows()) {
      const int64_t x0 = std::max<int64_t>(w.left - int64_t{left}, 0);
      const int64_t y0 = std::max<int64_t>(w.top - int64_t{top}, 0);
      const int64_t x1 = std::min<int64_t>(int64_t{w.left} + w.width - left, width);
      const int64_t y1 = std::min<int64_t>(int64_t{w.top} + w.height - top, height);
      if (x0 >= x1 || y0 >= y1) continue;
      const AreaRect mask{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                          static_cast<int32_t>(y1 - y0)};
      masks_.push_back(mask);
      note_change(mask);
      if (!copied) {
        masked_.assign(pixels, pixels + length);
        copied = true;
      }
      for (int64_t y = y0; y < y1; ++y) {
        uint8_t* row = masked_.data() + static_cast<std::size_t>(y) * stride;
        for (int64_t x = x0; x < x1; ++x) {
          uint8_t* px = row + static_cast<std::size_t>(x) * 4;
          px[0] = px[1] = px[2] = 0;  // black, opaque
          px[3] = 0xFF;
        }
      }
    }
    return copied ? masked_.data() : pixels;
  }

  void self_preview(const uint8_t* pixels, std::size_t length, uint32_t stride, uint32_t width, uint32_t height) {
    const Time now = clock_.now();
    double seconds = 1.0;
    if (last_preview_) seconds = std::max(std::chrono::duration<double>(now - *last_preview_).count(), 0.01);
    ShareSelfPreview preview{width, height, static_cast<float>(frames_ / seconds),
                             picker::make_thumbnail(pixels, length, stride, width, height, kSelfPreviewWidth)};
    in_.reports->set_preview(preview);
    frames_ = 0;
    last_preview_ = now;
  }

  // Waits until the next frame is due; a late loop does not catch up.
  void pace_frame(Time& deadline) {
    if (active()) {
      const uint32_t fps = in_.configured_fps->load();
      const auto period = fps <= 1 ? std::chrono::microseconds(1'000'000) : std::chrono::microseconds(1'000'000 / fps);
      deadline += period;
      // Our encoder may still be encoding the last frame on its own thread: its output
      // goes out as soon as it is ready, not with the next frame.
      if (const Time now = clock_.now(); deadline > now)
        pipeline_.collect(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
      const Time now = clock_.now();
      if (deadline > now) {
        clock_.sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
      } else {
        deadline = now;
      }
      return;
    }
    for (int i = 0; i < 10 && !stopped() && !active(); ++i) clock_.sleep_for(100ms);
    deadline = clock_.now();
  }

  // A pass of the sending loop begins: its frame is asked for now.
  void begin_pass() { pass_start_ = clock_.now(); }

  int64_t timestamp_us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - start_).count();
  }

  ShareSenderInputs& in_;
  ThreadClock& clock_;
  const Time start_;
  Time pass_start_ = start_;
  hwenc::ShareEncoderPipeline pipeline_;
  std::optional<Time> last_preview_;
  uint64_t frames_ = 0;
  std::string last_status_;
  std::vector<uint8_t> masked_;  // the last frame with the own windows blacked out
  std::vector<AreaRect> masks_;  // where that frame was blacked out
  // Where the pictures captured since the one last handed to our encoder changed, and
  // since the one last converted for the library's: each path keeps its own, so that a
  // switch between them loses no change.
  ChangedArea unsent_;
  ChangedArea unconverted_;
  media::I420Pictures pictures_;
};

void screen_path(ShareSession& s) {
  ShareSenderInputs& in = s.in_;
  std::unique_ptr<picker::ScreenCapturer> capturer = in.capturers(picker::CaptureKind::Screens);
  if (!capturer) return s.fail(kShareScreenRefused);
  bool listed = false;
  for (const picker::CaptureSourceInfo& source : capturer->source_list()) listed |= source.id == in.choice.id;
  if (!listed) return s.fail(kShareScreenGone);

  uint32_t errors = 0;
  Time last_frame = s.clock_.now();
  capturer->start(in.choice.id, [&](picker::ScreenCaptureResult result) {
    if (auto* frame = std::get_if<picker::FrameView>(&result)) {
      errors = 0;
      last_frame = s.clock_.now();
      if (frame->width > 0 && frame->height > 0) {
        const auto width = static_cast<uint32_t>(frame->width);
        const auto height = static_cast<uint32_t>(frame->height);
        const uint8_t* pixels = s.without_own_windows(frame->pixels.data(), frame->pixels.size(), frame->stride, width,
                                                      height, frame->left, frame->top);
        s.share_frame(pixels, frame->pixels.size(), frame->stride, width, height, frame->left, frame->top,
                      frame->changed);
      }
    } else if (std::get<picker::CaptureFailure>(result) == picker::CaptureFailure::Permanent) {
      ++errors;
    }
  });
  Time deadline = s.clock_.now();
  while (!s.stopped()) {
    s.begin_pass();
    capturer->capture_frame();
    if (errors > kScreenErrorLimit) {
      s.fail(kShareScreenStopped);
      break;
    }
    s.set_status(s.clock_.now() - last_frame > kScreenSilence ? kShareNoScreenImage : "");
    s.pace_frame(deadline);
  }
}

void window_path(ShareSession& s) {
  ShareSenderInputs& in = s.in_;
  if (!in.windows) return s.fail(kShareWindowRefused);  // no windowing system to capture from
  platform::WindowSystem& windows = *in.windows;
  const uint64_t window = in.choice.id;
  auto started = windows.start_capture(window, false);
  if (!started) return s.fail(windows.exists(window) ? kShareWindowRefused : kShareWindowGone);
  platform::WindowCaptureSession& session = **started;

  // Reads the current frame back into memory for the sending step or the preview; a
  // failed read is dropped and the next pass tries again.
  auto from_staging = [&](int32_t left, int32_t top, bool preview_only) {
    auto staged = session.to_staging();
    if (!staged || !*staged) return;
    const platform::WindowPixels& p = **staged;
    if (preview_only) {
      s.self_preview(p.pixels.data(), p.pixels.size(), p.stride, p.width, p.height);
    } else {
      s.share_frame(p.pixels.data(), p.pixels.size(), p.stride, p.width, p.height, left, top, ChangedArea{});
    }
  };

  int errors = 0;
  Time last_sent_pass = s.clock_.now();
  Time deadline = s.clock_.now();
  while (!s.stopped()) {
    if (!windows.exists(window)) {
      s.fail(kShareWindowClosed);
      break;
    }
    bool reached_sending = false;
    s.begin_pass();
    auto next = session.next();
    if (!next) {
      if (errors == kWindowErrorLimit - 1) {
        s.fail(kShareWindowStopped);
        break;
      }
      ++errors;
    } else {
      errors = 0;
      const bool new_frame = *next;
      const bool stale = s.active() && s.clock_.now() - last_sent_pass > kStaleAfter;
      if (new_frame || stale || s.preview_due()) {
        reached_sending = true;
        const auto [left, top] = windows.frame_origin(window);
        const std::optional<platform::WindowPixels> current = session.current();
        if (!s.active()) {
          from_staging(left, top, false);
        } else if (s.stopped()) {
          break;  // stopped during the capture: nothing of it is shared
        } else if (s.hardware() && current && (new_frame || stale)) {
          s.set_area({left, top, static_cast<int32_t>(current->width), static_cast<int32_t>(current->height)});
          const int64_t ts = s.timestamp_us();
          s.encode(hwenc::EncoderInput::CaptureFrames,
                   {current->pixels, current->stride, current->width, current->height, ChangedArea{}},
                   current->width & ~1u, current->height & ~1u, ts);
          if (s.preview_due()) from_staging(left, top, true);
        } else if (stale || !s.hardware() || new_frame) {
          from_staging(left, top, false);
        } else if (s.preview_due()) {
          from_staging(left, top, true);
        }
      }
    }
    if (reached_sending) last_sent_pass = s.clock_.now();
    s.set_status(windows.minimised(window) ? kShareWindowMinimised : "");
    s.pace_frame(deadline);
  }
  session.close();
}

}  // namespace

void share_sender_thread(ShareSenderInputs inputs) {
  ShareSession session(inputs);
  if (inputs.choice.is_window) {
    window_path(session);
  } else {
    screen_path(session);
  }
}

std::thread start_share_sender(ShareSenderInputs inputs) {
  return std::thread([inputs = std::move(inputs)]() mutable {
    pthread_setname_np(pthread_self(), "pantalla");
    share_sender_thread(std::move(inputs));
  });
}

}  // namespace vokari::engine
