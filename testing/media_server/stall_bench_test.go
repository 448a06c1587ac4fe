package main

import (
	"encoding/binary"
	"fmt"
	"sort"
	"sync"
	"testing"
	"time"

	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

// What the others of a room see while one participant stops taking data in (or takes it far
// slower than it is sent): the delivery delay, at C, of what D sends every 20 ms (a reliable
// line, a lossy packet and a voice packet) while A sends B a file of several MiB that piles
// up for B. The same is measured first with B reading, as the figure to compare with.
// Reported: the largest delay of each kind and its 99th percentile, in milliseconds, for
// each of B reading, B taking nothing and B taking a packet every 0.4 s.
//
//	go test -run '^$' -bench StallOfTheOthers -benchtime 1x
func BenchmarkStallOfTheOthers(b *testing.B) {
	for _, c := range []struct {
		name  string
		pause func(release chan struct{}) // before B takes each packet
	}{
		{"reading", nil},
		{"stopped", func(release chan struct{}) { <-release }},
		{"slow", func(release chan struct{}) {
			select {
			case <-release:
			case <-time.After(400 * time.Millisecond): // a file chunk every 0.4 s: 35 KiB a second
			}
		}},
	} {
		b.Run(c.name, func(b *testing.B) {
			worst := map[string]time.Duration{}
			var p99 map[string]time.Duration
			for i := 0; i < b.N; i++ {
				max, q := measureStall(b, c.pause)
				for k, v := range max {
					if v > worst[k] {
						worst[k] = v
					}
				}
				p99 = q
			}
			for _, k := range []string{"reliable", "lossy", "media", "reliable-A", "lossy-A"} {
				b.ReportMetric(float64(worst[k])/float64(time.Millisecond), k+"-max-ms")
				b.ReportMetric(float64(p99[k])/float64(time.Millisecond), k+"-p99-ms")
			}
		})
	}
}

// stampedLog keeps the delivery delay of every stamped packet a client takes, by kind.
type stampedLog struct {
	mu     sync.Mutex
	delays map[string][]time.Duration
}

func (l *stampedLog) add(kind string, sent time.Time) {
	d := time.Since(sent)
	l.mu.Lock()
	l.delays[kind] = append(l.delays[kind], d)
	l.mu.Unlock()
}

func stamp(tag byte, at time.Time) []byte {
	b := make([]byte, 64)
	b[0] = tag
	binary.BigEndian.PutUint64(b[1:], uint64(at.UnixNano()))
	return b
}

func stampOf(b []byte) (byte, time.Time, bool) {
	if len(b) < 9 {
		return 0, time.Time{}, false
	}
	return b[0], time.Unix(0, int64(binary.BigEndian.Uint64(b[1:]))), true
}

// measureStall runs the room once: A, B, C and D; B takes each packet only once pause
// returns (at once with no pause). It returns the largest delay of each kind at C, and the
// 99th percentile, over the time A's file to B is sent and a few seconds after.
func measureStall(b *testing.B, pause func(release chan struct{})) (max, p99 map[string]time.Duration) {
	e := newEnv(b)
	a := e.connect('a', true, 18)
	bb := e.connect('b', true, 18)
	c := e.connect('c', true, 18)
	d := e.connect('d', true, 18)
	voice, _, voiceSid := d.publish(webrtc.RTPCodecTypeAudio, "voz")
	stream := d.sid() + "|" + voiceSid

	log := &stampedLog{delays: map[string][]time.Duration{}}
	kinds := map[byte]string{'r': "reliable", 'l': "lossy", 'R': "reliable-A", 'L': "lossy-A"}
	for _, label := range []string{labelReliable, labelLossy} {
		c.dc[label].OnMessage(func(msg webrtc.DataChannelMessage) {
			pkt := &pb.DataPacket{}
			if proto.Unmarshal(msg.Data, pkt) != nil || pkt.GetUser() == nil {
				return
			}
			if tag, sent, ok := stampOf(pkt.GetUser().Payload); ok && kinds[tag] != "" {
				log.add(kinds[tag], sent)
			}
		})
	}
	release := make(chan struct{})
	defer close(release)
	if pause != nil {
		for _, label := range []string{labelReliable, labelLossy} {
			bb.dc[label].OnMessage(func(webrtc.DataChannelMessage) { pause(release) })
		}
	}

	// D, and A beside its file: a line and a lossy packet every 20 ms until stop, and D a
	// voice packet.
	stop := make(chan struct{})
	var wg sync.WaitGroup
	lines := func(cl *client, reliable, lossy byte, voice *webrtc.TrackLocalStaticRTP) {
		wg.Add(1)
		go func() {
			defer wg.Done()
			seq := uint16(0)
			every20ms(stop, func() {
				now := time.Now()
				for _, k := range []struct {
					label string
					kind  pb.DataPacket_Kind
					tag   byte
				}{{labelReliable, pb.DataPacket_RELIABLE, reliable}, {labelLossy, pb.DataPacket_LOSSY, lossy}} {
					raw, _ := proto.Marshal(&pb.DataPacket{Kind: k.kind,
						Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: stamp(k.tag, now)}}})
					_ = cl.dc[k.label].Send(raw)
				}
				if voice != nil {
					seq++
					_ = voice.WriteRTP(voicePacket(seq, stamp('m', now)))
				}
			})
		}()
	}
	lines(d, 'r', 'l', voice)
	lines(a, 'R', 'L', nil)
	waitUntil(b, "D's voice at C", func() bool { return c.trackWithStream(stream) != nil })
	waitUntil(b, "D's lines at C", func() bool {
		log.mu.Lock()
		defer log.mu.Unlock()
		return len(log.delays["reliable"]) > 10
	})
	// From here on every delay counts.
	began := time.Now()
	log.mu.Lock()
	log.delays = map[string][]time.Duration{}
	log.mu.Unlock()

	// A's file to B: chunks of 14,340 bytes, each handed over while A's channel holds at most
	// 2 MiB, as the client's file sender does.
	const fileBytes, chunk = 6 << 20, 14340
	rel := a.dc[labelReliable]
	for sent := 0; sent < fileBytes; sent += chunk {
		for rel.BufferedAmount() > 2<<20 {
			time.Sleep(2 * time.Millisecond)
		}
		raw, _ := proto.Marshal(&pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: uint32(sent/chunk + 1),
			DestinationIdentities: []string{bb.id},
			Value:                 &pb.DataPacket_User{User: &pb.UserPacket{Topic: proto.String("f"), Payload: make([]byte, chunk)}}})
		if err := rel.Send(raw); err != nil {
			b.Fatal(err)
		}
	}
	handed := time.Since(began)
	// The file's last chunk is with the server (or its channel) now; a few seconds more for
	// what the others were held behind.
	time.Sleep(5 * time.Second)
	close(stop)
	wg.Wait()
	b.Logf("the file was handed to A's channel within %v; B at the server: %+v", handed, e.participantState(bb.id))

	max, p99 = map[string]time.Duration{}, map[string]time.Duration{}
	log.mu.Lock()
	for k, v := range log.delays {
		max[k], p99[k] = quantiles(v)
	}
	counts := ""
	for _, k := range []string{"reliable", "lossy", "reliable-A", "lossy-A"} {
		counts += fmt.Sprintf("%s %d, ", k, len(log.delays[k]))
	}
	log.mu.Unlock()
	r := c.trackWithStream(stream)
	c.mu.Lock()
	media := []time.Duration{}
	for i, payload := range r.payloads {
		if tag, sent, ok := stampOf(payload); ok && tag == 'm' && !sent.Before(began) {
			media = append(media, r.arrived[i].Sub(sent))
		}
	}
	c.mu.Unlock()
	max["media"], p99["media"] = quantiles(media)
	b.Logf("at C: %smedia %d; largest delay %v, 99th percentile %v", counts, len(media), max, p99)
	return max, p99
}

func quantiles(v []time.Duration) (max, p99 time.Duration) {
	if len(v) == 0 {
		return 0, 0
	}
	s := append([]time.Duration(nil), v...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s[len(s)-1], s[len(s)*99/100]
}
