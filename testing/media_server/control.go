package main

import (
	"encoding/base64"
	"encoding/json"
	"net/http"
	"sort"
	"time"

	"google.golang.org/protobuf/encoding/protojson"

	pb "vokari/rarizurpb"
)

// The control endpoint: JSON commands for tests, on its own loopback port.
//
//	GET  /state                  rooms, participants, tracks, data counters
//	GET  /retired                tracks unpublished by their client, with their counters (retired.go)
//	GET  /records?identity=X     what that client sent (joins, resumes, requests): the newest,
//	                             and how many older ones were dropped to bound the record
//	POST /config                 {"protocol":18,"subscriber_primary":true,"fast_publish":false,
//	                              "sif_trailer":"<base64>","departure_timeout_ms":20000,
//	                              "ice_servers":[{"urls":["turn:.."],"username":"u","credential":"c"}],
//	                              "force_relay":true,   (both go into join and reconnect responses)
//	                              "omit_participant":true}  (join responses without the joiner's record)
//	POST /refuse_next_join       {"status":401}
//	POST /path_404               {"path":"/signal/v2","enabled":true}
//	POST /withhold_track_published {"identity":"<hex>" or "*","enabled":true}
//	POST /drop                   {"identity":"<hex>"}   close the socket, keep the participant
//	POST /leave                  {"identity":"<hex>","reason":4,"action":0,"can_reconnect":false}
//	POST /remove                 {"identity":"<hex>"}   take the participant out of the room
//	POST /send                   {"identity":"<hex>","response":{<SignalResponse as protobuf JSON>}}
//	POST /mint                   {"room":"..","identity":"<hex>","name":""} -> {"token":".."}
//	POST /omit_from_resume       {"identity":"<hex>","enabled":true}  (rejoin_resume.go)
//	POST /announce_rejoin_first  {"enabled":true}                     (rejoin_resume.go)
//	POST /hide_tracks            {"identity":"<hex>","enabled":true}  (rejoin_resume.go)
//
// The controls of encrypted rooms (/inject_data, /mark_unencrypted, /media_encryption) are
// described in encryption_faults.go, the data-track relay's counts (/data_tracks) in
// data_track_relay.go, the process's memory figures (/memory, /goroutines) in memory.go.
//
// Every command may carry "room" to pick one room; otherwise the first participant with
// that identity is used.
type controlRequest struct {
	Room               string           `json:"room"`
	Identity           string           `json:"identity"`
	Name               string           `json:"name"`
	Status             int              `json:"status"`
	Path               string           `json:"path"`
	Enabled            *bool            `json:"enabled"`
	Reason             int32            `json:"reason"`
	Action             int32            `json:"action"`
	CanReconnect       bool             `json:"can_reconnect"`
	Response           json.RawMessage  `json:"response"`
	Protocol           *int32           `json:"protocol"`
	SubscriberPrimary  *bool            `json:"subscriber_primary"`
	FastPublish        *bool            `json:"fast_publish"`
	SifTrailer         *string          `json:"sif_trailer"`
	DepartureTimeoutMs *int64           `json:"departure_timeout_ms"`
	IceServers         *[]iceServerJSON `json:"ice_servers"`
	ForceRelay         *bool            `json:"force_relay"`
	OmitParticipant    *bool            `json:"omit_participant"`
}

type iceServerJSON struct {
	URLs       []string `json:"urls"`
	Username   string   `json:"username"`
	Credential string   `json:"credential"`
}

type trackState struct {
	Sid              string `json:"sid"`
	Cid              string `json:"cid"`
	Name             string `json:"name"`
	Kind             string `json:"kind"`
	Muted            bool   `json:"muted"`
	MimeType         string `json:"mime_type"`
	Receiving        bool   `json:"receiving"`
	Packets          int64  `json:"packets"`
	KeyframeRequests int64  `json:"keyframe_requests"`
	Bytes            int64  `json:"bytes"`
	Subscribers      int    `json:"subscribers"`
}

type downState struct {
	TrackSid string `json:"track_sid"`
	Enabled  bool   `json:"enabled"`
	Packets  int64  `json:"packets"`
	Bytes    int64  `json:"bytes"`
	// Keyframe requests (PLI or FIR) the subscriber sent for the track.
	KeyframeRequests int64 `json:"keyframe_requests"`
}

type participantState struct {
	Sid         string       `json:"sid"`
	Identity    string       `json:"identity"`
	State       string       `json:"state"`
	Connected   bool         `json:"connected"`
	SinglePC    bool         `json:"single_pc"`
	LastSeq     uint32       `json:"last_seq"`
	Tracks      []trackState `json:"tracks"`
	Subscribed  []downState  `json:"subscribed"`
	NegotiateDC bool         `json:"negotiated_data_channels"`
	// What the server holds for this client: responses waiting for its socket, responses
	// held while the socket is down, and candidates kept for a later description.
	Queued     int `json:"queued"`
	Held       int `json:"held"`
	Candidates int `json:"candidates"`
	// Relayed data waiting for this client's channels (bytes), and packets dropped for it:
	// lossy ones while its outbox was full, and those its channel refused.
	Outbox      int `json:"outbox"`
	OutboxDrops int `json:"outbox_dropped"`
}

type roomState struct {
	Name         string             `json:"name"`
	Sid          string             `json:"sid"`
	Participants []participantState `json:"participants"`
}

type serverState struct {
	Rooms           []roomState `json:"rooms"`
	Data            DataStats   `json:"data"`
	PeerConnections int64       `json:"peer_connections"` // made and not yet closed
}

func writeJSON(w http.ResponseWriter, v any) {
	w.Header().Set("Content-Type", "application/json")
	_ = json.NewEncoder(w).Encode(v)
}

func (s *Server) state() serverState {
	s.mu.Lock()
	defer s.mu.Unlock()
	st := serverState{Data: DataStats{ByKind: map[string]int{}, Plaintext: s.stats.Plaintext,
		Encrypted: s.stats.Encrypted, Undecoded: s.stats.Undecoded}, PeerConnections: s.livePCs.Load()}
	for k, v := range s.stats.ByKind {
		st.Data.ByKind[k] = v
	}
	names := []string{}
	for n := range s.rooms {
		names = append(names, n)
	}
	sort.Strings(names)
	for _, n := range names {
		rm := s.rooms[n]
		rs := roomState{Name: rm.name, Sid: rm.sid}
		for _, p := range rm.participants {
			ps := participantState{Sid: p.sid, Identity: p.identity, State: p.state.String(),
				Connected: p.conn != nil, SinglePC: p.singlePC, LastSeq: p.lastSeq, NegotiateDC: p.negotiatedDC}
			if p.conn != nil {
				ps.Queued = p.conn.queued()
			}
			ps.Held = len(p.held.msgs)
			ps.Candidates = int(p.media.candidates.Load())
			for i := range p.media.out {
				bytes, dropped := p.media.out[i].held()
				ps.Outbox += bytes
				ps.OutboxDrops += dropped
			}
			for _, t := range p.tracks {
				t.mu.Lock()
				ts := trackState{Sid: t.sid, Cid: t.cid, Name: t.info.Name, Kind: t.info.Type.String(),
					Muted: t.info.Muted, MimeType: t.info.MimeType, Receiving: t.remote != nil,
					Packets: t.packets.Load(), KeyframeRequests: t.keyframeRequests.Load(), Bytes: t.bytes.Load(), Subscribers: len(t.downs)}
				t.mu.Unlock()
				ps.Tracks = append(ps.Tracks, ts)
			}
			for sid, d := range p.downs {
				ps.Subscribed = append(ps.Subscribed, downState{TrackSid: sid, Enabled: d.enabled.Load(), Packets: d.packets.Load(),
					Bytes: d.bytes.Load(), KeyframeRequests: d.keyframeRequests.Load()})
			}
			rs.Participants = append(rs.Participants, ps)
		}
		sort.Slice(rs.Participants, func(i, j int) bool { return rs.Participants[i].Identity < rs.Participants[j].Identity })
		st.Rooms = append(st.Rooms, rs)
	}
	return st
}

// ControlHandler returns the handler of the control endpoint.
func (s *Server) ControlHandler() http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/state", func(w http.ResponseWriter, r *http.Request) { writeJSON(w, s.state()) })
	s.registerRetired(mux)
	s.registerMemory(mux)
	mux.HandleFunc("/records", func(w http.ResponseWriter, r *http.Request) {
		s.mu.Lock()
		var recs []Record
		dropped := 0
		if cr := s.records[r.URL.Query().Get("identity")]; cr != nil {
			recs = append(recs, cr.Records...)
			dropped = cr.Dropped
		}
		s.mu.Unlock()
		writeJSON(w, map[string]any{"records": recs, "dropped": dropped})
	})
	command := func(path string, f func(req *controlRequest) (any, int)) {
		mux.HandleFunc(path, func(w http.ResponseWriter, r *http.Request) {
			if r.Method != http.MethodPost {
				http.Error(w, "POST only", http.StatusMethodNotAllowed)
				return
			}
			req := &controlRequest{}
			if err := json.NewDecoder(http.MaxBytesReader(w, r.Body, 1<<20)).Decode(req); err != nil {
				http.Error(w, "bad JSON: "+err.Error(), http.StatusBadRequest)
				return
			}
			out, status := f(req)
			if status != http.StatusOK {
				http.Error(w, http.StatusText(status), status)
				return
			}
			if out == nil {
				out = map[string]any{"ok": true}
			}
			writeJSON(w, out)
		})
	}
	participant := func(req *controlRequest) *Participant { return s.findParticipant(req.Room, req.Identity) }
	s.addFaultControls(mux)
	s.addImpairControls(mux)

	command("/config", func(req *controlRequest) (any, int) {
		s.mu.Lock()
		defer s.mu.Unlock()
		if req.Protocol != nil {
			s.cfg.Protocol = *req.Protocol
		}
		if req.SubscriberPrimary != nil {
			s.cfg.SubscriberPrimary = *req.SubscriberPrimary
		}
		if req.FastPublish != nil {
			s.cfg.FastPublish = *req.FastPublish
		}
		if req.SifTrailer != nil {
			b, err := base64.StdEncoding.DecodeString(*req.SifTrailer)
			if err != nil {
				return nil, http.StatusBadRequest
			}
			s.cfg.SifTrailer = b
		}
		if req.DepartureTimeoutMs != nil {
			s.cfg.DepartureTimeout = time.Duration(*req.DepartureTimeoutMs) * time.Millisecond
		}
		if req.IceServers != nil {
			if len(*req.IceServers) > 16 {
				return nil, http.StatusBadRequest
			}
			s.cfg.IceServers = nil
			for _, is := range *req.IceServers {
				s.cfg.IceServers = append(s.cfg.IceServers, &pb.ICEServer{Urls: is.URLs, Username: is.Username, Credential: is.Credential})
			}
		}
		if req.ForceRelay != nil {
			s.cfg.ForceRelay = *req.ForceRelay
		}
		if req.OmitParticipant != nil {
			s.cfg.OmitParticipant = *req.OmitParticipant
		}
		return nil, http.StatusOK
	})
	command("/refuse_next_join", func(req *controlRequest) (any, int) {
		if req.Status < 400 || req.Status > 599 {
			return nil, http.StatusBadRequest
		}
		s.mu.Lock()
		s.refuse = req.Status
		s.mu.Unlock()
		return nil, http.StatusOK
	})
	command("/path_404", func(req *controlRequest) (any, int) {
		s.mu.Lock()
		s.path404[req.Path] = req.Enabled == nil || *req.Enabled
		s.mu.Unlock()
		return nil, http.StatusOK
	})
	command("/withhold_track_published", func(req *controlRequest) (any, int) {
		id := req.Identity
		if id == "" {
			id = "*"
		}
		s.mu.Lock()
		s.withhold[id] = req.Enabled == nil || *req.Enabled
		s.mu.Unlock()
		return nil, http.StatusOK
	})
	command("/drop", func(req *controlRequest) (any, int) {
		p := participant(req)
		if p == nil {
			return nil, http.StatusNotFound
		}
		s.mu.Lock()
		conn := p.conn
		s.mu.Unlock()
		if conn != nil {
			conn.close()
		}
		return nil, http.StatusOK
	})
	command("/leave", func(req *controlRequest) (any, int) {
		p := participant(req)
		if p == nil {
			return nil, http.StatusNotFound
		}
		p.sendLeave(pb.DisconnectReason(req.Reason), pb.LeaveRequest_Action(req.Action), req.CanReconnect)
		return nil, http.StatusOK
	})
	command("/remove", func(req *controlRequest) (any, int) {
		p := participant(req)
		if p == nil {
			return nil, http.StatusNotFound
		}
		s.removeParticipant(p)
		return nil, http.StatusOK
	})
	command("/send", func(req *controlRequest) (any, int) {
		p := participant(req)
		if p == nil {
			return nil, http.StatusNotFound
		}
		resp := &pb.SignalResponse{}
		if err := protojson.Unmarshal(req.Response, resp); err != nil {
			return nil, http.StatusBadRequest
		}
		p.send(resp)
		return nil, http.StatusOK
	})
	command("/mint", func(req *controlRequest) (any, int) {
		return map[string]string{"token": MintToken(s.secret, Claims{Room: req.Room, Identity: req.Identity, Name: req.Name})}, http.StatusOK
	})
	s.addAnnounceControls(command)
	s.addEncryptionControls(mux)
	s.addDataTrackControls(mux)
	return mux
}
