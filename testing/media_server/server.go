package main

import (
	"crypto/rand"
	"encoding/hex"
	"log"
	"net/http"
	"runtime"
	"runtime/debug"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"google.golang.org/protobuf/encoding/protojson"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

// Signalling paths: the newer one always runs the client in single-peer-connection mode,
// the older one with a publisher and a subscriber peer connection.
const (
	PathSinglePC = "/signal/v2"
	PathDualPC   = "/signal"
)

// Config holds what tests may change while the server runs.
type Config struct {
	Protocol          int32
	SubscriberPrimary bool
	FastPublish       bool
	SifTrailer        []byte
	// A participant whose socket dropped stays in the room this long, waiting for a
	// resume; 0 keeps it until it leaves or is removed.
	DepartureTimeout time.Duration
	// Handed to the client in join and reconnect responses.
	IceServers []*pb.ICEServer
	ForceRelay bool
	// Join responses leave out the joining participant's own record (a broken server).
	OmitParticipant bool
	// Lists and orders of announcements that tests bend (rejoin_resume.go).
	Announce announceConfig
}

// clientConfig is what the join and reconnect responses tell the client about its
// connections; none when nothing is asked of it.
func (c Config) clientConfig() *pb.ClientConfiguration {
	if !c.ForceRelay {
		return nil
	}
	return &pb.ClientConfiguration{ForceRelay: pb.ClientConfigSetting_ENABLED}
}

func (c Config) iceServers() []*pb.ICEServer {
	out := make([]*pb.ICEServer, 0, len(c.IceServers))
	for _, s := range c.IceServers {
		out = append(out, proto.Clone(s).(*pb.ICEServer))
	}
	return out
}

// Limits bound what one client can make the server hold. Tests of the bounds lower them
// before the first client connects.
type Limits struct {
	MaxMessage     int64 // bytes of one signalling message; a longer one ends the connection
	SendQueue      int   // responses waiting for one socket; past this (or SendQueueBytes)
	SendQueueBytes int   // the client counts as a slow reader and its socket is closed
	// Responses held while a participant's socket is down; past either bound the
	// participant cannot resume and is asked for a full reconnection instead.
	HeldResponses, HeldBytes int
	Candidates               int // remote candidates kept, and given to a connection per ICE generation
	Records, RecordBytes     int // requests recorded per identity; the oldest go first
	// Bytes of the records of all identities together, the oldest of any going first: the
	// records outlive their client's room (a test reads them after its client left), so
	// that clients coming and going do not add up.
	AllRecordBytes int
	// Entries of the data log (faults.go) per identity and of all identities together, the
	// oldest going first; likewise kept after the client's room.
	DataLog, AllDataLog int
	Tracks, DataTracks  int // published per participant
	// The largest track announcement: every record of the participant that the others
	// get carries its tracks.
	TrackBytes int
	// A signalling socket that sends nothing (not even a ping) this long is closed.
	IdleTimeout time.Duration
	// The TLS handshake and the upgrade request must be done within this.
	HandshakeTimeout time.Duration
	// A client whose relayed data piles up holds its senders back this long at most each
	// time it falls behind, and not at all once it has taken no packet for this long
	// (relay.go).
	OutboxWait time.Duration
	// Bytes of relayed data kept for a client that falls behind; past this it is let go.
	OutboxKept int
}

func defaultLimits() Limits {
	return Limits{
		MaxMessage: 1 << 20, SendQueue: 4096, SendQueueBytes: 16 << 20,
		HeldResponses: 4096, HeldBytes: 16 << 20, Candidates: 100,
		Records: 4096, RecordBytes: 8 << 20, AllRecordBytes: 4 << 20, DataLog: 200000, AllDataLog: 20000, Tracks: 64, DataTracks: 64, TrackBytes: 16 << 10,
		IdleTimeout: 30 * time.Second, HandshakeTimeout: 10 * time.Second, OutboxWait: defaultOutboxWait,
		OutboxKept: defaultOutboxKept,
	}
}

// Record is one thing a client sent, kept for tests.
type Record struct {
	Time    time.Time `json:"time"`
	Kind    string    `json:"kind"`              // "join", "resume", or a request kind ("offer", "add_track", ...)
	Path    string    `json:"path,omitempty"`    // joins and resumes
	Query   string    `json:"query,omitempty"`   // joins and resumes (never holds the token)
	Message string    `json:"message,omitempty"` // requests, as protobuf JSON
}

// ClientRecord keeps the newest requests of one identity, within Limits.Records and
// Limits.RecordBytes; Dropped counts those that made room for newer ones.
type ClientRecord struct {
	Records []Record
	Bytes   int
	Dropped int
}

// DataStats counts the data packets relayed, by value kind, for tests of encrypted rooms.
type DataStats struct {
	ByKind    map[string]int `json:"by_kind"`
	Plaintext int            `json:"plaintext"` // packets whose value was not an EncryptedPacket
	Encrypted int            `json:"encrypted"`
	Undecoded int            `json:"undecoded"`
}

type Server struct {
	mu      sync.Mutex
	secret  []byte
	cfg     Config
	rooms   map[string]*Room
	records map[string]*ClientRecord // by identity
	// The bytes of all records (recordSize), within Limits.AllRecordBytes.
	recordBytes int
	refuse      int // status for the next join, 0 for none
	path404     map[string]bool
	withhold    map[string]bool // identities ("*" for all) whose AddTrack gets no answer
	stats       DataStats
	upgrader    websocket.Upgrader
	limits      Limits
	media       *mediaSetup
	livePCs     atomic.Int64 // peer connections made and not yet closed
	// giveBackMemory's run and whether another is due.
	freeing, freeAgain atomic.Bool
	releases           atomic.Int64 // giveBackMemory's runs that have finished (memory.go)
	faults             faultState   // faults.go

	// Removals whose connections have not all ended yet, and whether a room has emptied
	// since the last release (removeParticipant); srv.mu.
	removing   int
	releaseDue bool

	retired retiredTracks // unpublished tracks, for their counters (retired.go)

	// End-to-end encryption faults and the data-track relay's counts (encryption_faults.go,
	// data_track_relay.go).
	e2eeFaults     encryptionFaults
	dataTrackStats DataTrackStats
}

type Room struct {
	name         string
	sid          string
	created      time.Time
	participants map[string]*Participant // by identity
}

func NewServer(secret []byte) *Server {
	limits := defaultLimits()
	return &Server{
		secret: secret,
		cfg: Config{
			Protocol:          18,
			SubscriberPrimary: true,
			SifTrailer:        []byte("VKSIF"),
			DepartureTimeout:  20 * time.Second,
		},
		rooms:    map[string]*Room{},
		records:  map[string]*ClientRecord{},
		path404:  map[string]bool{},
		withhold: map[string]bool{},
		stats:    DataStats{ByKind: map[string]int{}},
		upgrader: websocket.Upgrader{
			ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10,
			HandshakeTimeout: limits.HandshakeTimeout,
			CheckOrigin:      func(*http.Request) bool { return true },
		},
		limits: limits,
		media:  newMediaSetup(),
	}
}

// SetLimits replaces the limits; call it before serving.
func (s *Server) SetLimits(l Limits) {
	s.limits = l
	s.upgrader.HandshakeTimeout = l.HandshakeTimeout
}

// ConfigureHTTP gives an HTTP server of the signalling or control endpoint the time-outs
// of the limits: a connection that does not finish its TLS handshake and request in time,
// or stays idle between requests, is closed.
func (s *Server) ConfigureHTTP(h *http.Server) {
	h.ReadHeaderTimeout = s.limits.HandshakeTimeout
	h.IdleTimeout = s.limits.IdleTimeout
}

func newID(prefix string) string {
	b := make([]byte, 6)
	if _, err := rand.Read(b); err != nil {
		panic(err)
	}
	return prefix + hex.EncodeToString(b)
}

func recordSize(r Record) int { return 64 + len(r.Kind) + len(r.Path) + len(r.Query) + len(r.Message) }

// record keeps r for identity; srv.mu is held. Its texts are copies: a record must not keep
// the request it came with (a join's path is part of its request line, which carries the
// initial offer).
func (s *Server) record(identity string, r Record) {
	r.Time = time.Now()
	r.Path, r.Query = strings.Clone(r.Path), strings.Clone(r.Query)
	cr := s.records[identity]
	if cr == nil {
		cr = &ClientRecord{}
		s.records[strings.Clone(identity)] = cr
	}
	cr.Records = append(cr.Records, r)
	cr.Bytes += recordSize(r)
	s.recordBytes += recordSize(r)
	for len(cr.Records) > 1 && (len(cr.Records) > s.limits.Records || cr.Bytes > s.limits.RecordBytes) {
		s.dropOldestRecord(identity, cr)
	}
	for s.recordBytes > s.limits.AllRecordBytes {
		oldest, of := "", (*ClientRecord)(nil)
		for id, c := range s.records {
			if of == nil || c.Records[0].Time.Before(of.Records[0].Time) {
				oldest, of = id, c
			}
		}
		if of == cr && len(cr.Records) == 1 {
			break // the record just made stays, whatever its size
		}
		s.dropOldestRecord(oldest, of)
	}
}

// dropOldestRecord lets the oldest record of identity go; an identity left without records
// goes from the map.
func (s *Server) dropOldestRecord(identity string, cr *ClientRecord) {
	cr.Bytes -= recordSize(cr.Records[0])
	s.recordBytes -= recordSize(cr.Records[0])
	cr.Records[0] = Record{}
	cr.Records = cr.Records[1:]
	cr.Dropped++
	if len(cr.Records) == 0 {
		delete(s.records, identity)
	}
}

// ServeHTTP serves both signalling paths.
func (s *Server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != PathSinglePC && r.URL.Path != PathDualPC {
		http.NotFound(w, r)
		return
	}
	s.mu.Lock()
	if s.path404[r.URL.Path] {
		s.mu.Unlock()
		http.NotFound(w, r)
		return
	}
	if s.refuse != 0 {
		status := s.refuse
		s.refuse = 0
		s.mu.Unlock()
		http.Error(w, http.StatusText(status), status)
		return
	}
	s.mu.Unlock()

	auth := r.Header.Get("Authorization")
	if !strings.HasPrefix(auth, "Bearer ") {
		http.Error(w, "missing access token", http.StatusUnauthorized)
		return
	}
	claims, err := VerifyToken(s.secret, strings.TrimPrefix(auth, "Bearer "))
	if err != nil {
		http.Error(w, "invalid access token", http.StatusUnauthorized)
		return
	}
	q := r.URL.Query()
	var offer *pb.SessionDescription
	if o := q.Get("offer"); o != "" {
		raw, err := b64.DecodeString(o)
		offer = &pb.SessionDescription{}
		if err != nil || proto.Unmarshal(raw, offer) != nil {
			http.Error(w, "bad initial offer", http.StatusBadRequest)
			return
		}
	}
	ws, err := s.upgrader.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	conn := newWsConn(ws, s.limits)
	if s.answerWithLeave(conn, claims, r.URL.Path, q) {
		return
	}
	singlePC := r.URL.Path == PathSinglePC
	if q.Get("reconnect") == "1" {
		s.resume(conn, claims, r.URL.Path, q)
	} else {
		s.join(conn, claims, singlePC, r.URL.Path, q, offer)
	}
}

// ---------------------------------------------------------------------------------------
// Outgoing responses

// outMsg is one encoded response. A response with a key replaces a waiting one with the
// same key (a newer record of the same participant), so a client that floods changes
// makes the others hold one record of it, never a backlog.
type outMsg struct {
	key string
	b   []byte
}

// outQueue holds responses in order, coalescing those with a key.
type outQueue struct {
	msgs  []outMsg
	bytes int
}

// push adds m; false when the queue is past either bound afterwards.
func (q *outQueue) push(m outMsg, maxCount, maxBytes int) bool {
	if m.key != "" {
		for i := range q.msgs {
			if q.msgs[i].key == m.key {
				q.bytes += len(m.b) - len(q.msgs[i].b)
				q.msgs[i].b = m.b
				return q.bytes <= maxBytes
			}
		}
	}
	q.msgs = append(q.msgs, m)
	q.bytes += len(m.b)
	return len(q.msgs) <= maxCount && q.bytes <= maxBytes
}

func (q *outQueue) take() []outMsg {
	msgs := q.msgs
	q.msgs, q.bytes = nil, 0
	return msgs
}

// ---------------------------------------------------------------------------------------
// WebSocket connection: one writer goroutine, one reader (the caller of readLoop).

type wsConn struct {
	ws     *websocket.Conn
	limits Limits

	mu       sync.Mutex
	queue    outQueue
	flushing bool        // close once the queue is written
	deadline *time.Timer // ... or at this, whatever is left

	wake chan struct{} // one token: the queue has something, or flushing began
	done chan struct{}
	once sync.Once
}

func newWsConn(ws *websocket.Conn, limits Limits) *wsConn {
	c := &wsConn{ws: ws, limits: limits, wake: make(chan struct{}, 1), done: make(chan struct{})}
	ws.SetReadLimit(limits.MaxMessage)
	// A ping of the WebSocket itself also shows the client is there.
	ws.SetPingHandler(func(data string) error {
		_ = ws.SetReadDeadline(time.Now().Add(limits.IdleTimeout))
		err := ws.WriteControl(websocket.PongMessage, []byte(data), time.Now().Add(time.Second))
		if err == websocket.ErrCloseSent {
			return nil
		}
		return err
	})
	go c.writeLoop()
	return c
}

func (c *wsConn) writeLoop() {
	for {
		select {
		case <-c.wake:
		case <-c.done:
			return
		}
		for {
			c.mu.Lock()
			msgs := c.queue.take()
			flushing := c.flushing
			c.mu.Unlock()
			if len(msgs) == 0 {
				if flushing {
					// The last bytes reach the client before the socket goes.
					time.Sleep(20 * time.Millisecond)
					c.close()
					return
				}
				break
			}
			for _, m := range msgs {
				_ = c.ws.SetWriteDeadline(time.Now().Add(10 * time.Second))
				if err := c.ws.WriteMessage(websocket.BinaryMessage, m.b); err != nil {
					c.close()
					return
				}
			}
		}
	}
}

func (c *wsConn) signal() {
	select {
	case c.wake <- struct{}{}:
	default:
	}
}

// send queues one response. A client that lets more pile up than the limits allow is a
// slow reader: its socket is closed rather than the server buffering for it.
func (c *wsConn) send(m outMsg) {
	c.mu.Lock()
	ok := c.queue.push(m, c.limits.SendQueue, c.limits.SendQueueBytes)
	c.mu.Unlock()
	if !ok {
		log.Printf("signalling socket: the client does not read its responses; closing it")
		c.close()
		return
	}
	c.signal()
}

// queued is the number of responses waiting to be written.
func (c *wsConn) queued() int {
	c.mu.Lock()
	defer c.mu.Unlock()
	return len(c.queue.msgs)
}

// closeAfterFlush writes what is queued, then closes; within two seconds either way.
func (c *wsConn) closeAfterFlush() {
	c.mu.Lock()
	c.flushing = true
	if c.deadline == nil {
		c.deadline = time.AfterFunc(2*time.Second, c.close)
	}
	c.mu.Unlock()
	c.signal()
}

func (c *wsConn) close() {
	c.once.Do(func() {
		close(c.done)
		_ = c.ws.Close()
		c.mu.Lock()
		c.queue.take()
		// A pending deadline would keep the socket and its buffers for its two seconds.
		if c.deadline != nil {
			c.deadline.Stop()
		}
		c.mu.Unlock()
	})
}

// read returns the next message; a client silent for longer than the idle time-out is
// gone.
func (c *wsConn) read() ([]byte, error) {
	_ = c.ws.SetReadDeadline(time.Now().Add(c.limits.IdleTimeout))
	_, data, err := c.ws.ReadMessage()
	return data, err
}

// ---------------------------------------------------------------------------------------
// Join, resume, leave

func (s *Server) roomFor(name string) *Room {
	rm := s.rooms[name]
	if rm == nil {
		rm = &Room{name: name, sid: newID("RM_"), created: time.Now(), participants: map[string]*Participant{}}
		s.rooms[name] = rm
	}
	return rm
}

func queryInt(q map[string][]string, key string, def int) int {
	if v, ok := q[key]; ok && len(v) > 0 {
		if n, err := strconv.Atoi(v[0]); err == nil {
			return n
		}
	}
	return def
}

func redactedQuery(q map[string][]string) string {
	parts := []string{}
	for k, vs := range q {
		if k == "access_token" || k == "token" {
			continue
		}
		for _, v := range vs {
			if k == "offer" {
				v = "(" + strconv.Itoa(len(v)) + " bytes)"
			}
			parts = append(parts, k+"="+v)
		}
	}
	return strings.Join(parts, "&")
}

func (s *Server) join(conn *wsConn, c Claims, singlePC bool, path string, q map[string][]string, offer *pb.SessionDescription) {
	s.mu.Lock()
	cfg := s.cfg
	rm := s.roomFor(c.Room)
	old := rm.participants[c.Identity]
	clientProtocol := queryInt(q, "protocol", int(cfg.Protocol))
	p := &Participant{
		srv: s, room: rm, sid: newID("PA_"), identity: c.Identity, name: c.Name,
		state: pb.ParticipantInfo_JOINED, joinedAt: time.Now().UnixMilli(), singlePC: singlePC,
		clientProtocol: int32(clientProtocol), conn: conn,
		autoSubscribe: queryInt(q, "auto_subscribe", 1) != 0,
		downs:         map[string]*DownTrack{},
	}
	p.negotiatedDC = singlePC && min32(cfg.Protocol, int32(clientProtocol)) >= 18
	p.relayed = s.faults.isRelayed(c.Identity)
	if p.relayed {
		p.relays.impair = s.faults.impairmentOf(c.Identity)
	}
	rm.participants[c.Identity] = p
	s.record(c.Identity, Record{Kind: "join", Path: path, Query: redactedQuery(q)})
	jr := &pb.JoinResponse{
		Room:                s.roomInfoLocked(rm),
		Participant:         p.infoLocked(),
		ServerVersion:       "vokari-test-media-server",
		SubscriberPrimary:   cfg.SubscriberPrimary && !singlePC,
		ServerInfo:          &pb.ServerInfo{Version: "1.0.0", Protocol: cfg.Protocol, Region: "local", NodeId: "node-1"},
		PingTimeout:         20,
		PingInterval:        5,
		SifTrailer:          append([]byte(nil), cfg.SifTrailer...),
		FastPublish:         cfg.FastPublish,
		IceServers:          cfg.iceServers(),
		ClientConfiguration: cfg.clientConfig(),
	}
	if cfg.OmitParticipant {
		jr.Participant = nil
	}
	others := []*Participant{}
	for _, o := range rm.participants {
		if o != p && o != old {
			jr.OtherParticipants = append(jr.OtherParticipants, o.infoLocked())
			others = append(others, o)
		}
	}
	// The join response is the first thing on the socket.
	b, _ := proto.Marshal(&pb.SignalResponse{Message: &pb.SignalResponse_Join{Join: jr}})
	conn.send(outMsg{b: b})
	s.mu.Unlock()

	if old != nil && !cfg.Announce.RejoinFirst {
		old.sendLeave(pb.DisconnectReason_DUPLICATE_IDENTITY, pb.LeaveRequest_DISCONNECT, false)
		s.removeParticipant(old)
	}
	p.broadcastUpdate()
	if old != nil && cfg.Announce.RejoinFirst {
		old.sendLeave(pb.DisconnectReason_DUPLICATE_IDENTITY, pb.LeaveRequest_DISCONNECT, false)
		s.removeParticipant(old)
	}
	if err := p.setupMedia(); err != nil {
		if err != errGone { // else replaced by a rejoin meanwhile, and closed with its socket
			log.Printf("participant %s: media set-up failed: %v", p.sid, err)
		}
		conn.close()
		s.removeParticipant(p)
		return
	}
	// What the others already publish reaches the newcomer.
	for _, o := range others {
		for _, pt := range o.publishedTracks() {
			pt.addSubscriber(p)
		}
	}
	if singlePC {
		if offer != nil {
			p.handleOffer(offer)
		}
	} else {
		p.negotiateSubscriber()
	}
	p.readLoop(conn)
}

func (s *Server) resume(conn *wsConn, c Claims, path string, q map[string][]string) {
	s.mu.Lock()
	rm := s.rooms[c.Room]
	var p *Participant
	if rm != nil {
		p = rm.participants[c.Identity]
	}
	s.record(c.Identity, Record{Kind: "resume", Path: path, Query: redactedQuery(q)})
	if p == nil || p.gone || p.heldLost {
		s.mu.Unlock()
		// Nothing to resume (or more was missed than was held): ask for a full
		// reconnection.
		if p != nil {
			s.removeParticipant(p)
		}
		b, _ := proto.Marshal(&pb.SignalResponse{Message: &pb.SignalResponse_Leave{Leave: &pb.LeaveRequest{
			CanReconnect: true, Reason: pb.DisconnectReason_STATE_MISMATCH, Action: pb.LeaveRequest_RECONNECT}}})
		conn.send(outMsg{b: b})
		conn.closeAfterFlush()
		return
	}
	oldConn := p.conn
	if p.departTimer != nil {
		p.departTimer.Stop()
		p.departTimer = nil
	}
	p.conn = conn
	rr := &pb.ReconnectResponse{
		ServerInfo:          &pb.ServerInfo{Version: "1.0.0", Protocol: s.cfg.Protocol, Region: "local", NodeId: "node-1"},
		LastMessageSeq:      s.faults.resumeLastSeq(p.identity, p.lastSeq),
		IceServers:          s.cfg.iceServers(),
		ClientConfiguration: s.cfg.clientConfig(),
	}
	b, _ := proto.Marshal(&pb.SignalResponse{Message: &pb.SignalResponse_Reconnect{Reconnect: rr}})
	conn.send(outMsg{b: b})
	for _, m := range p.held.take() {
		conn.send(m)
	}
	// After a resume the client hears the whole participant list again and treats anyone
	// missing from it as gone.
	others := []*pb.ParticipantInfo{}
	for _, o := range rm.participants {
		if o != p && !o.gone && !s.cfg.Announce.OmitFromResume[o.identity] {
			others = append(others, o.infoLocked())
		}
	}
	ub, _ := proto.Marshal(&pb.SignalResponse{Message: &pb.SignalResponse_Update{Update: &pb.ParticipantUpdate{Participants: others}}})
	conn.send(outMsg{b: ub})
	s.mu.Unlock()
	if oldConn != nil {
		oldConn.close()
	}
	p.restartSubscriberIfDown()
	p.readLoop(conn)
}

// removeParticipant takes a participant out of its room, tells the others, and closes its
// peer connections and socket.
func (s *Server) removeParticipant(p *Participant) {
	s.mu.Lock()
	if p.gone {
		s.mu.Unlock()
		return
	}
	p.gone = true
	p.state = pb.ParticipantInfo_DISCONNECTED
	if p.departTimer != nil {
		p.departTimer.Stop()
		p.departTimer = nil
	}
	if p.room.participants[p.identity] == p {
		delete(p.room.participants, p.identity)
	}
	if len(p.room.participants) == 0 && s.rooms[p.room.name] == p.room {
		delete(s.rooms, p.room.name)
		s.releaseDue = true
	}
	s.removing++
	p.held.take()
	p.broadcastLocked(p.updateKey(), &pb.SignalResponse{Message: &pb.SignalResponse_Update{Update: &pb.ParticipantUpdate{
		Participants: []*pb.ParticipantInfo{p.infoLocked()}}}})
	// Its tracks hold its publisher connection.
	tracks := p.tracks
	p.tracks = nil
	conn := p.conn
	s.mu.Unlock()

	for _, pt := range tracks {
		pt.close()
	}
	p.closeMedia()
	if conn != nil {
		conn.closeAfterFlush()
	}
	// Its connections' memory is free once the goroutines reading from them have ended, and
	// its socket's once the socket is closed (within closeAfterFlush's two seconds).
	go func() {
		if !p.media.loops.wait(loopsEndLimit) {
			log.Printf("participant %s: its connections' readers still run %v after their close", p.sid, loopsEndLimit)
		}
		if conn != nil {
			<-conn.done
		}
		s.removed()
	}()
}

// How long a removal waits for the goroutines that read from the closed connections (they
// end within milliseconds) before it counts as done all the same.
const loopsEndLimit = 10 * time.Second

// removed ends the count of a removal; the last one of those under way once a room has
// emptied gives the memory back. (Released before the others removed with it had closed
// their connections, the room's buffers stayed in memory.)
func (s *Server) removed() {
	s.mu.Lock()
	s.removing--
	release := s.removing == 0 && s.releaseDue
	if release {
		s.releaseDue = false
	}
	s.mu.Unlock()
	if release {
		s.giveBackMemory()
	}
}

// giveBackMemory returns the memory of what was freed to the system at once (a room's
// connections hold megabytes of buffers, which the runtime would otherwise keep for
// minutes), once at a time: rooms that empty meanwhile are covered by the next run.
//
// Two collections: the media library keeps packet buffers in pools (the retransmission
// buffers of every sending connection above all), and a pool hands what it holds to its
// victim cache at one collection and lets it go only at the next, whether or not the pool
// itself is still in use. After one collection alone, those buffers of the room stayed in
// the heap until the idle server's next collection, two minutes later.
func (s *Server) giveBackMemory() {
	if !s.freeing.CompareAndSwap(false, true) {
		s.freeAgain.Store(true)
		return
	}
	go func() {
		for {
			s.freeAgain.Store(false)
			runtime.GC()
			debug.FreeOSMemory()
			s.releases.Add(1)
			if s.freeAgain.Load() {
				continue
			}
			s.freeing.Store(false)
			// A room that emptied between the check and the release runs it once more.
			if !s.freeAgain.Load() || !s.freeing.CompareAndSwap(false, true) {
				return
			}
		}
	}()
}

func (s *Server) roomInfoLocked(rm *Room) *pb.Room {
	n, pubs := 0, 0
	for _, p := range rm.participants {
		n++
		if len(p.tracks) > 0 {
			pubs++
		}
	}
	return &pb.Room{
		Sid: rm.sid, Name: rm.name, CreationTimeMs: rm.created.UnixMilli(),
		EmptyTimeout: 300, DepartureTimeout: 20, MaxParticipants: 0,
		NumParticipants: uint32(n), NumPublishers: uint32(pubs),
	}
}

func min32(a, b int32) int32 {
	if a < b {
		return a
	}
	return b
}

// findParticipant looks an identity up in one room, or in every room when room is empty.
func (s *Server) findParticipant(room, identity string) *Participant {
	s.mu.Lock()
	defer s.mu.Unlock()
	for name, rm := range s.rooms {
		if room != "" && name != room {
			continue
		}
		if p := rm.participants[identity]; p != nil {
			return p
		}
	}
	return nil
}

func requestKind(req *pb.SignalRequest) string {
	m := req.ProtoReflect()
	od := m.Descriptor().Oneofs().ByName("message")
	if fd := m.WhichOneof(od); fd != nil {
		return string(fd.Name())
	}
	return "empty"
}

func toJSON(m proto.Message) string {
	b, err := protojson.MarshalOptions{UseProtoNames: true}.Marshal(m)
	if err != nil {
		return ""
	}
	return string(b)
}
