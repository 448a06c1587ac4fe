package main

// The forwarder: a published track reads RTP from its publisher's connection and writes
// every packet, payload unchanged, to one local track per subscriber.

import (
	"log"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/rtcp"
	"github.com/pion/webrtc/v3"

	pb "vokari/rarizurpb"
)

// drain reads and drops what a track of the connection that `loops` belongs to carries.
func drain(loops *loopSet, remote *webrtc.TrackRemote) {
	loops.start(func() {
		buf := make([]byte, 1500)
		for {
			if _, _, err := remote.Read(buf); err != nil {
				return
			}
		}
	})
}

// loopSet counts the goroutines that read from one participant's connections. They end
// once the connections are closed, and until then they keep the connections (and their
// buffers) in memory: the server gives a room's memory back after they have ended.
type loopSet struct {
	mu    sync.Mutex
	n     int
	ended chan struct{} // closed when n drops to 0, for a waiter
}

func (l *loopSet) start(f func()) {
	l.mu.Lock()
	l.n++
	l.mu.Unlock()
	go func() {
		defer l.done()
		f()
	}()
}

func (l *loopSet) done() {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.n--
	if l.n == 0 && l.ended != nil {
		close(l.ended)
		l.ended = nil
	}
}

// wait returns once no goroutine of the set runs, or after `limit`; false then.
func (l *loopSet) wait(limit time.Duration) bool {
	l.mu.Lock()
	if l.n == 0 {
		l.mu.Unlock()
		return true
	}
	if l.ended == nil {
		l.ended = make(chan struct{})
	}
	ended := l.ended
	l.mu.Unlock()
	t := time.NewTimer(limit)
	defer t.Stop()
	select {
	case <-ended:
		return true
	case <-t.C:
		return false
	}
}

type PubTrack struct {
	sid, cid string
	info     *pb.TrackInfo // srv.mu
	owner    *Participant

	mu     sync.Mutex
	mid    string // of the publisher's section that carries it
	remote *webrtc.TrackRemote
	pc     *webrtc.PeerConnection
	downs  map[*Participant]*DownTrack
	closed bool

	keyframeRequests atomic.Int64
	// RTP packets read from the publisher; shared with the track's retired entry, which
	// keeps counting after the track itself is let go.
	packets *atomic.Int64
	bytes   atomic.Int64 // of the RTP payloads read from the publisher
	// Audio packets forwarded that did and did not end like an encrypted frame.
	encryptedPackets, plainPackets atomic.Int64
	// Frames of the server's own that replace forwarded ones (encryption_faults.go).
	sif sifInjection
}

type DownTrack struct {
	pt      *PubTrack
	sub     *Participant
	kind    webrtc.RTPCodecType
	local   *webrtc.TrackLocalStaticRTP
	enabled atomic.Bool
	sender  *webrtc.RTPSender
	packets atomic.Int64
	// Bytes forwarded, and keyframe requests (PLI or FIR) the subscriber sent for the track.
	bytes            atomic.Int64
	keyframeRequests atomic.Int64
}

func (pt *PubTrack) onRemote(remote *webrtc.TrackRemote, receiver *webrtc.RTPReceiver, pc *webrtc.PeerConnection) {
	mid := ""
	for _, t := range pc.GetTransceivers() {
		if t.Receiver() == receiver {
			mid = t.Mid()
		}
	}
	pt.mu.Lock()
	if pt.remote != nil || pt.closed {
		// A further simulcast layer (or a late duplicate): only one layer is forwarded.
		pt.mu.Unlock()
		drain(&pt.owner.media.loops, remote)
		return
	}
	pt.remote, pt.pc, pt.mid = remote, pc, mid
	pt.mu.Unlock()
	s := pt.owner.srv
	s.mu.Lock()
	pt.info.MimeType = remote.Codec().MimeType
	pt.info.Mid = mid
	subs := []*Participant{}
	for _, o := range pt.owner.room.participants {
		if o != pt.owner && !o.gone {
			subs = append(subs, o)
		}
	}
	s.mu.Unlock()
	for _, o := range subs {
		pt.addSubscriber(o)
	}
	pt.owner.media.loops.start(pt.forward)
}

func (pt *PubTrack) forward() {
	for {
		pkt, _, err := pt.remote.ReadRTP()
		if err != nil {
			return
		}
		pt.packets.Add(1)
		pt.bytes.Add(int64(len(pkt.Payload)))
		pt.countForwarded(pkt.Payload)
		pkt.Payload = pt.sif.payload(pkt.Payload)
		// Header extension ids are per connection; the payload goes on unchanged.
		pkt.Header.Extension = false
		pkt.Header.Extensions = nil
		pt.mu.Lock()
		downs := make([]*DownTrack, 0, len(pt.downs))
		for _, d := range pt.downs {
			downs = append(downs, d)
		}
		pt.mu.Unlock()
		for _, d := range downs {
			if d.enabled.Load() {
				if err := d.local.WriteRTP(pkt); err == nil {
					d.packets.Add(1)
					d.bytes.Add(int64(len(pkt.Payload)))
				}
			}
		}
	}
}

func (pt *PubTrack) requestKeyframe() {
	pt.mu.Lock()
	remote, pc := pt.remote, pt.pc
	pt.mu.Unlock()
	if remote == nil || pc == nil || remote.Kind() != webrtc.RTPCodecTypeVideo {
		return
	}
	pt.keyframeRequests.Add(1)
	_ = pc.WriteRTCP([]rtcp.Packet{&rtcp.PictureLossIndication{MediaSSRC: uint32(remote.SSRC())}})
}

// addSubscriber starts forwarding the track to one more client.
func (pt *PubTrack) addSubscriber(sub *Participant) {
	pt.mu.Lock()
	if pt.remote == nil || pt.closed || pt.downs[sub] != nil {
		pt.mu.Unlock()
		return
	}
	remote := pt.remote
	local, err := webrtc.NewTrackLocalStaticRTP(remote.Codec().RTPCodecCapability, pt.sid, pt.owner.sid+"|"+pt.sid)
	if err != nil {
		pt.mu.Unlock()
		log.Printf("track %s: %v", pt.sid, err)
		return
	}
	d := &DownTrack{pt: pt, sub: sub, kind: remote.Kind(), local: local}
	pt.downs[sub] = d
	pt.mu.Unlock()
	s := sub.srv
	s.mu.Lock()
	if sub.gone {
		s.mu.Unlock()
		pt.mu.Lock()
		delete(pt.downs, sub)
		pt.mu.Unlock()
		return
	}
	d.enabled.Store(sub.autoSubscribe)
	sub.downs[pt.sid] = d
	s.mu.Unlock()

	m := &sub.media
	if sub.singlePC {
		m.negMu.Lock()
		m.pendingDown = append(m.pendingDown, d)
		m.negMu.Unlock()
		sub.requestSections()
		return
	}
	m.negMu.Lock()
	if m.sub == nil {
		m.negMu.Unlock()
		return
	}
	sender, err := m.forwardOnSubscriber(local)
	if err != nil {
		m.negMu.Unlock()
		log.Printf("participant %s: cannot forward %s: %v", sub.sid, pt.sid, err)
		return
	}
	d.startSender(sender)
	m.negMu.Unlock()
	sub.negotiateSubscriber()
}

// forwardOnSubscriber puts a forwarded track on the subscriber connection: on a section of
// its kind that an earlier track left and that the client has since agreed is inactive, or
// on a new one. A client keeps every section it was ever offered, with what its library
// holds for it, until the connection ends: one new section for every track forwarded (a
// share started twenty times) grew it without end. Called under negMu.
func (m *mediaState) forwardOnSubscriber(local *webrtc.TrackLocalStaticRTP) (*webrtc.RTPSender, error) {
	for i, t := range m.subIdle {
		if t.Kind() != local.Kind() || t.Sender() != nil || t.Direction() != webrtc.RTPTransceiverDirectionInactive {
			continue
		}
		m.subIdle = append(m.subIdle[:i], m.subIdle[i+1:]...)
		sender, err := m.subAPI.NewRTPSender(local, m.sub.SCTP().Transport())
		if err != nil {
			return nil, err
		}
		if err := t.SetSender(sender, local); err != nil {
			_ = sender.Stop()
			return nil, err
		}
		return sender, nil
	}
	tr, err := m.sub.AddTransceiverFromTrack(local, webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionSendonly})
	if err != nil {
		return nil, err
	}
	return tr.Sender(), nil
}

// idleSections lists the connection's sections that carry no track and send nothing.
func idleSections(pc *webrtc.PeerConnection) []*webrtc.RTPTransceiver {
	var out []*webrtc.RTPTransceiver
	for _, t := range pc.GetTransceivers() {
		if t.Mid() != "" && t.Sender() == nil && t.Direction() == webrtc.RTPTransceiverDirectionInactive {
			out = append(out, t)
		}
	}
	return out
}

func (d *DownTrack) startSender(sender *webrtc.RTPSender) {
	d.sender = sender
	d.sub.media.loops.start(func() {
		for {
			pkts, _, err := sender.ReadRTCP()
			if err != nil {
				return
			}
			for _, pkt := range pkts {
				switch pkt.(type) {
				case *rtcp.PictureLossIndication, *rtcp.FullIntraRequest:
					d.keyframeRequests.Add(1)
					d.pt.requestKeyframe()
				}
			}
		}
	})
}

func (d *DownTrack) setEnabled(on bool) {
	was := d.enabled.Swap(on)
	if on && !was {
		d.pt.requestKeyframe()
	}
}

// close stops forwarding the track and takes it off every subscriber's connection.
func (pt *PubTrack) close() {
	pt.mu.Lock()
	pt.closed = true
	downs := pt.downs
	pt.downs = map[*Participant]*DownTrack{}
	pt.mu.Unlock()
	for sub, d := range downs {
		s := sub.srv
		s.mu.Lock()
		if sub.downs[pt.sid] == d {
			delete(sub.downs, pt.sid)
		}
		s.mu.Unlock()
		m := &sub.media
		m.negMu.Lock()
		for i, w := range m.pendingDown {
			if w == d {
				m.pendingDown = append(m.pendingDown[:i], m.pendingDown[i+1:]...)
				break
			}
		}
		pc := m.sub
		if sub.singlePC {
			pc = m.pub
		}
		if d.sender != nil && pc != nil {
			_ = pc.RemoveTrack(d.sender)
		}
		m.negMu.Unlock()
		if !sub.singlePC {
			sub.negotiateSubscriber()
		}
	}
}
