package main

import "net/http"

// What tests change about the participant announcements, to show a client's side of a
// server that lost track of someone, never announces a track it forwards, or announces a
// rejoin out of the usual order.
type announceConfig struct {
	// A rejoin announces the new participant to the others before the one it replaces
	// leaves, so that they see one identity under a second sid.
	RejoinFirst bool
	// Identities left out of the participant list a resume gets, as if the server had
	// lost them; they stay in the room otherwise.
	OmitFromResume map[string]bool
	// Identities whose records reach the others without their tracks; the media of those
	// tracks is forwarded all the same.
	HideTracks map[string]bool
}

// setIdentity adds or removes an identity of one of the sets above; srv.mu is held.
func setIdentity(set *map[string]bool, identity string, on bool) {
	if *set == nil {
		*set = map[string]bool{}
	}
	if on {
		(*set)[identity] = true
	} else {
		delete(*set, identity)
	}
}

func (s *Server) addAnnounceControls(command func(string, func(*controlRequest) (any, int))) {
	enabled := func(req *controlRequest) bool { return req.Enabled == nil || *req.Enabled }
	identitySet := func(path string, set *map[string]bool) {
		command(path, func(req *controlRequest) (any, int) {
			if req.Identity == "" {
				return nil, http.StatusBadRequest
			}
			s.mu.Lock()
			setIdentity(set, req.Identity, enabled(req))
			s.mu.Unlock()
			return nil, http.StatusOK
		})
	}
	identitySet("/omit_from_resume", &s.cfg.Announce.OmitFromResume)
	identitySet("/hide_tracks", &s.cfg.Announce.HideTracks)
	command("/announce_rejoin_first", func(req *controlRequest) (any, int) {
		s.mu.Lock()
		s.cfg.Announce.RejoinFirst = enabled(req)
		s.mu.Unlock()
		return nil, http.StatusOK
	})
}
