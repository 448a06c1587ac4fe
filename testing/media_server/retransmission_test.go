package main

import (
	"testing"
	"time"

	"github.com/pion/rtp"
	"github.com/pion/webrtc/v3"
)

// A packet lost on the way in and sent again once many newer ones have passed (the server
// asked for it again: a sender on a capped uplink answers late) is taken and forwarded.
// Dropped as a replay, it would be asked for again and again, and resent each time, for as
// long as the server keeps asking, while the sender's new packets wait behind it.
func TestAPacketResentFarBehindIsTakenAndForwarded(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', false, 18)
	b := e.connect('b', false, 18)
	track, sender, sid := a.publish(webrtc.RTPCodecTypeVideo, "pantalla")
	go func() {
		for {
			if _, _, err := sender.ReadRTCP(); err != nil {
				return
			}
		}
	}()
	write := func(seq uint16) {
		_ = track.WriteRTP(&rtp.Packet{Header: rtp.Header{Version: 2, SequenceNumber: seq, Timestamp: uint32(seq) * 3000,
			PayloadType: 96}, Payload: []byte{0x33, byte(seq >> 8), byte(seq)}})
	}
	arrived := func(seq uint16) bool {
		r := b.trackWithStream(a.sid() + "|" + sid)
		if r == nil {
			return false
		}
		b.mu.Lock()
		defer b.mu.Unlock()
		for _, p := range r.payloads {
			if len(p) == 3 && p[0] == 0x33 && uint16(p[1])<<8|uint16(p[2]) == seq {
				return true
			}
		}
		return false
	}
	// Until the path is up.
	seq := uint16(0)
	waitUntil(t, "video at B", func() bool {
		seq++
		write(seq)
		time.Sleep(5 * time.Millisecond)
		return arrived(seq - 1)
	})
	// One packet withheld, then 400 newer ones (past the library's default window of 64,
	// within the NACK generator's 512).
	lost := seq + 1
	for i := 0; i < 400; i++ {
		seq++
		if seq != lost {
			write(seq)
		}
		if i%20 == 0 {
			time.Sleep(time.Millisecond)
		}
	}
	newest := seq
	waitUntil(t, "the newest packet at B", func() bool { return arrived(newest) })
	write(lost)
	waitUntil(t, "the packet resent late at B", func() bool { return arrived(lost) })
}
