package main

import (
	"net/url"
	"testing"
	"time"

	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

func TestAnnounceControls(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	c := e.connect('c', true, 18)

	// A rejoin of B announced first: A hears of the new B before the old one leaves.
	e.mustCommand("/announce_rejoin_first", map[string]any{"enabled": true})
	b2 := e.connect('b', true, 18)
	waitUntil(t, "old B gone at A", func() bool { return a.hasUpdate(b.sid(), pb.ParticipantInfo_DISCONNECTED, nil) })
	first, gone := -1, -1
	a.mu.Lock()
	for i, r := range a.responses {
		for _, p := range r.GetUpdate().GetParticipants() {
			if p.Sid == b2.sid() && first < 0 {
				first = i
			}
			if p.Sid == b.sid() && p.State == pb.ParticipantInfo_DISCONNECTED && gone < 0 {
				gone = i
			}
		}
	}
	a.mu.Unlock()
	if first < 0 || first > gone {
		t.Errorf("the new B (response %d) was not announced before the old one left (response %d)", first, gone)
	}

	// C is left out of the list A gets after a resume, and of nothing else. Everything
	// else has reached A first, so the list is the first record after the resume.
	waitUntil(t, "B and C active at A", func() bool {
		return a.hasUpdate(b2.sid(), pb.ParticipantInfo_ACTIVE, nil) && a.hasUpdate(c.sid(), pb.ParticipantInfo_ACTIVE, nil)
	})
	e.mustCommand("/omit_from_resume", map[string]any{"identity": identity('c')})
	e.mustCommand("/drop", map[string]any{"identity": identity('a')})
	waitUntil(t, "socket down", func() bool { return !e.participantState(identity('a')).Connected })
	ws, status, err := e.dial(PathSinglePC, a.token(), url.Values{"reconnect": {"1"}, "sid": {a.sid()}})
	if err != nil {
		t.Fatalf("resume: %d %v", status, err)
	}
	defer ws.Close()
	for {
		_ = ws.SetReadDeadline(time.Now().Add(waitLimit))
		_, data, err := ws.ReadMessage()
		if err != nil {
			t.Fatal(err)
		}
		r := &pb.SignalResponse{}
		if err := proto.Unmarshal(data, r); err != nil {
			t.Fatal(err)
		}
		if u := r.GetUpdate(); u != nil {
			listed := map[string]bool{}
			for _, p := range u.Participants {
				listed[p.Identity] = true
			}
			if !listed[identity('b')] || listed[identity('c')] {
				t.Errorf("resume list %v: wants B and not C", listed)
			}
			break
		}
	}
	if e.participantState(identity('c')) == nil {
		t.Error("C left the room")
	}

	// B's tracks are hidden from the others' records, not from their media.
	e.mustCommand("/hide_tracks", map[string]any{"identity": identity('b')})
	track, _, sid := b2.publish(webrtc.RTPCodecTypeAudio, "voz")
	stop := make(chan struct{})
	defer close(stop)
	pump(track, 0x5A, stop)
	waitUntil(t, "B's track at C", func() bool {
		r := c.trackWithStream(b2.sid() + "|" + sid)
		return r != nil && c.payloadCount(r) > 0
	})
	if latest := c.latestUpdate(b2.sid()); latest == nil || len(latest.Tracks) != 0 {
		t.Errorf("B's record at C: %v", latest)
	}
}
