package main

// A poor link for a relayed client (POST /ice_relay first): each direction of its relays
// can lose, delay, jitter, cap and black out datagrams in user space, as a hotel's Wi-Fi
// would, since the kernel here has no traffic shaping to lend.
//
//	POST /impair   {"identity":"<hex>","direction":"up"|"down"|"" (both),
//	                "loss":0.10, "delay_ms":150, "jitter_ms":30, "rate_kbps":500,
//	                "queue_ms":300, "blackout_ms":5000}
//	               replaces what that direction did before (all zero: a clean link again);
//	               "up" is what the client sends. A blackout starts now and drops everything
//	               for that long; the other settings hold meanwhile and after.
//	GET  /impair?identity=X   what each direction did so far: {"up":{"passed":N,"lost":N,
//	               "blackout":N,"overflow":N,"bytes":N},"down":{...}}
//
// The cap is a bottleneck that sends one datagram at a time at the rate and holds at most
// queue_ms of sending (default 300 ms) behind it; what would wait longer is dropped, as a
// full router queue drops it. Delay and jitter come after it; datagrams never overtake one
// another.

import (
	"encoding/json"
	"math/rand"
	"net"
	"net/http"
	"sync"
	"time"
)

// The bottleneck's queue when a request names none.
const defaultQueue = 300 * time.Millisecond

// Datagrams waiting in one direction's delay line; more are dropped (and counted).
const delayLineSlots = 8192

// linkShape is what one direction does to each datagram.
type linkShape struct {
	loss          float64
	delay, jitter time.Duration
	rateBps       int64 // bits per second; 0 for no cap
	queue         time.Duration
	blackoutUntil time.Time
}

// shapeCounts is what one direction did.
type shapeCounts struct {
	Passed   int64 `json:"passed"`
	Lost     int64 `json:"lost"`
	Blackout int64 `json:"blackout"`
	Overflow int64 `json:"overflow"`
	Bytes    int64 `json:"bytes"` // of the datagrams passed
}

// shaper is one direction of one client's link, shared by all its relays so that the cap
// holds for the client as a whole.
type shaper struct {
	mu          sync.Mutex
	shape       linkShape
	rng         *rand.Rand
	busyUntil   time.Time // when the bottleneck has sent what it holds
	lastRelease time.Time // the latest datagram's release: none overtakes it
	counts      shapeCounts
}

func newShaper(seed int64) *shaper { return &shaper{rng: rand.New(rand.NewSource(seed))} }

func (s *shaper) set(shape linkShape) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.shape = shape
}

func (s *shaper) snapshot() shapeCounts {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.counts
}

// admit decides the fate of a datagram of `size` bytes that arrives at `now`: when it
// leaves, or false when it is dropped. A clean link lets it go at once, unless datagrams
// still wait in the delay line, which it then follows.
func (s *shaper) admit(now time.Time, size int) (time.Time, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	sh := &s.shape
	if !sh.blackoutUntil.IsZero() && now.Before(sh.blackoutUntil) {
		s.counts.Blackout++
		return time.Time{}, false
	}
	if sh.loss > 0 && s.rng.Float64() < sh.loss {
		s.counts.Lost++
		return time.Time{}, false
	}
	leave := now
	if sh.rateBps > 0 {
		start := now
		if s.busyUntil.After(start) {
			start = s.busyUntil
		}
		if start.Sub(now) > sh.queue {
			s.counts.Overflow++
			return time.Time{}, false
		}
		s.busyUntil = start.Add(time.Duration(int64(size) * 8 * int64(time.Second) / sh.rateBps))
		leave = s.busyUntil
	}
	d := sh.delay
	if sh.jitter > 0 {
		d += time.Duration(s.rng.Int63n(int64(2*sh.jitter)+1)) - sh.jitter
	}
	if d < 0 {
		d = 0
	}
	release := leave.Add(d)
	if release.Before(s.lastRelease) {
		release = s.lastRelease
	}
	s.lastRelease = release
	s.counts.Passed++
	s.counts.Bytes += int64(size)
	return release, true
}

// impairment is one client's link: what it sends (up) and what it receives (down).
type impairment struct{ up, down *shaper }

func newImpairment() *impairment {
	seed := time.Now().UnixNano()
	return &impairment{up: newShaper(seed), down: newShaper(seed + 1)}
}

// impairmentOf is the link of identity, made on first use.
func (f *faultState) impairmentOf(identity string) *impairment {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.impairments == nil {
		f.impairments = map[string]*impairment{}
	}
	imp := f.impairments[identity]
	if imp == nil {
		imp = newImpairment()
		f.impairments[identity] = imp
	}
	return imp
}

// ---------------------------------------------------------------------------------------
// The delay line of one direction of a relay

type delayed struct {
	b  []byte
	to *net.UDPAddr
	at time.Time
}

// delayLine writes datagrams out of `out` at their release times, in order, until its
// queue is closed.
type delayLine struct {
	out   *net.UDPConn
	queue chan delayed
	sh    *shaper
}

func startDelayLine(out *net.UDPConn, sh *shaper) *delayLine {
	l := &delayLine{out: out, queue: make(chan delayed, delayLineSlots), sh: sh}
	go func() {
		for d := range l.queue {
			if wait := time.Until(d.at); wait > 0 {
				time.Sleep(wait)
			}
			_, _ = l.out.WriteToUDP(d.b, d.to)
		}
	}()
	return l
}

// send passes one datagram through the shaper: at once while the link is clean and
// nothing waits, else through the line.
func (l *delayLine) send(b []byte, to *net.UDPAddr) {
	now := time.Now()
	at, ok := l.sh.admit(now, len(b))
	if !ok {
		return
	}
	if !at.After(now) && len(l.queue) == 0 {
		_, _ = l.out.WriteToUDP(b, to)
		return
	}
	select {
	case l.queue <- delayed{b: append([]byte(nil), b...), to: to, at: at}:
	default:
		l.sh.mu.Lock()
		l.sh.counts.Overflow++
		l.sh.counts.Passed--
		l.sh.counts.Bytes -= int64(len(b))
		l.sh.mu.Unlock()
	}
}

// close ends the line's writer once what it holds has gone (or failed on the closed socket).
func (l *delayLine) close() { close(l.queue) }

// ---------------------------------------------------------------------------------------
// Control

type impairRequest struct {
	Identity   string  `json:"identity"`
	Direction  string  `json:"direction"`
	Loss       float64 `json:"loss"`
	DelayMs    int     `json:"delay_ms"`
	JitterMs   int     `json:"jitter_ms"`
	RateKbps   int     `json:"rate_kbps"`
	QueueMs    int     `json:"queue_ms"`
	BlackoutMs int     `json:"blackout_ms"`
}

func (r *impairRequest) shape(now time.Time) (linkShape, bool) {
	if r.Loss < 0 || r.Loss > 1 || r.DelayMs < 0 || r.JitterMs < 0 || r.JitterMs > r.DelayMs && r.DelayMs > 0 ||
		r.RateKbps < 0 || r.QueueMs < 0 || r.BlackoutMs < 0 {
		return linkShape{}, false
	}
	s := linkShape{loss: r.Loss, delay: time.Duration(r.DelayMs) * time.Millisecond,
		jitter: time.Duration(r.JitterMs) * time.Millisecond, rateBps: int64(r.RateKbps) * 1000,
		queue: time.Duration(r.QueueMs) * time.Millisecond}
	if s.queue == 0 {
		s.queue = defaultQueue
	}
	if r.BlackoutMs > 0 {
		s.blackoutUntil = now.Add(time.Duration(r.BlackoutMs) * time.Millisecond)
	}
	return s, true
}

func (s *Server) addImpairControls(mux *http.ServeMux) {
	f := &s.faults
	mux.HandleFunc("/impair", func(w http.ResponseWriter, r *http.Request) {
		if r.Method == http.MethodGet {
			id := r.URL.Query().Get("identity")
			if id == "" {
				http.Error(w, "identity missing", http.StatusBadRequest)
				return
			}
			imp := f.impairmentOf(id)
			writeJSON(w, map[string]any{"up": imp.up.snapshot(), "down": imp.down.snapshot()})
			return
		}
		if r.Method != http.MethodPost {
			http.Error(w, "GET or POST only", http.StatusMethodNotAllowed)
			return
		}
		req := &impairRequest{}
		if err := json.NewDecoder(http.MaxBytesReader(w, r.Body, 1<<16)).Decode(req); err != nil {
			http.Error(w, "bad JSON: "+err.Error(), http.StatusBadRequest)
			return
		}
		shape, ok := req.shape(time.Now())
		if req.Identity == "" || !ok {
			http.Error(w, "bad impairment", http.StatusBadRequest)
			return
		}
		imp := f.impairmentOf(req.Identity)
		switch req.Direction {
		case "up":
			imp.up.set(shape)
		case "down":
			imp.down.set(shape)
		case "":
			imp.up.set(shape)
			imp.down.set(shape)
		default:
			http.Error(w, "direction is up, down or empty", http.StatusBadRequest)
			return
		}
		writeJSON(w, map[string]any{"ok": true})
	})
}
