package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"math/big"
	"net"
	"net/http"
	"net/url"
	"os"
	"path/filepath"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/pion/rtcp"
	"github.com/pion/webrtc/v3"
	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

func TestTokens(t *testing.T) {
	good := Claims{Room: "ab12", Identity: identity('a')}
	tok := MintToken(testSecret, good)
	if c, err := VerifyToken(testSecret, tok); err != nil || c != good {
		t.Fatalf("good token refused: %v %+v", err, c)
	}
	body, _ := json.Marshal(good)
	other := MintToken([]byte("other"), good)
	sig := strings.Split(tok, ".")[1]
	cases := map[string]string{
		"other secret":       other,
		"no dot":             strings.ReplaceAll(tok, ".", ""),
		"padded body":        b64.EncodeToString(body) + "=." + sig,
		"body changed":       b64.EncodeToString(bytes.Replace(body, []byte("ab12"), []byte("ab13"), 1)) + "." + sig,
		"upper-case id":      MintToken(testSecret, Claims{Room: "ab12", Identity: strings.Repeat("A", 64)}),
		"short id":           MintToken(testSecret, Claims{Room: "ab12", Identity: identity('a')[:63]}),
		"no room":            MintToken(testSecret, Claims{Identity: identity('a')}),
		"three parts":        tok + ".x",
		"empty":              "",
		"signature not b64u": strings.Split(tok, ".")[0] + ".+/",
	}
	for name, tok := range cases {
		if _, err := VerifyToken(testSecret, tok); err == nil {
			t.Errorf("%s: accepted", name)
		}
	}
}

func TestJoinRefusals(t *testing.T) {
	e := newEnv(t)
	tok := MintToken(testSecret, Claims{Room: "r1", Identity: identity('a')})
	cases := []struct {
		name   string
		setup  func()
		path   string
		token  string
		status int
	}{
		{"no token", nil, PathDualPC, "", 401},
		{"bad token", nil, PathDualPC, "x.y", 401},
		{"refused with 403", func() { e.mustCommand("/refuse_next_join", map[string]any{"status": 403}) }, PathDualPC, tok, 403},
		{"refused with 401", func() { e.mustCommand("/refuse_next_join", map[string]any{"status": 401}) }, PathSinglePC, tok, 401},
		{"newer path answers 404", func() { e.mustCommand("/path_404", map[string]any{"path": PathSinglePC}) }, PathSinglePC, tok, 404},
		{"unknown path", nil, "/other", tok, 404},
	}
	for _, c := range cases {
		if c.setup != nil {
			c.setup()
		}
		ws, status, err := e.dial(c.path, c.token, nil)
		if err == nil {
			ws.Close()
			t.Errorf("%s: joined", c.name)
		} else if status != c.status {
			t.Errorf("%s: status %d, want %d", c.name, status, c.status)
		}
	}
	// The refusal was for one join only; the older path still works.
	ws, status, err := e.dial(PathDualPC, tok, nil)
	if err != nil {
		t.Fatalf("join after refusals: %d %v", status, err)
	}
	ws.Close()
}

func TestJoinResponseAndSettings(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', false, 18)
	j := a.join
	if !strings.HasPrefix(j.Room.Sid, "RM_") || j.Room.Name != "r1" || !strings.HasPrefix(j.Participant.Sid, "PA_") ||
		j.Participant.Identity != identity('a') || j.ServerInfo.Protocol != 18 || !j.SubscriberPrimary ||
		j.FastPublish || len(j.IceServers) != 0 || string(j.SifTrailer) != "VKSIF" || len(j.OtherParticipants) != 0 {
		t.Fatalf("unexpected join response: %v", j)
	}
	e.mustCommand("/config", map[string]any{"protocol": 17, "subscriber_primary": false, "fast_publish": true, "sif_trailer": "AQID"})
	b := e.connect('b', false, 18)
	j = b.join
	if j.ServerInfo.Protocol != 17 || j.SubscriberPrimary || !j.FastPublish || !bytes.Equal(j.SifTrailer, []byte{1, 2, 3}) ||
		len(j.OtherParticipants) != 1 || j.OtherParticipants[0].Identity != identity('a') || j.Room.Sid != a.join.Room.Sid {
		t.Fatalf("unexpected second join response: %v", j)
	}
	// A hears of B, and of B becoming active once its connection is up.
	waitUntil(t, "B joined", func() bool { return a.hasUpdate(b.sid(), pb.ParticipantInfo_JOINED, nil) })
	waitUntil(t, "B active", func() bool { return a.hasUpdate(b.sid(), pb.ParticipantInfo_ACTIVE, nil) })

	recs := records(t, e, identity('b'))
	if len(recs) == 0 || recs[0].Kind != "join" || recs[0].Path != PathDualPC || !strings.Contains(recs[0].Query, "protocol=18") {
		t.Fatalf("join not recorded: %+v", recs)
	}
}

func records(t *testing.T, e *testEnv, id string) []Record {
	resp, err := http.Get(e.control.URL + "/records?identity=" + id)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	var out struct{ Records []Record }
	if err := json.NewDecoder(resp.Body).Decode(&out); err != nil {
		t.Fatal(err)
	}
	return out.Records
}

func hasRecord(t *testing.T, e *testEnv, id, kind string) bool {
	for _, r := range records(t, e, id) {
		if r.Kind == kind {
			return true
		}
	}
	return false
}

// Media and data between two clients, with two peer connections each and with one.
func TestForwarding(t *testing.T) {
	for _, mode := range []struct {
		name     string
		singlePC bool
		protocol int
	}{{"dual", false, 18}, {"single", true, 18}, {"single-old-protocol", true, 17}} {
		t.Run(mode.name, func(t *testing.T) {
			e := newEnv(t)
			a := e.connect('a', mode.singlePC, mode.protocol)
			track, _, trackSid := a.publish(webrtc.RTPCodecTypeAudio, "voz")
			stop := make(chan struct{})
			defer close(stop)
			pump(track, 0x5A, stop)

			b := e.connect('b', mode.singlePC, mode.protocol)
			stream := a.sid() + "|" + trackSid
			waitUntil(t, "track at B", func() bool {
				r := b.trackWithStream(stream)
				return r != nil && b.payloadCount(r) > 5
			})
			r := b.trackWithStream(stream)
			if r.trackID != trackSid {
				t.Errorf("track id %q, want %q", r.trackID, trackSid)
			}
			b.mu.Lock()
			first := r.payloads[0]
			if mode.singlePC && b.midTrack[r.mid] != trackSid {
				t.Errorf("mid_to_track_id %v lacks %s -> %s", b.midTrack, r.mid, trackSid)
			}
			b.mu.Unlock()
			if len(first) != 6 || first[0] != 0x5A || !bytes.Equal(first[3:], []byte{0xAB, 0xCD, 0xEF}) {
				t.Errorf("payload changed on the way: %x", first)
			}
			if st := e.participantState(identity('b')); st.NegotiateDC != (mode.singlePC && mode.protocol >= 18) {
				t.Errorf("negotiated data channels: %v", st.NegotiateDC)
			}

			// Data from A to B; the server names the real sender whatever A claims.
			topic := ""
			a.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{
				Kind: pb.DataPacket_RELIABLE, Sequence: 7, ParticipantSid: "PA_forged", ParticipantIdentity: identity('f'),
				Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("hola"), Topic: &topic, ParticipantIdentity: identity('f')}},
			})
			a.sendData(pb.DataPacket_LOSSY, &pb.DataPacket{Kind: pb.DataPacket_LOSSY,
				Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("lossy")}}})
			waitUntil(t, "data at B", func() bool { return len(b.dataPackets()) >= 2 })
			for _, pkt := range b.dataPackets() {
				if pkt.ParticipantSid != a.sid() || pkt.ParticipantIdentity != identity('a') || pkt.GetUser().ParticipantIdentity != identity('a') {
					t.Errorf("sender not stamped: %v", pkt)
				}
				switch string(pkt.GetUser().Payload) {
				case "hola":
					if pkt.Sequence != 7 || pkt.Kind != pb.DataPacket_RELIABLE || pkt.GetUser().Topic == nil || *pkt.GetUser().Topic != "" {
						t.Errorf("reliable packet changed: %v", pkt)
					}
				case "lossy":
					if pkt.GetUser().Topic != nil || pkt.Kind != pb.DataPacket_LOSSY {
						t.Errorf("lossy packet changed: %v", pkt)
					}
				}
			}
			if st := e.participantState(identity('a')); st.LastSeq != 7 {
				t.Errorf("last reliable sequence %d", st.LastSeq)
			}

			// Addressed data reaches only the named participant, also when it is sent
			// before that participant's channels are open (reliable data waits for them).
			c := e.connect('c', mode.singlePC, mode.protocol)
			a.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: 8,
				DestinationIdentities: []string{identity('c')},
				Value:                 &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("solo C")}}})
			waitUntil(t, "track at late C", func() bool {
				r := c.trackWithStream(stream)
				return r != nil && c.payloadCount(r) > 5
			})
			waitUntil(t, "data at C", func() bool { return len(c.dataPackets()) >= 1 })
			a.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: 9,
				Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("todos")}}})
			waitUntil(t, "broadcast at B", func() bool {
				for _, p := range b.dataPackets() {
					if string(p.GetUser().Payload) == "todos" {
						return true
					}
				}
				return false
			})
			for _, p := range b.dataPackets() {
				if string(p.GetUser().Payload) == "solo C" {
					t.Errorf("B got a packet addressed to C")
				}
			}

			// A leaves: the others get its record as disconnected; the server records it.
			a.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Leave{Leave: &pb.LeaveRequest{Reason: pb.DisconnectReason_CLIENT_INITIATED}}})
			waitUntil(t, "A gone at B", func() bool { return b.hasUpdate(a.sid(), pb.ParticipantInfo_DISCONNECTED, nil) })
			if !hasRecord(t, e, identity('a'), "leave") {
				t.Error("leave not recorded")
			}
			if e.participantState(identity('a')) != nil {
				t.Error("A still in the room")
			}
		})
	}
}

func TestSubscriptionMuteAndKeyframes(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', false, 18)
	b := e.connect('b', false, 18)
	track, sender, sid := a.publish(webrtc.RTPCodecTypeVideo, "pantalla")
	plis := make(chan struct{}, 100)
	go func() {
		for {
			pkts, _, err := sender.ReadRTCP()
			if err != nil {
				return
			}
			for _, p := range pkts {
				if _, ok := p.(*rtcp.PictureLossIndication); ok {
					plis <- struct{}{}
				}
			}
		}
	}()
	stop := make(chan struct{})
	defer close(stop)
	pump(track, 0x11, stop)
	stream := a.sid() + "|" + sid
	waitUntil(t, "video at B", func() bool { r := b.trackWithStream(stream); return r != nil && b.payloadCount(r) > 3 })
	if !b.hasUpdate(a.sid(), pb.ParticipantInfo_ACTIVE, func(p *pb.ParticipantInfo) bool { return len(p.Tracks) == 1 && p.Tracks[0].Sid == sid }) &&
		!b.hasUpdate(a.sid(), pb.ParticipantInfo_JOINED, func(p *pb.ParticipantInfo) bool { return len(p.Tracks) == 1 && p.Tracks[0].Sid == sid }) {
		t.Error("publish not announced to B")
	}

	// B's key-frame request reaches A.
	r := b.trackWithStream(stream)
	var ssrc uint32
	for _, tr := range b.sub.GetTransceivers() {
		if tr.Mid() == r.mid {
			ssrc = uint32(tr.Receiver().Track().SSRC())
		}
	}
	if err := b.sub.WriteRTCP([]rtcp.Packet{&rtcp.PictureLossIndication{MediaSSRC: ssrc}}); err != nil {
		t.Fatal(err)
	}
	select {
	case <-plis:
	case <-time.After(waitLimit):
		t.Fatal("no key-frame request at A")
	}
	// The state counts the request on B's subscription and on A's track, and what went each way.
	waitUntil(t, "the request counted", func() bool {
		tr := e.participantState(identity('a')).Tracks[0]
		for _, d := range e.participantState(identity('b')).Subscribed {
			if d.TrackSid == sid {
				return d.KeyframeRequests >= 1 && tr.KeyframeRequests >= 1 && d.Bytes > 0 && tr.Bytes > 0
			}
		}
		return false
	})

	// Unsubscribing stops forwarding to B; subscribing again restarts it.
	downPackets := func() int64 {
		for _, d := range e.participantState(identity('b')).Subscribed {
			if d.TrackSid == sid {
				return d.Packets
			}
		}
		return -1
	}
	published := func() int64 { return e.participantState(identity('a')).Tracks[0].Packets }
	b.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Subscription{Subscription: &pb.UpdateSubscription{
		TrackSids: []string{sid}, Subscribe: false}}})
	waitUntil(t, "forwarding off", func() bool {
		for _, d := range e.participantState(identity('b')).Subscribed {
			if d.TrackSid == sid {
				return !d.Enabled
			}
		}
		return false
	})
	before, pubBefore := downPackets(), published()
	waitUntil(t, "publisher goes on", func() bool { return published() > pubBefore+10 })
	if downPackets() != before {
		t.Error("packets forwarded while unsubscribed")
	}
	b.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Subscription{Subscription: &pb.UpdateSubscription{
		ParticipantTracks: []*pb.ParticipantTracks{{ParticipantSid: a.sid(), TrackSids: []string{sid}}}, Subscribe: true}}})
	waitUntil(t, "forwarding on again", func() bool { return downPackets() > before+5 })

	// Mute shows in the participant record.
	a.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Mute{Mute: &pb.MuteTrackRequest{Sid: sid, Muted: true}}})
	waitUntil(t, "mute at B", func() bool {
		return b.hasUpdate(a.sid(), pb.ParticipantInfo_ACTIVE, func(p *pb.ParticipantInfo) bool { return len(p.Tracks) == 1 && p.Tracks[0].Muted })
	})
}

func TestResumeAndQueuedResponses(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	a.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: 5,
		Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("x")}}})
	waitUntil(t, "sequence recorded", func() bool { return e.participantState(identity('a')).LastSeq == 5 })

	e.mustCommand("/drop", map[string]any{"identity": identity('a')})
	waitUntil(t, "socket down", func() bool { return !e.participantState(identity('a')).Connected })
	// Sent while the socket is down: held for the resume.
	e.mustCommand("/send", map[string]any{"identity": identity('a'), "response": json.RawMessage(`{"refresh_token":"nuevo"}`)})

	q := url.Values{"reconnect": {"1"}, "reconnect_reason": {"1"}, "sid": {a.sid()}}
	ws, status, err := e.dial(PathSinglePC, a.token(), q)
	if err != nil {
		t.Fatalf("resume: %d %v", status, err)
	}
	defer ws.Close()
	read := func() *pb.SignalResponse {
		_ = ws.SetReadDeadline(time.Now().Add(waitLimit))
		_, data, err := ws.ReadMessage()
		if err != nil {
			t.Fatal(err)
		}
		r := &pb.SignalResponse{}
		if err := proto.Unmarshal(data, r); err != nil {
			t.Fatal(err)
		}
		return r
	}
	if rr := read().GetReconnect(); rr == nil || rr.LastMessageSeq != 5 {
		t.Fatalf("expected a reconnect response with sequence 5, got %v", rr)
	}
	for {
		r := read()
		if r.GetRefreshToken() == "nuevo" {
			break
		}
	}
	if !hasRecord(t, e, identity('a'), "resume") {
		t.Error("resume not recorded")
	}

	// Nothing to resume: the server asks for a full reconnection.
	other := MintToken(testSecret, Claims{Room: "r1", Identity: identity('e')})
	ws2, _, err := e.dial(PathSinglePC, other, q)
	if err != nil {
		t.Fatal(err)
	}
	defer ws2.Close()
	_ = ws2.SetReadDeadline(time.Now().Add(waitLimit))
	_, data, err := ws2.ReadMessage()
	if err != nil {
		t.Fatal(err)
	}
	r := &pb.SignalResponse{}
	_ = proto.Unmarshal(data, r)
	if r.GetLeave().GetAction() != pb.LeaveRequest_RECONNECT {
		t.Fatalf("expected a leave asking to reconnect, got %v", r)
	}
}

func TestRejoinReplacesAndControl(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', false, 18)
	b := e.connect('b', false, 18)
	_, _, sid := b.publish(webrtc.RTPCodecTypeAudio, "voz")

	// B joins again: the first B is told to go and the others see it replaced.
	b2 := e.connect('b', false, 18)
	b.waitResponse("leave for the replaced B", func(r *pb.SignalResponse) bool {
		return r.GetLeave().GetReason() == pb.DisconnectReason_DUPLICATE_IDENTITY
	})
	waitUntil(t, "old B gone at A", func() bool { return a.hasUpdate(b.sid(), pb.ParticipantInfo_DISCONNECTED, nil) })
	waitUntil(t, "new B at A", func() bool { return a.hasUpdate(b2.sid(), pb.ParticipantInfo_JOINED, nil) })
	if b2.sid() == b.sid() {
		t.Error("rejoin kept the sid")
	}
	if b2.hasUpdate(b.sid(), pb.ParticipantInfo_DISCONNECTED, nil) {
		t.Error("the new B was told that its identity left")
	}
	for _, p := range b2.join.OtherParticipants {
		if p.Identity == identity('b') {
			t.Error("the new B sees the old one")
		}
	}
	if st := e.participantState(identity('b')); st.Sid != b2.sid() || len(st.Tracks) != 0 {
		t.Errorf("old tracks kept: %+v (old track %s)", st, sid)
	}

	// Withheld announcements, pushed responses and server leave requests.
	e.mustCommand("/withhold_track_published", map[string]any{"identity": identity('a')})
	a.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_AddTrack{AddTrack: &pb.AddTrackRequest{Cid: "retenida", Name: "voz"}}})
	waitUntil(t, "add_track recorded", func() bool { return hasRecord(t, e, identity('a'), "add_track") })
	pushes := []string{
		`{"speakers_changed":{"speakers":[{"sid":"` + a.sid() + `","level":0.5,"active":true}]}}`,
		`{"connection_quality":{"updates":[{"participant_sid":"` + a.sid() + `","quality":"EXCELLENT"}]}}`,
		`{"room_update":{"room":{"sid":"RM_x","metadata":"m"}}}`,
		`{"mute":{"sid":"TR_x","muted":true}}`,
		`{"subscribed_quality_update":{"track_sid":"TR_x","subscribed_qualities":[{"quality":"HIGH","enabled":true}]}}`,
	}
	for _, p := range pushes {
		e.mustCommand("/send", map[string]any{"identity": identity('a'), "response": json.RawMessage(p)})
	}
	e.mustCommand("/leave", map[string]any{"identity": identity('a'), "reason": 4, "action": 1})
	a.waitResponse("leave", func(r *pb.SignalResponse) bool {
		return r.GetLeave().GetReason() == pb.DisconnectReason_PARTICIPANT_REMOVED && r.GetLeave().GetAction() == pb.LeaveRequest_RESUME
	})
	a.mu.Lock()
	kinds := map[string]bool{}
	for _, r := range a.responses {
		if r.GetTrackPublished() != nil {
			t.Error("withheld TrackPublished was sent")
		}
		kinds[string(r.ProtoReflect().WhichOneof(r.ProtoReflect().Descriptor().Oneofs().ByName("message")).Name())] = true
	}
	a.mu.Unlock()
	for _, k := range []string{"speakers_changed", "connection_quality", "room_update", "mute", "subscribed_quality_update"} {
		if !kinds[k] {
			t.Errorf("%s not delivered", k)
		}
	}
	resp := e.command("/send", map[string]any{"identity": identity('a'), "response": json.RawMessage(`{"nonsense":1}`)})
	resp.Body.Close()
	if resp.StatusCode != http.StatusBadRequest {
		t.Errorf("bad push: status %d", resp.StatusCode)
	}
	resp = e.command("/drop", map[string]any{"identity": identity('q')})
	resp.Body.Close()
	if resp.StatusCode != http.StatusNotFound {
		t.Errorf("drop of an unknown identity: status %d", resp.StatusCode)
	}
}

// The built binary starts, reports its two addresses and serves TLS with the certificate
// it is given; the token secret comes from a file.
func TestBinaryWithTLS(t *testing.T) {
	bin := os.Getenv("MEDIA_SERVER_BIN")
	if bin == "" {
		t.Skip("MEDIA_SERVER_BIN not set")
	}
	dir := t.TempDir()
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	tmpl := &x509.Certificate{SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "127.0.0.1"},
		IPAddresses: []net.IP{net.ParseIP("127.0.0.1")}, NotBefore: time.Now().Add(-time.Hour),
		NotAfter: time.Now().Add(time.Hour), KeyUsage: x509.KeyUsageDigitalSignature,
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth}}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		t.Fatal(err)
	}
	keyDer, _ := x509.MarshalECPrivateKey(key)
	certFile, keyFile, secretFile := filepath.Join(dir, "c.pem"), filepath.Join(dir, "k.pem"), filepath.Join(dir, "secret")
	_ = os.WriteFile(certFile, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0o600)
	_ = os.WriteFile(keyFile, pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDer}), 0o600)
	_ = os.WriteFile(secretFile, []byte("file secret\n"), 0o600)

	line, _ := runBinary(t, nil, "-cert", certFile, "-key", keyFile, "-secret-file", secretFile)
	if !strings.HasPrefix(line, "READY signal=127.0.0.1:") || !strings.Contains(line, " control=127.0.0.1:") {
		t.Fatalf("unexpected first line %q", line)
	}
	addr := strings.TrimPrefix(strings.Fields(line)[1], "signal=")
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}))
	dialer := websocket.Dialer{TLSClientConfig: &tls.Config{RootCAs: pool}, HandshakeTimeout: waitLimit}
	h := http.Header{}
	h.Set("Authorization", "Bearer "+MintToken([]byte("file secret"), Claims{Room: "r", Identity: identity('a')}))
	ws, _, err := dialer.Dial("wss://"+addr+PathDualPC, h)
	if err != nil {
		t.Fatalf("join over TLS: %v", err)
	}
	defer ws.Close()
	_ = ws.SetReadDeadline(time.Now().Add(waitLimit))
	_, data, err := ws.ReadMessage()
	r := &pb.SignalResponse{}
	if err != nil || proto.Unmarshal(data, r) != nil || r.GetJoin() == nil {
		t.Fatalf("no join response over TLS: %v", err)
	}
	// A client without the certificate in its trust store refuses the server.
	if _, _, err := websocket.DefaultDialer.Dial("wss://"+addr+PathDualPC, h); err == nil {
		t.Error("untrusted certificate accepted")
	}
}

// Tracks published after a single-peer-connection client joined reach it through free
// receive sections and, when those run out, through a media-sections request.
func TestSinglePCLateTracks(t *testing.T) {
	e := newEnv(t)
	b := e.connect('b', true, 18)
	a := e.connect('a', false, 18)
	stop := make(chan struct{})
	defer close(stop)
	var sids []string
	for i, name := range []string{"uno", "dos", "tres", "cuatro"} {
		track, _, sid := a.publish(webrtc.RTPCodecTypeAudio, name)
		pump(track, byte(i+1), stop)
		sids = append(sids, sid)
	}
	for _, sid := range sids {
		stream := a.sid() + "|" + sid
		waitUntil(t, "track "+sid+" at B", func() bool { r := b.trackWithStream(stream); return r != nil && b.payloadCount(r) > 3 })
		r := b.trackWithStream(stream)
		b.mu.Lock()
		if b.midTrack[r.mid] != sid {
			t.Errorf("mid %s maps to %q, want %s", r.mid, b.midTrack[r.mid], sid)
		}
		b.mu.Unlock()
	}
	asked := uint32(0)
	b.mu.Lock()
	for _, r := range b.responses {
		if m := r.GetMediaSectionsRequirement(); m != nil {
			asked += m.NumAudios
		}
	}
	b.mu.Unlock()
	if asked != 1 {
		t.Errorf("asked for %d audio sections, want 1 (three were free)", asked)
	}
}

// A resumed single-peer-connection client restarts ICE with a new offer and connects again.
func TestResumeWithIceRestart(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	waitUntil(t, "connected", func() bool { return a.pub.ConnectionState() == webrtc.PeerConnectionStateConnected })
	e.mustCommand("/drop", map[string]any{"identity": identity('a')})
	waitUntil(t, "socket down", func() bool { return !e.participantState(identity('a')).Connected })

	q := url.Values{"reconnect": {"1"}, "reconnect_reason": {"2"}}
	ws, status, err := e.dial(PathSinglePC, a.token(), q)
	if err != nil {
		t.Fatalf("resume: %d %v", status, err)
	}
	a.mu.Lock()
	a.ws, a.wsClosed, a.responses = ws, false, nil
	a.mu.Unlock()
	go a.readLoop(ws)
	a.waitResponse("reconnect response", func(r *pb.SignalResponse) bool { return r.GetReconnect() != nil })
	oldUfrag := iceUfrag(a.pub.RemoteDescription().SDP)
	offer, err := a.pub.CreateOffer(&webrtc.OfferOptions{ICERestart: true})
	if err == nil {
		err = a.pub.SetLocalDescription(offer)
	}
	if err != nil {
		t.Fatal(err)
	}
	a.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Offer{Offer: &pb.SessionDescription{Type: "offer", Sdp: offer.SDP}}})
	a.waitResponse("answer", func(r *pb.SignalResponse) bool { return r.GetAnswer() != nil })
	waitUntil(t, "restarted", func() bool {
		return a.pub.SignalingState() == webrtc.SignalingStateStable && iceUfrag(a.pub.RemoteDescription().SDP) != oldUfrag
	})
	waitUntil(t, "connected again", func() bool { return a.pub.ConnectionState() == webrtc.PeerConnectionStateConnected })
	if !hasRecord(t, e, identity('a'), "offer") {
		t.Error("offer not recorded")
	}
}

// A client unpublishes by taking the track off its connection and offering again.
func TestUnpublishByOffer(t *testing.T) {
	for _, singlePC := range []bool{false, true} {
		e := newEnv(t)
		a := e.connect('a', singlePC, 18)
		b := e.connect('b', false, 18)
		track, sender, sid := a.publish(webrtc.RTPCodecTypeAudio, "voz")
		stop := make(chan struct{})
		pump(track, 1, stop)
		waitUntil(t, "track at B", func() bool { r := b.trackWithStream(a.sid() + "|" + sid); return r != nil && b.payloadCount(r) > 3 })
		waitUntil(t, "published at B", func() bool { u := b.latestUpdate(a.sid()); return u != nil && len(u.Tracks) == 1 })
		if err := a.pub.RemoveTrack(sender); err != nil {
			t.Fatal(err)
		}
		a.offer()
		waitUntil(t, "unpublished at B", func() bool {
			u := b.latestUpdate(a.sid())
			return len(u.Tracks) == 0 && len(e.participantState(identity('a')).Tracks) == 0 &&
				len(e.participantState(identity('b')).Subscribed) == 0
		})
		close(stop)
	}
}

// A participant whose socket stays down past the departure time leaves the room.
func TestDepartureAfterDrop(t *testing.T) {
	e := newEnv(t)
	e.mustCommand("/config", map[string]any{"departure_timeout_ms": 100})
	a := e.connect('a', false, 18)
	b := e.connect('b', false, 18)
	e.mustCommand("/drop", map[string]any{"identity": identity('a')})
	waitUntil(t, "A gone at B", func() bool { return b.hasUpdate(a.sid(), pb.ParticipantInfo_DISCONNECTED, nil) })
	if e.participantState(identity('a')) != nil {
		t.Error("A still listed")
	}
}

func TestDataTrackAnnouncements(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', false, 18)
	b := e.connect('b', false, 18)
	send := func(id uint32, r *pb.SignalRequest) { r.RequestId = id; a.sendReq(r) }
	send(1, &pb.SignalRequest{Message: &pb.SignalRequest_PublishDataTrack{PublishDataTrack: &pb.PublishDataTrackRequest{PubHandle: 7, Name: "pos"}}})
	ok := a.waitResponse("published", func(r *pb.SignalResponse) bool { return r.GetPublishDataTrackResponse() != nil })
	info := ok.GetPublishDataTrackResponse().Info
	if info.PubHandle != 7 || info.Name != "pos" || !strings.HasPrefix(info.Sid, "DTR_") {
		t.Fatalf("unexpected data track %v", info)
	}
	waitUntil(t, "announced to B", func() bool { u := b.latestUpdate(a.sid()); return u != nil && len(u.DataTracks) == 1 })

	send(2, &pb.SignalRequest{Message: &pb.SignalRequest_PublishDataTrack{PublishDataTrack: &pb.PublishDataTrackRequest{PubHandle: 8, Name: "pos"}}})
	refused := a.waitResponse("refusal", func(r *pb.SignalResponse) bool { return r.GetRequestResponse().GetRequestId() == 2 })
	if refused.GetRequestResponse().Reason != pb.RequestResponse_DUPLICATE_NAME || refused.GetRequestResponse().GetPublishDataTrack().GetPubHandle() != 8 {
		t.Errorf("unexpected refusal %v", refused)
	}
	send(3, &pb.SignalRequest{Message: &pb.SignalRequest_UnpublishDataTrack{UnpublishDataTrack: &pb.UnpublishDataTrackRequest{PubHandle: 7}}})
	a.waitResponse("unpublished", func(r *pb.SignalResponse) bool {
		return r.GetUnpublishDataTrackResponse().GetInfo().GetPubHandle() == 7
	})
	waitUntil(t, "gone at B", func() bool { return len(b.latestUpdate(a.sid()).DataTracks) == 0 })
}

// In an encrypted room the server should only ever see encrypted packets; the counters
// let tests check that.
func TestDataCountersTellEncryptedFromPlain(t *testing.T) {
	e := newEnv(t)
	a := e.connect('a', true, 18)
	b := e.connect('b', true, 18)
	a.sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: 1,
		Value: &pb.DataPacket_EncryptedPacket{EncryptedPacket: &pb.EncryptedPacket{
			EncryptionType: pb.Encryption_GCM, Iv: make([]byte, 12), EncryptedValue: []byte{1, 2, 3}}}})
	waitUntil(t, "encrypted packet at B", func() bool { return len(b.dataPackets()) == 1 })
	if got := b.dataPackets()[0].GetEncryptedPacket(); got == nil || !bytes.Equal(got.EncryptedValue, []byte{1, 2, 3}) {
		t.Fatalf("encrypted packet changed: %v", got)
	}
	st := e.state().Data
	if st.Encrypted != 1 || st.Plaintext != 0 || st.ByKind["encrypted_packet"] != 1 {
		t.Fatalf("counters after an encrypted packet: %+v", st)
	}
	a.sendData(pb.DataPacket_LOSSY, &pb.DataPacket{Kind: pb.DataPacket_LOSSY,
		Value: &pb.DataPacket_ChatMessage{ChatMessage: &pb.ChatMessage{Message: "en claro"}}})
	waitUntil(t, "plain packet counted", func() bool { d := e.state().Data; return d.Plaintext == 1 && d.ByKind["chat_message"] == 1 })
}

// ICE servers and relay-only transport set on the server reach the client in the join
// and in the reconnect response; an empty list takes them out again.
func TestIceServersAndForceRelay(t *testing.T) {
	e := newEnv(t)
	e.mustCommand("/config", map[string]any{
		"ice_servers": []map[string]any{{"urls": []string{"turn:127.0.0.1:3478?transport=udp"}, "username": "u", "credential": "c"}},
		"force_relay": true,
	})
	a := e.connect('a', false, 18)
	j := a.join
	if len(j.IceServers) != 1 || j.IceServers[0].Urls[0] != "turn:127.0.0.1:3478?transport=udp" ||
		j.IceServers[0].Username != "u" || j.IceServers[0].Credential != "c" ||
		j.ClientConfiguration.GetForceRelay() != pb.ClientConfigSetting_ENABLED {
		t.Fatalf("join response without the settings: %v", j)
	}

	e.mustCommand("/drop", map[string]any{"identity": identity('a')})
	waitUntil(t, "socket down", func() bool { return !e.participantState(identity('a')).Connected })
	ws, status, err := e.dial(PathDualPC, a.token(), url.Values{"reconnect": {"1"}, "sid": {a.sid()}})
	if err != nil {
		t.Fatalf("resume: %d %v", status, err)
	}
	defer ws.Close()
	_ = ws.SetReadDeadline(time.Now().Add(waitLimit))
	_, data, err := ws.ReadMessage()
	if err != nil {
		t.Fatal(err)
	}
	r := &pb.SignalResponse{}
	if err := proto.Unmarshal(data, r); err != nil || r.GetReconnect() == nil {
		t.Fatalf("no reconnect response: %v %v", r, err)
	}
	rr := r.GetReconnect()
	if len(rr.IceServers) != 1 || rr.IceServers[0].Username != "u" ||
		rr.ClientConfiguration.GetForceRelay() != pb.ClientConfigSetting_ENABLED {
		t.Fatalf("reconnect response without the settings: %v", rr)
	}

	e.mustCommand("/config", map[string]any{"ice_servers": []any{}, "force_relay": false})
	b := e.connect('b', false, 18)
	if len(b.join.IceServers) != 0 || b.join.ClientConfiguration != nil {
		t.Fatalf("settings not cleared: %v", b.join)
	}
}
