package main

// The data-track relay: frames a client sends on its "_data_track" channel reach every
// participant subscribed to the track, under that subscriber's own handle.
//
// Packet header (as the client writes it; integers big-endian): version u8 (1), flags u8
// (bit 0: encrypted), handle u16, frame sequence u32, fragment index u16, fragment count
// u16. The relay reads the version, the flags and the publisher's handle, and rewrites the
// handle; the rest passes unchanged.
//
// Every other participant of the room is subscribed to a data track when it is published
// (and may unsubscribe and subscribe again with UpdateDataSubscription); each change of a
// client's subscriptions sends it the whole DataTrackSubscriberHandles map.
//
// A subscriber's channel holds at most dataTrackBacklog bytes not yet acknowledged; a
// packet for a subscriber past that (one that reads nothing, or more slowly than the
// publisher sends) is not relayed to it, as the channel would lose it late anyway.
//
//	GET /data_tracks   packets relayed: {"encrypted":N,"plain":M,"dropped":K,"congested":C,
//	                   "unsent":U}

import (
	"encoding/binary"
	"net/http"

	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

const (
	dataTrackVersion    = 1
	dataTrackHeaderSize = 12
	dataTrackEncrypted  = 0x01
	dataTrackBacklog    = 1 << 20
)

// dataTrackState is one client's side of the relay; guarded by srv.mu.
type dataTrackState struct {
	deliver *webrtc.DataChannel // carries frames to this client
	subs    map[string]uint16   // subscribed track sid -> this client's handle
	last    uint16              // the handle given last
}

// DataTrackStats counts the packets taken from publishers; guarded by srv.mu.
type DataTrackStats struct {
	Encrypted int `json:"encrypted"`
	Plain     int `json:"plain"`
	Dropped   int `json:"dropped"` // unreadable, or of a track the sender has not published
	// Not relayed to a subscriber whose channel held dataTrackBacklog already (counted per
	// subscriber).
	Congested int `json:"congested"`
	// Not relayed to a subscriber because its channel refused the packet (closed meanwhile;
	// counted per subscriber).
	Unsent int `json:"unsent"`
}

// onDataTrackChannel takes a client's "_data_track" channel: frames from it are relayed,
// and with `deliver` frames for the client go out on it.
func (p *Participant) onDataTrackChannel(dc *webrtc.DataChannel, deliver bool) {
	dc.OnMessage(func(msg webrtc.DataChannelMessage) { p.relayDataTrack(msg) })
	if deliver {
		p.srv.mu.Lock()
		p.dataTrack.deliver = dc
		p.srv.mu.Unlock()
	}
}

type dataTrackTarget struct {
	dc     *webrtc.DataChannel
	handle uint16
}

func (p *Participant) relayDataTrack(msg webrtc.DataChannelMessage) {
	s := p.srv
	b := msg.Data
	s.mu.Lock()
	if msg.IsString || len(b) < dataTrackHeaderSize || b[0] != dataTrackVersion {
		s.dataTrackStats.Dropped++
		s.mu.Unlock()
		return
	}
	handle := uint32(binary.BigEndian.Uint16(b[2:4]))
	sid := ""
	for _, d := range p.dataTracks {
		if d.PubHandle == handle {
			sid = d.Sid
		}
	}
	if sid == "" || p.gone {
		s.dataTrackStats.Dropped++
		s.mu.Unlock()
		return
	}
	if b[1]&dataTrackEncrypted != 0 {
		s.dataTrackStats.Encrypted++
	} else {
		s.dataTrackStats.Plain++
	}
	targets := []dataTrackTarget{}
	for _, o := range p.room.participants {
		if h, ok := o.dataTrack.subs[sid]; ok && o != p && !o.gone && o.dataTrack.deliver != nil {
			targets = append(targets, dataTrackTarget{o.dataTrack.deliver, h})
		}
	}
	s.mu.Unlock()
	congested, unsent := 0, 0
	for _, t := range targets {
		if t.dc.ReadyState() != webrtc.DataChannelStateOpen {
			continue
		}
		if t.dc.BufferedAmount() > dataTrackBacklog {
			congested++
			continue
		}
		out := append([]byte(nil), b...)
		binary.BigEndian.PutUint16(out[2:4], t.handle)
		if t.dc.Send(out) != nil {
			unsent++
		}
	}
	if congested > 0 || unsent > 0 {
		s.mu.Lock()
		s.dataTrackStats.Congested += congested
		s.dataTrackStats.Unsent += unsent
		s.mu.Unlock()
	}
}

// subscribeLocked gives `p` a handle for the track `sid`; false when it had one already
// or has no handle left. srv.mu is held.
func (p *Participant) subscribeLocked(sid string) bool {
	st := &p.dataTrack
	if _, ok := st.subs[sid]; ok {
		return false
	}
	if st.subs == nil {
		st.subs = map[string]uint16{}
	}
	used := map[uint16]bool{}
	for _, h := range st.subs {
		used[h] = true
	}
	for tries := 0; tries < 65535; tries++ {
		st.last++
		if st.last == 0 {
			st.last = 1
		}
		if !used[st.last] {
			st.subs[sid] = st.last
			return true
		}
	}
	return false
}

// handlesLocked is `p`'s subscriber-handle map, naming each track's publisher; tracks
// whose publisher is gone are left out. srv.mu is held.
func (p *Participant) handlesLocked() *pb.SignalResponse {
	out := &pb.DataTrackSubscriberHandles{SubHandles: map[uint32]*pb.DataTrackSubscriberHandles_PublishedDataTrack{}}
	for sid, h := range p.dataTrack.subs {
		for _, o := range p.room.participants {
			for _, d := range o.dataTracks {
				if d.Sid == sid && !o.gone {
					out.SubHandles[uint32(h)] = &pb.DataTrackSubscriberHandles_PublishedDataTrack{
						PublisherIdentity: o.identity, PublisherSid: o.sid, TrackSid: sid}
				}
			}
		}
	}
	return &pb.SignalResponse{Message: &pb.SignalResponse_DataTrackSubscriberHandles{DataTrackSubscriberHandles: out}}
}

// offerDataTrack subscribes every other participant to a track `p` has just published.
func (p *Participant) offerDataTrack(sid string) {
	s := p.srv
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, o := range p.room.participants {
		if o != p && !o.gone && o.subscribeLocked(sid) {
			o.sendResponseLocked(o.handlesLocked())
		}
	}
}

// withdrawDataTrack ends every subscription to a track `p` no longer publishes.
func (p *Participant) withdrawDataTrack(sid string) {
	s := p.srv
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, o := range p.room.participants {
		if _, ok := o.dataTrack.subs[sid]; ok && !o.gone {
			delete(o.dataTrack.subs, sid)
			o.sendResponseLocked(o.handlesLocked())
		}
	}
}

func (p *Participant) handleDataSubscription(req *pb.UpdateDataSubscription) {
	s := p.srv
	s.mu.Lock()
	defer s.mu.Unlock()
	changed := false
	for _, u := range req.Updates {
		if u.Subscribe {
			published := false
			for _, o := range p.room.participants {
				for _, d := range o.dataTracks {
					published = published || (o != p && d.Sid == u.TrackSid)
				}
			}
			changed = (published && p.subscribeLocked(u.TrackSid)) || changed
		} else if _, ok := p.dataTrack.subs[u.TrackSid]; ok {
			delete(p.dataTrack.subs, u.TrackSid)
			changed = true
		}
	}
	if changed {
		p.sendResponseLocked(p.handlesLocked())
	}
}

// sendResponseLocked encodes and queues one response; srv.mu is held.
func (p *Participant) sendResponseLocked(r *pb.SignalResponse) {
	if b, err := proto.Marshal(r); err == nil {
		p.sendLocked(outMsg{b: b})
	}
}

func (s *Server) addDataTrackControls(mux *http.ServeMux) {
	mux.HandleFunc("/data_tracks", func(w http.ResponseWriter, r *http.Request) {
		s.mu.Lock()
		st := s.dataTrackStats
		s.mu.Unlock()
		writeJSON(w, st)
	})
}
