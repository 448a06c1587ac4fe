#pragma once
// The binding's own door to a data channel that knows the library's signalling thread.

#include <memory>

#include <api/scoped_refptr.h>

#include "media/peer/data_channel.h"

namespace rtc {
class Thread;
}

namespace vokari::media {

// As `data_channel_from_native` (media/factory/native.h), with `signaling` the library's
// signalling thread, which `keepalive` keeps (`DataChannel::send_posted` posts to it).
DataChannel data_channel_on_thread(::rtc::scoped_refptr<webrtc::DataChannelInterface> native,
                                   std::shared_ptr<const void> keepalive, ::rtc::Thread* signaling);

}  // namespace vokari::media
