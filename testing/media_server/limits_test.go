package main

// Hostile clients: what one client can make the server hold stays bounded, and the honest
// clients of the same room are served meanwhile. Each probe is short and loopback only;
// the bounds are lowered so that a few megabytes show what gigabytes would.

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"net/http"
	"os"
	"runtime"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/pion/transport/v2"
	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

// rawClient is a bare signalling socket: no peer connections, and it reads only when the
// test does.
type rawClient struct {
	t  testing.TB
	id string
	ws *websocket.Conn
}

func (e *testEnv) rawJoin(path, room string, c byte) *rawClient {
	e.t.Helper()
	id := identity(c)
	ws, status, err := e.dial(path, MintToken(testSecret, Claims{Room: room, Identity: id}), nil)
	if err != nil {
		e.t.Fatalf("join of %c: %d %v", c, status, err)
	}
	e.t.Cleanup(func() { ws.Close() })
	rc := &rawClient{t: e.t, id: id, ws: ws}
	if rc.next(func(r *pb.SignalResponse) bool { return true }).GetJoin() == nil {
		e.t.Fatalf("%c: the first response is not the join response", c)
	}
	return rc
}

func (rc *rawClient) send(r *pb.SignalRequest) error {
	b, _ := proto.Marshal(r)
	return rc.ws.WriteMessage(websocket.BinaryMessage, b)
}

func (rc *rawClient) mustSend(r *pb.SignalRequest) {
	rc.t.Helper()
	if err := rc.send(r); err != nil {
		rc.t.Fatalf("send: %v", err)
	}
}

// next reads until a response satisfies pred; it fails the test on an error or after
// waitLimit.
func (rc *rawClient) next(pred func(*pb.SignalResponse) bool) *pb.SignalResponse {
	rc.t.Helper()
	_ = rc.ws.SetReadDeadline(time.Now().Add(waitLimit))
	for {
		_, data, err := rc.ws.ReadMessage()
		if err != nil {
			rc.t.Fatalf("read: %v", err)
		}
		r := &pb.SignalResponse{}
		if proto.Unmarshal(data, r) == nil && pred(r) {
			return r
		}
	}
}

// served: a ping is answered.
func (rc *rawClient) served() {
	rc.t.Helper()
	stamp := time.Now().UnixNano()
	rc.mustSend(&pb.SignalRequest{Message: &pb.SignalRequest_Ping{Ping: &pb.Ping{Timestamp: stamp}}})
	rc.next(func(r *pb.SignalResponse) bool { return r.GetPongResp().GetLastPingTimestamp() == stamp })
}

// closedByServer waits until the server ends the socket; it returns the read error.
func (rc *rawClient) closedByServer() error {
	rc.t.Helper()
	_ = rc.ws.SetReadDeadline(time.Now().Add(waitLimit))
	for {
		if _, _, err := rc.ws.ReadMessage(); err != nil {
			var ne net.Error
			if errors.As(err, &ne) && ne.Timeout() {
				rc.t.Fatal("the server kept the socket open")
			}
			return err
		}
	}
}

func (e *testEnv) connected(id string) bool {
	st := e.participantState(id)
	return st != nil && st.Connected
}

func heapAllocated() uint64 {
	var ms runtime.MemStats
	runtime.ReadMemStats(&ms)
	return ms.TotalAlloc
}

// An oversized message ends its sender's connection without the server reading it into
// memory; the others go on.
func TestOversizedMessage(t *testing.T) {
	e := newEnvWith(t, func(l *Limits) { l.MaxMessage = 64 << 10 })
	a := e.rawJoin(PathDualPC, "r1", 'a')
	f := e.rawJoin(PathDualPC, "r1", 'f')

	huge := make([]byte, 32<<20)
	before := heapAllocated()
	_ = f.ws.WriteMessage(websocket.BinaryMessage, huge) // fails once the server has closed
	f.closedByServer()
	if grown := heapAllocated() - before; grown > 8<<20 {
		t.Errorf("the server allocated %d bytes for a refused message", grown)
	}
	waitUntil(t, "flooder's socket down", func() bool { return !e.connected(f.id) })
	a.served()
}

// A client flooding changes of its record makes each other client hold one record of it,
// not a backlog: a client that reads nothing for the length of the flood stays connected
// and then gets the newest record.
func TestUpdateFloodCoalesces(t *testing.T) {
	e := newEnvWith(t, func(l *Limits) { l.SendQueue = 64 })
	a := e.rawJoin(PathDualPC, "r1", 'a')
	f := e.rawJoin(PathDualPC, "r1", 'f')
	// A long name makes every record of F large: without coalescing, the flood below is
	// more than the socket buffers take.
	f.mustSend(&pb.SignalRequest{Message: &pb.SignalRequest_AddTrack{AddTrack: &pb.AddTrackRequest{
		Cid: "c", Name: strings.Repeat("n", 15<<10), Type: pb.TrackType_AUDIO}}})
	sid := f.next(func(r *pb.SignalResponse) bool { return r.GetTrackPublished() != nil }).GetTrackPublished().Track.Sid

	const toggles = 1001 // odd: the last one mutes
	for i := 0; i < toggles; i++ {
		f.mustSend(&pb.SignalRequest{Message: &pb.SignalRequest_Mute{Mute: &pb.MuteTrackRequest{Sid: sid, Muted: i%2 == 0}}})
	}
	f.served() // every toggle has been handled
	st := e.participantState(a.id)
	if st == nil || !st.Connected {
		t.Fatal("the honest client was disconnected by another's flood")
	}
	if st.Queued > 4 {
		t.Errorf("%d responses held for the honest client", st.Queued)
	}
	a.next(func(r *pb.SignalResponse) bool {
		for _, p := range r.GetUpdate().GetParticipants() {
			if p.Identity == f.id && len(p.Tracks) == 1 && p.Tracks[0].Muted {
				return true
			}
		}
		return false
	})
	a.served()
}

// A client that does not read is closed once its responses pass the bounds, and the
// others are served meanwhile.
func TestSlowReaderIsClosed(t *testing.T) {
	e := newEnvWith(t, func(l *Limits) { l.SendQueueBytes = 2 << 20 })
	a := e.rawJoin(PathDualPC, "r1", 'a')
	s := e.rawJoin(PathDualPC, "r1", 'e')
	push := fmt.Sprintf(`{"room_update":{"room":{"metadata":%q}}}`, strings.Repeat("m", 512<<10))
	// 20 MiB in all: more than the socket buffers and the queue together.
	for i := 0; i < 40 && e.connected(s.id); i++ {
		e.mustCommand("/send", map[string]any{"identity": s.id, "response": json.RawMessage(push)})
		a.served()
	}
	waitUntil(t, "slow reader closed", func() bool { return !e.connected(s.id) })
	a.served()
}

// What a client can make the server keep for it: requests recorded, candidates, tracks,
// data tracks and responses held while its socket is down.
func TestPerClientBounds(t *testing.T) {
	e := newEnvWith(t, func(l *Limits) {
		l.Records, l.Candidates, l.Tracks, l.DataTracks = 50, 10, 2, 2
		l.HeldResponses = 5
	})
	f := e.rawJoin(PathDualPC, "r1", 'f')
	for i := 0; i < 300; i++ {
		cand := fmt.Sprintf(`{"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 %d typ host"}`, 10000+i)
		f.mustSend(&pb.SignalRequest{Message: &pb.SignalRequest_Trickle{Trickle: &pb.TrickleRequest{CandidateInit: cand}}})
	}
	f.served()
	if st := e.participantState(f.id); st.Candidates != 10 {
		t.Errorf("%d candidates kept, want the newest 10", st.Candidates)
	}
	recs := records(t, e, f.id)
	if len(recs) != 50 || recs[len(recs)-1].Kind != "ping" {
		t.Errorf("%d records kept (last %+v), want the newest 50", len(recs), recs[len(recs)-1])
	}
	resp, err := http.Get(e.control.URL + "/records?identity=" + f.id)
	if err != nil {
		t.Fatal(err)
	}
	var dropped struct{ Dropped int }
	err = json.NewDecoder(resp.Body).Decode(&dropped)
	resp.Body.Close()
	if err != nil || dropped.Dropped != 302-50 { // the join, 300 candidates, the ping
		t.Errorf("dropped count %d (%v)", dropped.Dropped, err)
	}

	// Tracks and data tracks past the bounds of number and size are refused as such.
	big := &pb.AddTrackRequest{Cid: "big", Name: strings.Repeat("n", 20<<10)}
	f.mustSend(&pb.SignalRequest{RequestId: 9, Message: &pb.SignalRequest_AddTrack{AddTrack: big}})
	for i := 0; i < 3; i++ {
		f.mustSend(&pb.SignalRequest{RequestId: uint32(10 + i), Message: &pb.SignalRequest_AddTrack{AddTrack: &pb.AddTrackRequest{
			Cid: fmt.Sprint("c", i), Name: "voz"}}})
		f.mustSend(&pb.SignalRequest{RequestId: uint32(20 + i), Message: &pb.SignalRequest_PublishDataTrack{
			PublishDataTrack: &pb.PublishDataTrackRequest{PubHandle: uint32(1 + i), Name: fmt.Sprint("d", i)}}})
	}
	refused := map[uint32]bool{}
	f.next(func(r *pb.SignalResponse) bool {
		if rr := r.GetRequestResponse(); rr.GetReason() == pb.RequestResponse_LIMIT_EXCEEDED {
			refused[rr.RequestId] = true
		}
		return len(refused) == 3
	})
	if !refused[9] || !refused[12] || !refused[22] {
		t.Errorf("refused %v, want 9, 12 and 22", refused)
	}
	if st := e.participantState(f.id); len(st.Tracks) != 2 {
		t.Errorf("%d tracks published, want 2", len(st.Tracks))
	}

	// Held while the socket is down: past the bound, a resume is refused and the client
	// asked to join again, instead of resuming with responses missing.
	e.mustCommand("/drop", map[string]any{"identity": f.id})
	waitUntil(t, "socket down", func() bool { return !e.connected(f.id) })
	for i := 0; i < 6; i++ {
		e.mustCommand("/send", map[string]any{"identity": f.id, "response": json.RawMessage(`{"refresh_token":"t"}`)})
	}
	if st := e.participantState(f.id); st.Held != 0 {
		t.Errorf("%d responses held past the bound", st.Held)
	}
	ws, _, err := e.dial(PathDualPC, MintToken(testSecret, Claims{Room: "r1", Identity: f.id}),
		map[string][]string{"reconnect": {"1"}})
	if err != nil {
		t.Fatal(err)
	}
	defer ws.Close()
	r := (&rawClient{t: t, ws: ws}).next(func(*pb.SignalResponse) bool { return true })
	if r.GetLeave().GetAction() != pb.LeaveRequest_RECONNECT {
		t.Errorf("resume after lost responses answered with %v", r)
	}
}

// A room goes when its last participant does.
func TestEmptyRoomIsDeleted(t *testing.T) {
	e := newEnv(t)
	a := e.rawJoin(PathDualPC, "sala-vacia", 'a')
	if len(e.state().Rooms) != 1 {
		t.Fatal("no room after the join")
	}
	a.mustSend(&pb.SignalRequest{Message: &pb.SignalRequest_Leave{Leave: &pb.LeaveRequest{}}})
	waitUntil(t, "room deleted", func() bool { return len(e.state().Rooms) == 0 })
}

// udpSockets counts the UDP sockets this process holds: its descriptors that name a
// socket listed in its network namespace's UDP table.
func udpSockets(t *testing.T) int {
	t.Helper()
	inodes := map[string]bool{}
	for _, table := range []string{"/proc/self/net/udp", "/proc/self/net/udp6"} {
		b, err := os.ReadFile(table)
		if err != nil {
			continue
		}
		for _, line := range strings.Split(string(b), "\n")[1:] {
			if f := strings.Fields(line); len(f) > 9 {
				inodes[f[9]] = true
			}
		}
	}
	fds, err := os.ReadDir("/proc/self/fd")
	if err != nil {
		t.Fatal(err)
	}
	n := 0
	for _, fd := range fds {
		link, err := os.Readlink("/proc/self/fd/" + fd.Name())
		if err == nil && strings.HasPrefix(link, "socket:[") && inodes[strings.TrimSuffix(strings.TrimPrefix(link, "socket:["), "]")] {
			n++
		}
	}
	return n
}

// slowListenNet opens each UDP socket only after a pause, as a loaded machine may: a
// connection closed meanwhile is closed while its agent still gathers candidates, and the
// socket that then arrives belongs to a candidate the closed agent no longer takes.
type slowListenNet struct {
	transport.Net
	pause time.Duration
}

func (n slowListenNet) ListenUDP(network string, laddr *net.UDPAddr) (transport.UDPConn, error) {
	time.Sleep(n.pause)
	return n.Net.ListenUDP(network, laddr)
}

// Quick rejoins of one identity on the older path: every peer connection made for a
// replaced participant is closed, also when the replacement came before its media was
// set up, and so is every UDP socket its connections opened, also one that gathering
// opened after the close. Each rejoin comes once the previous join is answered; every
// tenth waits for the subscriber offer too, so that the replaced connection is closed
// while it gathers.
func TestQuickRejoinsLeaveNoConnections(t *testing.T) {
	e := newEnv(t)
	e.srv.media.net = slowListenNet{Net: e.srv.media.net, pause: 20 * time.Millisecond}
	before := udpSockets(t)
	tok := MintToken(testSecret, Claims{Room: "r1", Identity: identity('b')})
	var last *websocket.Conn
	for i := 0; i < 300; i++ {
		ws, status, err := e.dial(PathDualPC, tok, nil)
		if err != nil {
			t.Fatalf("rejoin %d: %d %v", i, status, err)
		}
		defer ws.Close()
		last = ws
		// Its join response first: the server has taken this join before the next one.
		rc := &rawClient{t: t, ws: ws}
		rc.next(func(r *pb.SignalResponse) bool { return r.GetJoin() != nil })
		if i%10 == 0 {
			rc.next(func(r *pb.SignalResponse) bool { return r.GetOffer() != nil })
		}
	}
	(&rawClient{t: t, ws: last}).mustSend(&pb.SignalRequest{Message: &pb.SignalRequest_Leave{Leave: &pb.LeaveRequest{}}})
	waitUntil(t, "participant gone", func() bool { return len(e.state().Rooms) == 0 })
	deadline := time.Now().Add(5 * time.Second)
	for e.state().PeerConnections != 0 && time.Now().Before(deadline) {
		time.Sleep(20 * time.Millisecond)
	}
	if n := e.state().PeerConnections; n != 0 {
		t.Fatalf("%d peer connections left open", n)
	}
	deadline = time.Now().Add(10 * time.Second)
	for udpSockets(t) > before && time.Now().Before(deadline) {
		time.Sleep(50 * time.Millisecond)
	}
	if n := udpSockets(t) - before; n > 0 {
		t.Fatalf("%d UDP sockets left open", n)
	}
}

// A connection that does not finish its upgrade request in time, and a socket that says
// nothing for the idle time, are closed; a client that pings stays.
func TestHandshakeAndIdleTimeouts(t *testing.T) {
	// The idle time-out is many times the pinging client's interval (100 ms), so only a
	// stall of seconds could end it: a busy machine does not take the wrong client.
	e := newEnvWith(t, func(l *Limits) {
		l.HandshakeTimeout = 300 * time.Millisecond
		l.IdleTimeout = 3 * time.Second
	})
	addr := strings.TrimPrefix(e.signal.URL, "http://")
	for name, prefix := range map[string]string{"nothing sent": "", "half a request": "GET /signal HTTP/1.1\r\nHost: x\r\n"} {
		c, err := net.Dial("tcp", addr)
		if err != nil {
			t.Fatal(err)
		}
		_, _ = c.Write([]byte(prefix))
		_ = c.SetReadDeadline(time.Now().Add(5 * time.Second))
		_, err = bufio.NewReader(c).ReadByte()
		var ne net.Error
		if errors.As(err, &ne) && ne.Timeout() {
			t.Errorf("%s: the connection stayed open", name)
		}
		c.Close()
	}

	joined := time.Now()
	silent := e.rawJoin(PathDualPC, "r1", 'e')
	pinging := e.rawJoin(PathDualPC, "r1", 'd')
	// The other client pings until the server has let the silent one go, and for one more
	// time-out after that.
	start := time.Now()
	var silentGone time.Time
	for silentGone.IsZero() || time.Since(silentGone) < 3*time.Second {
		if time.Since(start) > waitLimit {
			t.Fatalf("the silent client was still connected after %v", time.Since(start))
		}
		pinging.served()
		if silentGone.IsZero() && !e.connected(silent.id) {
			silentGone = time.Now()
		}
		time.Sleep(100 * time.Millisecond)
	}
	if err := silent.closedByServer(); err == nil {
		t.Error("silent socket not closed")
	}
	if !e.connected(pinging.id) {
		t.Error("the idle time-out took the client that kept pinging")
	}
	// Its last message (the join) came after `joined`: no sooner than a whole time-out later.
	if gone := silentGone.Sub(joined); gone < 3*time.Second {
		t.Errorf("the silent client was let go %v after it joined, before its time-out", gone)
	}
}

// A client that falls behind holds a sender whose own packets pile up for it back for one
// wait at most: counted from the last packet it took, and from the moment its outbox passed
// its bound, whichever is longer. One that has taken nothing for a whole wait holds nobody;
// one that still takes a packet now and then (slower than the room sends) holds nobody once
// it has been behind for a whole wait; two that fell behind together cost one wait, not one
// each; and a sender with little of its own waiting there is not held at all, however full
// others made it (a chat line does not wait behind someone else's file to a client that
// stopped reading).
func TestAClientThatFallsBehindHoldsSendersBackOneWaitAtMost(t *testing.T) {
	const wait = time.Minute // the test fails long before a sender would be let go by it
	sender, other := &Participant{}, &Participant{}
	type recipient struct {
		idle, behind time.Duration
		from         *Participant // whose packets fill its outbox
	}
	behind := func(r recipient) *Participant {
		p := &Participant{}
		o := &p.media.out[pb.DataPacket_RELIABLE]
		if r.from == nil {
			r.from = sender
		}
		o.queue = []outboxEntry{{make([]byte, outboxMax+1), r.from}, {make([]byte, 100), sender}}
		o.bytes = outboxMax + 101
		o.bySender = map[*Participant]int{r.from: outboxMax + 1}
		o.bySender[sender] += 100
		o.since = time.Now().Add(-r.idle)
		o.behind = time.Now().Add(-r.behind)
		return p
	}
	for _, c := range []struct {
		name       string
		recipients []recipient
	}{
		{"idle for a whole wait", []recipient{{idle: wait}}},
		{"two idle for nearly a wait", []recipient{{idle: wait - time.Second}, {idle: wait - time.Second}}},
		{"one idle for nearly a wait, one for long", []recipient{{idle: wait - time.Second}, {idle: time.Hour}}},
		{"taking packets, behind for a whole wait", []recipient{{idle: 0, behind: wait}}},
		{"two taking packets, behind for nearly a wait", []recipient{{behind: wait - time.Second}, {behind: wait - time.Second}}},
		{"idle, filled by another sender", []recipient{{from: other}}},
	} {
		recipients := []*Participant{}
		for _, r := range c.recipients {
			recipients = append(recipients, behind(r))
		}
		done := make(chan time.Duration, 1)
		go func() {
			began := time.Now()
			waitForRecipients(sender, pb.DataPacket_RELIABLE, recipients, wait)
			done <- time.Since(began)
		}()
		select {
		case took := <-done:
			t.Logf("%s: the sender waited %v", c.name, took)
		case <-time.After(wait / 2):
			t.Errorf("%s: the sender is still held after %v", c.name, wait/2)
		}
	}
}

// A client that takes no data in holds no sender back past one wait, and what waits for it
// is kept (it may be only frozen for a while) up to a bound: past that it is asked to join
// again and let go, rather than left with a gap in its reliable stream. A client that reads
// meanwhile gets every packet, in order.
func TestAClientThatStopsReadingIsLetGoPastWhatIsKeptForIt(t *testing.T) {
	const kept = 4 << 20
	e := newEnvWith(t, func(l *Limits) {
		l.OutboxWait = 2 * time.Second
		l.OutboxKept = kept
	})
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	c := e.connect('c', true, 18)
	// B's channel stops being read: its association's window closes once its receive
	// buffer is full, and nothing it is sent is acknowledged from then on.
	release := make(chan struct{})
	t.Cleanup(func() { close(release) })
	b.dc[labelReliable].OnMessage(func(webrtc.DataChannelMessage) { <-release })

	// The watcher reads the server's state with the test's own Fatal: it must have ended
	// before the test does, even when the test fails early, or its next read panics the
	// whole test program.
	stop := make(chan struct{})
	most := make(chan int, 1)
	watching := true
	stopWatching := func() int {
		if !watching {
			return 0
		}
		watching = false
		close(stop)
		return <-most
	}
	defer stopWatching()
	go func() {
		m := 0
		// Also when a failed read ends this goroutine.
		defer func() { most <- m }()
		for {
			select {
			case <-stop:
				return
			case <-time.After(20 * time.Millisecond):
			}
			if st := e.participantState(b.id); st != nil && st.Outbox > m {
				m = st.Outbox
			}
		}
	}()
	const packets, size = 240, 32 << 10 // 7.5 MiB: past the window, the outbox and what is kept
	a.sendNumbered(packets, size)
	// Seconds on a quiet machine (the one wait for B, then the window), much more under the
	// race detector on a busy one: what is timed is C's progress. Held for B beyond its one
	// wait, C would get nothing more for far longer than the 2 s wait.
	waitProgress(t, "packets at C", 30*time.Second, 10*time.Minute, func() int { return len(c.dataPackets()) }, packets)
	b.waitResponse("B asked to join again", func(r *pb.SignalResponse) bool {
		return r.GetLeave().GetAction() == pb.LeaveRequest_RECONNECT
	})
	waitUntil(t, "B gone at A", func() bool { return a.hasUpdate(b.sid(), pb.ParticipantInfo_DISCONNECTED, nil) })
	if m := stopWatching(); m > kept {
		t.Errorf("%d bytes waited for a client that reads nothing, bound %d", m, kept)
	}
	for i, p := range c.dataPackets() {
		if p.Sequence != uint32(i+1) || len(p.GetUser().Payload) != size || p.GetUser().Payload[0] != byte(i+1) {
			t.Fatalf("packet %d at C: sequence %d, %d bytes", i, p.Sequence, len(p.GetUser().Payload))
		}
	}
	if st := e.participantState(c.id); st.OutboxDrops != 0 {
		t.Errorf("%d packets dropped for a client that reads", st.OutboxDrops)
	}
}

// A client that stopped reading holds back only those whose own packets pile up for it: a
// file's sender waits for it (here for the whole of a long wait), while a line from someone
// else to everyone, the stopped client included, reaches the others meanwhile, however
// full the stopped client's outbox. (Every sender to a client whose outbox was full waited
// for it: a chat line behind someone else's file for a whole wait.)
func TestAClientThatStopsReadingHoldsBackOnlyWhatPilesUpForIt(t *testing.T) {
	e := newEnvWith(t, func(l *Limits) { l.OutboxWait = 10 * time.Minute })
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	c := e.connect('c', true, 18)
	d := e.connect('d', true, 18)
	release := make(chan struct{})
	t.Cleanup(func() { close(release) })
	b.dc[labelReliable].OnMessage(func(webrtc.DataChannelMessage) { <-release })

	// B's outbox past its bound by more than B's window (1 MiB) can take: what the server
	// hands B itself (no sender waits for it).
	const size = 32 << 10
	filler := fmt.Sprintf(`{"user":{"payload":%q}}`, base64.StdEncoding.EncodeToString(make([]byte, size)))
	for i := 0; i < 2*outboxMax/size; i++ {
		e.mustCommand("/inject_data", map[string]any{"room": "r1", "identity": b.id, "from": identity('x'),
			"reliable": true, "packet": json.RawMessage(filler)})
	}
	// A's file to B, then a line to everyone: held behind the file.
	for i := 1; i <= 2*outboxOwn/size; i++ {
		a.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: uint32(i),
			DestinationIdentities: []string{b.id},
			Value:                 &pb.DataPacket_User{User: &pb.UserPacket{Payload: make([]byte, size)}}})
	}
	a.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: 2*outboxOwn/size + 1,
		Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("A after the file")}}})
	// All of it waits behind what the server put there; A is held once its own part is past
	// its share (its packets are a little larger than size).
	waitUntilWithin(t, 120*time.Second, "A's share of B's outbox taken by its file", func() bool {
		st := e.participantState(a.id)
		return st != nil && st.LastSeq >= outboxOwn/size
	})
	d.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: 1,
		Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("D to everyone")}}})
	seen := func(what string) bool {
		for _, p := range c.dataPackets() {
			if string(p.GetUser().GetPayload()) == what {
				return true
			}
		}
		return false
	}
	waitUntilWithin(t, 120*time.Second, "D's line at C", func() bool { return seen("D to everyone") })
	if seen("A after the file") {
		t.Fatalf("A's line after its file reached C: A was not held for B, B's outbox %+v", e.participantState(b.id))
	}
}

// A client that reads, only slower than the sender sends (a loaded machine), gets every
// reliable packet in order, however long its outbox takes to drain: the sender waits for
// it, and nothing is dropped. A gap there would be a chunk missing inside a stream whose
// trailer still arrives.
func TestASlowReaderLosesNoReliablePacket(t *testing.T) {
	// Draining half the outbox takes longer than one wait: a client judged by how much it
	// took in a wait, rather than by whether it took anything, would be stalled.
	e := newEnvWith(t, func(l *Limits) { l.OutboxWait = time.Second })
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	// About 640 KiB/s.
	log := readSlowly(b.dc[labelReliable], func() { time.Sleep(50 * time.Millisecond) })
	const packets, size = 128, 32 << 10 // 4 MiB: twice the outbox's bound
	a.sendNumbered(packets, size)
	// Ends early once a packet was dropped for B: the last one then never comes.
	for deadline := time.Now().Add(60 * time.Second); time.Now().Before(deadline); time.Sleep(20 * time.Millisecond) {
		if log.count() >= packets {
			break
		}
		if st := e.participantState(b.id); st != nil && st.OutboxDrops > 0 {
			t.Fatalf("%d packet(s) dropped for a client that reads (%d of %d arrived so far)", st.OutboxDrops,
				log.count(), packets)
		}
	}
	log.inOrder(t, "B", packets)
}

// A client that reads, only far slower than the room sends, holds the others back for one
// wait, not at its own pace for as long as it stays: after that wait the sender goes on,
// and what the slow client has not taken yet waits for it. Counted, not timed: held at the
// slow client's pace, C could never get further ahead of it than what the server keeps
// before it holds the sender and what the slow client's own buffer takes (about 3 MiB,
// some 800 packets); here C gets all 1536 while the slow client has taken a few hundred at
// most (it would need minutes to take more). Then the slow client, reading at speed again,
// gets every packet in order, none dropped.
func TestASlowReaderHoldsTheOthersOneWaitNotAtItsPace(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	c := e.connect('c', true, 18)
	quick := make(chan struct{})
	var once sync.Once
	speedUp := func() { once.Do(func() { close(quick) }) }
	t.Cleanup(speedUp)
	log := readSlowly(b.dc[labelReliable], func() {
		select {
		case <-quick:
		case <-time.After(400 * time.Millisecond): // 10 KiB a second: a take within every wait
		}
	})
	const packets, size = 1536, 4 << 10 // 6 MiB
	// What C can be ahead of the slow client while it holds the sender: the outbox's bound
	// and the slow client's receive buffer (1 MiB), with room to spare.
	const heldAhead = (outboxMax + 1<<20 + 256<<10) / size
	a.sendNumbered(packets, size)
	began := time.Now()
	waitProgress(t, "packets at C", 30*time.Second, 10*time.Minute, func() int { return len(c.dataPackets()) }, packets)
	slow := log.count()
	t.Logf("C had every packet %v after the last was sent; the slow client had %d", time.Since(began), slow)
	if packets-slow <= heldAhead {
		t.Fatalf("C got ahead of the slow client by %d packets only: it was held at the slow client's pace", packets-slow)
	}
	for i, p := range c.dataPackets() {
		if p.Sequence != uint32(i+1) {
			t.Fatalf("packet %d at C arrived as number %d", i+1, p.Sequence)
		}
	}
	speedUp()
	waitProgress(t, "packets at the slow client", 30*time.Second, 10*time.Minute, log.count, packets)
	log.inOrder(t, "the slow client", packets)
	if st := e.participantState(b.id); st == nil || st.OutboxDrops != 0 || !st.Connected {
		t.Fatalf("the slow client after catching up: %+v", st)
	}
}

// Reliable packets for a client whose channel is not open yet wait for it, however many:
// a joiner that takes a while to answer its subscriber offer gets every packet sent
// meanwhile, in order. (A bounded list of waiting packets dropped the ones past its bound
// without a trace.)
func TestReliablePacketsWaitForAChannelThatOpensLate(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	b := e.connectHolding('b', false, 18, clientAPI(), true)
	const packets = 1500
	for i := 1; i <= packets; i++ {
		a.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: uint32(i),
			Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte{byte(i), byte(i >> 8)}}}})
	}
	waitUntil(t, "every packet at the server", func() bool {
		st := e.participantState(a.id)
		return st != nil && st.LastSeq == packets
	})
	b.answerSubscriber()
	waitUntil(t, "every packet at B", func() bool { return len(b.dataPackets()) >= packets })
	got := b.dataPackets()
	if len(got) != packets {
		t.Fatalf("%d of %d packets arrived", len(got), packets)
	}
	for i, pkt := range got {
		if pkt.Sequence != uint32(i+1) {
			t.Fatalf("packet %d arrived as number %d", i+1, pkt.Sequence)
		}
	}
	if st := e.participantState(b.id); st == nil || st.OutboxDrops != 0 {
		t.Fatalf("packets dropped for B: %+v", st)
	}
}

// A packet the receiver's channel refuses is counted as dropped for that client, and the
// packets after it still go out. Relaying adds the sender's name to a packet: one that
// its sender's channel just carried is then past the largest message the receiver's
// channel takes. (The refusal went unnoticed, the packet already counted as taken.)
func TestAPacketTheChannelRefusesIsCountedAsDropped(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	const largest = 65535 // what the server reads of one message
	big := &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: 1,
		Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: make([]byte, largest-16)}}}
	for proto.Size(big) < largest {
		big.GetUser().Payload = append(big.GetUser().Payload, 0)
	}
	if proto.Size(big) != largest {
		t.Fatalf("the large packet is %d bytes", proto.Size(big))
	}
	a.sendData(pb.DataPacket_RELIABLE, big)
	a.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: 2,
		Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("after")}}})
	waitUntil(t, "the packet after the refused one at B", func() bool { return len(b.dataPackets()) >= 1 })
	if got := b.dataPackets(); len(got) != 1 || got[0].Sequence != 2 {
		t.Fatalf("B got %d packet(s), the first numbered %d", len(got), got[0].Sequence)
	}
	if st := e.participantState(b.id); st == nil || st.OutboxDrops != 1 || st.Outbox != 0 {
		t.Fatalf("B's outbox after a refused packet: %+v", st)
	}
}

// sendNumbered sends packets reliable packets of size bytes, numbered from 1, each payload
// filled with its number's low byte.
func (cl *client) sendNumbered(packets, size int) {
	for i := 1; i <= packets; i++ {
		cl.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: uint32(i),
			Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: bytes.Repeat([]byte{byte(i)}, size)}}})
	}
}

// sequenceLog holds the numbers of the user packets a channel took, in arrival order.
type sequenceLog struct {
	mu   sync.Mutex
	seqs []uint32
}

// readSlowly makes dc take each message only once pause returns, and logs its number.
func readSlowly(dc *webrtc.DataChannel, pause func()) *sequenceLog {
	l := &sequenceLog{}
	dc.OnMessage(func(msg webrtc.DataChannelMessage) {
		pause()
		pkt := &pb.DataPacket{}
		if proto.Unmarshal(msg.Data, pkt) != nil || pkt.GetUser() == nil {
			return
		}
		l.mu.Lock()
		l.seqs = append(l.seqs, pkt.Sequence)
		l.mu.Unlock()
	})
	return l
}

func (l *sequenceLog) count() int {
	l.mu.Lock()
	defer l.mu.Unlock()
	return len(l.seqs)
}

// inOrder checks that exactly 1..packets arrived, in order.
func (l *sequenceLog) inOrder(t *testing.T, who string, packets int) {
	t.Helper()
	l.mu.Lock()
	defer l.mu.Unlock()
	if len(l.seqs) != packets {
		t.Fatalf("%d of %d packets arrived at %s", len(l.seqs), packets, who)
	}
	for i, seq := range l.seqs {
		if seq != uint32(i+1) {
			t.Fatalf("packet %d at %s arrived as number %d", i+1, who, seq)
		}
	}
}
