package main

import (
	"fmt"
	"strings"
	"testing"

	"github.com/pion/sdp/v3"
	"github.com/pion/webrtc/v3"
)

// videoSections counts the video sections of the last subscriber offer a client answered,
// and those of them that send.
func (cl *client) videoSections() (all, sending int) {
	desc := cl.sub.CurrentRemoteDescription()
	if desc == nil {
		return 0, 0
	}
	d := &sdp.SessionDescription{}
	if err := d.Unmarshal([]byte(desc.SDP)); err != nil {
		cl.t.Fatal(err)
	}
	for _, md := range d.MediaDescriptions {
		if md.MediaName.Media != "video" {
			continue
		}
		all++
		if _, ok := md.Attribute("sendonly"); ok {
			sending++
		}
	}
	return all, sending
}

// A track forwarded after another one of its kind was unpublished takes the section that
// one left, once the subscriber has agreed it is inactive: a share started and stopped
// many times keeps one video section at each viewer instead of adding one a share.
func TestForwardedTracksReuseTheSectionsOfUnpublishedOnes(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', false, 18)
	b := e.connect('b', false, 18)
	for i := 0; i < 3; i++ {
		name := fmt.Sprintf("pantalla%d", i)
		track, sender, _ := a.publish(webrtc.RTPCodecTypeVideo, name)
		stop := make(chan struct{})
		pump(track, byte(i), stop)
		waitUntil(t, name+" offered to B", func() bool {
			all, sending := b.videoSections()
			return all >= 1 && sending == 1
		})
		close(stop)
		if err := a.pub.RemoveTrack(sender); err != nil {
			t.Fatal(err)
		}
		a.offer()
		waitUntil(t, name+" withdrawn at B", func() bool {
			all, sending := b.videoSections()
			return all >= 1 && sending == 0
		})
	}
	if all, _ := b.videoSections(); all != 1 {
		t.Fatalf("B was offered %d video sections for three tracks one after another; the offer:\n%s", all,
			strings.TrimSpace(b.sub.CurrentRemoteDescription().SDP))
	}
}
