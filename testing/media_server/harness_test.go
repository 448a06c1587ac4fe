package main

// A small client for the tests: the signalling socket plus Pion peer connections that
// behave like the media-room client (dual or single peer connection).

import (
	"bytes"
	"encoding/json"
	"fmt"
	"net/http"
	"net/http/httptest"
	"net/url"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/pion/rtp"
	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

var testSecret = []byte("test secret")

const waitLimit = 20 * time.Second

type testEnv struct {
	t       testing.TB
	srv     *Server
	signal  *httptest.Server
	control *httptest.Server
}

func newEnv(t testing.TB) *testEnv { return newEnvWith(t, nil) }

// newEnvWith starts a server whose limits `adjust` changes first.
func newEnvWith(t testing.TB, adjust func(*Limits)) *testEnv {
	srv := NewServer(testSecret)
	if adjust != nil {
		l := srv.limits
		adjust(&l)
		srv.SetLimits(l)
	}
	start := func(h http.Handler) *httptest.Server {
		ts := httptest.NewUnstartedServer(h)
		srv.ConfigureHTTP(ts.Config)
		ts.Start()
		return ts
	}
	e := &testEnv{t: t, srv: srv, signal: start(srv), control: start(srv.ControlHandler())}
	t.Cleanup(func() {
		e.signal.CloseClientConnections()
		e.signal.Close()
		e.control.Close()
	})
	return e
}

func identity(c byte) string { return strings.Repeat(string(c), 64) }

func (e *testEnv) command(path string, body any) *http.Response {
	b, _ := json.Marshal(body)
	resp, err := http.Post(e.control.URL+path, "application/json", bytes.NewReader(b))
	if err != nil {
		e.t.Fatalf("control %s: %v", path, err)
	}
	return resp
}

func (e *testEnv) mustCommand(path string, body any) {
	resp := e.command(path, body)
	resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		e.t.Fatalf("control %s: status %d", path, resp.StatusCode)
	}
}

func (e *testEnv) state() serverState {
	resp, err := http.Get(e.control.URL + "/state")
	if err != nil {
		e.t.Fatal(err)
	}
	defer resp.Body.Close()
	var st serverState
	if err := json.NewDecoder(resp.Body).Decode(&st); err != nil {
		e.t.Fatal(err)
	}
	return st
}

func (e *testEnv) participantState(id string) *participantState {
	for _, rm := range e.state().Rooms {
		for i := range rm.Participants {
			if rm.Participants[i].Identity == id {
				return &rm.Participants[i]
			}
		}
	}
	return nil
}

// dial opens the signalling socket; it returns the HTTP status when the upgrade fails.
func (e *testEnv) dial(path, token string, q url.Values) (*websocket.Conn, int, error) {
	u := "ws" + strings.TrimPrefix(e.signal.URL, "http") + path
	if q != nil {
		u += "?" + q.Encode()
	}
	h := http.Header{}
	if token != "" {
		h.Set("Authorization", "Bearer "+token)
	}
	ws, resp, err := websocket.DefaultDialer.Dial(u, h)
	if err != nil {
		status := 0
		if resp != nil {
			status = resp.StatusCode
		}
		return nil, status, err
	}
	return ws, 0, nil
}

func waitUntil(t testing.TB, what string, cond func() bool) {
	t.Helper()
	waitUntilWithin(t, waitLimit, what, cond)
}

// waitUntilWithin is waitUntil with a limit of its own, for the waits whose quiet figure
// is seconds under the race detector.
func waitUntilWithin(t testing.TB, limit time.Duration, what string, cond func() bool) {
	t.Helper()
	if !holdsWithin(limit, cond) {
		t.Fatalf("timed out waiting %v for %s", limit, what)
	}
}

// waitProgress waits until count reaches want. It fails once count has not grown for
// stall (a hold, however fast the machine) or, as the upper limit of any wait, after limit
// in all; how long the whole takes depends on the machine, the stall it catches does not.
func waitProgress(t testing.TB, what string, stall, limit time.Duration, count func() int, want int) {
	t.Helper()
	began := time.Now()
	last, lastAt := count(), time.Now()
	for n := last; n < want; n = count() {
		switch now := time.Now(); {
		case n > last:
			last, lastAt = n, now
		case now.Sub(lastAt) > stall:
			t.Fatalf("%s: %d of %d, none more for %v", what, n, want, stall)
		case now.Sub(began) > limit:
			t.Fatalf("%s: %d of %d after %v", what, n, want, limit)
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// holdsWithin reports whether cond holds within limit, asking it every 10 ms.
func holdsWithin(limit time.Duration, cond func() bool) bool {
	deadline := time.Now().Add(limit)
	for !cond() {
		if time.Now().After(deadline) {
			return false
		}
		time.Sleep(10 * time.Millisecond)
	}
	return true
}

// ---------------------------------------------------------------------------------------

type received struct {
	streamID, trackID, mid string
	kind                   webrtc.RTPCodecType
	payloads               [][]byte
	payloadTypes           []uint8 // of the packets, as they arrived
	arrived                []time.Time
	codec                  webrtc.RTPCodecParameters
}

type client struct {
	t        testing.TB
	env      *testEnv
	id       string
	singlePC bool
	ws       *websocket.Conn
	api      *webrtc.API

	mu         sync.Mutex
	responses  []*pb.SignalResponse
	join       *pb.JoinResponse
	pub, sub   *webrtc.PeerConnection
	pubCands   []webrtc.ICECandidateInit
	subCands   []webrtc.ICECandidateInit
	dc         map[string]*webrtc.DataChannel // the client's own channels
	data       []*pb.DataPacket
	tracks     []*received
	midTrack   map[string]string
	wsClosed   bool
	early      [][]byte
	closing    bool
	offering   bool // a publisher offer waits for its answer
	offerAgain bool
	rtcpOnPub  []rtcpSeen
	// While set, subscriber offers wait here instead of being answered (answerSubscriber).
	holdSubscriber bool
	heldOffers     []*pb.SessionDescription
}

type rtcpSeen struct{ pli bool }

func clientAPI() *webrtc.API { return newMediaAPI(false) }

// connect joins room "r1" with the identity made of c.
func (e *testEnv) connect(c byte, singlePC bool, protocol int) *client {
	return e.connectWith(c, singlePC, protocol, clientAPI())
}

// connectWith joins as connect does, its connections made through api.
func (e *testEnv) connectWith(c byte, singlePC bool, protocol int, api *webrtc.API) *client {
	return e.connectHolding(c, singlePC, protocol, api, false)
}

// connectHolding joins as connectWith does; with hold, the client (two connections)
// answers no subscriber offer until answerSubscriber: its channels stay unopened.
func (e *testEnv) connectHolding(c byte, singlePC bool, protocol int, api *webrtc.API, hold bool) *client {
	cl := &client{t: e.t, env: e, id: identity(c), singlePC: singlePC, api: api,
		dc: map[string]*webrtc.DataChannel{}, midTrack: map[string]string{}, holdSubscriber: hold}
	cl.open(protocol)
	e.t.Cleanup(cl.close)
	return cl
}

func (cl *client) token() string { return MintToken(testSecret, Claims{Room: "r1", Identity: cl.id}) }

func (cl *client) open(protocol int) {
	t := cl.t
	pc, err := cl.api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		t.Fatal(err)
	}
	cl.pub = pc
	cl.watchPC(pc, pb.SignalTarget_PUBLISHER)
	negotiated := cl.singlePC && protocol >= 18
	for i, label := range []string{labelReliable, labelLossy, labelDataTrack} {
		init := &webrtc.DataChannelInit{}
		if label != labelReliable {
			unordered, zero := false, uint16(0)
			init.Ordered, init.MaxRetransmits = &unordered, &zero
		}
		if negotiated {
			yes, id := true, uint16(100+i)
			init.Negotiated, init.ID = &yes, &id
		}
		dc, err := pc.CreateDataChannel(label, init)
		if err != nil {
			t.Fatal(err)
		}
		cl.dc[label] = dc
		if cl.singlePC {
			cl.onData(dc)
		}
	}
	q := url.Values{"protocol": {fmt.Sprint(protocol)}, "auto_subscribe": {"1"}, "sdk": {"test"}}
	path := PathDualPC
	if cl.singlePC {
		path = PathSinglePC
		for i := 0; i < 6; i++ {
			kind := webrtc.RTPCodecTypeAudio
			if i >= 3 {
				kind = webrtc.RTPCodecTypeVideo
			}
			if _, err := pc.AddTransceiverFromKind(kind, webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionRecvonly}); err != nil {
				t.Fatal(err)
			}
		}
		offer, err := pc.CreateOffer(nil)
		if err != nil {
			t.Fatal(err)
		}
		if err := pc.SetLocalDescription(offer); err != nil {
			t.Fatal(err)
		}
		cl.offering = true // answered after the join
		raw, _ := proto.Marshal(&pb.SessionDescription{Type: "offer", Sdp: offer.SDP})
		q.Set("offer", b64.EncodeToString(raw))
	} else {
		sub, err := cl.api.NewPeerConnection(webrtc.Configuration{})
		if err != nil {
			t.Fatal(err)
		}
		cl.sub = sub
		cl.watchPC(sub, pb.SignalTarget_SUBSCRIBER)
		sub.OnDataChannel(func(dc *webrtc.DataChannel) { cl.onData(dc) })
	}
	ws, status, err := cl.env.dial(path, cl.token(), q)
	if err != nil {
		t.Fatalf("join failed (status %d): %v", status, err)
	}
	cl.mu.Lock()
	cl.ws = ws
	early := cl.early
	cl.early = nil
	for _, b := range early {
		_ = ws.WriteMessage(websocket.BinaryMessage, b)
	}
	cl.mu.Unlock()
	go cl.readLoop(ws)
	go cl.keepAlive()
	cl.waitResponse("join", func(r *pb.SignalResponse) bool { return r.GetJoin() != nil })
	cl.mu.Lock()
	for _, r := range cl.responses {
		if r.GetJoin() != nil {
			cl.join = r.GetJoin()
		}
	}
	cl.mu.Unlock()
}

func (cl *client) onData(dc *webrtc.DataChannel) {
	dc.OnMessage(func(msg webrtc.DataChannelMessage) {
		pkt := &pb.DataPacket{}
		if proto.Unmarshal(msg.Data, pkt) == nil {
			cl.mu.Lock()
			cl.data = append(cl.data, pkt)
			cl.mu.Unlock()
		}
	})
}

func (cl *client) watchPC(pc *webrtc.PeerConnection, target pb.SignalTarget) {
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c != nil {
			cl.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Trickle{Trickle: &pb.TrickleRequest{
				CandidateInit: candidateJSON(c.ToJSON()), Target: target}}})
		}
	})
	pc.OnTrack(func(tr *webrtc.TrackRemote, rcv *webrtc.RTPReceiver) {
		r := &received{streamID: tr.StreamID(), trackID: tr.ID(), kind: tr.Kind()}
		for _, t := range pc.GetTransceivers() {
			if t.Receiver() == rcv {
				r.mid = t.Mid()
			}
		}
		cl.mu.Lock()
		cl.tracks = append(cl.tracks, r)
		cl.mu.Unlock()
		go func() {
			for {
				pkt, _, err := tr.ReadRTP()
				if err != nil {
					return
				}
				cl.mu.Lock()
				r.payloads = append(r.payloads, append([]byte(nil), pkt.Payload...))
				r.payloadTypes = append(r.payloadTypes, pkt.PayloadType)
				r.arrived = append(r.arrived, time.Now())
				r.codec = tr.Codec()
				cl.mu.Unlock()
			}
		}()
	})
}

// keepAlive pings as the media-room client does, so the server's idle time-out never
// ends a slow test.
func (cl *client) keepAlive() {
	for {
		time.Sleep(5 * time.Second)
		cl.mu.Lock()
		closing := cl.closing
		cl.mu.Unlock()
		if closing {
			return
		}
		cl.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Ping{Ping: &pb.Ping{Timestamp: time.Now().UnixMilli()}}})
	}
}

func (cl *client) sendReq(r *pb.SignalRequest) {
	b, _ := proto.Marshal(r)
	cl.mu.Lock()
	defer cl.mu.Unlock()
	if cl.ws == nil {
		cl.early = append(cl.early, b) // before the socket is open
	} else if !cl.wsClosed {
		_ = cl.ws.WriteMessage(websocket.BinaryMessage, b)
	}
}

func (cl *client) readLoop(ws *websocket.Conn) {
	for {
		_, data, err := ws.ReadMessage()
		if err != nil {
			cl.mu.Lock()
			if cl.ws == ws {
				cl.wsClosed = true
			}
			cl.mu.Unlock()
			return
		}
		r := &pb.SignalResponse{}
		if proto.Unmarshal(data, r) != nil {
			continue
		}
		cl.mu.Lock()
		cl.responses = append(cl.responses, r)
		cl.mu.Unlock()
		cl.handle(r)
	}
}

func (cl *client) handle(r *pb.SignalResponse) {
	cl.mu.Lock()
	closing := cl.closing
	cl.mu.Unlock()
	if closing {
		return
	}
	switch m := r.Message.(type) {
	case *pb.SignalResponse_Answer:
		cl.mu.Lock()
		for k, v := range m.Answer.MidToTrackId {
			cl.midTrack[k] = v
		}
		cl.mu.Unlock()
		if err := cl.pub.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: m.Answer.Sdp}); err != nil {
			cl.fail("client %c: answer: %v", cl.id[0], err)
			return
		}
		cl.flushCands(cl.pub, &cl.pubCands)
		cl.mu.Lock()
		cl.offering = false
		again := cl.offerAgain
		cl.offerAgain = false
		cl.mu.Unlock()
		if again {
			cl.offer()
		}
	case *pb.SignalResponse_Offer:
		if cl.sub == nil {
			return
		}
		cl.mu.Lock()
		if cl.holdSubscriber {
			cl.heldOffers = append(cl.heldOffers, m.Offer)
			cl.mu.Unlock()
			return
		}
		cl.mu.Unlock()
		cl.answerOffer(m.Offer)
	case *pb.SignalResponse_Trickle:
		init, err := parseCandidate(m.Trickle.CandidateInit)
		if err != nil {
			cl.fail("client: bad candidate from server: %v", err)
			return
		}
		pc, list := cl.pub, &cl.pubCands
		if m.Trickle.Target == pb.SignalTarget_SUBSCRIBER {
			pc, list = cl.sub, &cl.subCands
		}
		cl.mu.Lock()
		*list = append(*list, init)
		cl.mu.Unlock()
		if pc.RemoteDescription() != nil {
			_ = pc.AddICECandidate(init)
		}
	case *pb.SignalResponse_MediaSectionsRequirement:
		for i := uint32(0); i < m.MediaSectionsRequirement.NumAudios; i++ {
			_, _ = cl.pub.AddTransceiverFromKind(webrtc.RTPCodecTypeAudio, webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionRecvonly})
		}
		for i := uint32(0); i < m.MediaSectionsRequirement.NumVideos; i++ {
			_, _ = cl.pub.AddTransceiverFromKind(webrtc.RTPCodecTypeVideo, webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionRecvonly})
		}
		cl.offer()
	}
}

// answerOffer answers a subscriber offer from the server. An offer that starts a new
// gathering of candidates waits until the last one's has ended, a while at most: pion
// refuses to start one while another runs, which a loaded machine makes likely.
func (cl *client) answerOffer(offer *pb.SessionDescription) {
	if cl.sub.ICEGatheringState() == webrtc.ICEGatheringStateGathering {
		select {
		case <-webrtc.GatheringCompletePromise(cl.sub):
		case <-time.After(30 * time.Second):
		}
	}
	if err := cl.sub.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: offer.Sdp}); err != nil {
		cl.fail("client: subscriber offer: %v", err)
		return
	}
	cl.flushCands(cl.sub, &cl.subCands)
	ans, err := cl.sub.CreateAnswer(nil)
	if err == nil {
		err = cl.sub.SetLocalDescription(ans)
	}
	if err != nil {
		cl.fail("client: subscriber answer: %v", err)
		return
	}
	cl.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Answer{Answer: &pb.SessionDescription{Type: "answer", Sdp: ans.SDP}}})
}

// answerSubscriber answers the subscriber offers held so far and stops holding them.
func (cl *client) answerSubscriber() {
	cl.mu.Lock()
	offers := cl.heldOffers
	cl.heldOffers, cl.holdSubscriber = nil, false
	cl.mu.Unlock()
	for _, o := range offers {
		cl.answerOffer(o)
	}
}

func (cl *client) flushCands(pc *webrtc.PeerConnection, list *[]webrtc.ICECandidateInit) {
	cl.mu.Lock()
	cands := append([]webrtc.ICECandidateInit(nil), *list...)
	cl.mu.Unlock()
	for _, c := range cands {
		_ = pc.AddICECandidate(c)
	}
}

// offer sends a new publisher offer, or, while one waits for its answer, a new one once
// that answer has been applied.
func (cl *client) offer() {
	cl.mu.Lock()
	if cl.offering {
		cl.offerAgain = true
		cl.mu.Unlock()
		return
	}
	cl.offering = true
	cl.mu.Unlock()
	offer, err := cl.pub.CreateOffer(nil)
	if err == nil {
		err = cl.pub.SetLocalDescription(offer)
	}
	if err != nil {
		cl.fail("client offer: %v", err)
		return
	}
	cl.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Offer{Offer: &pb.SessionDescription{Type: "offer", Sdp: offer.SDP}}})
}

func (cl *client) close() {
	cl.mu.Lock()
	ws := cl.ws
	cl.wsClosed = true
	cl.closing = true
	cl.mu.Unlock()
	if ws != nil {
		ws.Close()
	}
	if cl.pub != nil {
		cl.pub.Close()
	}
	if cl.sub != nil {
		cl.sub.Close()
	}
}

func (cl *client) waitResponse(what string, pred func(*pb.SignalResponse) bool) *pb.SignalResponse {
	cl.t.Helper()
	var found *pb.SignalResponse
	waitUntil(cl.t, what, func() bool {
		cl.mu.Lock()
		defer cl.mu.Unlock()
		for _, r := range cl.responses {
			if pred(r) {
				found = r
				return true
			}
		}
		return false
	})
	return found
}

func (cl *client) sid() string { return cl.join.Participant.Sid }

// publish announces a track, adds it to the publisher connection and negotiates; it returns
// the server's sid for it.
func (cl *client) publish(kind webrtc.RTPCodecType, name string) (*webrtc.TrackLocalStaticRTP, *webrtc.RTPSender, string) {
	codec := webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeOpus, ClockRate: 48000, Channels: 2}
	if kind == webrtc.RTPCodecTypeVideo {
		codec = webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeVP8, ClockRate: 90000}
	}
	return cl.publishCodec(codec, name)
}

// publishCodec is publish with the track's codec given.
func (cl *client) publishCodec(codec webrtc.RTPCodecCapability, name string) (*webrtc.TrackLocalStaticRTP, *webrtc.RTPSender, string) {
	typ := pb.TrackType_AUDIO
	if strings.HasPrefix(codec.MimeType, "video/") {
		typ = pb.TrackType_VIDEO
	}
	cid := "cid-" + name
	track, err := webrtc.NewTrackLocalStaticRTP(codec, cid, "stream-"+name)
	if err != nil {
		cl.t.Fatal(err)
	}
	cl.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_AddTrack{AddTrack: &pb.AddTrackRequest{Cid: cid, Name: name, Type: typ}}})
	r := cl.waitResponse("track published", func(r *pb.SignalResponse) bool {
		return r.GetTrackPublished() != nil && r.GetTrackPublished().Cid == cid
	})
	tr, err := cl.pub.AddTransceiverFromTrack(track, webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionSendonly})
	if err != nil {
		cl.t.Fatal(err)
	}
	cl.offer()
	return track, tr.Sender(), r.GetTrackPublished().Track.Sid
}

// every20ms calls f every 20 ms (a voice packet's length) until stop closes.
func every20ms(stop chan struct{}, f func()) {
	for {
		select {
		case <-stop:
			return
		case <-time.After(20 * time.Millisecond):
		}
		f()
	}
}

// voicePacket is the seq-th 20 ms packet of a voice track.
func voicePacket(seq uint16, payload []byte) *rtp.Packet {
	return &rtp.Packet{Header: rtp.Header{Version: 2, SequenceNumber: seq, Timestamp: uint32(seq) * 960, PayloadType: 111},
		Payload: payload}
}

// pump writes numbered packets until stop closes; every payload starts with marker.
func pump(track *webrtc.TrackLocalStaticRTP, marker byte, stop chan struct{}) {
	go func() {
		seq := uint16(0)
		every20ms(stop, func() {
			seq++
			_ = track.WriteRTP(voicePacket(seq, []byte{marker, byte(seq >> 8), byte(seq), 0xAB, 0xCD, 0xEF}))
		})
	}()
}

func (cl *client) trackWithStream(stream string) *received {
	cl.mu.Lock()
	defer cl.mu.Unlock()
	for _, r := range cl.tracks {
		if r.streamID == stream {
			return r
		}
	}
	return nil
}

func (cl *client) payloadCount(r *received) int {
	cl.mu.Lock()
	defer cl.mu.Unlock()
	return len(r.payloads)
}

func (cl *client) sendData(kind pb.DataPacket_Kind, pkt *pb.DataPacket) {
	label := labelReliable
	if kind == pb.DataPacket_LOSSY {
		label = labelLossy
	}
	dc := cl.dc[label]
	waitUntil(cl.t, "data channel open", func() bool { return dc.ReadyState() == webrtc.DataChannelStateOpen })
	b, _ := proto.Marshal(pkt)
	if err := dc.Send(b); err != nil {
		cl.t.Fatal(err)
	}
}

func (cl *client) dataPackets() []*pb.DataPacket {
	cl.mu.Lock()
	defer cl.mu.Unlock()
	return append([]*pb.DataPacket(nil), cl.data...)
}

// updateFor finds the newest participant record for sid among the updates received.
func (cl *client) hasUpdate(sid string, state pb.ParticipantInfo_State, extra func(*pb.ParticipantInfo) bool) bool {
	cl.mu.Lock()
	defer cl.mu.Unlock()
	for _, r := range cl.responses {
		for _, p := range r.GetUpdate().GetParticipants() {
			if p.Sid == sid && p.State == state && (extra == nil || extra(p)) {
				return true
			}
		}
	}
	return false
}

// fail reports a failure of the client's own handling, unless the test is tearing it down.
func (cl *client) fail(format string, args ...any) {
	cl.mu.Lock()
	defer cl.mu.Unlock()
	if !cl.closing {
		cl.t.Errorf(format, args...)
	}
}

// latestUpdate is the newest participant record for sid among the updates received.
func (cl *client) latestUpdate(sid string) *pb.ParticipantInfo {
	cl.mu.Lock()
	defer cl.mu.Unlock()
	var last *pb.ParticipantInfo
	for _, r := range cl.responses {
		for _, p := range r.GetUpdate().GetParticipants() {
			if p.Sid == sid {
				last = p
			}
		}
	}
	return last
}
