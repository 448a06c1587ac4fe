package main

import (
	"net"
	"strconv"
	"strings"
	"testing"
	"time"

	pb "vokari/rarizurpb"
)

func candidatePort(t *testing.T, cand string) int {
	t.Helper()
	f := strings.Fields(cand)
	if len(f) < 8 || f[4] != "127.0.0.1" {
		t.Fatalf("bad candidate %q", cand)
	}
	port, err := strconv.Atoi(f[5])
	if err != nil {
		t.Fatal(err)
	}
	return port
}

// exchange sends one datagram from client to the relay port and one answer back from
// server to where the datagram came from; false when either is lost.
func exchange(t *testing.T, client, server *net.UDPConn, relayPort int) bool {
	t.Helper()
	buf := make([]byte, 64)
	if _, err := client.WriteToUDP([]byte("ping"), &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: relayPort}); err != nil {
		t.Fatal(err)
	}
	_ = server.SetReadDeadline(time.Now().Add(300 * time.Millisecond))
	n, from, err := server.ReadFromUDP(buf)
	if err != nil || string(buf[:n]) != "ping" {
		return false
	}
	if _, err := server.WriteToUDP([]byte("pong"), from); err != nil {
		t.Fatal(err)
	}
	_ = client.SetReadDeadline(time.Now().Add(300 * time.Millisecond))
	n, _, err = client.ReadFromUDP(buf)
	return err == nil && string(buf[:n]) == "pong"
}

func TestRelayCarriesBothWaysUntilCutAndLaterCandidatesGetAFreshRelay(t *testing.T) {
	lo := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)}
	server, err := net.ListenUDP("udp4", lo)
	if err != nil {
		t.Fatal(err)
	}
	defer server.Close()
	client, err := net.ListenUDP("udp4", lo)
	if err != nil {
		t.Fatal(err)
	}
	defer client.Close()

	p := &Participant{sid: "PA_test", relayed: true}
	defer p.relays.closeAll()
	serverPort := server.LocalAddr().(*net.UDPAddr).Port
	cand := "candidate:1 1 udp 2130706431 127.0.0.1 " + strconv.Itoa(serverPort) + " typ host"

	first := candidatePort(t, p.relayCandidate(pb.SignalTarget_PUBLISHER, cand))
	if first == serverPort {
		t.Fatal("the candidate still names the server's own port")
	}
	sdp := "v=0\r\na=candidate:" + strings.TrimPrefix(cand, "candidate:") + "\r\na=end-of-candidates\r\n"
	if got := p.relaySDP(pb.SignalTarget_PUBLISHER, sdp); !strings.Contains(got, " "+strconv.Itoa(first)+" typ host") {
		t.Fatalf("the description's candidate is not the same relay: %q", got)
	}
	if !exchange(t, client, server, first) {
		t.Fatal("the relay did not carry a datagram both ways")
	}

	if n := p.relays.cutAll("subscriber"); n != 0 {
		t.Fatalf("cut %d relays of the other target", n)
	}
	if n := p.relays.cutAll("publisher"); n != 1 {
		t.Fatalf("cut %d relays, want 1", n)
	}
	if exchange(t, client, server, first) {
		t.Fatal("a cut relay still carries datagrams")
	}
	second := candidatePort(t, p.relayCandidate(pb.SignalTarget_PUBLISHER, cand))
	if second == first {
		t.Fatal("a candidate after the cut reuses the cut relay")
	}
	if !exchange(t, client, server, second) {
		t.Fatal("the fresh relay does not carry datagrams")
	}
}

func TestUnrelayedParticipantsKeepTheirCandidates(t *testing.T) {
	p := &Participant{sid: "PA_test"}
	cand := "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"
	if got := p.relayCandidate(pb.SignalTarget_PUBLISHER, cand); got != cand {
		t.Fatalf("rewritten: %q", got)
	}
	sd := &pb.SessionDescription{Sdp: "v=0\r\na=" + cand + "\r\n"}
	if p.inboundDescription(sd) != sd || !p.candidateFromClient() {
		t.Fatal("an unrelayed client's candidates are dropped")
	}
	p.relayed = true
	if got := p.inboundDescription(sd).Sdp; strings.Contains(got, "a=candidate") || !strings.HasPrefix(got, "v=0") {
		t.Fatalf("a relayed client's description keeps its candidates: %q", got)
	}
	if p.candidateFromClient() {
		t.Fatal("a relayed client's trickled candidates are used")
	}
}

func TestTheDataLogKeepsTheNewestEntriesInArrivalOrder(t *testing.T) {
	const most = 200000
	l := &dataLog{}
	for i := 0; i < most+3; i++ {
		l.add(dataEntry{Seq: uint32(i)}, most)
	}
	got := l.inOrder()
	if len(got) != most || l.dropped != 3 {
		t.Fatalf("%d entries, %d dropped", len(got), l.dropped)
	}
	for i, e := range got {
		if e.Seq != uint32(i+3) {
			t.Fatalf("entry %d is %d, want %d", i, e.Seq, i+3)
		}
	}
}
