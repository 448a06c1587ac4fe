// Test media server: a selective forwarder for tests of the media-room client. It speaks
// the client protocol of rtc_engine/proto/rarizur.proto over a WebSocket, answers the
// client's peer connections with its own, forwards RTP without decoding it and relays data
// packets. A second loopback endpoint takes JSON commands from tests (control.go).
//
// Usage: media_server [-listen 127.0.0.1:0] [-control 127.0.0.1:0] [-secret-file F]
//
//	[-cert F -key F]
//
// The token secret comes from the file given, else from the environment variable
// MEDIA_SERVER_SECRET. Once both endpoints listen, one line goes to standard output:
//
//	READY signal=127.0.0.1:PORT control=127.0.0.1:PORT
package main

import (
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"syscall"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "signalling address")
	control := flag.String("control", "127.0.0.1:0", "control address (keep it on loopback)")
	secretFile := flag.String("secret-file", "", "file holding the token secret")
	cert := flag.String("cert", "", "TLS certificate (PEM) for the signalling endpoint")
	key := flag.String("key", "", "TLS key (PEM)")
	flag.Parse()
	log.SetFlags(log.Lmicroseconds)

	secret := []byte(os.Getenv("MEDIA_SERVER_SECRET"))
	if *secretFile != "" {
		b, err := os.ReadFile(*secretFile)
		if err != nil {
			log.Fatalf("secret file: %v", err)
		}
		secret = []byte(strings.TrimRight(string(b), "\r\n"))
	}
	if len(secret) == 0 {
		log.Fatal("no token secret: set MEDIA_SERVER_SECRET or -secret-file")
	}

	srv := NewServer(secret)
	sl, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	cl, err := net.Listen("tcp", *control)
	if err != nil {
		log.Fatal(err)
	}
	controlHTTP := &http.Server{Handler: srv.ControlHandler()}
	signalHTTP := &http.Server{Handler: srv}
	srv.ConfigureHTTP(controlHTTP)
	srv.ConfigureHTTP(signalHTTP)
	go func() { log.Fatal(controlHTTP.Serve(cl)) }()
	fmt.Printf("READY signal=%s control=%s\n", sl.Addr(), cl.Addr())
	os.Stdout.Sync()
	// Whoever started the server may stop reading its standard output once it has the READY
	// line. The media library logs its errors there, and a write to a pipe nobody reads
	// ends a Go program: from here on standard output is standard error.
	if err := syscall.Dup3(int(os.Stderr.Fd()), int(os.Stdout.Fd()), 0); err != nil {
		log.Printf("standard output stays as it was: %v", err)
	}
	if *cert != "" {
		log.Fatal(signalHTTP.ServeTLS(sl, *cert, *key))
	}
	log.Fatal(signalHTTP.Serve(sl))
}
