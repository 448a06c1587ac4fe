package main

// The data relay's way out: packets for one client's channel wait in an outbox and are
// handed to the channel only while little is buffered in it (queued or not yet
// acknowledged). A channel handed megabytes at once sends them in bursts that overrun the
// client's socket buffer; every loss then costs a retransmission time-out. A sender whose
// own packets pile up for a client waits (its channel stops being read, which holds the
// sender back in turn), as it would sending to that client directly; a sender with little
// waiting there is never held for it, however much others sent it: a client that stopped
// reading, or reads slower than a file comes to it, holds up no one but the file's sender.
// That sender waits for one wait at most each time the client falls behind: from the
// moment its outbox passes its bound until it has taken half of it, and never once the
// client has taken nothing for a whole wait. A client that stopped reading, or reads
// slower than it is sent to, so costs its senders one wait, not its own pace for as long
// as it stays. What is sent to it meanwhile keeps waiting for it (it may be only frozen or
// slow for a while), and nothing is dropped from a reliable stream, which the client has
// no way to ask for again. Once more than Limits.OutboxKept waits, the client is let go
// with a request to join again rather than left with a gap, and the server holds no more
// for it.
import (
	"errors"
	"net"
	"sync"
	"time"

	"github.com/pion/transport/v2"
	"github.com/pion/transport/v2/stdnet"
	"github.com/pion/webrtc/v3"

	pb "vokari/rarizurpb"
)

const (
	// Bytes buffered in the channel (queued or not yet acknowledged) before the outbox
	// waits. The association sends all its window allows in one burst, and a client's
	// socket with the default receive buffer holds about 80 to 90 datagrams of 1.2 KB:
	// a window near that loses packets whenever the client's reading lags, and each loss
	// halves the association's window or, at the end of a burst, waits for a
	// retransmission time-out of a second or more. Measured on a loaded machine: 60 lost
	// per 7 MiB at 256 KiB; at 96 KiB (82 datagrams) 80 to 100 fast retransmissions and up
	// to two time-outs per 56 MiB, at 64 KiB none, for the same throughput.
	relayHighWater = 64 << 10
	relayLowWater  = 24 << 10 // the channel asks for more below this
	outboxMax      = 2 << 20  // a sender waits while this much waits for one client,
	outboxOwn      = 1 << 20  // this much of it the sender's own
	// What may wait for a client before it is let go.
	defaultOutboxKept = 8 * outboxMax
	// The longest a client that falls behind holds back a sender whose packets pile up for
	// it, each time it does (and how long one with packets waiting may take none before it
	// counts as not reading).
	defaultOutboxWait = 2 * time.Second
)

type dataOutbox struct {
	mu    sync.Mutex
	dc    *webrtc.DataChannel
	queue []outboxEntry
	bytes int
	// The bytes waiting, by who sent them (nil: put in by the control endpoint).
	bySender map[*Participant]int
	room     chan struct{} // closed once the outbox has room again
	// Since when the client has taken nothing while packets waited for it: the last packet
	// its channel took, or the moment the first of those waiting came.
	since time.Time
	// Since when the outbox has been past outboxMax: set when it passes it, cleared once
	// it is down to half. Zero while the client keeps up.
	behind  time.Time
	closed  bool
	dropped int  // lossy packets dropped for a full outbox, or packets refused by the channel
	cut     bool // let go: more than Limits.OutboxKept waited for it
}

type outboxEntry struct {
	b    []byte
	from *Participant
}

// push queues one packet of from for dc (the client's current channel of the kind, nil while it
// has none) and sends what the channel takes: nothing until it is open. A lossy packet
// finding the outbox full is dropped. False when the packet would take the outbox past
// `kept`: what waited is let go, and so is the client (by the caller); nothing more is
// queued for it.
func (o *dataOutbox) push(dc *webrtc.DataChannel, kind pb.DataPacket_Kind, b []byte, from *Participant, kept int) bool {
	o.mu.Lock()
	if o.closed || o.cut {
		o.mu.Unlock()
		return true
	}
	if kind == pb.DataPacket_LOSSY && o.bytes > outboxMax {
		o.dropped++
		o.mu.Unlock()
		return true
	}
	if o.bytes+len(b) > kept {
		o.cut = true
		o.queue, o.bytes, o.bySender, o.behind = nil, 0, nil, time.Time{}
		o.mu.Unlock()
		return false
	}
	o.setChannel(dc)
	if len(o.queue) == 0 {
		o.since = time.Now()
	}
	o.queue = append(o.queue, outboxEntry{b, from})
	o.bytes += len(b)
	if o.bySender == nil {
		o.bySender = map[*Participant]int{}
	}
	o.bySender[from] += len(b)
	if o.bytes > outboxMax && o.behind.IsZero() {
		o.behind = time.Now()
	}
	o.mu.Unlock()
	o.pump()
	return true
}

// idleLocked is how long the client has taken nothing while packets waited for it; o.mu
// held.
func (o *dataOutbox) idleLocked() time.Duration {
	if len(o.queue) == 0 {
		return 0
	}
	return time.Since(o.since)
}

// use makes dc the channel that what waits goes out on, and sends what it takes.
func (o *dataOutbox) use(dc *webrtc.DataChannel) {
	o.mu.Lock()
	o.setChannel(dc)
	o.mu.Unlock()
	o.pump()
}

// setChannel: o.mu held.
func (o *dataOutbox) setChannel(dc *webrtc.DataChannel) {
	if dc != nil && o.dc != dc {
		o.dc = dc
		dc.SetBufferedAmountLowThreshold(relayLowWater)
		dc.OnBufferedAmountLow(o.pump)
	}
}

func (o *dataOutbox) pump() {
	o.mu.Lock()
	defer o.mu.Unlock()
	for len(o.queue) > 0 && o.dc != nil && o.dc.ReadyState() == webrtc.DataChannelStateOpen &&
		o.dc.BufferedAmount() < relayHighWater {
		b, from := o.queue[0].b, o.queue[0].from
		o.queue[0] = outboxEntry{}
		o.queue = o.queue[1:]
		o.bytes -= len(b)
		if o.bySender[from] -= len(b); o.bySender[from] <= 0 {
			delete(o.bySender, from)
		}
		if err := o.dc.Send(b); err != nil {
			// The channel refused it: closed meanwhile, or the packet is past the largest
			// message the channel carries (relaying adds the sender's name to a packet).
			// It is lost for this client: counted as dropped.
			o.dropped++
			continue
		}
		o.since = time.Now()
	}
	if o.bytes <= outboxMax/2 {
		o.behind = time.Time{}
		if o.room != nil {
			close(o.room)
			o.room = nil
		}
	}
}

// waitRoom holds sender back while the outbox is over its bound with more than outboxOwn
// of sender's own waiting in it. It returns once either is not so, once the client has
// been behind (its outbox past the bound) for `wait`, or once it has taken no packet for
// `wait` while packets waited for it; at once when any is already so.
func (o *dataOutbox) waitRoom(sender *Participant, wait time.Duration) {
	for {
		o.mu.Lock()
		held := o.idleLocked()
		if !o.behind.IsZero() && time.Since(o.behind) > held {
			held = time.Since(o.behind)
		}
		if o.closed || o.bytes <= outboxMax || o.bySender[sender] <= outboxOwn || held >= wait {
			o.mu.Unlock()
			return
		}
		if o.room == nil {
			o.room = make(chan struct{})
		}
		room := o.room
		o.mu.Unlock()
		select {
		case <-room:
			return
		case <-time.After(wait - held):
		}
	}
}

// held is what waits in the outbox (bytes) and the packets dropped so far.
func (o *dataOutbox) held() (bytes, dropped int) {
	o.mu.Lock()
	defer o.mu.Unlock()
	return o.bytes, o.dropped
}

func (o *dataOutbox) close() {
	o.mu.Lock()
	defer o.mu.Unlock()
	o.closed = true
	o.queue, o.bytes, o.bySender = nil, 0, nil
	if o.room != nil {
		close(o.room)
		o.room = nil
	}
}

// waitForRecipients holds sender, after a packet of kind, while its own packets pile up
// in a recipient's full outbox.
func waitForRecipients(sender *Participant, kind pb.DataPacket_Kind, recipients []*Participant, wait time.Duration) {
	if kind != pb.DataPacket_RELIABLE {
		return
	}
	for _, o := range recipients {
		o.media.out[kind].waitRoom(sender, wait)
	}
}

func (m *mediaState) closeOutboxes() {
	for i := range m.out {
		m.out[i].close()
	}
}

// largeBufferNet gives the server's ICE sockets large kernel buffers: the default receive
// buffer holds little more than a hundred datagrams, and a client's burst past it is lost
// and waits for a retransmission time-out.
type largeBufferNet struct{ *stdnet.Net }

const socketBuffer = 4 << 20

func (n largeBufferNet) ListenUDP(network string, laddr *net.UDPAddr) (transport.UDPConn, error) {
	c, err := n.Net.ListenUDP(network, laddr)
	if err == nil {
		_ = c.SetReadBuffer(socketBuffer)
		_ = c.SetWriteBuffer(socketBuffer)
	}
	return c, err
}

// pcSockets is the network of one peer connection: it keeps every UDP socket the
// connection's ICE agent opens, and closing it closes them and refuses new ones. Closing
// a connection while its agent still gathers candidates otherwise leaves the socket of a
// candidate the closed agent no longer takes open for good (the agent drops the candidate
// but not its socket).
type pcSockets struct {
	transport.Net
	mu     sync.Mutex
	conns  []transport.UDPConn
	closed bool
}

var errSocketsClosed = errors.New("the peer connection is closed")

func (n *pcSockets) ListenUDP(network string, laddr *net.UDPAddr) (transport.UDPConn, error) {
	c, err := n.Net.ListenUDP(network, laddr)
	if err != nil {
		return nil, err
	}
	n.mu.Lock()
	defer n.mu.Unlock()
	if n.closed {
		_ = c.Close()
		return nil, errSocketsClosed
	}
	n.conns = append(n.conns, c)
	return c, nil
}

func (n *pcSockets) close() {
	n.mu.Lock()
	conns := n.conns
	n.conns, n.closed = nil, true
	n.mu.Unlock()
	for _, c := range conns {
		_ = c.Close()
	}
}
