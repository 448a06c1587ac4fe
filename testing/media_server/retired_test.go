package main

import (
	"encoding/json"
	"net/http"
	"runtime"
	"sync/atomic"
	"testing"

	"github.com/pion/webrtc/v3"

	pb "vokari/rarizurpb"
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

// Once a room has emptied the server holds nothing of what its people published: not in
// the list of retired tracks (which names them and counts their packets), and not through
// their peer connections (a connection holds its tracks, buffers and handlers). Either kept
// the room's connections and buffers for as long as the server ran.
func TestAnEmptiedRoomsTracksAreCollected(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	track, sender, sid := a.publish(webrtc.RTPCodecTypeAudio, "voz")
	stop := make(chan struct{})
	pump(track, 1, stop)
	waitUntil(t, "packets forwarded", func() bool {
		ps := e.participantState(identity('a'))
		return ps != nil && len(ps.Tracks) == 1 && ps.Tracks[0].Packets > 3 && ps.Tracks[0].Subscribers == 1
	})
	var collected atomic.Bool
	func() {
		e.srv.mu.Lock()
		defer e.srv.mu.Unlock()
		p := e.srv.rooms["r1"].participants[identity('a')]
		if len(p.tracks) != 1 || p.tracks[0].sid != sid {
			t.Fatalf("published tracks: %d", len(p.tracks))
		}
		// The track's description is reached only through the track.
		runtime.SetFinalizer(p.tracks[0].info, func(*pb.TrackInfo) { collected.Store(true) })
	}()
	if err := a.pub.RemoveTrack(sender); err != nil {
		t.Fatal(err)
	}
	a.offer()
	waitUntil(t, "retired", func() bool { return len(e.retired()) == 1 })
	close(stop)
	for _, cl := range []*client{a, b} {
		cl.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Leave{Leave: &pb.LeaveRequest{}}})
	}
	waitUntil(t, "the room emptied", func() bool { return len(e.state().Rooms) == 0 })
	a.close()
	b.close()
	waitUntil(t, "the retired track collected", func() bool {
		runtime.GC()
		return collected.Load()
	})
	if r := e.retired(); len(r) != 1 || r[0].Sid != sid || r[0].Identity != identity('a') || r[0].Kind != "AUDIO" ||
		r[0].Packets <= 3 {
		t.Errorf("retired track after its room emptied: %+v", r)
	}
}
