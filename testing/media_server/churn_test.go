package main

import (
	"bytes"
	"net/http"
	"runtime"
	"runtime/pprof"
	"testing"
	"time"

	"github.com/pion/webrtc/v3"

	pb "vokari/rarizurpb"
)

// What the server holds, counted: rooms, participants, peer connections and their socket
// sets, forwarded tracks and subscriptions, goroutines, and the records and data log that
// outlive a client's room.
type serverCounts struct {
	rooms, participants, peerConnections, socketSets, downs, held int
	recordBytes, logEntries                                       int
}

func (e *testEnv) counts() serverCounts {
	s := e.srv
	var c serverCounts
	s.mu.Lock()
	c.rooms = len(s.rooms)
	for _, rm := range s.rooms {
		for _, p := range rm.participants {
			c.participants++
			c.downs += len(p.downs)
			for _, pt := range p.tracks {
				pt.mu.Lock()
				c.downs += len(pt.downs)
				pt.mu.Unlock()
			}
		}
	}
	for _, cr := range s.records {
		c.recordBytes += cr.Bytes
	}
	s.mu.Unlock()
	c.peerConnections = int(s.livePCs.Load())
	s.media.mu.Lock()
	c.socketSets = len(s.media.sockets)
	s.media.mu.Unlock()
	s.faults.mu.Lock()
	for _, l := range s.faults.logs {
		c.logEntries += len(l.inOrder())
	}
	c.held = len(s.faults.held)
	s.faults.mu.Unlock()
	return c
}

// goroutines counts the process's goroutines once the test's own idle control connections
// are closed (their goroutines on both ends are not the server's).
func goroutines() int {
	http.DefaultClient.CloseIdleConnections()
	runtime.GC()
	return runtime.NumGoroutine()
}

// goroutinesBackTo waits until the process runs no more goroutines than before: those of
// connections that ended go shortly after them (within seconds; the limit leaves a loaded
// machine under the race detector many times that). One that never ends fails the test,
// with the stacks of all.
func goroutinesBackTo(t *testing.T, what string, before int) {
	t.Helper()
	const limit = 90 * time.Second
	deadline := time.Now().Add(limit)
	for now := goroutines(); now > before; now = goroutines() {
		if time.Now().After(deadline) {
			var stacks bytes.Buffer
			_ = pprof.Lookup("goroutine").WriteTo(&stacks, 1)
			t.Fatalf("timed out waiting %v for %s: %d goroutines, %d before; they are:\n%s", limit, what, now,
				before, stacks.String())
		}
		time.Sleep(100 * time.Millisecond)
	}
}

// upWithChannels tells whether pc is connected with the given number of data channels
// open. A connection's goroutines (its transports' readers and writers, one reader per
// channel) start as it connects and as its channels open, so until then a count of the
// goroutines misses them.
func upWithChannels(pc *webrtc.PeerConnection, channels uint32) bool {
	if pc == nil || pc.ConnectionState() != webrtc.PeerConnectionStateConnected {
		return false
	}
	for _, st := range pc.GetStats() {
		if pcs, ok := st.(webrtc.PeerConnectionStats); ok {
			return pcs.DataChannelsOpened == channels
		}
	}
	return false
}

// People come and go in a room that stays occupied, and then the room empties: each comer
// (an identity of its own, on either path) publishes a voice that the one who stays
// receives, sends data and leaves. Afterwards the server holds what it held before the
// first came: one room with the one who stays, two peer connections, no forwarded track or
// subscription of a comer, no goroutine more; once the room has emptied, nothing. The
// records and the data log outlive a client's room (tests read them after it left), so they
// stay within their bounds for all clients together: kept per client, they grew with every
// new identity.
func TestComersLeaveNothingBehind(t *testing.T) {
	const comers = 12
	e := newEnvWith(t, func(l *Limits) {
		l.AllRecordBytes = 48 << 10
		l.AllDataLog = 100
	})
	before := goroutines()
	a := e.connect('a', false, 17)
	voice, _, _ := a.publish(webrtc.RTPCodecTypeAudio, "voz-a")
	stop := make(chan struct{})
	pump(voice, 1, stop)
	waitUntil(t, "A's voice received", func() bool {
		ps := e.participantState(a.id)
		return ps != nil && len(ps.Tracks) == 1 && ps.Tracks[0].Packets > 3
	})
	// A's subscriber connection comes up beside its voice, not necessarily before it.
	// Counted before it was up, the goroutines of its two ends (some twenty) began only
	// during the comers' visits and were taken for theirs: the count never came back.
	ap := e.srv.findParticipant("r1", a.id)
	waitUntilWithin(t, time.Minute, "A's connections up at both ends, their channels open", func() bool {
		ap.media.negMu.Lock()
		pub, sub := ap.media.pub, ap.media.sub
		ap.media.negMu.Unlock()
		return upWithChannels(a.pub, 3) && upWithChannels(a.sub, 3) && upWithChannels(pub, 3) && upWithChannels(sub, 3)
	})
	occupied := e.counts()
	alone := goroutines()

	for i := 0; i < comers; i++ {
		c := e.connect("0123456789bc"[i], i%2 == 0, 17+i%2)
		track, _, _ := c.publish(webrtc.RTPCodecTypeAudio, "voz")
		comerStop := make(chan struct{})
		pump(track, 2, comerStop)
		waitUntil(t, "the comer's voice forwarded to A", func() bool {
			ps := e.participantState(c.id)
			return ps != nil && len(ps.Tracks) == 1 && ps.Tracks[0].Subscribers == 1 && ps.Tracks[0].Packets > 3
		})
		for k := 1; k <= 20; k++ {
			c.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: uint32(k),
				Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("hola")}}})
		}
		waitUntil(t, "the comer's data at the server", func() bool {
			ps := e.participantState(c.id)
			return ps != nil && ps.LastSeq == 20
		})
		close(comerStop)
		c.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Leave{Leave: &pb.LeaveRequest{}}})
		waitUntil(t, "the comer gone", func() bool { return e.participantState(c.id) == nil })
		c.close()
	}
	last := identity("0123456789bc"[comers-1])
	if recs := records(t, e, last); len(recs) == 0 || recs[0].Kind != "join" {
		t.Errorf("the last comer's records do not start with its join: %d records", len(recs))
	}

	waitUntil(t, "the comers' connections closed", func() bool { return e.counts().peerConnections == occupied.peerConnections })
	goroutinesBackTo(t, "the comers' goroutines ended", alone)
	after := e.counts()
	if after.rooms != 1 || after.participants != 1 || after.socketSets != occupied.socketSets ||
		after.downs != occupied.downs || after.held != 0 {
		t.Errorf("with the one who stayed: %+v, before the comers %+v", after, occupied)
	}
	if after.recordBytes > 48<<10 || after.logEntries > 100 {
		t.Errorf("records of %d bytes and %d data log entries kept, bounds %d and %d", after.recordBytes,
			after.logEntries, 48<<10, 100)
	}

	close(stop)
	a.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Leave{Leave: &pb.LeaveRequest{}}})
	waitUntil(t, "the room emptied", func() bool { return len(e.state().Rooms) == 0 })
	a.close()
	waitUntil(t, "every connection closed", func() bool { return e.counts().peerConnections == 0 })
	goroutinesBackTo(t, "every connection's goroutines ended", before)
	empty := e.counts()
	if empty.rooms != 0 || empty.participants != 0 || empty.socketSets != 0 || empty.downs != 0 ||
		empty.recordBytes > 48<<10 || empty.logEntries > 100 {
		t.Errorf("after the room emptied: %+v", empty)
	}
}
