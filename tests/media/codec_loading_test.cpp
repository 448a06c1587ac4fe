// The codec libraries open when the first H.264 decoder is made, not when the program
// starts or makes other decoders.
#include <gtest/gtest.h>

#include <string>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "media/libav/libav.h"
#include "media/video/video_decoder.h"
#include "platform/library/shared_library.h"
#include "tests/support/mapped_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vokari::media {
namespace {

constexpr auto mapped = testkit::library_mapped;

// One test, in this order: the process starts without the libraries, a VP8 decoder
// leaves them closed, the first H.264 decoder opens them.
TEST(CodecLoading, TheFirstH264DecoderOpensTheCodecLibraries) {
  // The checks on mapped libraries hold for the whole process, so this one is meaningful only
  // while nothing earlier in the same process has made an H.264 decoder.
  ASSERT_FALSE(mapped("libavcodec.so")) << "the codec library was loaded with the program";
  ASSERT_FALSE(mapped("libavutil.so"));
  auto factory = create_video_decoder_factory();
  bool offers_h264 = false;
  // Listing the formats already offers H264 while the libraries are still closed; the check after
  // the VP8 decoder would catch a listing that opened them.
  for (const auto& format : factory->GetSupportedFormats()) offers_h264 |= format.name == "H264";
  EXPECT_TRUE(offers_h264);
  auto vp8 = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("VP8"));
  ASSERT_NE(vp8, nullptr);
  EXPECT_FALSE(mapped("libavcodec.so")) << "a VP8 decoder opened the codec library";

  auto h264 = factory->CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
  ASSERT_NE(h264, nullptr);
  // The name carries the major version here, so another major version being mapped would not pass.
  EXPECT_TRUE(mapped("libavcodec.so.59"));
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecH264);
  settings.set_max_render_resolution({640, 360});
  EXPECT_TRUE(h264->Configure(settings)) << "the decoder could not open through the forwarding functions";
  // The forwarding functions reach the library itself.
  EXPECT_NE(avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
  // Loading again once the libraries are open must succeed as well.
  EXPECT_TRUE(libav::load().has_value());
}

// The major version must be equal and the minor one at least the built one; the micro number does
// not count. Against 59.37.100, 59.37.0 is taken although its micro is lower, and 59.36.255 is
// refused although its micro is higher.
TEST(CodecLoading, OnlyTheBuiltMajorVersionAndNoOlderMinorOneIsTaken) {
  // The macro packs the three numbers as major << 16 | minor << 8 | micro, so 59.37.100 is
  // 0x3b2564. A failing case prints its version in that hexadecimal form.
  const unsigned built = AV_VERSION_INT(59, 37, 100);
  const struct {
    unsigned runtime;
    bool taken;
  } cases[] = {
      {AV_VERSION_INT(59, 37, 100), true},  {AV_VERSION_INT(59, 37, 0), true},  {AV_VERSION_INT(59, 40, 0), true},
      {AV_VERSION_INT(59, 36, 255), false}, {AV_VERSION_INT(58, 99, 0), false}, {AV_VERSION_INT(60, 0, 0), false},
  };
  for (const auto& c : cases) {
    const auto refusal = libav::version_refusal("libavcodec.so.59", c.runtime, built);
    EXPECT_EQ(!refusal.has_value(), c.taken) << std::hex << c.runtime;
    // A refusal has to name both the library and the version that was needed, since its text is
    // what explains why the codecs are absent.
    if (refusal) {
      EXPECT_NE(refusal->find("libavcodec.so.59"), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find("59.37"), std::string::npos) << *refusal;
    }
  }
}

TEST(SharedLibrary, AMissingLibraryIsAnErrorThatNamesIt) {
  auto missing = platform::SharedLibrary::open("libvokari-no-existe.so.3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libvokari-no-existe.so.3"), std::string::npos) << missing.error();
  // The maths library serves as one that is present on the system: a known symbol resolves, and an
  // unknown one gives null instead of an error.
  auto libm = platform::SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm.has_value()) << libm.error();
  EXPECT_NE(libm->symbol("cos"), nullptr);
  EXPECT_EQ(libm->symbol("vokari_no_existe"), nullptr);
}

}  // namespace
}  // namespace vokari::media
