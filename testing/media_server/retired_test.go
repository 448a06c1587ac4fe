package main

import (
	"encoding/json"
	"net/http"
	"testing"

	"github.com/pion/webrtc/v3"
)

func (e *testEnv) retired() []retiredState {
	resp, err := http.Get(e.control.URL + "/retired")
	if err != nil {
		e.t.Fatal(err)
	}
	defer resp.Body.Close()
	var out []retiredState
	if err := json.NewDecoder(resp.Body).Decode(&out); err != nil {
		e.t.Fatal(err)
	}
	return out
}

// A track its client stops sending is listed as retired, with what it had read.
func TestRetiredTracksKeepTheirCounters(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	track, sender, sid := a.publish(webrtc.RTPCodecTypeAudio, "voz")
	stop := make(chan struct{})
	defer close(stop)
	pump(track, 1, stop)
	waitUntil(t, "packets read", func() bool {
		ps := e.participantState(identity('a'))
		return ps != nil && len(ps.Tracks) == 1 && ps.Tracks[0].Packets > 3
	})
	if got := e.retired(); len(got) != 0 {
		t.Fatalf("retired before unpublishing: %+v", got)
	}
	if err := a.pub.RemoveTrack(sender); err != nil {
		t.Fatal(err)
	}
	a.offer()
	waitUntil(t, "retired", func() bool { return len(e.retired()) == 1 })
	r := e.retired()[0]
	if r.Sid != sid || r.Cid != "cid-voz" || r.Identity != identity('a') || r.Kind != "AUDIO" || r.Packets <= 3 {
		t.Errorf("retired track: %+v", r)
	}
}

// The list keeps the newest retiredLimit tracks.
func TestRetiredTracksAreBounded(t *testing.T) {
	var r retiredTracks
	for i := 0; i < retiredLimit+5; i++ {
		r.add([]*PubTrack{{sid: string(rune('a' + i%26))}})
	}
	if len(r.tracks) != retiredLimit || r.tracks[0].sid != "f" {
		t.Fatalf("kept %d, oldest %q", len(r.tracks), r.tracks[0].sid)
	}
}
