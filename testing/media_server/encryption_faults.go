package main

// Controls for tests of end-to-end encrypted rooms: the server misbehaves the ways a
// hostile media server could, and counts whether what it forwards was encrypted.
//
//	POST /inject_data      {"identity":"<to>","from":"<hex>","room":"..","reliable":true,
//	                        "packet":{<DataPacket as protobuf JSON>}}
//	                       hands one data packet to a client as if relayed from `from`, its
//	                       value exactly as given (a plaintext packet in an encrypted room)
//	POST /mark_unencrypted {"enabled":true}
//	                       tracks published from now on are announced, to their publisher
//	                       and to the others, as unencrypted
//	GET  /media_encryption the audio packets forwarded per published track: those that end
//	                       in the trailer of an encrypted frame and those that do not, and
//	                       the frames the server injected ("injected")
//	POST /inject_sif_frames {"identity":"<publisher>","count":N,"room":".."}
//	                       the next N audio frames forwarded from that client's tracks are
//	                       replaced by frames of the server's own: a filler ending in the
//	                       join responses' trailer (sif_trailer), as a server's injected
//	                       frames end

import (
	"bytes"
	"encoding/json"
	"net/http"
	"sort"
	"sync"
	"sync/atomic"

	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/encoding/protojson"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

// encryptionFaults is what the controls above switch on; guarded by srv.mu.
type encryptionFaults struct {
	markUnencrypted bool
}

// announcedEncryption is the encryption a new track's record carries; srv.mu is held.
func (s *Server) announcedEncryption(requested pb.Encryption_Type) pb.Encryption_Type {
	if s.e2eeFaults.markUnencrypted {
		return pb.Encryption_NONE
	}
	return requested
}

// The end of an encrypted frame: 16-byte tag, 12-byte IV, the IV length (12), key index.
const (
	frameIvLength    = 12
	frameTrailerSize = 16 + frameIvLength + 2
)

// looksEncrypted tells whether an audio RTP payload (one whole frame) ends in the
// trailer of an encrypted frame. A plain Opus frame passes by chance about once in
// 65,536 packets.
func looksEncrypted(payload []byte) bool {
	n := len(payload)
	return n > frameTrailerSize && payload[n-2] == frameIvLength
}

// countForwarded counts one forwarded packet of an audio track.
func (pt *PubTrack) countForwarded(payload []byte) {
	if pt.remote.Kind() != webrtc.RTPCodecTypeAudio {
		return
	}
	if looksEncrypted(payload) {
		pt.encryptedPackets.Add(1)
	} else {
		pt.plainPackets.Add(1)
	}
}

type mediaEncryptionState struct {
	Sid       string `json:"sid"`
	Identity  string `json:"identity"`
	Encrypted int64  `json:"encrypted"`
	Plain     int64  `json:"plain"`
	Injected  int64  `json:"injected"`
}

// sifInjection replaces forwarded audio frames of one track with the server's own.
type sifInjection struct {
	mu       sync.Mutex
	left     int    // frames still to replace
	frame    []byte // what replaces each
	injected atomic.Int64
}

// payload is what goes out for a forwarded payload: the injected frame while some are
// left, else the payload itself.
func (in *sifInjection) payload(p []byte) []byte {
	in.mu.Lock()
	defer in.mu.Unlock()
	if in.left == 0 {
		return p
	}
	in.left--
	in.injected.Add(1)
	return append([]byte(nil), in.frame...)
}

// injectSif arms the injection of `count` frames into every audio track of `identity`;
// the number of tracks armed, or an HTTP status.
func (s *Server) injectSif(room, identity string, count int) (int, int) {
	p := s.findParticipant(room, identity)
	if p == nil {
		return 0, http.StatusNotFound
	}
	if count <= 0 || count > 10000 {
		return 0, http.StatusBadRequest
	}
	s.mu.Lock()
	frame := append(bytes.Repeat([]byte{0x5a}, 40), s.cfg.SifTrailer...)
	tracks := []*PubTrack{}
	for _, t := range p.tracks {
		if t.info.Type == pb.TrackType_AUDIO {
			tracks = append(tracks, t)
		}
	}
	s.mu.Unlock()
	for _, t := range tracks {
		t.sif.mu.Lock()
		t.sif.left, t.sif.frame = count, frame
		t.sif.mu.Unlock()
	}
	return len(tracks), http.StatusOK
}

func (s *Server) mediaEncryption() []mediaEncryptionState {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := []mediaEncryptionState{}
	for _, rm := range s.rooms {
		for _, p := range rm.participants {
			for _, t := range p.tracks {
				if t.info.Type != pb.TrackType_AUDIO {
					continue
				}
				out = append(out, mediaEncryptionState{Sid: t.sid, Identity: p.identity,
					Encrypted: t.encryptedPackets.Load(), Plain: t.plainPackets.Load(), Injected: t.sif.injected.Load()})
			}
		}
	}
	sort.Slice(out, func(i, j int) bool { return out[i].Sid < out[j].Sid })
	return out
}

type injectRequest struct {
	Room     string          `json:"room"`
	Identity string          `json:"identity"`
	From     string          `json:"from"`
	Reliable bool            `json:"reliable"`
	Packet   json.RawMessage `json:"packet"`
}

// inject delivers one packet to `to`, stamped with the sender `from` as the relay stamps
// the packets it forwards.
func (s *Server) inject(req *injectRequest) int {
	to := s.findParticipant(req.Room, req.Identity)
	if to == nil {
		return http.StatusNotFound
	}
	pkt := &pb.DataPacket{}
	if err := protojson.Unmarshal(req.Packet, pkt); err != nil {
		return http.StatusBadRequest
	}
	pkt.ParticipantIdentity = req.From
	if from := s.findParticipant(req.Room, req.From); from != nil {
		s.mu.Lock()
		pkt.ParticipantSid = from.sid
		s.mu.Unlock()
	}
	kind := pb.DataPacket_LOSSY
	if req.Reliable {
		kind = pb.DataPacket_RELIABLE
	}
	pkt.Kind = kind
	b, err := proto.Marshal(pkt)
	if err != nil {
		return http.StatusBadRequest
	}
	to.deliverData(kind, b, nil)
	return http.StatusOK
}

// addEncryptionControls puts the controls above on the control endpoint.
func (s *Server) addEncryptionControls(mux *http.ServeMux) {
	post := func(w http.ResponseWriter, r *http.Request, into any) bool {
		if r.Method != http.MethodPost {
			http.Error(w, "POST only", http.StatusMethodNotAllowed)
			return false
		}
		if err := json.NewDecoder(http.MaxBytesReader(w, r.Body, 1<<20)).Decode(into); err != nil {
			http.Error(w, "bad JSON: "+err.Error(), http.StatusBadRequest)
			return false
		}
		return true
	}
	mux.HandleFunc("/inject_data", func(w http.ResponseWriter, r *http.Request) {
		req := &injectRequest{}
		if !post(w, r, req) {
			return
		}
		if status := s.inject(req); status != http.StatusOK {
			http.Error(w, http.StatusText(status), status)
			return
		}
		writeJSON(w, map[string]any{"ok": true})
	})
	mux.HandleFunc("/mark_unencrypted", func(w http.ResponseWriter, r *http.Request) {
		req := &struct {
			Enabled *bool `json:"enabled"`
		}{}
		if !post(w, r, req) {
			return
		}
		s.mu.Lock()
		s.e2eeFaults.markUnencrypted = req.Enabled == nil || *req.Enabled
		s.mu.Unlock()
		writeJSON(w, map[string]any{"ok": true})
	})
	mux.HandleFunc("/inject_sif_frames", func(w http.ResponseWriter, r *http.Request) {
		req := &struct {
			Room     string `json:"room"`
			Identity string `json:"identity"`
			Count    int    `json:"count"`
		}{}
		if !post(w, r, req) {
			return
		}
		tracks, status := s.injectSif(req.Room, req.Identity, req.Count)
		if status != http.StatusOK {
			http.Error(w, http.StatusText(status), status)
			return
		}
		writeJSON(w, map[string]any{"ok": true, "tracks": tracks})
	})
	mux.HandleFunc("/media_encryption", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, map[string]any{"tracks": s.mediaEncryption()})
	})
}
