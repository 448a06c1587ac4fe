package main

import (
	"encoding/json"
	"log"
	"strconv"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/interceptor"
	"github.com/pion/rtcp"
	"github.com/pion/sdp/v3"
	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

// Data channel labels and the ids they get when negotiated out of band.
const (
	labelReliable  = "_reliable"
	labelLossy     = "_lossy"
	labelDataTrack = "_data_track"
)

type mediaSetup struct {
	api *webrtc.API
}

func newMediaSetup() *mediaSetup {
	se := webrtc.SettingEngine{}
	// Tests run on loopback only (often in a namespace that has nothing else).
	se.SetIncludeLoopbackCandidate(true)
	se.SetInterfaceFilter(func(name string) bool { return name == "lo" })
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	se.SetPrflxAcceptanceMinWait(0)

	me := &webrtc.MediaEngine{}
	if err := me.RegisterDefaultCodecs(); err != nil {
		panic(err)
	}
	// Simulcast layers are told apart by these extensions.
	for _, uri := range []string{
		"urn:ietf:params:rtp-hdrext:sdes:mid",
		"urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
		"urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
	} {
		if err := me.RegisterHeaderExtension(webrtc.RTPHeaderExtensionCapability{URI: uri}, webrtc.RTPCodecTypeVideo); err != nil {
			panic(err)
		}
	}
	ir := &interceptor.Registry{}
	if err := webrtc.ConfigureNack(me, ir); err != nil {
		panic(err)
	}
	if err := webrtc.ConfigureRTCPReports(ir); err != nil {
		panic(err)
	}
	return &mediaSetup{api: webrtc.NewAPI(webrtc.WithSettingEngine(se), webrtc.WithMediaEngine(me),
		webrtc.WithInterceptorRegistry(ir))}
}

type timedCandidate struct {
	at   time.Time
	init webrtc.ICECandidateInit
}

type mediaState struct {
	negMu       sync.Mutex // serialises description and candidate handling
	pub, sub    *webrtc.PeerConnection
	pubCands    []timedCandidate
	subCands    []timedCandidate
	subOffering bool // a subscriber offer waits for its answer
	subAgain    bool // offer again once it arrives
	offerID     uint32
	pendingDown []*DownTrack // single peer connection: tracks waiting for a receive section
	// Single peer connection: receive sections asked for since the client's last offer,
	// and whether a new offer was asked for at all.
	askedAudio, askedVideo uint32
	offerRequested         bool
	seenMids               map[string]bool

	dcMu    sync.Mutex
	deliver [2]*webrtc.DataChannel // channels that carry data to this client, by kind
}

// candidateJSON writes the candidate text the client expects: compact, keys in this order.
func candidateJSON(c webrtc.ICECandidateInit) string {
	mid := ""
	if c.SDPMid != nil {
		mid = *c.SDPMid
	}
	idx := 0
	if c.SDPMLineIndex != nil {
		idx = int(*c.SDPMLineIndex)
	}
	m, _ := json.Marshal(mid)
	cand, _ := json.Marshal(c.Candidate)
	return `{"sdpMid":` + string(m) + `,"sdpMLineIndex":` + strconv.Itoa(idx) + `,"candidate":` + string(cand) + `}`
}

func parseCandidate(text string) (webrtc.ICECandidateInit, error) {
	var v struct {
		SdpMid        *string `json:"sdpMid"`
		SdpMLineIndex *uint16 `json:"sdpMLineIndex"`
		Candidate     string  `json:"candidate"`
	}
	if err := json.Unmarshal([]byte(text), &v); err != nil {
		return webrtc.ICECandidateInit{}, err
	}
	return webrtc.ICECandidateInit{Candidate: v.Candidate, SDPMid: v.SdpMid, SDPMLineIndex: v.SdpMLineIndex}, nil
}

func (p *Participant) newPC(target pb.SignalTarget) (*webrtc.PeerConnection, error) {
	pc, err := p.srv.media.api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		return nil, err
	}
	m := &p.media
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c == nil {
			return
		}
		text := candidateJSON(c.ToJSON())
		go func() {
			// After the description that produced it has been sent.
			m.negMu.Lock()
			m.negMu.Unlock()
			p.send(&pb.SignalResponse{Message: &pb.SignalResponse_Trickle{Trickle: &pb.TrickleRequest{
				CandidateInit: text, Target: target}}})
		}()
	})
	pc.OnConnectionStateChange(func(st webrtc.PeerConnectionState) {
		if st == webrtc.PeerConnectionStateConnected {
			p.markActive()
		}
	})
	return pc, nil
}

func (p *Participant) setupMedia() error {
	m := &p.media
	m.negMu.Lock()
	defer m.negMu.Unlock()
	m.seenMids = map[string]bool{}
	pub, err := p.newPC(pb.SignalTarget_PUBLISHER)
	if err != nil {
		return err
	}
	m.pub = pub
	pub.OnTrack(func(remote *webrtc.TrackRemote, receiver *webrtc.RTPReceiver) {
		pt := p.trackByCid(remote.ID())
		if pt == nil {
			log.Printf("participant %s: media for an unannounced track %q", p.sid, remote.ID())
			drain(remote)
			return
		}
		pt.onRemote(remote, receiver, pub)
	})
	pub.OnDataChannel(func(dc *webrtc.DataChannel) {
		kind, ok := channelKind(dc.Label())
		if !ok {
			return
		}
		dc.OnMessage(func(msg webrtc.DataChannelMessage) { p.handleData(kind, msg) })
		if p.singlePC {
			// One connection: the client's own channels carry data both ways.
			p.setDelivery(kind, dc)
		}
	})
	if p.negotiatedDC {
		for i, label := range []string{labelReliable, labelLossy, labelDataTrack} {
			id := uint16(100 + i)
			yes := true
			init := &webrtc.DataChannelInit{Negotiated: &yes, ID: &id}
			if label != labelReliable {
				unordered, zero := false, uint16(0)
				init.Ordered, init.MaxRetransmits = &unordered, &zero
			}
			dc, err := pub.CreateDataChannel(label, init)
			if err != nil {
				return err
			}
			if kind, ok := channelKind(label); ok {
				dc.OnMessage(func(msg webrtc.DataChannelMessage) { p.handleData(kind, msg) })
				p.setDelivery(kind, dc)
			}
		}
	}
	if !p.singlePC {
		sub, err := p.newPC(pb.SignalTarget_SUBSCRIBER)
		if err != nil {
			return err
		}
		m.sub = sub
		rel, err := sub.CreateDataChannel(labelReliable, nil)
		if err != nil {
			return err
		}
		unordered, zero := false, uint16(0)
		lossy, err := sub.CreateDataChannel(labelLossy, &webrtc.DataChannelInit{Ordered: &unordered, MaxRetransmits: &zero})
		if err != nil {
			return err
		}
		p.setDelivery(pb.DataPacket_RELIABLE, rel)
		p.setDelivery(pb.DataPacket_LOSSY, lossy)
	}
	return nil
}

func channelKind(label string) (pb.DataPacket_Kind, bool) {
	switch label {
	case labelReliable:
		return pb.DataPacket_RELIABLE, true
	case labelLossy:
		return pb.DataPacket_LOSSY, true
	}
	return 0, false
}

func (p *Participant) setDelivery(kind pb.DataPacket_Kind, dc *webrtc.DataChannel) {
	p.media.dcMu.Lock()
	p.media.deliver[kind] = dc
	p.media.dcMu.Unlock()
}

func (p *Participant) closeMedia() {
	m := &p.media
	m.negMu.Lock()
	pub, sub := m.pub, m.sub
	m.pendingDown = nil
	m.negMu.Unlock()
	// Forwarded tracks towards this client end with it.
	s := p.srv
	s.mu.Lock()
	downs := p.downs
	p.downs = map[string]*DownTrack{}
	s.mu.Unlock()
	for _, d := range downs {
		d.pt.mu.Lock()
		delete(d.pt.downs, p)
		d.pt.mu.Unlock()
	}
	if pub != nil {
		_ = pub.Close()
	}
	if sub != nil {
		_ = sub.Close()
	}
}

func (m *mediaState) addCandidates(pc *webrtc.PeerConnection, list []timedCandidate) {
	cutoff := time.Now().Add(-15 * time.Second)
	for _, c := range list {
		if c.at.After(cutoff) {
			_ = pc.AddICECandidate(c.init)
		}
	}
}

func (p *Participant) handleOffer(sd *pb.SessionDescription) {
	m := &p.media
	m.negMu.Lock()
	pc := m.pub
	if pc == nil {
		m.negMu.Unlock()
		return
	}
	if err := pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: sd.Sdp}); err != nil {
		m.negMu.Unlock()
		log.Printf("participant %s: offer refused: %v", p.sid, err)
		return
	}
	m.addCandidates(pc, m.pubCands)
	stopped := p.stoppedTracks(sd.Sdp)
	if p.singlePC {
		// Receive sections new in this offer answer earlier requests.
		var newAudio, newVideo uint32
		for _, t := range pc.GetTransceivers() {
			if mid := t.Mid(); mid != "" && !m.seenMids[mid] {
				m.seenMids[mid] = true
				if t.Direction() == webrtc.RTPTransceiverDirectionSendonly {
					if t.Kind() == webrtc.RTPCodecTypeAudio {
						newAudio++
					} else {
						newVideo++
					}
				}
			}
		}
		m.askedAudio = subFloor(m.askedAudio, newAudio)
		m.askedVideo = subFloor(m.askedVideo, newVideo)
		m.offerRequested = false
		p.attachPendingLocked()
	}
	answer, err := pc.CreateAnswer(nil)
	if err == nil {
		err = pc.SetLocalDescription(answer)
	}
	if err != nil {
		m.negMu.Unlock()
		log.Printf("participant %s: answer failed: %v", p.sid, err)
		return
	}
	mids := map[string]string{}
	if p.singlePC {
		for _, t := range pc.GetTransceivers() {
			if s := t.Sender(); s != nil && s.Track() != nil && t.Mid() != "" {
				mids[t.Mid()] = s.Track().ID()
			}
		}
	}
	p.send(&pb.SignalResponse{Message: &pb.SignalResponse_Answer{Answer: &pb.SessionDescription{
		Type: "answer", Sdp: pc.LocalDescription().SDP, Id: sd.Id, MidToTrackId: mids}}})
	missing := p.singlePC && len(m.pendingDown) > 0
	m.negMu.Unlock()
	if len(stopped) > 0 {
		p.unpublish(stopped)
	}
	if missing {
		p.requestSections()
	}
}

// stoppedTracks lists the published tracks whose section the offer no longer sends: the
// client unpublishes a track by taking it off its connection and offering again.
func (p *Participant) stoppedTracks(offer string) []*PubTrack {
	parsed := &sdp.SessionDescription{}
	if err := parsed.Unmarshal([]byte(offer)); err != nil {
		return nil
	}
	sending := map[string]bool{}
	for _, md := range parsed.MediaDescriptions {
		mid, _ := md.Attribute("mid")
		_, recvonly := md.Attribute("recvonly")
		_, inactive := md.Attribute("inactive")
		sending[mid] = !recvonly && !inactive
	}
	var out []*PubTrack
	for _, pt := range p.publishedTracks() {
		pt.mu.Lock()
		mid := pt.mid
		pt.mu.Unlock()
		if mid != "" && !sending[mid] {
			out = append(out, pt)
		}
	}
	return out
}

func (p *Participant) unpublish(tracks []*PubTrack) {
	s := p.srv
	s.mu.Lock()
	kept := p.tracks[:0]
	for _, t := range p.tracks {
		drop := false
		for _, u := range tracks {
			drop = drop || t == u
		}
		if !drop {
			kept = append(kept, t)
		}
	}
	p.tracks = kept
	s.mu.Unlock()
	for _, pt := range tracks {
		pt.close()
		p.send(&pb.SignalResponse{Message: &pb.SignalResponse_TrackUnpublished{
			TrackUnpublished: &pb.TrackUnpublishedResponse{TrackSid: pt.sid}}})
	}
	p.broadcastUpdate()
}

// attachPendingLocked puts waiting forwarded tracks on free receive sections of the single
// peer connection (sections the client offered as receive-only and that carry nothing yet).
func (p *Participant) attachPendingLocked() {
	m := &p.media
	pc := m.pub
	left := m.pendingDown[:0]
	for _, d := range m.pendingDown {
		var slot *webrtc.RTPTransceiver
		for _, t := range pc.GetTransceivers() {
			if t.Kind() == d.kind && t.Sender() == nil {
				slot = t
				break
			}
		}
		// AddTrack takes the first transceiver of the kind without a sender: use it only
		// when that one is a free receive section of the client.
		if slot == nil || slot.Direction() != webrtc.RTPTransceiverDirectionSendonly || slot.Mid() == "" {
			left = append(left, d)
			continue
		}
		sender, err := pc.AddTrack(d.local)
		if err != nil || slot.Sender() != sender {
			if err == nil {
				_ = pc.RemoveTrack(sender)
			}
			left = append(left, d)
			continue
		}
		d.startSender(sender)
	}
	m.pendingDown = left
}

// requestSections asks a single-peer-connection client for receive sections for the
// forwarded tracks that wait for one; the client answers with a new offer.
func (p *Participant) requestSections() {
	m := &p.media
	m.negMu.Lock()
	if m.pub == nil || m.pub.RemoteDescription() == nil || len(m.pendingDown) == 0 {
		m.negMu.Unlock()
		return
	}
	var audio, video uint32
	for _, d := range m.pendingDown {
		if d.kind == webrtc.RTPCodecTypeAudio {
			audio++
		} else {
			video++
		}
	}
	for _, t := range m.pub.GetTransceivers() {
		if t.Sender() == nil && t.Direction() == webrtc.RTPTransceiverDirectionSendonly {
			if t.Kind() == webrtc.RTPCodecTypeAudio && audio > 0 {
				audio--
			} else if t.Kind() == webrtc.RTPCodecTypeVideo && video > 0 {
				video--
			}
		}
	}
	// Sections asked for earlier come with the client's next offer.
	audio = subFloor(audio, m.askedAudio)
	video = subFloor(video, m.askedVideo)
	if audio == 0 && video == 0 && (m.offerRequested || m.askedAudio+m.askedVideo > 0) {
		m.negMu.Unlock()
		return
	}
	m.askedAudio += audio
	m.askedVideo += video
	m.offerRequested = true
	m.negMu.Unlock()
	p.send(&pb.SignalResponse{Message: &pb.SignalResponse_MediaSectionsRequirement{
		MediaSectionsRequirement: &pb.MediaSectionsRequirement{NumAudios: audio, NumVideos: video}}})
}

func (p *Participant) negotiateSubscriber() {
	m := &p.media
	m.negMu.Lock()
	defer m.negMu.Unlock()
	if m.sub == nil {
		return
	}
	if m.subOffering {
		m.subAgain = true
		return
	}
	offer, err := m.sub.CreateOffer(nil)
	if err == nil {
		err = m.sub.SetLocalDescription(offer)
	}
	if err != nil {
		log.Printf("participant %s: subscriber offer failed: %v", p.sid, err)
		return
	}
	m.subOffering = true
	m.offerID++
	p.send(&pb.SignalResponse{Message: &pb.SignalResponse_Offer{Offer: &pb.SessionDescription{
		Type: "offer", Sdp: m.sub.LocalDescription().SDP, Id: m.offerID}}})
}

func (p *Participant) handleAnswer(sd *pb.SessionDescription) {
	m := &p.media
	m.negMu.Lock()
	if m.sub == nil || !m.subOffering {
		m.negMu.Unlock()
		return
	}
	err := m.sub.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: sd.Sdp})
	if err != nil {
		log.Printf("participant %s: subscriber answer refused: %v", p.sid, err)
	}
	m.addCandidates(m.sub, m.subCands)
	m.subOffering = false
	again := m.subAgain
	m.subAgain = false
	m.negMu.Unlock()
	if again {
		p.negotiateSubscriber()
	}
}

func (p *Participant) handleTrickle(t *pb.TrickleRequest) {
	init, err := parseCandidate(t.CandidateInit)
	if err != nil {
		log.Printf("participant %s: bad candidate: %v", p.sid, err)
		return
	}
	m := &p.media
	m.negMu.Lock()
	defer m.negMu.Unlock()
	pc, list := m.pub, &m.pubCands
	if !p.singlePC && t.Target == pb.SignalTarget_SUBSCRIBER {
		pc, list = m.sub, &m.subCands
	}
	if pc == nil {
		return
	}
	*list = append(*list, timedCandidate{at: time.Now(), init: init})
	if pc.RemoteDescription() != nil {
		if err := pc.AddICECandidate(init); err != nil {
			log.Printf("participant %s: candidate refused: %v", p.sid, err)
		}
	}
}

func drain(remote *webrtc.TrackRemote) {
	go func() {
		buf := make([]byte, 1500)
		for {
			if _, _, err := remote.Read(buf); err != nil {
				return
			}
		}
	}()
}

// ---------------------------------------------------------------------------------------
// Published tracks and their forwarded copies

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
	packets          atomic.Int64
}

type DownTrack struct {
	pt      *PubTrack
	sub     *Participant
	kind    webrtc.RTPCodecType
	local   *webrtc.TrackLocalStaticRTP
	enabled atomic.Bool
	sender  *webrtc.RTPSender
	packets atomic.Int64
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
		drain(remote)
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
	go pt.forward()
}

func (pt *PubTrack) forward() {
	for {
		pkt, _, err := pt.remote.ReadRTP()
		if err != nil {
			return
		}
		pt.packets.Add(1)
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
	tr, err := m.sub.AddTransceiverFromTrack(local, webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionSendonly})
	if err != nil {
		m.negMu.Unlock()
		log.Printf("participant %s: cannot forward %s: %v", sub.sid, pt.sid, err)
		return
	}
	d.startSender(tr.Sender())
	m.negMu.Unlock()
	sub.negotiateSubscriber()
}

func (d *DownTrack) startSender(sender *webrtc.RTPSender) {
	d.sender = sender
	go func() {
		for {
			pkts, _, err := sender.ReadRTCP()
			if err != nil {
				return
			}
			for _, pkt := range pkts {
				switch pkt.(type) {
				case *rtcp.PictureLossIndication, *rtcp.FullIntraRequest:
					d.pt.requestKeyframe()
				}
			}
		}
	}()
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

// ---------------------------------------------------------------------------------------
// Data packets

func (p *Participant) handleData(kind pb.DataPacket_Kind, msg webrtc.DataChannelMessage) {
	s := p.srv
	if msg.IsString {
		return
	}
	pkt := &pb.DataPacket{}
	if err := proto.Unmarshal(msg.Data, pkt); err != nil {
		s.mu.Lock()
		s.stats.Undecoded++
		s.mu.Unlock()
		return
	}
	// The sender is who the connection belongs to, whatever the packet claims.
	pkt.ParticipantSid = p.sid
	pkt.ParticipantIdentity = p.identity
	if u := pkt.GetUser(); u != nil {
		u.ParticipantSid = p.sid
		u.ParticipantIdentity = p.identity
	}
	valueKind := "none"
	if od := pkt.ProtoReflect().Descriptor().Oneofs().ByName("value"); od != nil {
		if fd := pkt.ProtoReflect().WhichOneof(od); fd != nil {
			valueKind = string(fd.Name())
		}
	}
	dest := map[string]bool{}
	for _, id := range pkt.DestinationIdentities {
		dest[id] = true
	}
	s.mu.Lock()
	s.stats.ByKind[valueKind]++
	if pkt.GetEncryptedPacket() != nil {
		s.stats.Encrypted++
	} else {
		s.stats.Plaintext++
	}
	if kind == pb.DataPacket_RELIABLE && pkt.Sequence > p.lastSeq {
		p.lastSeq = pkt.Sequence
	}
	recipients := []*Participant{}
	for _, o := range p.room.participants {
		if o != p && !o.gone && (len(dest) == 0 || dest[o.identity]) {
			recipients = append(recipients, o)
		}
	}
	s.mu.Unlock()
	b, err := proto.Marshal(pkt)
	if err != nil {
		return
	}
	for _, o := range recipients {
		o.media.dcMu.Lock()
		dc := o.media.deliver[kind]
		o.media.dcMu.Unlock()
		if dc != nil && dc.ReadyState() == webrtc.DataChannelStateOpen {
			_ = dc.Send(b)
		}
	}
}

func subFloor(a, b uint32) uint32 {
	if a < b {
		return 0
	}
	return a - b
}
