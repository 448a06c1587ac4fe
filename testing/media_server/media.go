package main

import (
	"encoding/json"
	"errors"
	"log"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/interceptor"
	"github.com/pion/sdp/v3"
	"github.com/pion/transport/v2"
	"github.com/pion/transport/v2/stdnet"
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

// mediaSetup is what the server's peer connections share: the network they open sockets
// on (large kernel buffers) and the sockets of each live connection.
type mediaSetup struct {
	net transport.Net
	// The network of each live peer connection (pcSockets).
	// A plain map: a sync.Map keeps a deleted key in its read-only copy until enough
	// misses promote it, and the key here is the connection, which holds its tracks,
	// buffers and handlers; the last rooms of an idle server stayed in memory that way.
	mu      sync.Mutex
	sockets map[*webrtc.PeerConnection]*pcSockets
}

func newMediaSetup() *mediaSetup {
	return &mediaSetup{net: largeBufferNetwork(), sockets: map[*webrtc.PeerConnection]*pcSockets{}}
}

// largeBufferNetwork is the standard network with large socket buffers (largeBufferNet).
func largeBufferNetwork() transport.Net {
	base, err := stdnet.NewNet()
	if err != nil {
		panic(err)
	}
	return largeBufferNet{base}
}

// loopbackSettings: tests run on loopback only (often in a namespace that has nothing else).
func loopbackSettings() webrtc.SettingEngine {
	se := webrtc.SettingEngine{}
	se.SetIncludeLoopbackCandidate(true)
	se.SetInterfaceFilter(func(name string) bool { return name == "lo" })
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	return se
}

// newMediaAPI makes the API the tests' clients make peer connections with.
func newMediaAPI(own bool) *webrtc.API { return newMediaAPIOn(own, 0, largeBufferNetwork()) }

// The SCTP receive buffer of the server's connections. The library drops what arrives
// past a full receive buffer and tells the sender nothing when reading frees it again: the
// sender learns it at its next retransmission, a time-out later. The relay stops reading a
// client's channel while a recipient's outbox drains (relay.go), and a sender faster than
// that recipient filled the library's default 1 MiB meanwhile: twice the outbox's bound
// holds what arrives while it drains by half, for a sender up to four times as fast.
const serverReceiveBuffer = 2 * outboxMax

// How far behind the newest packet of a stream a packet may come and still be taken. The
// NACK generator asks again for every packet missing among the last 512 of a stream, ten
// times a second, until it comes; the library's default window (64) drops a packet resent
// from further back as a replay, before the generator sees it. The generator then asks for
// it for good, and a sender whose send rate is low (a capped uplink) spends all of it
// resending what is never taken: its picture stops. As wide as a browser's own window.
const srtpReplayWindow = 1024

// newMediaAPIOn makes an API whose connections open their sockets on n. With `own` the
// API is for one connection only and shares its media engine with it instead of lending
// it a copy: a sender made through that API then binds its track to the payload types
// this connection negotiated. Through a shared API it binds to the numbers the engine
// registers by default, which need not be the client's (an H.264 track would go out with
// a payload type the client's offer gave to another format).
//
// A receiveBuffer other than 0 sets the SCTP receive buffer of the connections' data
// channels (bytes).
func newMediaAPIOn(own bool, receiveBuffer uint32, n transport.Net) *webrtc.API {
	se := loopbackSettings()
	if receiveBuffer != 0 {
		se.SetSCTPMaxReceiveBufferSize(receiveBuffer)
	}
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	se.SetPrflxAcceptanceMinWait(0)
	se.SetSRTPReplayProtectionWindow(srtpReplayWindow)
	se.DisableMediaEngineCopy(own)
	se.SetNet(n)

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
	return webrtc.NewAPI(webrtc.WithSettingEngine(se), webrtc.WithMediaEngine(me), webrtc.WithInterceptorRegistry(ir))
}

// newPeerConnection makes a peer connection with an API and a network of its own; the
// API is returned for the senders later put on the connection's sections.
func (m *mediaSetup) newPeerConnection() (*webrtc.PeerConnection, *webrtc.API, error) {
	sockets := &pcSockets{Net: m.net}
	api := newMediaAPIOn(true, serverReceiveBuffer, sockets)
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		sockets.close()
		return nil, nil, err
	}
	m.mu.Lock()
	m.sockets[pc] = sockets
	m.mu.Unlock()
	return pc, api, nil
}

// closePeerConnection closes pc and then every socket it opened, also one its candidate
// gathering opens later.
func (m *mediaSetup) closePeerConnection(pc *webrtc.PeerConnection) {
	_ = pc.Close()
	m.mu.Lock()
	s, ok := m.sockets[pc]
	delete(m.sockets, pc)
	m.mu.Unlock()
	if ok {
		s.close()
	}
}

type timedCandidate struct {
	at   time.Time
	init webrtc.ICECandidateInit
}

// candidateBook keeps the client's candidates for one peer connection, for a description
// that comes after them: the newest Limits.Candidates, none older than candidateLife. It
// also counts the candidates given to the connection in the current ICE generation, since
// the connection keeps every remote candidate it is given until an ICE restart.
type candidateBook struct {
	kept    []timedCandidate
	applied int
	ufrag   string // of the remote description the count belongs to
}

const candidateLife = 15 * time.Second

var errTooManyCandidates = errors.New("too many candidates in one ICE generation")

func (b *candidateBook) keep(c webrtc.ICECandidateInit, limit int) {
	now := time.Now()
	cut := 0
	for cut < len(b.kept) && (now.Sub(b.kept[cut].at) > candidateLife || len(b.kept)-cut >= limit) {
		cut++
	}
	b.kept = append(b.kept[:0], b.kept[cut:]...)
	b.kept = append(b.kept, timedCandidate{at: now, init: c})
}

// apply gives one candidate to the connection while its ICE generation has room.
func (b *candidateBook) apply(pc *webrtc.PeerConnection, c webrtc.ICECandidateInit, limit int) error {
	if b.applied >= limit {
		return errTooManyCandidates
	}
	b.applied++
	return pc.AddICECandidate(c)
}

// described follows a new remote description of the connection: with new ICE
// credentials (the first description, or a restart) the recent candidates kept are given
// to it.
func (b *candidateBook) described(pc *webrtc.PeerConnection, sdp string, limit int) {
	u := iceUfrag(sdp)
	if u == b.ufrag {
		return
	}
	b.ufrag, b.applied = u, 0
	cutoff := time.Now().Add(-candidateLife)
	for _, c := range b.kept {
		if c.at.After(cutoff) {
			_ = b.apply(pc, c.init, limit)
		}
	}
}

// iceUfrag is the first ICE user fragment of a description.
func iceUfrag(sdp string) string {
	for _, line := range strings.Split(sdp, "\n") {
		if strings.HasPrefix(line, "a=ice-ufrag:") {
			return strings.TrimSpace(strings.TrimPrefix(line, "a=ice-ufrag:"))
		}
	}
	return ""
}

type mediaState struct {
	negMu       sync.Mutex // serialises description and candidate handling
	pub, sub    *webrtc.PeerConnection
	pubCands    candidateBook
	subCands    candidateBook
	candidates  atomic.Int32 // kept in both books, for the state endpoint (read under srv.mu)
	subOffering bool         // a subscriber offer waits for its answer
	subAgain    bool         // offer again once it arrives
	subRestart  bool         // ... with an ICE restart
	offerID     uint32
	pendingDown []*DownTrack // single peer connection: tracks waiting for a receive section
	pubAPI      *webrtc.API  // pub's own: senders put on its sections are made through it
	subAPI      *webrtc.API  // sub's own, likewise
	// Subscriber sections free for another forwarded track: those idle in the last offer the
	// client answered (forward.go), and those idle in the offer that waits for its answer.
	subIdle, subIdleOffered []*webrtc.RTPTransceiver
	// Single peer connection: receive sections asked for since the client's last offer,
	// and whether a new offer was asked for at all.
	askedAudio, askedVideo uint32
	offerRequested         bool
	seenMids               map[string]bool

	dcMu    sync.Mutex
	deliver [2]*webrtc.DataChannel // channels that carry data to this client, by kind
	out     [2]dataOutbox          // relay.go: what waits for the channel's buffer, by kind

	// The goroutines that read from the connections (forward.go).
	loops loopSet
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

func (p *Participant) newPC(target pb.SignalTarget) (*webrtc.PeerConnection, *webrtc.API, error) {
	pc, api, err := p.srv.media.newPeerConnection()
	if err != nil {
		return nil, nil, err
	}
	p.srv.livePCs.Add(1)
	m := &p.media
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c == nil {
			return
		}
		init := c.ToJSON()
		init.Candidate = p.relayCandidate(target, init.Candidate)
		text := candidateJSON(init)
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
	return pc, api, nil
}

// errGone: the participant was removed before its media was set up.
var errGone = errors.New("participant removed")

func (p *Participant) isGone() bool {
	p.srv.mu.Lock()
	defer p.srv.mu.Unlock()
	return p.gone
}

func (p *Participant) setupMedia() error {
	m := &p.media
	m.negMu.Lock()
	defer m.negMu.Unlock()
	// A rejoin of the same identity may have removed the participant already; its
	// removal then found no connections to close, so none may be made now. (Removal
	// marks it gone before closeMedia waits for negMu.)
	if p.isGone() {
		return errGone
	}
	m.seenMids = map[string]bool{}
	pub, pubAPI, err := p.newPC(pb.SignalTarget_PUBLISHER)
	if err != nil {
		return err
	}
	m.pub, m.pubAPI = pub, pubAPI
	pub.OnTrack(func(remote *webrtc.TrackRemote, receiver *webrtc.RTPReceiver) {
		pt := p.trackByCid(remote.ID())
		if pt == nil {
			log.Printf("participant %s: media for an unannounced track %q", p.sid, remote.ID())
			drain(&m.loops, remote)
			return
		}
		pt.onRemote(remote, receiver, pub)
	})
	pub.OnDataChannel(func(dc *webrtc.DataChannel) {
		if dc.Label() == labelDataTrack {
			p.onDataTrackChannel(dc, p.singlePC)
			return
		}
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
			} else {
				p.onDataTrackChannel(dc, true)
			}
		}
	}
	if !p.singlePC {
		sub, subAPI, err := p.newPC(pb.SignalTarget_SUBSCRIBER)
		if err != nil {
			return err
		}
		m.sub, m.subAPI = sub, subAPI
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
		dataTrack, err := sub.CreateDataChannel(labelDataTrack, &webrtc.DataChannelInit{Ordered: &unordered, MaxRetransmits: &zero})
		if err != nil {
			return err
		}
		p.onDataTrackChannel(dataTrack, true)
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
	// What waits for the client goes out on this channel once it is open.
	dc.OnOpen(func() { p.media.out[kind].pump() })
	p.media.out[kind].use(dc)
}

// deliverData queues a packet of from (nil: put in by the control endpoint) for the
// client's channel of kind. Reliable packets for a channel that is not open yet (or not
// made yet) wait in the outbox like any others: its bound holds their sender back, and a
// client whose channel never opens is treated as one that does not read (relay.go). Lossy
// ones are dropped. A client that has more waiting for it than the server keeps is told to
// join again and let go.
func (p *Participant) deliverData(kind pb.DataPacket_Kind, b []byte, from *Participant) {
	m := &p.media
	m.dcMu.Lock()
	dc := m.deliver[kind]
	if kind != pb.DataPacket_RELIABLE && (dc == nil || dc.ReadyState() != webrtc.DataChannelStateOpen) {
		m.dcMu.Unlock()
		return
	}
	kept := m.out[kind].push(dc, kind, b, from, p.srv.limits.OutboxKept)
	m.dcMu.Unlock()
	if !kept {
		p.sendLeave(pb.DisconnectReason_CONNECTION_TIMEOUT, pb.LeaveRequest_RECONNECT, true)
		go p.srv.removeParticipant(p)
	}
}

// closeMedia closes the participant's connections and lets go of what refers to them: a
// removed participant may stay reachable for a while (its signalling reader finishes, a
// timer fires), and must not keep its connections' memory meanwhile.
func (p *Participant) closeMedia() {
	m := &p.media
	m.negMu.Lock()
	pub, sub := m.pub, m.sub
	m.pub, m.sub = nil, nil
	m.pubAPI, m.subAPI = nil, nil
	m.subIdle, m.subIdleOffered = nil, nil
	m.pendingDown = nil
	m.pubCands, m.subCands = candidateBook{}, candidateBook{}
	m.candidates.Store(0)
	m.negMu.Unlock()
	p.relays.closeAll()
	m.closeOutboxes()
	m.dcMu.Lock()
	m.deliver = [2]*webrtc.DataChannel{}
	m.dcMu.Unlock()
	// Forwarded tracks towards this client end with it.
	s := p.srv
	s.mu.Lock()
	downs := p.downs
	p.downs = map[string]*DownTrack{}
	p.dataTrack.deliver = nil
	s.mu.Unlock()
	for _, d := range downs {
		d.pt.mu.Lock()
		delete(d.pt.downs, p)
		d.pt.mu.Unlock()
	}
	for _, pc := range []*webrtc.PeerConnection{pub, sub} {
		if pc != nil {
			s.media.closePeerConnection(pc)
			s.livePCs.Add(-1)
		}
	}
}

func (p *Participant) handleOffer(sd *pb.SessionDescription) {
	sd = p.inboundDescription(sd)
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
	m.pubCands.described(pc, sd.Sdp, p.srv.limits.Candidates)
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
	var wire string
	if err == nil {
		wire, err = rejectClosedSections(sd.Sdp, pc.LocalDescription().SDP)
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
		Type: "answer", Sdp: p.relaySDP(pb.SignalTarget_PUBLISHER, wire), Id: sd.Id, MidToTrackId: mids}}})
	missing := p.singlePC && len(m.pendingDown) > 0
	m.negMu.Unlock()
	if len(stopped) > 0 {
		p.unpublish(stopped)
	}
	if missing {
		p.requestSections()
	}
}

// rejectClosedSections makes the answer the client gets reject what the offer closed. A
// section the client closed (port 0: its transceiver stopped) is rejected in the answer too
// and left out of the answer's BUNDLE group, as the offer leaves it out of its own; the
// library this server is built on answers it like any other section (and takes no other
// answer than the one it made), and a client refuses such an answer. The server's
// connection keeps its own answer: the closed section carries nothing either way, and the
// client may give its place to a new section in a later offer.
func rejectClosedSections(offer, answer string) (string, error) {
	o := &sdp.SessionDescription{}
	if err := o.Unmarshal([]byte(offer)); err != nil {
		return "", err
	}
	closed := map[string]bool{}
	for _, md := range o.MediaDescriptions {
		if mid, ok := md.Attribute("mid"); ok && md.MediaName.Port.Value == 0 {
			closed[mid] = true
		}
	}
	if len(closed) == 0 {
		return answer, nil
	}
	a := &sdp.SessionDescription{}
	if err := a.Unmarshal([]byte(answer)); err != nil {
		return "", err
	}
	for _, md := range a.MediaDescriptions {
		if mid, _ := md.Attribute("mid"); closed[mid] {
			md.MediaName.Port = sdp.RangedPort{Value: 0}
		}
	}
	for i, attr := range a.Attributes {
		fields := strings.Fields(attr.Value)
		if attr.Key != "group" || len(fields) == 0 || fields[0] != "BUNDLE" {
			continue
		}
		kept := fields[:1]
		for _, mid := range fields[1:] {
			if !closed[mid] {
				kept = append(kept, mid)
			}
		}
		a.Attributes[i].Value = strings.Join(kept, " ")
	}
	out, err := a.Marshal()
	if err != nil {
		return "", err
	}
	return string(out), nil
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
		sending[mid] = md.MediaName.Port.Value != 0 && !recvonly && !inactive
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
	s.retired.add(tracks)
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
		// A free receive section: offered by the client as receive-only, carrying nothing.
		// The client's own sending sections of the kind have no sender either, and may come
		// first; AddTrack would take those, or refuse a section that sent before.
		var slot *webrtc.RTPTransceiver
		for _, t := range pc.GetTransceivers() {
			if t.Kind() == d.kind && t.Sender() == nil && t.Direction() == webrtc.RTPTransceiverDirectionSendonly &&
				t.Mid() != "" {
				slot = t
				break
			}
		}
		if slot == nil {
			left = append(left, d)
			continue
		}
		sender, err := m.pubAPI.NewRTPSender(d.local, pc.SCTP().Transport())
		if err == nil {
			if err = slot.SetSender(sender, d.local); err != nil {
				_ = sender.Stop()
			}
		}
		if err != nil {
			log.Printf("participant %s: cannot attach a forwarded track: %v", p.sid, err)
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

func (p *Participant) negotiateSubscriber() { p.offerSubscriber(false) }

// offerSubscriber sends a subscriber offer, with an ICE restart when asked; while an
// offer waits for its answer, the next one follows that answer.
func (p *Participant) offerSubscriber(iceRestart bool) {
	m := &p.media
	m.negMu.Lock()
	defer m.negMu.Unlock()
	if m.sub == nil {
		return
	}
	if m.subOffering {
		m.subAgain = true
		m.subRestart = m.subRestart || iceRestart
		return
	}
	iceRestart = iceRestart || m.subRestart
	m.subRestart = false
	offer, err := m.sub.CreateOffer(&webrtc.OfferOptions{ICERestart: iceRestart})
	if err == nil {
		err = m.sub.SetLocalDescription(offer)
	}
	if err != nil {
		log.Printf("participant %s: subscriber offer failed: %v", p.sid, err)
		return
	}
	m.subOffering = true
	m.subIdleOffered = idleSections(m.sub)
	m.offerID++
	p.send(&pb.SignalResponse{Message: &pb.SignalResponse_Offer{Offer: &pb.SessionDescription{
		Type: "offer", Sdp: p.relaySDP(pb.SignalTarget_SUBSCRIBER, m.sub.LocalDescription().SDP), Id: m.offerID}}})
}

func (p *Participant) handleAnswer(sd *pb.SessionDescription) {
	sd = p.inboundDescription(sd)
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
	if err == nil {
		m.subCands.described(m.sub, sd.Sdp, p.srv.limits.Candidates)
		m.subIdle = m.subIdleOffered
	}
	m.subOffering = false
	again := m.subAgain
	m.subAgain = false
	m.negMu.Unlock()
	if again {
		p.negotiateSubscriber()
	}
}

func (p *Participant) handleTrickle(t *pb.TrickleRequest) {
	if !p.candidateFromClient() {
		return
	}
	init, err := parseCandidate(t.CandidateInit)
	if err != nil {
		log.Printf("participant %s: bad candidate: %v", p.sid, err)
		return
	}
	m := &p.media
	m.negMu.Lock()
	defer m.negMu.Unlock()
	pc, book := m.pub, &m.pubCands
	if !p.singlePC && t.Target == pb.SignalTarget_SUBSCRIBER {
		pc, book = m.sub, &m.subCands
	}
	if pc == nil {
		return
	}
	limit := p.srv.limits.Candidates
	book.keep(init, limit)
	m.candidates.Store(int32(len(m.pubCands.kept) + len(m.subCands.kept)))
	if pc.RemoteDescription() != nil {
		if err := book.apply(pc, init, limit); err != nil {
			log.Printf("participant %s: candidate refused: %v", p.sid, err)
		}
	}
}

// ---------------------------------------------------------------------------------------
// Data packets

func (p *Participant) handleData(kind pb.DataPacket_Kind, msg webrtc.DataChannelMessage) {
	s := p.srv
	s.faults.waitData(p.identity)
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
	s.faults.noteData(&s.limits, p.identity, kind, valueKind, pkt, len(msg.Data))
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
		o.deliverData(kind, b, p)
	}
	waitForRecipients(p, kind, recipients, s.limits.OutboxWait)
}

func subFloor(a, b uint32) uint32 {
	if a < b {
		return 0
	}
	return a - b
}

// restartSubscriberIfDown restarts ICE on a subscriber connection that lost its way while
// the client was away (called after a resume).
func (p *Participant) restartSubscriberIfDown() {
	m := &p.media
	m.negMu.Lock()
	sub := m.sub
	m.negMu.Unlock()
	if sub == nil {
		return
	}
	switch sub.ConnectionState() {
	case webrtc.PeerConnectionStateDisconnected, webrtc.PeerConnectionStateFailed:
		p.offerSubscriber(true)
	}
}
