package main

import (
	"bytes"
	"encoding/binary"
	"sync"
	"testing"
	"time"

	"github.com/pion/webrtc/v3"

	pb "vokari/rarizurpb"
)

// dataTrackPacket is one packet of a one-fragment frame under `handle`.
func dataTrackPacket(handle uint16, flags byte, payload string) []byte {
	b := make([]byte, dataTrackHeaderSize, dataTrackHeaderSize+len(payload))
	b[0], b[1] = dataTrackVersion, flags
	binary.BigEndian.PutUint16(b[2:4], handle)
	binary.BigEndian.PutUint32(b[4:8], 1)
	binary.BigEndian.PutUint16(b[10:12], 1)
	return append(b, payload...)
}

// A subscriber gets a publisher's frames under its own handle; packets of a track the
// sender has not published, and unreadable ones, go nowhere.
func TestDataTrackFramesReachSubscribersUnderTheirOwnHandle(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	var mu sync.Mutex
	var got [][]byte
	b.dc[labelDataTrack].OnMessage(func(msg webrtc.DataChannelMessage) {
		mu.Lock()
		got = append(got, append([]byte(nil), msg.Data...))
		mu.Unlock()
	})

	a.sendReq(&pb.SignalRequest{RequestId: 1, Message: &pb.SignalRequest_PublishDataTrack{
		PublishDataTrack: &pb.PublishDataTrackRequest{PubHandle: 7, Name: "pos"}}})
	published := a.waitResponse("published", func(r *pb.SignalResponse) bool { return r.GetPublishDataTrackResponse() != nil })
	sid := published.GetPublishDataTrackResponse().Info.Sid
	handles := b.waitResponse("subscriber handles", func(r *pb.SignalResponse) bool {
		return len(r.GetDataTrackSubscriberHandles().GetSubHandles()) == 1
	}).GetDataTrackSubscriberHandles().SubHandles
	var handle uint16
	for h, track := range handles {
		handle = uint16(h)
		if track.TrackSid != sid || track.PublisherIdentity != a.id || track.PublisherSid != a.sid() {
			t.Fatalf("unexpected handle record %v", track)
		}
	}

	waitUntil(t, "B's data-track channel open", func() bool {
		return b.dc[labelDataTrack].ReadyState() == webrtc.DataChannelStateOpen
	})
	// The server's end opens when B's acknowledgement arrives, after B's end: until then the
	// relay skips B, and the one frame below would be lost.
	waitUntil(t, "the server's data-track channel to B open", func() bool {
		e.srv.mu.Lock()
		defer e.srv.mu.Unlock()
		for _, rm := range e.srv.rooms {
			if p := rm.participants[b.id]; p != nil && p.dataTrack.deliver != nil {
				return p.dataTrack.deliver.ReadyState() == webrtc.DataChannelStateOpen
			}
		}
		return false
	})
	send := func(p []byte) {
		dc := a.dc[labelDataTrack]
		waitUntil(t, "data-track channel open", func() bool { return dc.ReadyState() == webrtc.DataChannelStateOpen })
		if err := dc.Send(p); err != nil {
			t.Fatal(err)
		}
	}
	send(dataTrackPacket(9, 0, "not published"))
	send([]byte{dataTrackVersion, 0, 0, 7})
	bad := dataTrackPacket(7, 0, "unknown version")
	bad[0] = 2
	send(bad)
	send(dataTrackPacket(7, dataTrackEncrypted, "sealed"))
	waitUntil(t, "frame at B", func() bool { mu.Lock(); defer mu.Unlock(); return len(got) > 0 })
	mu.Lock()
	if len(got) != 1 || !bytes.Equal(got[0], dataTrackPacket(handle, dataTrackEncrypted, "sealed")) {
		t.Errorf("B received %x, want one packet under handle %d", got, handle)
	}
	mu.Unlock()
	e.srv.mu.Lock()
	stats := e.srv.dataTrackStats
	e.srv.mu.Unlock()
	if stats != (DataTrackStats{Encrypted: 1, Plain: 0, Dropped: 3}) {
		t.Errorf("counts %+v", stats)
	}

	// Unsubscribed, B gets an empty map and no more frames.
	b.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_UpdateDataSubscription{UpdateDataSubscription: &pb.UpdateDataSubscription{
		Updates: []*pb.UpdateDataSubscription_Update{{TrackSid: sid, Subscribe: false}}}}})
	b.waitResponse("handles emptied", func(r *pb.SignalResponse) bool {
		h := r.GetDataTrackSubscriberHandles()
		return h != nil && len(h.SubHandles) == 0
	})
	send(dataTrackPacket(7, 0, "after"))
	waitUntil(t, "counted", func() bool { e.srv.mu.Lock(); defer e.srv.mu.Unlock(); return e.srv.dataTrackStats.Plain == 1 })
	mu.Lock()
	if len(got) != 1 {
		t.Errorf("B still received frames: %d", len(got))
	}
	mu.Unlock()
}

// A subscriber that reads nothing holds a bounded backlog on its data-track channel: the
// frames past it are not relayed to it, and counted.
func TestANonReadingSubscriberHoldsABoundedDataTrackBacklog(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	// B's channel stops being read: once its receive buffer is full, its association's
	// window stays closed.
	release := make(chan struct{})
	t.Cleanup(func() { close(release) })
	b.dc[labelDataTrack].OnMessage(func(webrtc.DataChannelMessage) { <-release })

	a.sendReq(&pb.SignalRequest{RequestId: 1, Message: &pb.SignalRequest_PublishDataTrack{
		PublishDataTrack: &pb.PublishDataTrackRequest{PubHandle: 7, Name: "pos"}}})
	a.waitResponse("published", func(r *pb.SignalResponse) bool { return r.GetPublishDataTrackResponse() != nil })
	b.waitResponse("subscriber handles", func(r *pb.SignalResponse) bool {
		return len(r.GetDataTrackSubscriberHandles().GetSubHandles()) == 1
	})
	var deliver *webrtc.DataChannel
	waitUntil(t, "the server's data-track channel to B open", func() bool {
		e.srv.mu.Lock()
		defer e.srv.mu.Unlock()
		for _, rm := range e.srv.rooms {
			if p := rm.participants[b.id]; p != nil && p.dataTrack.deliver != nil {
				deliver = p.dataTrack.deliver
				return deliver.ReadyState() == webrtc.DataChannelStateOpen
			}
		}
		return false
	})
	dc := a.dc[labelDataTrack]
	waitUntil(t, "A's data-track channel open", func() bool { return dc.ReadyState() == webrtc.DataChannelStateOpen })
	const frames = 400 // 6.4 MiB
	frame := dataTrackPacket(7, 0, string(bytes.Repeat([]byte{'x'}, 16<<10)))
	most := uint64(0)
	for i := 0; i < frames; i++ {
		if err := dc.Send(frame); err != nil {
			t.Fatal(err)
		}
		if n := deliver.BufferedAmount(); n > most {
			most = n
		}
	}
	// 6.4 MiB through two associations under the race detector: about 5 s on a loaded
	// machine, so the limit is two minutes.
	taken := 0
	defer func() {
		if t.Failed() {
			t.Logf("the server had taken %d of %d frames", taken, frames)
		}
	}()
	waitUntilWithin(t, 2*time.Minute, "every frame taken", func() bool {
		e.srv.mu.Lock()
		defer e.srv.mu.Unlock()
		taken = int(e.srv.dataTrackStats.Plain)
		return taken == frames
	})
	if n := deliver.BufferedAmount(); n > most {
		most = n
	}
	if bound := uint64(dataTrackBacklog + len(frame)); most > bound {
		t.Errorf("%d bytes held for a subscriber that reads nothing, bound %d", most, bound)
	}
	e.srv.mu.Lock()
	congested := e.srv.dataTrackStats.Congested
	e.srv.mu.Unlock()
	if congested == 0 {
		t.Error("no frame counted as not relayed")
	}
}
