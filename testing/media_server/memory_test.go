package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/http/httptest"
	"os"
	"os/exec"
	"runtime"
	"runtime/debug"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"github.com/pion/rtp"
	"github.com/pion/webrtc/v3"

	pb "vokari/rarizurpb"
)

// runBinary starts the built server (MEDIA_SERVER_BIN) with `args` and `env` added to this
// environment, in a process of its own that ends with the test, and returns the first line
// it prints and its process id.
func runBinary(t *testing.T, env []string, args ...string) (string, int) {
	bin := os.Getenv("MEDIA_SERVER_BIN")
	if bin == "" {
		t.Skip("MEDIA_SERVER_BIN not set")
	}
	cmd := exec.Command(bin, args...)
	cmd.Env = append(os.Environ(), env...)
	// The server goes with the test binary, even when a timeout or a crash ends it.
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	out, err := cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { _ = cmd.Process.Kill(); _ = cmd.Wait() })
	line, err := bufio.NewReader(out).ReadString('\n')
	if err != nil {
		t.Fatalf("the server printed no first line (%v)", err)
	}
	return line, cmd.Process.Pid
}

// startBinary runs the built server with the tests' token secret, in a process of its own
// so that its memory is its own, and returns an environment whose clients reach it, and
// the process id.
func startBinary(t *testing.T) (*testEnv, int) {
	line, pid := runBinary(t, []string{"MEDIA_SERVER_SECRET=" + string(testSecret)})
	f := strings.Fields(line)
	if len(f) != 3 || !strings.HasPrefix(f[1], "signal=127.0.0.1:") || !strings.HasPrefix(f[2], "control=127.0.0.1:") {
		t.Fatalf("unexpected first line %q", line)
	}
	e := &testEnv{t: t,
		signal:  &httptest.Server{URL: "http://" + strings.TrimPrefix(f[1], "signal=")},
		control: &httptest.Server{URL: "http://" + strings.TrimPrefix(f[2], "control=")}}
	return e, pid
}

// A client of its own for the memory figures, on a fresh connection each time, so that
// idle connections of the test's own are not among the server's goroutines.
var oneShot = &http.Client{Transport: &http.Transport{DisableKeepAlives: true}}

func (e *testEnv) controlText(path string) string {
	resp, err := oneShot.Get(e.control.URL + path)
	if err != nil {
		e.t.Fatal(err)
	}
	defer resp.Body.Close()
	b, err := io.ReadAll(resp.Body)
	if err != nil {
		e.t.Fatal(err)
	}
	return string(b)
}

func (e *testEnv) memory() memoryState {
	http.DefaultClient.CloseIdleConnections()
	var m memoryState
	if err := json.Unmarshal([]byte(e.controlText("/memory")), &m); err != nil {
		e.t.Fatal(err)
	}
	return m
}

// procStatus reads the "Name: value kB" lines of /proc/PID/status, in kB.
func procStatus(t *testing.T, pid int) map[string]int64 {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		t.Fatal(err)
	}
	out := map[string]int64{}
	for _, line := range strings.Split(string(b), "\n") {
		k, v, _ := strings.Cut(line, ":")
		if f := strings.Fields(v); len(f) > 0 {
			if n, err := strconv.ParseInt(f[0], 10, 64); err == nil {
				out[k] = n
			}
		}
	}
	return out
}

// pumpVideo writes `burst` packets of `size` bytes every 20 ms until stop closes.
func pumpVideo(track *webrtc.TrackLocalStaticRTP, size, burst int, stop chan struct{}) {
	go func() {
		seq := uint16(0)
		payload := make([]byte, size)
		for frame := uint32(0); ; frame++ {
			select {
			case <-stop:
				return
			case <-time.After(20 * time.Millisecond):
			}
			for i := 0; i < burst; i++ {
				seq++
				_ = track.WriteRTP(&rtp.Packet{Header: rtp.Header{Version: 2, SequenceNumber: seq, Timestamp: frame * 1800,
					Marker: i == burst-1}, Payload: payload})
			}
		}
	}()
}

// callAndLeave fills room "r1" with one participant per letter of ids (both signalling
// paths in turn), each sending voice, video and data, until every one has received
// `packets` video packets from each of the others; `full` is called then. Then all leave.
func callAndLeave(t *testing.T, e *testEnv, ids string, packets int, full func()) {
	stop := make(chan struct{})
	var clients []*client
	for i := range ids {
		c := e.connect(ids[i], i%2 == 0, 17+i%2)
		voice, _, _ := c.publish(webrtc.RTPCodecTypeAudio, "voz")
		video, _, _ := c.publish(webrtc.RTPCodecTypeVideo, "cam")
		pump(voice, byte(i), stop)
		pumpVideo(video, 1100, 4, stop)
		clients = append(clients, c)
	}
	for _, c := range clients {
		c := c
		waitUntilWithin(t, 2*time.Minute, "the others' video at "+c.id[:1], func() bool {
			c.mu.Lock()
			defer c.mu.Unlock()
			n := 0
			for _, r := range c.tracks {
				if r.kind == webrtc.RTPCodecTypeVideo && len(r.payloads) >= packets {
					n++
				}
			}
			return n == len(ids)-1
		})
	}
	for k := 1; k <= 50; k++ {
		clients[k%len(clients)].sendData(pb.DataPacket_RELIABLE, &pb.DataPacket{Kind: pb.DataPacket_RELIABLE,
			Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: make([]byte, 4000)}}})
	}
	full()
	close(stop)
	for _, c := range clients {
		c.sendReq(&pb.SignalRequest{Message: &pb.SignalRequest_Leave{Leave: &pb.LeaveRequest{}}})
	}
	waitUntil(t, "the room emptied", func() bool { return len(e.state().Rooms) == 0 })
	for _, c := range clients {
		c.close()
	}
}

// released waits for the server's release of memory after a room emptied (the releases
// counted past `since`, and none running) and returns the figures right after it.
func (e *testEnv) released(since int64) memoryState {
	var m memoryState
	waitUntilWithin(e.t, time.Minute, "the memory given back", func() bool {
		m = e.memory()
		return m.Releases > since && !m.Releasing
	})
	return m
}

// A room of six with voice, video and data takes tens of MB of the server's heap (the
// retransmission buffers of every forwarded video stream above all). Once everyone has
// left and the server has given the room's memory back, its heap holds about what it held
// before the room, and it runs the goroutines it ran when it started. The figures are the
// server process's own (the clients run in this one); before is after a first, small room,
// so that what the server sets up once, on first use, counts in it.
//
// Faults this finds: anything of a participant or a room that the server keeps, and a
// release run before the others leaving with the last one have closed their connections
// (their buffers stayed: 9 to 18 MB of live heap here, in most runs). What pools keep
// through a release is TestAReleaseFreesWhatPoolsHeld's.
func TestAnEmptiedRoomGivesItsMemoryBack(t *testing.T) {
	e, pid := startBinary(t)
	type figures struct {
		m      memoryState
		status map[string]int64
	}
	var rows []string
	row := func(what string, f figures) {
		rows = append(rows, fmt.Sprintf("%-7s heap alloc %6.1f in use %6.1f idle %6.1f released %6.1f stacks %4.1f spans %4.1f sys %6.1f MB, "+
			"%4d goroutines | RSS %6.1f anon %6.1f file %6.1f MB", what,
			mb(f.m.HeapAlloc), mb(f.m.HeapInuse), mb(f.m.HeapIdle), mb(f.m.HeapReleased), mb(f.m.StackInuse),
			mb(f.m.MSpanInuse), mb(f.m.Sys), f.m.Goroutines,
			float64(f.status["VmRSS"])/1024, float64(f.status["RssAnon"])/1024, float64(f.status["RssFile"])/1024))
	}
	defer func() { t.Logf("the server's memory:\n%s", strings.Join(rows, "\n")) }()
	start := figures{e.memory(), procStatus(t, pid)}
	row("start", start)

	callAndLeave(t, e, "ab", 100, func() {})
	before := figures{e.released(0), procStatus(t, pid)}
	row("before", before)

	var full figures
	callAndLeave(t, e, "cdef01", 600, func() { full = figures{e.memory(), procStatus(t, pid)} })
	row("full", full)
	after := figures{e.released(before.m.Releases), procStatus(t, pid)}
	row("after", after)

	if grew := mb(full.m.HeapInuse) - mb(before.m.HeapInuse); grew < 16 {
		t.Fatalf("the room took %.1f MB of heap: too little to tell what it gives back", grew)
	}
	const liveSlack, inUseSlack = 4, 6 // MB: the room's records of requests and the like
	if d := mb(after.m.HeapAlloc) - mb(before.m.HeapAlloc); d > liveSlack {
		t.Errorf("after the room emptied, %.1f MB more of live heap than before it (%.0f allowed)", d, float64(liveSlack))
	}
	if d := mb(after.m.HeapInuse) - mb(before.m.HeapInuse); d > inUseSlack {
		t.Errorf("after the room emptied, %.1f MB more heap in use than before it (%.0f allowed)", d, float64(inUseSlack))
	}
	// Nothing of the rooms runs once their connections have ended: the server runs what it
	// ran when it started. That takes seconds at most (a loaded machine took more than 20
	// for the goroutines of a test process's clients and server together).
	var m memoryState
	if !holdsWithin(30*time.Second, func() bool { m = e.memory(); return m.Goroutines <= start.m.Goroutines }) {
		t.Fatalf("%d goroutines 30 s after the room emptied, %d at the start:\n%s", m.Goroutines, start.m.Goroutines,
			e.controlText("/goroutines"))
	}
}

// A release gives back what pools held: the media library keeps its packet buffers in
// pools, and a pool keeps what it holds through one collection (as its victim cache), used
// or not. Buffers put in a pool that is then dropped are gone from the heap once the
// release has run.
func TestAReleaseFreesWhatPoolsHeld(t *testing.T) {
	s := NewServer(testSecret)
	heapAlloc := func() float64 {
		var ms runtime.MemStats
		runtime.ReadMemStats(&ms)
		return mb(ms.HeapAlloc)
	}
	runtime.GC()
	base := heapAlloc()
	// No collection between the puts and the release but the release's own: one would move
	// them to the victim cache, which the release's first collection lets go.
	defer debug.SetGCPercent(debug.SetGCPercent(-1))
	const buffers = 64 // MB; the race detector drops a quarter of the puts
	func() {
		pool := &sync.Pool{}
		for i := 0; i < buffers; i++ {
			pool.Put(make([]byte, 1<<20))
		}
	}()
	s.giveBackMemory()
	waitUntil(t, "the release", func() bool { return s.releases.Load() == 1 && !s.freeing.Load() })
	if kept := heapAlloc() - base; kept > buffers/4 {
		t.Errorf("%.1f MB of heap more than before the pool was filled with %d MB and dropped", kept, buffers)
	}
}

func mb(b uint64) float64 { return float64(b) / (1 << 20) }
