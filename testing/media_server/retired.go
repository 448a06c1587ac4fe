package main

// Tracks the server took off because their publisher's offer stopped sending them. Their
// forwarding counters stay readable, so a test sees whether the client really stopped
// the RTP of a track it unpublished.
//
//	GET /retired    [{"sid":..,"cid":..,"identity":..,"kind":..,"packets":N}, ...] oldest first

import (
	"net/http"
	"sync"
)

// At most this many retired tracks are kept; the oldest make room.
const retiredLimit = 256

type retiredTracks struct {
	mu     sync.Mutex
	tracks []*PubTrack
}

func (r *retiredTracks) add(tracks []*PubTrack) {
	r.mu.Lock()
	defer r.mu.Unlock()
	r.tracks = append(r.tracks, tracks...)
	if n := len(r.tracks) - retiredLimit; n > 0 {
		r.tracks = append([]*PubTrack(nil), r.tracks[n:]...)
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
	tracks := append([]*PubTrack(nil), s.retired.tracks...)
	s.retired.mu.Unlock()
	out := []retiredState{}
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, t := range tracks {
		out = append(out, retiredState{Sid: t.sid, Cid: t.cid, Identity: t.owner.identity,
			Kind: t.info.Type.String(), Packets: t.packets.Load()})
	}
	return out
}

func (s *Server) registerRetired(mux *http.ServeMux) {
	mux.HandleFunc("/retired", func(w http.ResponseWriter, r *http.Request) { writeJSON(w, s.retiredState()) })
}
