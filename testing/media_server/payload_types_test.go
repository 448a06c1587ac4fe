package main

import (
	"testing"

	"github.com/pion/interceptor"
	"github.com/pion/webrtc/v3"
)

// numberedLikeTheMediaLibrary is a client API whose offers number the video formats as the
// media library's do, unlike the server's defaults: H.264 constrained baseline with
// packetization mode 1 is 106 there, and 125 (the server's number for it) is the
// retransmission format of another profile.
func numberedLikeTheMediaLibrary(t *testing.T) *webrtc.API {
	me := &webrtc.MediaEngine{}
	fb := []webrtc.RTCPFeedback{{Type: "nack"}, {Type: "nack", Parameter: "pli"}}
	for _, c := range []webrtc.RTPCodecParameters{
		{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeVP8, ClockRate: 90000, RTCPFeedback: fb}, PayloadType: 96},
		{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH264, ClockRate: 90000,
			SDPFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", RTCPFeedback: fb}, PayloadType: 102},
		{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH264, ClockRate: 90000,
			SDPFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", RTCPFeedback: fb}, PayloadType: 106},
		{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH264, ClockRate: 90000,
			SDPFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", RTCPFeedback: fb}, PayloadType: 127},
		{RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: "video/rtx", ClockRate: 90000, SDPFmtpLine: "apt=127"}, PayloadType: 125},
	} {
		if err := me.RegisterCodec(c, webrtc.RTPCodecTypeVideo); err != nil {
			t.Fatal(err)
		}
	}
	if err := me.RegisterCodec(webrtc.RTPCodecParameters{RTPCodecCapability: webrtc.RTPCodecCapability{
		MimeType: webrtc.MimeTypeOpus, ClockRate: 48000, Channels: 2, SDPFmtpLine: "minptime=10;useinbandfec=1"}, PayloadType: 111},
		webrtc.RTPCodecTypeAudio); err != nil {
		t.Fatal(err)
	}
	return webrtc.NewAPI(webrtc.WithSettingEngine(loopbackSettings()), webrtc.WithMediaEngine(me), webrtc.WithInterceptorRegistry(&interceptor.Registry{}))
}

// A forwarded track goes out with the payload type the subscriber's connection agreed on
// for its format, whatever number the publisher's connection used. On a single connection
// the subscriber offers, so its own numbers hold; on a subscriber connection the server
// offers and the answer keeps the server's.
func TestForwardedH264CarriesTheSubscribersPayloadType(t *testing.T) {
	h264 := webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH264, ClockRate: 90000,
		SDPFmtpLine: "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"}
	for _, c := range []struct {
		name     string
		singlePC bool
		want     uint8
	}{{"single", true, 106}, {"dual", false, 125}} {
		singlePC, want := c.singlePC, c.want
		t.Run(c.name, func(t *testing.T) {
			e := newEnv(t)
			a := e.connect('a', false, 18) // the server's own numbering: 125 for this format
			b := e.connectWith('b', singlePC, 18, numberedLikeTheMediaLibrary(t))
			track, _, sid := a.publishCodec(h264, "pantalla")
			stop := make(chan struct{})
			defer close(stop)
			pump(track, 0x21, stop)
			stream := a.sid() + "|" + sid
			waitUntil(t, "H.264 at B", func() bool { r := b.trackWithStream(stream); return r != nil && b.payloadCount(r) > 3 })
			r := b.trackWithStream(stream)
			b.mu.Lock()
			defer b.mu.Unlock()
			for _, pt := range r.payloadTypes {
				if pt != want {
					t.Fatalf("a forwarded packet has payload type %d, B's connection numbers the format %d", pt, want)
				}
			}
			if r.codec.MimeType != webrtc.MimeTypeH264 || r.codec.SDPFmtpLine != h264.SDPFmtpLine {
				t.Errorf("B takes the track for %s %q", r.codec.MimeType, r.codec.SDPFmtpLine)
			}
		})
	}
}
