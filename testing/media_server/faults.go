package main

// Faults and observations for tests of the client's data path and reconnection:
//
//	GET  /data?identity=X        the data packets received from that client, in arrival order
//	                             ({"packets":[{"kind":"reliable","seq":1,"value":"user",
//	                             "topic":"x","size":N}], "dropped":N, "held":N}; "topic" only
//	                             when set; "held": the packets read but stopped by /hold_data
//	POST /hold_data              {"identity":"<hex>","enabled":true}   the server stops reading
//	                             that client's data channels until released (at most 30 s),
//	                             so its packets pile up in the client's buffers
//	POST /next_last_seq          {"identity":"<hex>","last_seq":K}   the next resume of that
//	                             client reports K as the last reliable sequence received
//	POST /leave_next_connect     {"reason":4,"action":0}   the next join or resume is answered
//	                             with this leave request, and its socket closed
//	POST /ice_relay              {"identity":"<hex>" or "*","enabled":true}   the clients that
//	                             join afterwards reach the server's peer connections only
//	                             through a UDP relay on loopback (the server's candidates name
//	                             the relay's port; the client's own candidates are ignored)
//	POST /cut_ice                {"identity":"<hex>","target":"publisher"|"subscriber"|""}
//	                             the relays made so far for that client drop everything;
//	                             candidates gathered later get fresh relays
//	POST /impair                 a relayed client's link loses, delays, caps or blacks out
//	                             datagrams (impair.go)

import (
	"encoding/json"
	"log"
	"net"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

// A hold never outlives this, so a test that forgets its release cannot wedge the server.
const maxDataHold = 30 * time.Second

type dataEntry struct {
	Kind  string  `json:"kind"`
	Seq   uint32  `json:"seq"`
	Value string  `json:"value"`
	Topic *string `json:"topic,omitempty"`
	Size  int     `json:"size"`
	order uint64  // among the entries of all clients
}

// dataLog holds a client's entries, oldest first from head. The slots before head are let
// go in one copy once they are half the slice: no shift of the whole log per packet once it
// is full.
type dataLog struct {
	entries []dataEntry
	head    int
	dropped int
}

func (l *dataLog) size() int { return len(l.entries) - l.head }

// add appends e; past `most` entries the oldest goes.
func (l *dataLog) add(e dataEntry, most int) {
	l.entries = append(l.entries, e)
	if l.size() > most {
		l.dropOldest()
	}
}

func (l *dataLog) dropOldest() {
	l.entries[l.head] = dataEntry{}
	l.head++
	l.dropped++
	if l.head >= len(l.entries)/2 {
		l.entries = append([]dataEntry(nil), l.entries[l.head:]...)
		l.head = 0
	}
}

// inOrder is a copy of the entries, oldest first.
func (l *dataLog) inOrder() []dataEntry {
	return append([]dataEntry(nil), l.entries[l.head:]...)
}

type faultState struct {
	mu        sync.Mutex
	logs      map[string]*dataLog
	logged    int                      // entries in all logs
	nextOrder uint64                   // of the next entry
	holds     map[string]chan struct{} // closed on release
	held      map[string]int           // packets read and waiting for a release
	lastSeq   map[string]uint32
	leaveNext *pb.LeaveRequest
	relayed   map[string]bool // identities ("*" for all)
	// The links of relayed clients, by identity (impair.go); kept for the server's life
	// so that a client's rejoin keeps its link.
	impairments map[string]*impairment
}

// noteData logs one packet of identity, within the limits' DataLog and AllDataLog.
func (f *faultState) noteData(lim *Limits, identity string, kind pb.DataPacket_Kind, valueKind string, pkt *pb.DataPacket, size int) {
	e := dataEntry{Kind: "lossy", Seq: pkt.Sequence, Value: valueKind, Size: size}
	if kind == pb.DataPacket_RELIABLE {
		e.Kind = "reliable"
	}
	if u := pkt.GetUser(); u != nil && u.Topic != nil {
		t := *u.Topic
		e.Topic = &t
	}
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.logs == nil {
		f.logs = map[string]*dataLog{}
	}
	l := f.logs[identity]
	if l == nil {
		l = &dataLog{}
		f.logs[strings.Clone(identity)] = l
	}
	e.order = f.nextOrder
	f.nextOrder++
	before := l.size()
	l.add(e, lim.DataLog)
	f.logged += l.size() - before
	for f.logged > lim.AllDataLog {
		oldest, of := "", (*dataLog)(nil)
		for id, o := range f.logs {
			if of == nil || o.entries[o.head].order < of.entries[of.head].order {
				oldest, of = id, o
			}
		}
		of.dropOldest()
		f.logged--
		if of.size() == 0 {
			delete(f.logs, oldest)
		}
	}
}

// waitData blocks the caller (a data channel's reader) while that client's data is held.
func (f *faultState) waitData(identity string) {
	f.mu.Lock()
	ch := f.holds[identity]
	if ch == nil {
		f.mu.Unlock()
		return
	}
	if f.held == nil {
		f.held = map[string]int{}
	}
	f.held[identity]++
	f.mu.Unlock()
	select {
	case <-ch:
	case <-time.After(maxDataHold):
	}
	f.mu.Lock()
	if f.held[identity]--; f.held[identity] == 0 {
		delete(f.held, identity)
	}
	f.mu.Unlock()
}

func (f *faultState) setHold(identity string, on bool) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.holds == nil {
		f.holds = map[string]chan struct{}{}
	}
	ch := f.holds[identity]
	switch {
	case on && ch == nil:
		f.holds[identity] = make(chan struct{})
	case !on && ch != nil:
		close(ch)
		delete(f.holds, identity)
	}
}

// resumeLastSeq is the last_message_seq for a resume of identity: a scripted value once,
// else what the server received.
func (f *faultState) resumeLastSeq(identity string, received uint32) uint32 {
	f.mu.Lock()
	defer f.mu.Unlock()
	if v, ok := f.lastSeq[identity]; ok {
		delete(f.lastSeq, identity)
		return v
	}
	return received
}

func (f *faultState) isRelayed(identity string) bool {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.relayed["*"] || f.relayed[identity]
}

// answerWithLeave answers a join or resume with the scripted leave request, if one is set;
// true when it did.
func (s *Server) answerWithLeave(conn *wsConn, c Claims, path string, q map[string][]string) bool {
	s.faults.mu.Lock()
	leave := s.faults.leaveNext
	s.faults.leaveNext = nil
	s.faults.mu.Unlock()
	if leave == nil {
		return false
	}
	kind := "join"
	if len(q["reconnect"]) > 0 && q["reconnect"][0] == "1" {
		kind = "resume"
	}
	s.mu.Lock()
	s.record(c.Identity, Record{Kind: kind, Path: path, Query: redactedQuery(q)})
	s.mu.Unlock()
	b, _ := proto.Marshal(&pb.SignalResponse{Message: &pb.SignalResponse_Leave{Leave: leave}})
	conn.send(outMsg{b: b})
	conn.closeAfterFlush()
	return true
}

// ---------------------------------------------------------------------------------------
// The UDP relay between a client and one of the server's ICE ports

type udpRelay struct {
	front  *net.UDPConn // the client's side: the port the server's candidate names
	back   *net.UDPConn // the server's side: what the server's connection sees as the client
	target *net.UDPAddr // the server's own ICE port
	client atomic.Pointer[net.UDPAddr]
	cut    atomic.Bool
}

// newUDPRelay carries datagrams between a client and target, through imp's shapers when
// the client's link is impaired (nil: carried as they come).
func newUDPRelay(target *net.UDPAddr, imp *impairment) (*udpRelay, error) {
	lo := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)}
	front, err := net.ListenUDP("udp4", lo)
	if err != nil {
		return nil, err
	}
	back, err := net.ListenUDP("udp4", lo)
	if err != nil {
		front.Close()
		return nil, err
	}
	// As large as the server's own sockets' (relay.go): a burst of a large video frame past
	// the default buffer would be lost before the relay's turn comes on a busy machine.
	for _, c := range []*net.UDPConn{front, back} {
		_ = c.SetReadBuffer(socketBuffer)
		_ = c.SetWriteBuffer(socketBuffer)
	}
	r := &udpRelay{front: front, back: back, target: target}
	var up, down *shaper
	if imp != nil {
		up, down = imp.up, imp.down
	}
	go r.pump(front, func(from *net.UDPAddr) *net.UDPAddr {
		r.client.Store(from)
		return r.target
	}, back, up)
	go r.pump(back, func(*net.UDPAddr) *net.UDPAddr { return r.client.Load() }, front, down)
	return r, nil
}

// pump copies datagrams read on `in` to where `dest` says, out of `out` (through sh's
// delay line when there is a shaper), until closed.
func (r *udpRelay) pump(in *net.UDPConn, dest func(from *net.UDPAddr) *net.UDPAddr, out *net.UDPConn, sh *shaper) {
	var line *delayLine
	if sh != nil {
		line = startDelayLine(out, sh)
		defer line.close()
	}
	buf := make([]byte, 65536)
	for {
		n, from, err := in.ReadFromUDP(buf)
		if err != nil {
			return
		}
		if r.cut.Load() {
			continue
		}
		to := dest(from)
		switch {
		case to == nil:
		case line != nil:
			line.send(buf[:n], to)
		default:
			_, _ = out.WriteToUDP(buf[:n], to)
		}
	}
}

func (r *udpRelay) port() int { return r.front.LocalAddr().(*net.UDPAddr).Port }

func (r *udpRelay) close() {
	r.front.Close()
	r.back.Close()
}

// relaySet holds one participant's relays.
type relaySet struct {
	impair *impairment // the client's link (impair.go); set at join, nil in tests of the relay
	mu     sync.Mutex
	live   map[string]*udpRelay // by target and server address; cut ones are taken out
	all    []*udpRelay
}

func relayKey(target pb.SignalTarget, addr string) string { return target.String() + "/" + addr }

func (rs *relaySet) forAddress(target pb.SignalTarget, addr string) (*udpRelay, error) {
	rs.mu.Lock()
	defer rs.mu.Unlock()
	if r := rs.live[relayKey(target, addr)]; r != nil {
		return r, nil
	}
	to, err := net.ResolveUDPAddr("udp4", addr)
	if err != nil {
		return nil, err
	}
	r, err := newUDPRelay(to, rs.impair)
	if err != nil {
		return nil, err
	}
	if rs.live == nil {
		rs.live = map[string]*udpRelay{}
	}
	rs.live[relayKey(target, addr)] = r
	rs.all = append(rs.all, r)
	return r, nil
}

// cutAll makes the live relays of target (all targets for "") drop everything; returns
// how many.
func (rs *relaySet) cutAll(target string) int {
	rs.mu.Lock()
	defer rs.mu.Unlock()
	n := 0
	for k, r := range rs.live {
		if target == "" || strings.HasPrefix(k, strings.ToUpper(target)+"/") {
			r.cut.Store(true)
			delete(rs.live, k)
			n++
		}
	}
	return n
}

func (rs *relaySet) closeAll() {
	rs.mu.Lock()
	all := rs.all
	rs.all, rs.live = nil, nil
	rs.mu.Unlock()
	for _, r := range all {
		r.close()
	}
}

// relayCandidate rewrites one of the server's candidates ("candidate:..." text) to name
// the port of its relay; unchanged unless the participant is relayed.
func (p *Participant) relayCandidate(target pb.SignalTarget, cand string) string {
	if !p.relayed {
		return cand
	}
	f := strings.Fields(cand)
	if len(f) < 8 || !strings.EqualFold(f[2], "udp") {
		return cand
	}
	r, err := p.relays.forAddress(target, net.JoinHostPort(f[4], f[5]))
	if err != nil {
		log.Printf("participant %s: no relay for %s:%s: %v", p.sid, f[4], f[5], err)
		return cand
	}
	f[4], f[5] = "127.0.0.1", strconv.Itoa(r.port())
	return strings.Join(f, " ")
}

// relaySDP rewrites the candidates inside one of the server's descriptions.
func (p *Participant) relaySDP(target pb.SignalTarget, sdp string) string {
	if !p.relayed {
		return sdp
	}
	lines := strings.Split(sdp, "\r\n")
	for i, l := range lines {
		if strings.HasPrefix(l, "a=candidate:") {
			lines[i] = "a=" + p.relayCandidate(target, strings.TrimPrefix(l, "a="))
		}
	}
	return strings.Join(lines, "\r\n")
}

// inboundDescription drops the candidates of a relayed client's description: the server
// must reach it through the relay only.
func (p *Participant) inboundDescription(sd *pb.SessionDescription) *pb.SessionDescription {
	if !p.relayed || !strings.Contains(sd.Sdp, "a=candidate:") {
		return sd
	}
	out := proto.Clone(sd).(*pb.SessionDescription)
	kept := []string{}
	for _, l := range strings.Split(sd.Sdp, "\r\n") {
		if !strings.HasPrefix(l, "a=candidate:") {
			kept = append(kept, l)
		}
	}
	out.Sdp = strings.Join(kept, "\r\n")
	return out
}

// candidateFromClient tells whether a trickled client candidate is used.
func (p *Participant) candidateFromClient() bool { return !p.relayed }

// ---------------------------------------------------------------------------------------
// Control commands

type faultRequest struct {
	Identity string `json:"identity"`
	Room     string `json:"room"`
	Enabled  *bool  `json:"enabled"`
	LastSeq  uint32 `json:"last_seq"`
	Reason   int32  `json:"reason"`
	Action   int32  `json:"action"`
	Target   string `json:"target"`
}

func (s *Server) addFaultControls(mux *http.ServeMux) {
	f := &s.faults
	mux.HandleFunc("/data", func(w http.ResponseWriter, r *http.Request) {
		f.mu.Lock()
		out := map[string]any{"packets": []dataEntry{}, "dropped": 0, "held": f.held[r.URL.Query().Get("identity")]}
		if l := f.logs[r.URL.Query().Get("identity")]; l != nil {
			out["packets"] = l.inOrder()
			out["dropped"] = l.dropped
		}
		f.mu.Unlock()
		writeJSON(w, out)
	})
	command := func(path string, do func(req *faultRequest) int) {
		mux.HandleFunc(path, func(w http.ResponseWriter, r *http.Request) {
			if r.Method != http.MethodPost {
				http.Error(w, "POST only", http.StatusMethodNotAllowed)
				return
			}
			req := &faultRequest{}
			if err := json.NewDecoder(http.MaxBytesReader(w, r.Body, 1<<16)).Decode(req); err != nil {
				http.Error(w, "bad JSON: "+err.Error(), http.StatusBadRequest)
				return
			}
			if status := do(req); status != http.StatusOK {
				http.Error(w, http.StatusText(status), status)
				return
			}
			writeJSON(w, map[string]any{"ok": true})
		})
	}
	enabled := func(req *faultRequest) bool { return req.Enabled == nil || *req.Enabled }
	command("/hold_data", func(req *faultRequest) int {
		if req.Identity == "" {
			return http.StatusBadRequest
		}
		f.setHold(req.Identity, enabled(req))
		return http.StatusOK
	})
	command("/next_last_seq", func(req *faultRequest) int {
		if req.Identity == "" {
			return http.StatusBadRequest
		}
		f.mu.Lock()
		if f.lastSeq == nil {
			f.lastSeq = map[string]uint32{}
		}
		f.lastSeq[req.Identity] = req.LastSeq
		f.mu.Unlock()
		return http.StatusOK
	})
	command("/leave_next_connect", func(req *faultRequest) int {
		f.mu.Lock()
		f.leaveNext = &pb.LeaveRequest{Reason: pb.DisconnectReason(req.Reason), Action: pb.LeaveRequest_Action(req.Action)}
		f.mu.Unlock()
		return http.StatusOK
	})
	command("/ice_relay", func(req *faultRequest) int {
		id := req.Identity
		if id == "" {
			id = "*"
		}
		f.mu.Lock()
		if f.relayed == nil {
			f.relayed = map[string]bool{}
		}
		f.relayed[id] = enabled(req)
		f.mu.Unlock()
		return http.StatusOK
	})
	command("/cut_ice", func(req *faultRequest) int {
		p := s.findParticipant(req.Room, req.Identity)
		if p == nil {
			return http.StatusNotFound
		}
		switch strings.ToLower(req.Target) {
		case "", "publisher", "subscriber":
		default:
			return http.StatusBadRequest
		}
		if p.relays.cutAll(req.Target) == 0 {
			return http.StatusConflict // nothing relayed to cut
		}
		return http.StatusOK
	})
}
