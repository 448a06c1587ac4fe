package main

import (
	"net"
	"strconv"
	"testing"
	"time"

	pb "vokari/rarizurpb"
)

// A shaper fed on a made-up clock: every figure below is a count or a computed time, so
// nothing depends on how fast the machine runs.
func shaperWith(s linkShape) *shaper {
	sh := newShaper(7)
	if s.queue == 0 {
		s.queue = defaultQueue
	}
	sh.set(s)
	return sh
}

var epoch = time.Date(2026, 1, 1, 0, 0, 0, 0, time.UTC)

func TestLossDropsItsShareOfDatagrams(t *testing.T) {
	for _, loss := range []float64{0, 0.10, 0.5, 1} {
		sh := shaperWith(linkShape{loss: loss})
		const n = 20000
		for i := 0; i < n; i++ {
			now := epoch.Add(time.Duration(i) * time.Millisecond)
			if at, ok := sh.admit(now, 1000); ok && !at.Equal(now) {
				t.Fatalf("loss %.2f: a datagram that passed waits %v", loss, at.Sub(now))
			}
		}
		c := sh.snapshot()
		got := float64(c.Lost) / n
		if got < loss-0.02 || got > loss+0.02 || c.Lost+c.Passed != n {
			t.Fatalf("loss %.2f: %d lost, %d passed of %d", loss, c.Lost, c.Passed, n)
		}
	}
}

func TestDelayAndJitterStayInTheirBandAndNothingOvertakes(t *testing.T) {
	sh := shaperWith(linkShape{delay: 150 * time.Millisecond, jitter: 30 * time.Millisecond})
	var sum, lo, hi time.Duration = 0, time.Hour, 0
	var last time.Time
	const n = 5000
	for i := 0; i < n; i++ {
		// Spaced wider than the jitter, so that order never holds a datagram back.
		now := epoch.Add(time.Duration(i) * 100 * time.Millisecond)
		at, ok := sh.admit(now, 1200)
		if !ok {
			t.Fatal("a datagram was dropped on a link without loss")
		}
		d := at.Sub(now)
		sum += d
		if d < lo {
			lo = d
		}
		if d > hi {
			hi = d
		}
		last = at
	}
	if lo < 120*time.Millisecond || hi > 180*time.Millisecond || lo > 125*time.Millisecond || hi < 175*time.Millisecond {
		t.Fatalf("delays from %v to %v, want 120–180 ms spread across the band", lo, hi)
	}
	if mean := sum / n; mean < 145*time.Millisecond || mean > 155*time.Millisecond {
		t.Fatalf("mean delay %v", mean)
	}
	// Datagrams 1 ms apart: the jitter is larger than the gap, yet the releases keep order.
	prev := last
	for i := 0; i < 1000; i++ {
		at, _ := sh.admit(epoch.Add(time.Hour+time.Duration(i)*time.Millisecond), 1200)
		if at.Before(prev) {
			t.Fatalf("datagram %d leaves at %v, before the one ahead of it at %v", i, at, prev)
		}
		prev = at
	}
}

func TestTheCapSendsAtItsRateAndDropsWhatOverflowsItsQueue(t *testing.T) {
	const rate = 500_000 // bit/s
	sh := shaperWith(linkShape{rateBps: rate, queue: 200 * time.Millisecond})
	// 10 Mbit/s offered for 4 s: 1250-byte datagrams every millisecond.
	var releases []time.Time
	for i := 0; i < 4000; i++ {
		if at, ok := sh.admit(epoch.Add(time.Duration(i)*time.Millisecond), 1250); ok {
			releases = append(releases, at)
		}
	}
	c := sh.snapshot()
	// 4 s at 500 kbit/s is 250 kB, plus at most the 200 ms queue (12.5 kB) left inside.
	if c.Bytes < 250_000 || c.Bytes > 263_750 || c.Overflow == 0 || c.Overflow+c.Passed != 4000 {
		t.Fatalf("%+v", c)
	}
	// Back to back at the rate: 1250 bytes take 20 ms.
	for i := 1; i < len(releases); i++ {
		if gap := releases[i].Sub(releases[i-1]); gap != 20*time.Millisecond {
			t.Fatalf("datagrams %d and %d leave %v apart", i-1, i, gap)
		}
	}
	// Nothing waits longer than the queue.
	for i, at := range releases {
		if wait := at.Sub(epoch.Add(time.Duration(i) * time.Millisecond)); wait < 0 {
			t.Fatalf("datagram %d leaves before it came", i)
		}
	}
	if last := releases[len(releases)-1]; last.Sub(epoch.Add(4*time.Second)) > 220*time.Millisecond {
		t.Fatalf("the last datagram leaves %v after the offer ended", last.Sub(epoch.Add(4*time.Second)))
	}
}

func TestABlackoutDropsEverythingUntilItEnds(t *testing.T) {
	sh := shaperWith(linkShape{blackoutUntil: epoch.Add(3 * time.Second)})
	for i := 0; i < 6000; i++ {
		sh.admit(epoch.Add(time.Duration(i)*time.Millisecond), 100)
	}
	if c := sh.snapshot(); c.Blackout != 3000 || c.Passed != 3000 {
		t.Fatalf("%+v", c)
	}
}

func TestImpairRequestsAreChecked(t *testing.T) {
	for _, c := range []struct {
		req impairRequest
		ok  bool
	}{
		{impairRequest{Loss: 0.1, DelayMs: 150, JitterMs: 30, RateKbps: 500}, true},
		{impairRequest{}, true},
		{impairRequest{BlackoutMs: 5000}, true},
		{impairRequest{Loss: 1.5}, false},
		{impairRequest{Loss: -0.1}, false},
		{impairRequest{DelayMs: 10, JitterMs: 30}, false},
		{impairRequest{RateKbps: -1}, false},
	} {
		s, ok := c.req.shape(epoch)
		if ok != c.ok {
			t.Fatalf("%+v: accepted %v", c.req, ok)
		}
		if ok && s.queue != defaultQueue {
			t.Fatalf("%+v: queue %v", c.req, s.queue)
		}
		if ok && (c.req.BlackoutMs > 0) != !s.blackoutUntil.IsZero() {
			t.Fatalf("%+v: blackout until %v", c.req, s.blackoutUntil)
		}
	}
}

// Through real sockets: the client's datagrams cross an impaired relay with the loss and
// no sooner than the delay; the answers come back untouched. Only counts and lower bounds
// of time are checked, which a slow machine cannot break.
func TestARelayPassesTheClientsDatagramsThroughItsLink(t *testing.T) {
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
	imp := newImpairment()
	imp.up.set(linkShape{loss: 0.5, delay: 200 * time.Millisecond, queue: defaultQueue})
	p := &Participant{sid: "PA_test", relayed: true}
	p.relays.impair = imp
	defer p.relays.closeAll()
	cand := "candidate:1 1 udp 2130706431 127.0.0.1 " + strconv.Itoa(server.LocalAddr().(*net.UDPAddr).Port) + " typ host"
	relayPort := candidatePort(t, p.relayCandidate(pb.SignalTarget_PUBLISHER, cand))
	to := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: relayPort}

	const n = 400
	sent := time.Now()
	for i := 0; i < n; i++ {
		if _, err := client.WriteToUDP([]byte{byte(i)}, to); err != nil {
			t.Fatal(err)
		}
		// One at a time, so that no socket buffer overflows on a busy machine.
		for deadline := time.Now().Add(10 * time.Second); ; {
			if c := imp.up.snapshot(); c.Passed+c.Lost == int64(i+1) {
				break
			}
			if time.Now().After(deadline) {
				t.Fatalf("the relay did not take datagram %d: %+v", i, imp.up.snapshot())
			}
			time.Sleep(100 * time.Microsecond)
		}
	}
	buf := make([]byte, 64)
	got := 0
	var from *net.UDPAddr
	for {
		_ = server.SetReadDeadline(time.Now().Add(5 * time.Second))
		_, f, err := server.ReadFromUDP(buf)
		if err != nil {
			break
		}
		if got == 0 {
			if waited := time.Since(sent); waited < 190*time.Millisecond {
				t.Fatalf("the first datagram came after %v, before the link's delay", waited)
			}
		}
		from = f
		got++
		if c := imp.up.snapshot(); int64(got) == c.Passed && c.Passed+c.Lost == n {
			break
		}
	}
	c := imp.up.snapshot()
	if c.Passed+c.Lost != n || int64(got) != c.Passed || got < n/4 || got > 3*n/4 {
		t.Fatalf("%d of %d arrived; the link counted %+v", got, n, c)
	}
	// The way back is clean.
	if _, err := server.WriteToUDP([]byte("pong"), from); err != nil {
		t.Fatal(err)
	}
	_ = client.SetReadDeadline(time.Now().Add(5 * time.Second))
	if n, _, err := client.ReadFromUDP(buf); err != nil || string(buf[:n]) != "pong" {
		t.Fatalf("no answer: %v", err)
	}
	if d := imp.down.snapshot(); d.Passed != 1 || d.Lost != 0 {
		t.Fatalf("the way back counted %+v", d)
	}
}
