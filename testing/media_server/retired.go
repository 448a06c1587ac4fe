package main

// Tracks the server took off because their publisher's offer stopped sending them. Their
// forwarding counters stay readable, so a test sees whether the client really stopped
// the RTP of a track it unpublished.
//
//	GET /retired    [{"sid":..,"cid":..,"identity":..,"kind":..,"packets":N}, ...] oldest first

import (
	"net/http"
	"sync"
	"sync/atomic"
)

// At most this many retired tracks are kept; the oldest make room.
const retiredLimit = 256

// What is kept of a retired track: its names and its packet counter, never the track,
// which would hold its publisher with the publisher's connections and buffers (rooms
// that emptied long ago would stay in memory).
type retiredTrack struct {
	sid, cid, identity, kind string
	packets                  *atomic.Int64
}

type retiredTracks struct {
	mu     sync.Mutex
	tracks []retiredTrack
}

// add keeps what the list shows of tracks; srv.mu held (for the tracks' info).
func (r *retiredTracks) add(tracks []*PubTrack) {
	r.mu.Lock()
	defer r.mu.Unlock()
	for _, t := range tracks {
		kind := ""
		if t.info != nil {
			kind = t.info.Type.String()
		}
		identity := ""
		if t.owner != nil {
			identity = t.owner.identity
		}
		packets := t.packets
		if packets == nil {
			packets = new(atomic.Int64)
		}
		r.tracks = append(r.tracks, retiredTrack{sid: t.sid, cid: t.cid, identity: identity, kind: kind, packets: packets})
	}
	if n := len(r.tracks) - retiredLimit; n > 0 {
		r.tracks = append([]retiredTrack(nil), r.tracks[n:]...)
	}
}

type retiredState struct {
	Sid      string `json:"sid"`
	Cid      string `json:"cid"`
	Identity string `json:"identity"`
	Kind     string `json:"kind"`
	Packets  int64  `json:"packets"` // RTP packets read from the publisher, also after retiring
}

func (s *Server) retiredState() []retiredState {
	s.retired.mu.Lock()
	defer s.retired.mu.Unlock()
	out := []retiredState{}
	for _, t := range s.retired.tracks {
		out = append(out, retiredState{Sid: t.sid, Cid: t.cid, Identity: t.identity, Kind: t.kind, Packets: t.packets.Load()})
	}
	return out
}

func (s *Server) registerRetired(mux *http.ServeMux) {
	mux.HandleFunc("/retired", func(w http.ResponseWriter, r *http.Request) { writeJSON(w, s.retiredState()) })
}
