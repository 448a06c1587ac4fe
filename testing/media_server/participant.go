package main

import (
	"log"
	"sync/atomic"
	"time"

	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

type Participant struct {
	srv  *Server
	room *Room

	// Guarded by srv.mu.
	sid, identity, name string
	state               pb.ParticipantInfo_State
	joinedAt            int64
	version             uint32
	tracks              []*PubTrack
	dataTracks          []*pb.DataTrackInfo
	conn                *wsConn
	held                outQueue // responses held while the socket is down
	heldLost            bool     // more came while it was down than could be held
	lastSeq             uint32   // last reliable data sequence received from this client
	gone                bool
	departTimer         *time.Timer
	autoSubscribe       bool

	singlePC       bool
	clientProtocol int32
	negotiatedDC   bool

	// Reached through UDP relays that tests can cut (faults.go); set at join.
	relayed bool
	relays  relaySet

	// Media (media.go); guarded by negMu where noted.
	media mediaState
	downs map[string]*DownTrack // forwarded tracks to this client, by published track sid; srv.mu
	// The data-track relay's state of this client (data_track_relay.go); srv.mu.
	dataTrack dataTrackState
}

func (p *Participant) infoLocked() *pb.ParticipantInfo {
	p.version++
	info := &pb.ParticipantInfo{
		Sid: p.sid, Identity: p.identity, Name: p.name, State: p.state,
		JoinedAtMs: p.joinedAt, Version: p.version,
		Permission: &pb.ParticipantPermission{
			CanSubscribe: true, CanPublish: true, CanPublishData: true,
			CanPublishSources: []pb.TrackSource{pb.TrackSource_CAMERA, pb.TrackSource_MICROPHONE,
				pb.TrackSource_SCREEN_SHARE, pb.TrackSource_SCREEN_SHARE_AUDIO},
		},
		IsPublisher:    len(p.tracks) > 0,
		Kind:           pb.ParticipantInfo_STANDARD,
		ClientProtocol: p.clientProtocol,
		Capabilities:   []pb.ClientCapability{pb.ClientCapability_CAP_1, pb.ClientCapability_CAP_2},
	}
	for _, t := range p.tracks {
		info.Tracks = append(info.Tracks, proto.Clone(t.info).(*pb.TrackInfo))
	}
	for _, d := range p.dataTracks {
		info.DataTracks = append(info.DataTracks, proto.Clone(d).(*pb.DataTrackInfo))
	}
	return info
}

// send writes one response, or holds it while the client's socket is down.
func (p *Participant) send(r *pb.SignalResponse) {
	b, err := proto.Marshal(r)
	if err != nil {
		return
	}
	p.srv.mu.Lock()
	defer p.srv.mu.Unlock()
	p.sendLocked(outMsg{b: b})
}

// sendLocked queues an encoded response; srv.mu is held, so responses queued under it keep
// the order in which their contents were taken.
func (p *Participant) sendLocked(m outMsg) {
	if p.gone {
		return
	}
	if p.conn != nil {
		p.conn.send(m)
		return
	}
	if p.heldLost {
		return
	}
	lim := &p.srv.limits
	if !p.held.push(m, lim.HeldResponses, lim.HeldBytes) {
		// A resume could not bring the client up to date: it will have to join again.
		p.held.take()
		p.heldLost = true
	}
}

// updateKey is the key of the participant's record in the others' queues: a newer record
// replaces one still waiting there.
func (p *Participant) updateKey() string { return "update/" + p.sid }

func (p *Participant) sendLeave(reason pb.DisconnectReason, action pb.LeaveRequest_Action, canReconnect bool) {
	p.send(&pb.SignalResponse{Message: &pb.SignalResponse_Leave{Leave: &pb.LeaveRequest{
		CanReconnect: canReconnect, Reason: reason, Action: action}}})
}

// broadcastLocked sends a response to every other participant of the room; srv.mu is held.
func (p *Participant) broadcastLocked(key string, r *pb.SignalResponse) {
	b, err := proto.Marshal(r)
	if err != nil {
		return
	}
	for _, o := range p.room.participants {
		// A newer participant with the same identity (a rejoin) is not told about the
		// one it replaced: it would take the record for its own.
		if o != p && !o.gone && o.identity != p.identity {
			o.sendLocked(outMsg{key: key, b: b})
		}
	}
}

// broadcastUpdate tells the others the participant's current record. The record is taken
// and queued under one lock, so the others never get an older record after a newer one.
func (p *Participant) broadcastUpdate() {
	s := p.srv
	s.mu.Lock()
	defer s.mu.Unlock()
	if p.gone {
		return
	}
	info := p.infoLocked()
	if s.cfg.Announce.HideTracks[p.identity] {
		info.Tracks = nil
	}
	p.broadcastLocked(p.updateKey(), &pb.SignalResponse{Message: &pb.SignalResponse_Update{Update: &pb.ParticipantUpdate{
		Participants: []*pb.ParticipantInfo{info}}}})
}

func (p *Participant) publishedTracks() []*PubTrack {
	p.srv.mu.Lock()
	defer p.srv.mu.Unlock()
	return append([]*PubTrack(nil), p.tracks...)
}

func (p *Participant) readLoop(conn *wsConn) {
	for {
		data, err := conn.read()
		if err != nil {
			break
		}
		req := &pb.SignalRequest{}
		if err := proto.Unmarshal(data, req); err != nil {
			log.Printf("participant %s: undecodable request: %v", p.sid, err)
			continue
		}
		p.srv.mu.Lock()
		p.srv.record(p.identity, Record{Kind: requestKind(req), Message: toJSON(req)})
		p.srv.mu.Unlock()
		p.handleRequest(req)
	}
	conn.close()
	s := p.srv
	s.mu.Lock()
	if p.conn == conn && !p.gone {
		p.conn = nil
		if s.cfg.DepartureTimeout > 0 {
			p.departTimer = time.AfterFunc(s.cfg.DepartureTimeout, func() { s.removeParticipant(p) })
		}
	}
	s.mu.Unlock()
}

func (p *Participant) handleRequest(req *pb.SignalRequest) {
	switch m := req.Message.(type) {
	case *pb.SignalRequest_Offer:
		p.handleOffer(m.Offer)
	case *pb.SignalRequest_Answer:
		p.handleAnswer(m.Answer)
	case *pb.SignalRequest_Trickle:
		p.handleTrickle(m.Trickle)
	case *pb.SignalRequest_AddTrack:
		p.handleAddTrack(req.RequestId, m.AddTrack)
	case *pb.SignalRequest_Mute:
		p.handleMute(m.Mute)
	case *pb.SignalRequest_Subscription:
		p.handleSubscription(m.Subscription)
	case *pb.SignalRequest_Leave:
		p.srv.removeParticipant(p)
	case *pb.SignalRequest_Ping:
		p.send(&pb.SignalResponse{Message: &pb.SignalResponse_PongResp{PongResp: &pb.Pong{
			LastPingTimestamp: m.Ping.Timestamp, Timestamp: time.Now().UnixMilli()}}})
	case *pb.SignalRequest_PublishDataTrack:
		p.handlePublishDataTrack(req.RequestId, m.PublishDataTrack)
	case *pb.SignalRequest_UnpublishDataTrack:
		p.handleUnpublishDataTrack(req.RequestId, m.UnpublishDataTrack)
	case *pb.SignalRequest_UpdateDataSubscription:
		p.handleDataSubscription(m.UpdateDataSubscription)
	default:
		// Recorded only (sync state, permissions, data subscriptions, blobs).
	}
}

// Data tracks are announced and listed; data_track_relay.go relays their frames.
func (p *Participant) handlePublishDataTrack(requestID uint32, req *pb.PublishDataTrackRequest) {
	s := p.srv
	s.mu.Lock()
	refuse := pb.RequestResponse_OK
	switch {
	case req.PubHandle == 0 || req.PubHandle > 65535 || req.Name == "":
		refuse = pb.RequestResponse_INVALID_NAME
	case len(p.dataTracks) >= s.limits.DataTracks || proto.Size(req) > s.limits.TrackBytes:
		refuse = pb.RequestResponse_LIMIT_EXCEEDED
	default:
		for _, d := range p.dataTracks {
			if d.PubHandle == req.PubHandle || d.Name == req.Name {
				refuse = pb.RequestResponse_DUPLICATE_NAME
			}
		}
	}
	var info *pb.DataTrackInfo
	if refuse == pb.RequestResponse_OK {
		info = &pb.DataTrackInfo{PubHandle: req.PubHandle, Sid: newID("DTR_"), Name: req.Name, Encryption: req.Encryption}
		p.dataTracks = append(p.dataTracks, info)
	}
	s.mu.Unlock()
	if info == nil {
		p.send(&pb.SignalResponse{Message: &pb.SignalResponse_RequestResponse{RequestResponse: &pb.RequestResponse{
			RequestId: requestID, Reason: refuse, Message: "data track refused",
			Request: &pb.RequestResponse_PublishDataTrack{PublishDataTrack: req}}}})
		return
	}
	p.send(&pb.SignalResponse{Message: &pb.SignalResponse_PublishDataTrackResponse{
		PublishDataTrackResponse: &pb.PublishDataTrackResponse{Info: proto.Clone(info).(*pb.DataTrackInfo)}}})
	p.broadcastUpdate()
	p.offerDataTrack(info.Sid)
}

func (p *Participant) handleUnpublishDataTrack(requestID uint32, req *pb.UnpublishDataTrackRequest) {
	s := p.srv
	s.mu.Lock()
	var found *pb.DataTrackInfo
	kept := p.dataTracks[:0]
	for _, d := range p.dataTracks {
		if d.PubHandle == req.PubHandle {
			found = d
		} else {
			kept = append(kept, d)
		}
	}
	p.dataTracks = kept
	s.mu.Unlock()
	if found == nil {
		p.send(&pb.SignalResponse{Message: &pb.SignalResponse_RequestResponse{RequestResponse: &pb.RequestResponse{
			RequestId: requestID, Reason: pb.RequestResponse_NOT_FOUND, Message: "no such data track",
			Request: &pb.RequestResponse_UnpublishDataTrack{UnpublishDataTrack: req}}}})
		return
	}
	p.send(&pb.SignalResponse{Message: &pb.SignalResponse_UnpublishDataTrackResponse{
		UnpublishDataTrackResponse: &pb.UnpublishDataTrackResponse{Info: found}}})
	p.broadcastUpdate()
	p.withdrawDataTrack(found.Sid)
}

func (p *Participant) handleAddTrack(requestID uint32, req *pb.AddTrackRequest) {
	s := p.srv
	s.mu.Lock()
	for _, t := range p.tracks {
		if t.cid == req.Cid {
			s.mu.Unlock()
			return // announced before; the client waits for the first answer
		}
	}
	if len(p.tracks) >= s.limits.Tracks || proto.Size(req) > s.limits.TrackBytes {
		s.mu.Unlock()
		p.send(&pb.SignalResponse{Message: &pb.SignalResponse_RequestResponse{RequestResponse: &pb.RequestResponse{
			RequestId: requestID, Reason: pb.RequestResponse_LIMIT_EXCEEDED, Message: "too many tracks",
			Request: &pb.RequestResponse_AddTrack{AddTrack: req}}}})
		return
	}
	info := &pb.TrackInfo{
		Sid: newID("TR_"), Type: req.Type, Name: req.Name, Muted: req.Muted,
		Width: req.Width, Height: req.Height, Simulcast: len(req.SimulcastCodecs) > 0,
		DisableDtx: req.DisableDtx, Source: req.Source, Layers: req.Layers,
		Stereo: req.Stereo, DisableRed: req.DisableRed, Encryption: s.announcedEncryption(req.Encryption),
		Stream: req.Stream, AudioFeatures: req.AudioFeatures,
		PacketTrailerFeatures: req.PacketTrailerFeatures, BackupCodecPolicy: req.BackupCodecPolicy,
	}
	for _, sc := range req.SimulcastCodecs {
		info.Codecs = append(info.Codecs, &pb.SimulcastCodecInfo{MimeType: sc.Codec, Cid: sc.Cid, Layers: sc.Layers})
	}
	pt := &PubTrack{sid: info.Sid, cid: req.Cid, info: info, owner: p, downs: map[*Participant]*DownTrack{},
		packets: new(atomic.Int64)}
	p.tracks = append(p.tracks, pt)
	withheld := s.withhold["*"] || s.withhold[p.identity]
	s.mu.Unlock()
	if !withheld {
		p.send(&pb.SignalResponse{Message: &pb.SignalResponse_TrackPublished{TrackPublished: &pb.TrackPublishedResponse{
			Cid: req.Cid, Track: proto.Clone(info).(*pb.TrackInfo)}}})
	}
	p.broadcastUpdate()
}

func (p *Participant) handleMute(req *pb.MuteTrackRequest) {
	s := p.srv
	s.mu.Lock()
	changed := false
	for _, t := range p.tracks {
		if t.sid == req.Sid && t.info.Muted != req.Muted {
			t.info.Muted = req.Muted
			changed = true
		}
	}
	s.mu.Unlock()
	if changed {
		p.broadcastUpdate()
	}
}

func (p *Participant) handleSubscription(req *pb.UpdateSubscription) {
	sids := append([]string(nil), req.TrackSids...)
	for _, pt := range req.ParticipantTracks {
		sids = append(sids, pt.TrackSids...)
	}
	s := p.srv
	for _, sid := range sids {
		s.mu.Lock()
		d := p.downs[sid]
		s.mu.Unlock()
		if d != nil {
			d.setEnabled(req.Subscribe)
		}
	}
}

// trackBySid finds a published track of the participant.
func (p *Participant) trackByCid(cid string) *PubTrack {
	p.srv.mu.Lock()
	defer p.srv.mu.Unlock()
	for _, t := range p.tracks {
		if t.cid == cid {
			return t
		}
	}
	return nil
}

func (p *Participant) markActive() {
	s := p.srv
	s.mu.Lock()
	if p.gone || p.state == pb.ParticipantInfo_ACTIVE {
		s.mu.Unlock()
		return
	}
	p.state = pb.ParticipantInfo_ACTIVE
	s.mu.Unlock()
	p.broadcastUpdate()
}

var _ = webrtc.SDPTypeOffer
