#pragma once
// An encoded frame as the media library hands it to a frame transformer.

#include <vector>

#include "api/frame_transformer_interface.h"
#include "api/rtp_headers.h"

namespace vokari::testkit {

class FakeFrame : public webrtc::TransformableFrameInterface {
 public:
  FakeFrame(std::vector<uint8_t> data, uint32_t timestamp, uint32_t ssrc = 1)
      : data_(std::move(data)), timestamp_(timestamp), ssrc_(ssrc) {}
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  // Copies the bytes, which must not be a view of data_ itself, since vector::assign forbids that.
  // Views from an earlier GetData may dangle afterwards.
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return 96; }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return timestamp_; }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  uint32_t timestamp_;
  uint32_t ssrc_;
};

// A received audio packet's payload with its RTP header.
class FakeAudioFrame : public webrtc::TransformableAudioFrameInterface {
 public:
  // The payload is three fixed bytes, 1, 2 and 3; callers choose only the header fields.
  FakeAudioFrame(uint16_t sequence_number, uint32_t timestamp, uint32_t ssrc = 1) : data_{1, 2, 3} {
    header_.sequenceNumber = sequence_number;
    header_.timestamp = timestamp;
    header_.ssrc = ssrc;
    header_.payloadType = 111;
  }
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  // Read from header_, like the SSRC and timestamp, so these getters agree with GetHeader.
  uint8_t GetPayloadType() const override { return header_.payloadType; }
  uint32_t GetSsrc() const override { return header_.ssrc; }
  uint32_t GetTimestamp() const override { return header_.timestamp; }
  const webrtc::RTPHeader& GetHeader() const override { return header_; }
  rtc::ArrayView<const uint32_t> GetContributingSources() const override { return {}; }

 private:
  std::vector<uint8_t> data_;
  webrtc::RTPHeader header_;
};

}  // namespace vokari::testkit
